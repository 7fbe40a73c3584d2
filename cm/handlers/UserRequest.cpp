#include "cm/handlers/UserRequest.h"

#include "cm/daemon/CommandDriver.h"

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"

UserRequestBase::UserRequestBase(ZvStream& s, Machine* m) : InboundTransAction(s, m), requester_(s.userName()) {}

const char* UserRequestBase::name() const {
    const RequestEntry* e = request_row(*this);
    return e ? e->name : "a user request";
}

bool UserRequestBase::administrator() const { return stream->isZorvaneAdministrator() != 0; }

bool UserRequestBase::daemon_peer() const { return stream->isDaemonUser() != 0; }

void UserRequestBase::do_command() {
    ZvStream& s = *stream;
    arrived();
    s.decode();
    int result;
    if (!decode(s))
        result = refused(UNREADABLE);
    else if (!claimed_.empty() && claimed_ != requester_)
        result = refused(CLAIMED_NAME);
    else {
        DeclaredLocks held(request_row(*this), name());
        result = serve_decoded();
    }
    // serve has released what it took; the answer goes out without the
    // control lock as well.
    Thread::loseControl();
    if (result != NO_ANSWER) {
        s.encode();
        if (!answer(s, result)) status = 0;
    }
    after_answer();
}

int UserRequestBase::refused(Refusal why) {
    ZvStream& s = *stream;
    if (why == UNREADABLE)
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: %s from %s refused: its parameters cannot be read.\n",
                        dprintf_command(), name(), requester_.c_str());
    else
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: %s from %s refused: the request names user %s.\n",
                        dprintf_command(), name(), requester_.c_str(), claimed_.c_str());
    return -1;
}

bool UserRequestBase::answer(ZvStream& s, int result) {
    if (s.route(result) && s.endofrecord(TRUE)) return true;
    dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Cannot send the answer of %s to %s.\n", dprintf_command(),
                    name(), requester_.c_str());
    return false;
}

bool UserRequestBase::send_ending_integer(ZvStream& s) {
    int v = administrator() ? 1 : 0;
    bool sent = s.route(v);
    if (!sent) dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send ending integer indicator\n");
    if (s.endofrecord(TRUE)) return sent;
    dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send end of record\n");
    return false;
}
