#include "cm/daemon/CMnotifyTxOut.h"

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

namespace {
int end_record(ZvStream* s, const char* who) {
    if (!s) return 0;
    int rc = s->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_STREAM, "%s, fd = %d.\n", who, s->get_fd());
    return rc;
}
}  // namespace

void CMnotifyTxOut::do_command() { status = end_record(stream, __PRETTY_FUNCTION__); }

int CMnotifyTxOut::set_thread_control() { return Thread::loseControl(); }

// Without SSL streams in this platform there is no SSL shutdown to make.
void EOTCmd::do_command() { end_record(stream, __PRETTY_FUNCTION__); }

int EOTCmd::set_thread_control() { return Thread::loseControl(); }
