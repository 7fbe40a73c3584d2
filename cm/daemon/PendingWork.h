// What waits for the dispatch thread: the new jobs, the schedds' pending
// status updates, the queues' dirty bits, and the flags and event that ask
// for a pass.
#pragma once

#include <atomic>

#include "cm/daemon/StatusChanges.h"
#include "cm/records/LockRanks.h"
#include "util/SimpleVector.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/Semaphore.h"

class cmJob;
class cmStep;

struct PendingWork {
    std::atomic<int> work_pending{0};
    std::atomic<bool> fastpath_pending{false};
    Event dispatch_event;
    // Jobs received and not yet filed (under new_jobs_lock).
    SimpleVector<cmJob*> new_jobs_list{0, 5};
    Semaphore new_jobs_lock{lockrank::NewJobs, "new_jobs_list"};
    // The schedds' reports waiting to be applied (under
    // pending_status_update_lock); the fast path's apart.
    SimpleVector<cmStep*> pending_status_steps{0, 5};
    SimpleVector<StatusUpdate> pending_status_commands{0, 5};
    SimpleVector<cmStep*> fastpath_status_steps{0, 5};
    SimpleVector<StatusUpdate> fastpath_status_commands{0, 5};
    Semaphore pending_status_update_lock{lockrank::PendingStatusUpdates, "pending_status_update_lock"};
    // Which step queues changed since the last dump (StepQueues' bits).
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock{lockrank::QueueDirtyFlags, "queue_dirty_flags"};
};
