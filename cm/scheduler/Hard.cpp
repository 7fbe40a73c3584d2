/*
 * Fixes the scheduler's kind as BACKFILL and answers small questions about timeline and top dogs,
 * where a null top dog gives 0 or false.
 */
#include "cm/scheduler/Hard.h"

#include "cm/scheduler/ResourceAllocation.h"
#include "util/VirtualSpaces.h"

Hard::Hard() : SchedulerChecks(BACKFILL) {}
Hard::~Hard() = default;

int64_t Hard::current_space_time() {
    const VirtualSpaces& vs = virtual_spaces();
    return vs.time(vs.currentSpace());
}

int64_t Hard::topdog_start_time(TopDog* td) { return td ? td->getStartTime() : 0; }

bool Hard::topdog_persists(TopDog* td) { return td && td->persistent; }
