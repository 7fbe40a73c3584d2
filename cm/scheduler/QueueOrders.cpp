/*
 * Orders steps and jobs by strcmp on their id texts, so "a.10" sorts before "a.2".
 */
#include "cm/scheduler/QueueOrders.h"

#include <cstring>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"

namespace {
// strcmp fixes only the sign of its result, so callers needing exactly -1 or 1 depend on this.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }
}  // namespace

int step_compare(const cmStep* a, const cmStep* b) { return sign(std::strcmp(a->id().c_str(), b->id().c_str())); }

int step_compare_qsort(const void* a, const void* b) {
    return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

int job_compare(const cmJob* a, const cmJob* b) { return sign(std::strcmp(a->id().c_str(), b->id().c_str())); }

int job_id_compare(const void* stored, const void* id) {
    // Unlike the qsort compare, the first argument is the job itself, not a pointer's address.
    return sign(std::strcmp(static_cast<const cmJob*>(stored)->id().c_str(), static_cast<const char*>(id)));
}
