#include "cm/handlers/ScheddResync.h"

#include "cm/machines/ScheddHooks.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/ZvStream.h"

namespace {
bool schedd_still_up(cmMachine* m) {
    if (m && m->check_schedd()) return true;
    dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", m ? m->name().c_str() : "");
    return false;
}
}  // namespace

void SendAllJobsCommand::do_command() {
    cmMachine* m = target();
    status = 0;
    if (!stream || !schedd_still_up(m)) return;
    ZvStream& s = *stream;
    s.encode();
    if (command() == SEND_ALL_JOBS_REMOTE) {
        string cluster = local_cluster_name();
        if (!s.route(cluster)) return;
    }
    if (!s.endofrecord(TRUE)) return;
    s.decode();
    if (!s.skiprecord() || !schedd_hooks().receive_all_jobs(m, s, command())) return;
    status = 1;
    if (m->check_schedd()) m->verify_steps();
}

int SendAllJobsCommand::reInit() { return schedd_still_up(target()) ? 1 : 0; }

void EnableNegotiatorQueueOutboundTransaction::do_command() { finish(); }

int EnableNegotiatorQueueOutboundTransaction::reInit() {
    cmMachine* m = target();
    if (!m) return 0;
    if (!m->check_schedd()) {
        dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
                 m->name().c_str());
        return 0;
    }
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", m->name().c_str());
    return 1;
}

void SendAllReservationsOutboundTransaction::do_command() { finish(); }

