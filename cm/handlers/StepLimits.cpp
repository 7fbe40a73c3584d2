/*
 * Takes a startd's report that a step passed a wall-clock limit, answers whether the step is
 * accepted as known, and then passes a limit order to the step's first machine. The sender has to
 * be one of the step's machines, and the answer goes out before the order is made.
 */
#include "cm/handlers/StepLimits.h"

#include <cerrno>

#include "cm/daemon/StepLimitOrder.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/net/ZvStream.h"

namespace {
// Whether the machine is one the step runs on.
bool runs_on(cmStep* s, Machine* m) {
    // Without this test a missing sender would match a step that has no first machine, since both
    // are null.
    if (!m) return false;
    for (const StepMachineTasks& t : step_machine_tasks(s))
        if (t.machine == m) return true;
    // Falls back on the first machine when the task list does not name the sender.
    return stepq::first_machine(s) == m;
}
}  // namespace

void StepLimitInboundTransaction::do_command() {
    static const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
    ZvStream& s = *stream;
    const char* who = s.peerKey();
    s.decode();
    if (!s.route_name(step_id)) {
        dprintf_limited(who, D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    if (!s.route(limit_type)) {
        dprintf_limited(who, D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status = 0;
        return;
    }
    // Any value other than the hard one is treated as soft. The order below is built from this
    // flag, so an unexpected number is not passed on.
    bool hard = limit_type == StepLimitOutboundTransaction::HARD_WALL_CLOCK;
    limit_name = hard ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_FULLDEBUG, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limit_name.c_str(), step_id.c_str());
    Ref<cmStep> step = find_step(step_id, fn, fn);
    if (!step) {
        dprintf_limited(who, D_ALWAYS, "Step %s not found by StepLimit command.\n", step_id.c_str());
    } else if (!runs_on(step.get(), machine_)) {
        // Only a startd of the step speaks for it.
        dprintf_limited(who, D_ALWAYS, "StepLimit: Step %s does not run on %s; the report is refused.\n",
                        step_id.c_str(), machine_ ? machine_->name().c_str() : who);
        // From here a refused sender is handled like an unknown step: it is answered 0 and no
        // order is made.
        step.reset();
    }
    s.encode();
    int known = step ? 1 : 0;
    // A failed answer marks the request failed but does not stop the order, because the limit was
    // passed all the same.
    if (!s.route(known) || !s.endofrecord(TRUE)) {
        dprintf_limited(who, D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        status = 0;
    }
    if (!step) return;
    int kind = hard ? StepLimitOutboundTransaction::HARD_WALL_CLOCK : StepLimitOutboundTransaction::SOFT_WALL_CLOCK;
    if (!hard) step->softLimitSent = 1;
    cmMachine* first = stepq::first_machine(step.get());
    // A report while the order waits changes nothing: its line is limited.
    if (first && StepLimitOutboundTransaction::send(first, kind, step->id()))
        dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", step_id.c_str(), limit_name.c_str());
    else
        dprintf_limited(who, D_ALWAYS, "Step %s exceeded the %s limit\n", step_id.c_str(), limit_name.c_str());
}
