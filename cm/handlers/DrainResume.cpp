/*
 * Carries out drain, resume and flush orders on the machine object of the sender. do_command() is
 * the fixed frame: it checks the sender, lets read() take any parameters, then calls act() under
 * the machine's lock. The class orders keep their parameters in parms_ between read() and act().
 */
#include "cm/handlers/DrainResume.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/SchedulerService.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/ZvRunpolicy.h"
#include "zvapi/net/StartdOrders.h"

void MachineOrderRequest::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_REQUEST, "@@@ %s\n", trace_name());
    // The cast gives null both for a missing machine and for one that is not a cmMachine.
    auto* m = dynamic_cast<cmMachine*>(machine_);
    // The machine's own daemons send these (its master, its startd), or an
    // administrator does.
    const bool daemon = s.isDaemonUser() != 0, admin = s.isZorvaneAdministrator() != 0;
    if (!daemon && !admin) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "%s: Request %s (%d) from %s refused: only the machine's daemons or an administrator may "
                        "send it.\n",
                        dprintf_command(), trace_name(), command(), s.userName());
        // The rest of the record is skipped so that unread parameters are not left in the stream.
        s.skiprecord();
        status = 0;
        return;
    }
    if (!m) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Request %s (%d) from %s refused: the sender has no machine object.\n",
                        dprintf_command(), trace_name(), command(), s.userName());
        s.skiprecord();
        status = 0;
        return;
    }
    s.decode();
    // Reading comes before the lock, so the machine isn't held locked while the stream is decoded.
    if (!read()) return;
    MachineLock l(m, function());
    act(*m);
}

void DrainInboundTransaction::act(cmMachine& m) {
    m.time_stamp = static_cast<int>(Clock::now());
    m.set_startd_state("Drain");
    // Only "Idle", "Running" and "Busy" are available: the machine leaves
    // the server path.
    m.update_serverpath();
}

// With 3 running and 4 of 4 starters in use the answer is "Busy"; with a maximum of -1, meaning no
// limit, it is "Running".
const char* ResumeInboundTransaction::resumed_state(int running, int starters_in_use, int max_starters) {
    if (running < 1) return "Idle";
    if (max_starters < 0 || starters_in_use < max_starters) return "Running";
    return "Busy";
}

void ResumeInboundTransaction::act(cmMachine& m) {
    const string state = m.startd_state();
    // Only a suspended or flushing startd is sent the resume order; from any other state just the
    // manager's own view changes. The old state has to be read before it is replaced below.
    if (state == "Suspend" || state == "Flush") m.queueStartd(new ResumeCommand);
    m.time_stamp = static_cast<int>(Clock::now());
    // Without a run policy the maximum stays -1, so the machine can't come out as "Busy".
    int in_use = 0, max = -1;
    if (m.runpolicy) {
        max = m.runpolicy->max_starters();
        for (const ZvRunclass* rc : m.runpolicy->runclasses()) in_use += rc->starters_in_use();
    }
    m.set_startd_state(resumed_state(m.get_startd_running(), in_use, max));
    m.update_serverpath();
}

void FlushInboundTransaction::act(cmMachine& m) {
    // The startd's own report brings the new state.
    m.queueStartd(new FlushCommand);
}

void ClassOrderRequest::mark(cmMachine& m, const Vector<string>& classes, bool drain) {
    if (!m.runpolicy || classes.size() == 0) return;
    // Changes the drained bit alone and keeps the other flags.
    auto set = [drain](ZvRunclass* rc) {
        const int f = rc->flags();
        rc->set_flags(drain ? f | ZvRunclass::FLAG_DRAINED : f & ~ZvRunclass::FLAG_DRAINED);
    };
    // "allclasses" counts only as the first name.
    if (classes[0] == "allclasses") {
        for (ZvRunclass* rc : m.runpolicy->runclasses()) set(rc);
        return;
    }
    for (int i = 0; i < classes.size(); i++)
        if (ZvRunclass* rc = m.runpolicy->runclass(classes[i].c_str())) set(rc);
}

// On failure parms_ is dropped and false keeps act() from running, so act() can rely on a
// non-empty class list.
bool ClassOrderRequest::read() {
    ZvStream& s = *stream;
    parms_ = Ref<CtlParms>::make("ClassOrderRequest::read", 0);
    Element* e = parms_.get();
    status = Element::route_decode(s, e);
    if (!status) {
        dprintf_limited(s.peerKey(), D_ALWAYS, drain_ ? "CM: Cannot receive drain parameters, command not executed.\n"
                                                      : "CM: Cannot receive resume parameters, command not executed.\n");
        parms_.reset();
        return false;
    }
    if (!drain_) dprintfx(D_ALWAYS, "Got RESUME_CLASS command.\n");
    if (parms_->classlist.size() == 0) {
        dprintfx(D_ALWAYS, drain_ ? "CM: No drain class list specified, command not executed.\n"
                                  : "CM: No resume class list specified, command not executed.\n");
        parms_.reset();
        return false;
    }
    if (drain_) dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
    return true;
}

// The marks are set first, so that the calls after them work on the new flags.
void ClassOrderRequest::act(cmMachine& m) {
    mark(m, parms_->classlist, drain_);
    m.set_initiators();
    running_scheduler().inform_changes(&m);
    m.update_serverpath();
}
