/*
 * Connects the step records and fair share to the daemon's live queues. Most step calls pass
 * straight to the StepQueues object, which is held by reference and must outlive these services.
 * The wall-clock calls do nothing until both queues have been set. Orders without a schedd machine
 * and share lookups without a record fall back to the base classes.
 */
#include "cm/daemon/CmServices.h"

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/UserRec.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/TransAction.h"

UserRec* CmStepSubsystems::do_get_user(const string& name) { return q_.do_get_user(name.c_str()); }
GroupRec* CmStepSubsystems::do_get_group(const string& name) { return q_.do_get_group(name.c_str()); }
void CmStepSubsystems::addmax_step(cmStep* s) { q_.addmax_step(s); }
int CmStepSubsystems::createJobKey() { return q_.createJobKey(); }
void CmStepSubsystems::returnJobKey(cmStep* s, int key) { q_.returnJobKey(s, key); }
void CmStepSubsystems::recordJobKey(cmStep* s, int key) { q_.recordJobKey(s, key); }
void CmStepSubsystems::show_queues(cmStep* s) { StepScans::show_queues(s); }
void CmStepSubsystems::dequeue_step(cmStep* s) { q_.dequeue_step(s); }
void CmStepSubsystems::enqueue_step(cmStep* s) { q_.enqueue_step(s); }
int CmStepSubsystems::dequeue_userpreempted(cmStep* s) { return q_.dequeue_userpreempted(s); }
void CmStepSubsystems::enqueue_step_system_preempted(cmStep* s) { q_.enqueue_step_system_preempted(s); }
void CmStepSubsystems::set_work_pending() { work_pending_ = 1; }
void CmStepSubsystems::purge_order(OutboundTransAction* t) {
    // Orders about a step go on its schedd machine's queue.
    Machine* m = t ? t->queued_machine : nullptr;
    // The Ref holds the queue during the purge. A null order, an order with no machine and a
    // machine with no such queue all end here without effect.
    if (Ref<MachineQueue> q = m ? m->queueOf(Machine::SCHEDD_QUEUE) : Ref<MachineQueue>()) q->purge(t);
}
void CmStepSubsystems::dequeue_wallclock(cmStep* s) {
    if (hard_ && soft_) ::dequeue_wallclock(s, *hard_, *soft_);
}
void CmStepSubsystems::manage_wallclockqueue(cmStep* s) {
    // The external scheduler keeps no wall-clock queues.
    if (running_scheduler().kind() == SCHEDULER_API) return;
    if (hard_ && soft_) ::manage_wallclockqueue(s, *hard_, *soft_);
}
void CmStepSubsystems::queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) {
    if (schedd) schedd->queueSchedd(t);
    else StepSubsystems::queue_step_order(s, schedd, t);
}

int CmFairShareServices::allotted_shares(const string& name, int type) {
    {
        // The lock covers both the lookup and the read of the record's shares, and is released
        // before the base class is asked. Type 0 looks up a user, any other type a group.
        WriteGuard g(q_.records_lock);
        char* key = const_cast<char*>(name.c_str());
        if (type == 0) {
            if (UserRec* u = q_.userpath.do_find(key)) return u->fair_shares;
        } else if (GroupRec* r = q_.grouppath.do_find(key)) {
            return r->fair_shares;
        }
    }
    return FairShareServices::allotted_shares(name, type);
}

void CmFairShareServices::tap_negotiator() {
    // Calling an empty std::function throws, so a missing tap is skipped.
    if (tap_) tap_();
}
