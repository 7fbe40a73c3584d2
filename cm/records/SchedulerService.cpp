/*
 * Publishes the running scheduler through one atomic pointer and answers with a do-nothing
 * scheduler while none is set.
 */
#include "cm/records/SchedulerService.h"

#include <atomic>

#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"

namespace {
SchedulerService none;
std::atomic<SchedulerService*> running{nullptr};
}  // namespace

int64_t SchedulerService::current_space_time() { return static_cast<int64_t>(Clock::now()); }

SchedulerService& running_scheduler() {
    SchedulerService* s = running.load(std::memory_order_acquire);
    return s ? *s : none;
}

SchedulerService* set_running_scheduler(SchedulerService* s) { return running.exchange(s, std::memory_order_acq_rel); }

// Without a scheduler the kind is -1, which matches none of the kinds 0 to 2.
bool backfill_scheduler() { return running_scheduler().kind() == SCHEDULER_BACKFILL; }
