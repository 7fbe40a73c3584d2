#include "cm/records/PreemptionService.h"

#include "cm/records/LockRanks.h"

Semaphore& start_preempt_collection_lock() {
    static Semaphore lock{lockrank::StartPreemptCollection, "JobStartPreemptCollection"};
    return lock;
}
