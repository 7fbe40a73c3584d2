// Two textbook policies to measure the scheduler against, simulated on a pool
// of CPUs (one task a CPU, any task on any free CPU):
// - FCFS: jobs start in arrival order; a job that does not fit blocks all
//   behind it.
// - EASY backfilling: like FCFS, but when the first waiting job does not
//   fit it gets a reservation at the earliest time enough CPUs free up (by
//   the running jobs' estimates); a later job may start now when it fits
//   and either ends (by its estimate) before that time or uses only CPUs
//   the reservation leaves over.
// Both plan with estimates and run with actual run times.
#pragma once

#include <vector>

#include "Figures.h"
#include "Workload.h"

namespace replay {

std::vector<Outcome> simulate_fcfs(const Workload& w, int cpus);
std::vector<Outcome> simulate_easy(const Workload& w, int cpus);

}  // namespace replay
