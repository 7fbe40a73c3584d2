// Job submission and checkpoint requests of the public command interface:
// a job command file is parsed into a job and sent to the local schedd
// (request ZV_SCHEDD_SUBMIT), which numbers it, files it with the central
// manager and answers; a checkpoint request goes to the schedd of the step
// (ZV_SCHEDD_CKPT). docs/protocol.md has both forms.
#pragma once

#include <cstdint>

#include "zvapi/core/String.h"

class Job;
class ZvError;

// Requests to a schedd.
constexpr int ZV_SCHEDD_SUBMIT = 238;
constexpr int ZV_SCHEDD_CKPT = 239;

// The first six bytes of every step-completion notification, then the
// submission's token and the step id.
constexpr const char* ZV_STEP_MARKER = "ZVSTEP";
// Hex digits of the token that a listener hands out with its address.
constexpr int ZV_STEP_TOKEN_LEN = 32;

// What one submission made: it owns the submitted job.
class JobManagement {
public:
    JobManagement() = default;
    ~JobManagement();
    JobManagement(const JobManagement&) = delete;
    JobManagement& operator=(const JobManagement&) = delete;

    Job* job() const { return job_; }
    void setJob(Job* j);
    // The schedd that took the job.
    string schedd;

private:
    Job* job_ = nullptr;
};

// Copies standard input into a new temporary file (mode 0600); its path as
// a heap text, or null when it cannot be written.
char* write_stdin();
// Removes a temporary file made by write_stdin.
void rm_temp_file(const char* path);

// Parses the job command file and submits the job to the schedd of this
// machine (or the first configured schedd host). `monitor` and `monitor_arg`
// (null: none) name the step-notification program and its argument
// ("host:port:token"). ZV_CLUSTER_LIST may name only the local cluster;
// ZV_CLUSTER_OPTION "scale_across" marks the steps. 0 when the job was
// submitted: *jm and *job are filled (the job belongs to *jm). Otherwise a
// negative code, *err describes why (and *job is null).
int zv_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitor, const char* monitor_arg,
                   int flags, const char* reserved, ZvError** err, int mode);

// The checkpoint parameter record of zvckpt.
struct ZvCkptResult {
    char* error_text = nullptr;  // the schedd's text (heap), null when none
    int code = 0;
    int time = 0;
};
struct ZvCkptParms {
    int version = 410;
    char* step = nullptr;  // "host.jobid.stepid"
    int action = 0;        // 0 none, 1 terminate, 2 user hold
    int wait = 1;          // 1: wait for the outcome
    int fixed = 2;
    ZvCkptResult* result = nullptr;
    int failed = 0;  // set: a waited-for checkpoint failed
    int reserved1 = 0;
    int reserved2 = 0;
};

// Asks the step's schedd to checkpoint it: 0 done (or accepted without
// waiting), 1 done without status, another value failed; the schedd's text
// goes into the result record.
int zv_ckpt(ZvCkptParms* parms);
// Nonzero on the operating system whose checkpointing needs no keyword
// (never on Linux).
int zv_is_Ostavo();
