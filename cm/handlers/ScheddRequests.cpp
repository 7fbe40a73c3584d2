/*
 * Handles what a schedd says about its own state: two forms of its report, its reset and its
 * shutdown. The buffered report is read whole from the connection and handed to a local
 * transaction, while the other form is decoded by the machine straight from the stream; both end
 * in the same scheddInfo. Reset and shutdown change the machine under "Update Queues" and then the
 * machine's lock, which one scope object takes in that order. A reset is first checked against the
 * cluster's role and the schedd's fence, before any state is touched.
 */
#include "cm/handlers/ScheddRequests.h"

#include <ctime>

#include "cm/daemon/cm.h"
#include "cm/handlers/StatusReports.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/ZvStream.h"

namespace {
// This cluster is the main cluster of a scale-across setup.
bool scale_across_main() {
    // Both stanza pointers come from the one configuration pinned here, so comparing their
    // addresses is enough; a cluster without a local stanza is not the main one.
    ClusterPin c = ZvConfig::this_cluster.get();
    const ZvStanza* mine = c->local_cluster();
    return mine && mine == c->main_scale_across_cluster();
}

// "Update Queues" and then the machine's lock, for the scope.
class QueuesAndMachine {
public:
    QueuesAndMachine(cmMachine* m, const char* who) : uq_(who), ml_(m, who) {}

private:
    // Members are built in declaration order and destroyed in reverse, so "Update Queues" is taken
    // first and released last. Swapping these two lines would invert the lock order.
    UpdateQueuesLock uq_;
    MachineLock ml_;
};
}  // namespace

namespace {
// The schedd's buffered report, applied under the control lock.
class ScheddInfoLocalTransaction : public StatusLocalTransaction {
public:
    ScheddInfoLocalTransaction(cmMachine* m, ReportBuffer& b) : StatusLocalTransaction(19, m, b, false) {}

protected:
    // The result is dropped: the connection's own status does not depend on how the report
    // decodes.
    void apply(ZvStream& s) override { machine_->scheddInfo(s); }
};
}  // namespace

void ScheddInfoInboundTransaction::do_command() {
    static const char* const me = "virtual void ScheddInfoInboundTransaction::do_command()";
    ReportBuffer b;
    stream->decode();
    if (!b.read(*stream, MACHINE_REPORT_CAP)) {
        dprintf_limited(peer_->name().c_str(), D_ALWAYS, "Cannot receive context buffer from schedd at %s\n",
                        peer_->name().c_str());
        // Nothing is handed off and no interval is sent when the buffer could not be read.
        status = 0;
        return;
    }
    dprintfx(D_REQUEST, "@@@ ScheddInfo %s\n", peer_->name().c_str());
    StatusLocalTransaction::hand_off(new ScheddInfoLocalTransaction(peer_, b));
    // A peer at version 129 gets nothing written; one at 130 goes on to receive one int.
    if (remoteVersion() < 130) return;
    ClusterPin c = ZvConfig::this_cluster.get();
    // With fair share off the int 0 is sent, so the peer still has an answer to read.
    int value = c->fair_share_on() ? c->fair_share_interval() : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", me, value, peer_->name().c_str());
    ZvStream& s = *stream;
    s.encode();
    // A failed send is logged and leaves status alone, because the report has already been handed
    // off.
    if (s.route(value) < 1) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", me, value, peer_->name().c_str());
        return;
    }
    if (s.endofrecord(TRUE) < 1)
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", me, peer_->name().c_str());
}

void ScheddInfoCommand::do_command() {
    dprintfx(D_REQUEST, "@@@ ScheddInfo  machine %s\n", peer_->name().c_str());
    status = peer_->scheddInfo(*stream) ? 1 : 0;
}

void ScheddResetCommand::log_trans_start() {
    if (command_ != cmMachine::RESET_REMOTE_SCHEDD) {
        InboundColTransAction::log_trans_start();
        return;
    }
    // Relayed from the main cluster: a sign of its life; the sender is not
    // marked reported.
    InboundTransAction::log_trans_start();
    // This path goes past InboundColTransAction's own start, so peer_ is tested here; do_command
    // uses it without a test.
    if (!peer_) zvexcept("InboundColTransAction created with zvmachine NULL.");
    if (ZvConfig::this_cluster->main_scale_across_cluster()) service<ScaleAcrossService>().main_cluster_alive();
}

void ScheddResetCommand::do_command() {
    static const char* const me = "virtual void ScheddResetCommand::do_command()";
    const char* name = command_ == cmMachine::RESET_REMOTE_SCHEDD ? "RemoteSendAllJobsCmd" : "ScheddReset";
    dprintfx(D_FULLDEBUG, "Got %s command from %s\n", name, peer_->name().c_str());
    dprintfx(D_REQUEST, "@@@ %s machine %s\n", name, peer_->name().c_str());
    if (command_ == cmMachine::RESET_REMOTE_SCHEDD && scale_across_main()) {
        dprintf_limited(peer_->name().c_str(), D_ALWAYS,
                        "The scale-across main CM unexpectedly received the %s command from %s. There is likely to "
                        "be an error in the ZV configuration. The transaction is ignored.\n",
                        name, peer_->name().c_str());
        return;
    }
    {
        // The read lock ends with this block. Holding it further would mean waiting for "Update
        // Queues" with the machine locked, the reverse of the order used below.
        MachineLock l(peer_, me, MachineLock::READ);
        if (peer_->schedd_fenced) {
            dprintf_limited(peer_->name().c_str(), D_ALWAYS,
                            "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                            peer_->name().c_str());
            return;
        }
    }
    // The protocol version the schedd speaks, as its reset's header gives it.
    if (stream && stream->peerVersion() > 0) peer_->setVersion(stream->peerVersion(), stream->peerVersion());
    QueuesAndMachine held(peer_, me);
    peer_->set_schedd_state(SCHEDD_AVAIL);
    // A relayed reset makes the schedd available but leaves the connected mark as it was.
    if (command_ == cmMachine::RESET_SCHEDD) peer_->set_connected(1);
    peer_->schedd_reset(command_);
}

void ScheddShutdownCommand::do_command() {
    static const char* const me = "virtual void ScheddShutdownCommand::do_command()";
    QueuesAndMachine held(peer_, me);
    peer_->time_stamp = static_cast<int>(Clock::now());
    peer_->set_connected(0);
    // If the schedd is not marked up, the shutdown only renews the time stamp and clears the
    // connected mark.
    if (peer_->flags & cmMachine::schedd_up) peer_->schedd_down();
}
