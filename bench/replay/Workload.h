// A workload to replay: jobs with their arrival, run time, width and the
// user's estimate. Read from the Standard Workload Format (the Parallel
// Workloads Archive's: 18 whitespace-separated fields a line, ';' starts a
// comment line, -1 for unknown) or generated from a seeded model.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace replay {

struct Job {
    int64_t id = 0;
    int64_t submit = 0;    // seconds from the workload's start
    int64_t run = 0;       // actual run time, seconds
    int procs = 0;         // CPUs (one task a CPU)
    int64_t estimate = 0;  // the user's wall-clock limit, at least `run`
    int user = 0;
};

struct ReadStats {
    int64_t lines = 0;
    int64_t comments = 0;  // comment and blank lines
    int64_t jobs = 0;      // jobs kept
    int64_t bad = 0;       // lines that are not 18 numbers
    int64_t unusable = 0;  // well-formed jobs without a run time or a width
    std::vector<std::string> bad_examples;  // "line N: why", the first few
};

struct Workload {
    std::vector<Job> jobs;  // by submit time
    ReadStats stats;
};

// Reads SWF text. Width: the requested processors (field 8), else the
// allocated ones (field 5). Estimate: the requested time (field 9), raised to
// the run time. Submit times are made relative to the first job's.
Workload read_swf(std::istream& in);
// Reads an SWF file; false (and `error`) when it cannot be opened.
bool read_swf_file(const std::string& path, Workload& out, std::string& error);

// The seeded model: Poisson arrivals with the given mean gap; widths in
// powers of two up to max_procs, smaller ones likelier; log-uniform run
// times; estimates 1 to 3 times the run time.
struct Model {
    int jobs = 1000;
    double mean_interarrival = 30;
    int max_procs = 64;
    int64_t min_run = 10;
    int64_t max_run = 3600;
    int users = 16;
};
Workload generate(const Model& m, uint64_t seed);

// Divides every inter-arrival gap by `factor` (> 0).
void compress(Workload& w, double factor);
// Drops jobs wider than `cpus`; the number dropped.
int64_t drop_wider_than(Workload& w, int cpus);

}  // namespace replay
