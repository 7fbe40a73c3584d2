/*
 * Provides one shared collection lock, constructed on first use, and resets a step's preempt wait
 * list to empty and current.
 */
#include "cm/records/PreemptionService.h"

#include "cm/records/LockRanks.h"
#include "cm/records/cmStep.h"

Semaphore& start_preempt_collection_lock() {
    static Semaphore lock{lockrank::StartPreemptCollection, "JobStartPreemptCollection"};
    return lock;
}

int PreemptionService::buildPreemptWaitList(cmStep* s) {
    s->preemptWaitList.clear();
    s->preemptWaitListCurrent = 1;
    return 0;
}
