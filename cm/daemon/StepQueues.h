// The step queues by state: enqueue_step files a step under its state and
// dequeue_step takes it out of everything that state put it in; admission of
// Idle steps against the user, group and class-user limits. Callers hold
// "Update Queues".
#pragma once

#include <atomic>
#include <functional>

#include "cm/daemon/ImmediateSteps.h"
#include "cm/daemon/JobKeys.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepIndex.h"
#include "util/BTreeManager.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/TimeDelayQueue.h"
#include "zvapi/net/Context.h"

class cmStep;
class cmMachine;
class UserRec;
class GroupRec;

// The user and group record trees hold their records (owned, not counted).
template <>
struct BTreeMemberTraits<UserRec> {
    static constexpr bool counted = false;
    static const char* type_name() { return "UserRec"; }
};
template <>
struct BTreeMemberTraits<GroupRec> {
    static constexpr bool counted = false;
    static const char* type_name() { return "GroupRec"; }
};
int user_name_compare(const void* stored_user, const void* name);
int group_name_compare(const void* stored_group, const void* name);

class StepQueues {
public:
    // Dirty bits of queue_dirty_flags.
    enum : int { DIRTY_SYSPREEMPTED = 1, DIRTY_GLOBALWAIT = 2, DIRTY_FASTPATH = 4 };
    // Waiting-queue ids.
    enum : int { WQ_NONE = 0, WQ_SYSPREEMPTED = 1, WQ_GLOBALWAIT = 2, WQ_FASTPATH = 4 };

    // The deferred and assigned queues are the daemon's timed queues; the
    // dirty word and its lock ("queue_dirty_flags") are the daemon's too.
    StepQueues(TimeDelayQueue<Context>& deferred, TimeDelayQueue<Context>& assigned, int& dirty,
               Semaphore& dirty_lock);
    ~StepQueues();
    StepQueues(const StepQueues&) = delete;
    StepQueues& operator=(const StepQueues&) = delete;

    // Publishes a finished step's return code to its job: the job's
    // attribute named as the step.
    static void publish_to_job(cmStep* s, int rc);

    void enqueue_step(cmStep* s);
    void dequeue_step(cmStep* s);
    int enqueue_step_running(cmStep* s);
    void enqueue_step_preempted(cmStep* s);
    void dequeue_preempted(cmStep* s);
    void enqueue_step_system_preempted(cmStep* s);
    void enqueue_step_user_preempted(cmStep* s);
    void enqueue_systempreempted(cmStep* s);
    void enqueue_userpreempted(cmStep* s);
    int dequeue_systempreempted(cmStep* s);
    int dequeue_userpreempted(cmStep* s);
    void enqueue_fastpath(cmStep* s);
    void enqueue_globalwait(cmStep* s);
    void dequeue_fastpath(cmStep* s);
    void dequeue_globalwait(cmStep* s);
    int enqueue_hold(cmStep* s) { return holdpath.insert(s); }
    int enqueue_minimum(cmStep* s) { return minimumpath.insert(s); }
    int enqueue_completed(cmStep* s) { return completedpath.insert(s); }
    int dequeue_hold(cmStep* s) { return holdpath.remove(s); }
    int dequeue_minimum(cmStep* s) { return minimumpath.remove(s); }
    int dequeue_completed(cmStep* s) { return completedpath.remove(s); }
    static void swap_key(cmStep* a, cmStep* b);

    // Finished steps: 1 when the step was already recorded Completed
    // (nothing done); `f` 1 when a released dependent is re-filed.
    int enqueue_step_completed(cmStep* s, int f);
    void enqueue_step_terminated(cmStep* s);
    // The return code published for a wait status.
    static int return_code(int completion_code);

    // Files a queued Idle step again after set_key() changed its order, in
    // its queues' places (moved only where its neighbours no longer bracket
    // it), with the effect of dequeue_step, add_to_user and enqueue_step.
    // False (set_key not called, nothing changed) when its filing would do
    // more than that, or it is missing from one of its queues.
    // `near` holds the fingers of a caller that files steps one after
    // another (each found and placed first beside the one before).
    struct RefileNear {
        StepIndex::Near user, group, cls, wait;
    };
    bool refile_in_place(cmStep* s, const std::function<void()>& set_key, RefileNear* near = nullptr);

    // Admission.
    void add_to_user(cmStep* s);
    void enqueue_step_idle(cmStep* s);
    void unqueue_step(cmStep* s);
    void addmax_step(cmStep* s);
    void check_maxrunning(cmStep* s);

    int dirty_flags();

    // Job keys from the daemon's table.
    int createJobKey() { return job_keys.createJobKey(); }
    void returnJobKey(cmStep* s, int key) { job_keys.returnJobKey(s, key); }
    void recordJobKey(cmStep* s, int key) { job_keys.recordJobKey(s, key); }
    JobKeys job_keys;

    // Entry of a new step (false: its schedd already sent it, refused and
    // logged); reconciliation of a held step with the copy its schedd sent
    // again (the caller releases the copy).
    bool add_step_queue(cmStep* s);
    void update_step_queue(cmStep* held, cmStep* sent);
    // The record of a name, made (from its stanza or "default") when missing.
    UserRec* do_get_user(const char* name);
    GroupRec* do_get_group(const char* name);
    // Set when a re-sent step changed its queues.
    std::atomic<int> queue_changed{0};
    // The immediate steps that passed the new-step checks; a step leaves
    // it when it completes or is terminated.
    ImmediateSteps immediate_steps_list;

    BTreeManager<cmStep, cmStep> systempreemptedpath;
    BTreeManager<cmStep, char> userpreemptedpath;
    BTreeManager<cmStep, cmStep> globalwaitpath;
    BTreeManager<cmStep, cmStep> fastpath;
    StepIndex holdpath;
    StepIndex minimumpath;
    StepIndex completedpath;
    int& queue_dirty_flags;
    Semaphore& queue_dirty_flags_lock;
    TimeDelayQueue<Context>& deferredqueue;
    TimeDelayQueue<Context>& assignedqueue;
    // User and group records by name, under one lock of their own.
    BTreeManager<UserRec, char> userpath{user_name_compare};
    BTreeManager<GroupRec, char> grouppath{group_name_compare};
    Semaphore records_lock{lockrank::UserGroupRecords, "UserGroupRecords"};

private:
    void set_dirty(int bit, const char* who);
    bool eligible_outside_reservations(cmStep* s) const;
    void discard_stepless(cmStep* s);
    void charge_now(cmStep* s);
    void change_preempted_initiators(cmStep* s, int sign, const char* who);
    void running_amounts(cmStep* s, int delta);
    void running_counts(cmStep* s, int delta);
    void sysprio_now(cmStep* s);
    void keep_user_order(cmStep* s);
    void put_back(cmStep* c, cmStep* s);
    void release_dependents(cmStep* s);
};
