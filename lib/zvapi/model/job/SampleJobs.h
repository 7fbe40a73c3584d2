// Jobs as a schedd submits them: N jobs of M steps of one node and one task,
// each step in a class with a wall-clock limit. The stand-in schedd sends
// them (SampleJobsOrder), the benchmarks feed them to the intake.
#pragma once

#include <cstdint>
#include <string>

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class Job;
class ZvStream;

struct SampleJobs {
    string schedd;  // the schedd and submit host; jobs are "<schedd>.<number>"
    int jobs = 1;
    int steps = 1;
    int first = 0;  // number of the first job
    string user = "alice";
    string group = "staff";
    string jobClass = "small";
    int64_t queueDate = 1700000000;  // of the first job; one second apart
    int64_t wallHard = 3600;
    int64_t wallSoft = 1800;
    int nodes = 1;          // node instances of each step
    int tasksPerNode = 1;
    // The reservation each step asks for ("" none).
    string reservation;
    // A data-staging job (`steps` is then 3): the inbound staging step, the
    // application step (of the set's class, nodes and limits, using the
    // staged data, with data-staging resources) and the outbound staging step, each staging step of
    // class data_stage with one task and the wall-clock limit stageWall,
    // staging on the application's master machine.
    bool staging = false;
    int64_t stageWall = 60;

    // Job `i` (0-based) of the set, new and owned by the caller.
    Job* make(int i) const;
    // Every job as an element, then the end element, into the stream's
    // current record (left open). False when the stream failed.
    bool route(ZvStream& w) const;
    // A whole record of the jobs (ended), as bytes.
    std::string record() const;
};

// Request 7 of a set of sample jobs: the jobs, then the central manager's
// ack (-1 until read).
struct SampleJobsOrder : OutboundTransAction {
    explicit SampleJobsOrder(const SampleJobs& j) : OutboundTransAction(7, SOCKET_STREAM), jobs(j) {}
    int set_thread_control() override { return 0; }
    void do_command() override;
    SampleJobs jobs;
    int ack = -1;
};
