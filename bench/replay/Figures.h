// What a replay produced, per job, and the figures computed from it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace replay {

struct Outcome {
    int64_t id = 0;
    int64_t submit = 0;
    int64_t start = -1;  // -1: never started
    int64_t end = -1;
    int procs = 0;
    int machines = 0;    // machines it ran on (0 when not known)
};

struct Figures {
    int64_t jobs = 0;
    int64_t unfinished = 0;
    double mean_wait = 0;
    double median_wait = 0;
    double mean_bounded_slowdown = 0;  // threshold `bsld_threshold`
    double utilisation = 0;            // CPU-seconds used over cpus x makespan
    int64_t makespan = 0;              // first submit to last end
};

Figures compute_figures(const std::vector<Outcome>& jobs, int64_t cpus, double bsld_threshold = 10);
// "id,submit,start,end,wait,procs,machines" and a line a job.
void write_csv(std::ostream& out, const std::vector<Outcome>& jobs);

}  // namespace replay
