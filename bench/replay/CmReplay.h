// A workload replayed through the central manager itself, in this process,
// on the simulated clock: the daemon core with its handlers, scheduler and
// start collection installed as the program builds them, the backfill
// scheduler, a cluster of identical machines and one schedd. The daemon's
// dispatch cycle runs on the calling thread; its waits are where simulated
// time passes. A job arrives as the schedd's new-jobs request (7) at its
// submit time; the start orders the pass sends are answered by a schedd and
// startd double, which reports the step started (9) at once and completed
// (10) after its run time, through the real handlers. The wall-clock limit
// timers are not armed: their orders go to startds, and every replayed job
// ends within its limit.
//
// The daemon's objects are process-wide: one replay a process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Figures.h"
#include "Workload.h"

namespace replay {

struct CmOptions {
    int machines = 16;
    int cpus = 8;           // CPUs a machine; one task a CPU
    int interval = 60;      // NEGOTIATOR_INTERVAL
    int cycle_delay = 0;    // NEGOTIATOR_CYCLE_DELAY
    int top_dogs = 1;       // MAX_TOP_DOGS
    std::string extra_config;  // more configuration lines
};

struct CmResult {
    std::vector<Outcome> jobs;  // in the workload's order
    int64_t passes = 0;
    double mean_pass_s = 0;     // wall time of a pass
    double max_pass_s = 0;
    // What the double saw; a sound run has no duplicate, stray or over-
    // committed start, and `jobs` all finished.
    int64_t start_orders = 0;
    int64_t duplicate_starts = 0;   // a second start order of a step
    int64_t stray_orders = 0;       // start orders of unknown steps
    int64_t overcommits = 0;        // starts that put a machine over its CPUs
    std::map<int, int64_t> other_orders;  // orders other than starts, by request number
    int64_t reports_refused = 0;    // job reports the daemon did not take
    int max_machine_cpus = 0;       // most CPUs in use on one machine
    // Why the first step still waiting at the end waits (empty when none).
    std::string stuck_reason;
    // Why the first waiting step waited after a pass, its numbers written
    // '#': the passes of each text.
    std::map<std::string, int64_t> head_reasons;
    // Passes that left a step at the head of the queue, and of those the
    // ones with as many CPUs free in the whole cluster as it needs (its
    // tasks did not fit the machines' free CPUs, or CPUs were held for it).
    int64_t head_waits = 0;
    int64_t head_waits_cpus_free = 0;
    std::string error;  // the replay could not run
};

// A job of `procs` CPUs as nodes of tasks on machines of `cpus` CPUs: one
// node when it fits a machine, else as few machines as hold it, the tasks
// spread evenly (which may round the width up).
struct Shape {
    int nodes = 1;
    int tasks = 1;  // a node
    int procs() const { return nodes * tasks; }
};
Shape shape(int procs, int cpus);
// Gives every job the width of its shape, so that the references and the
// daemon run the same jobs; the number of jobs widened.
int64_t shape_jobs(Workload& w, int cpus);

CmResult replay_cm(const Workload& w, const CmOptions& o);

}  // namespace replay
