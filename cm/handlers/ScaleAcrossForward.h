// Hold and cancel of a step that the main cluster of a scale-across setup
// distributed to this cluster are decided by the main cluster: the request
// is passed on by running the system's own command against it
// (RELEASEDIR/bin/<command> [options] -X <main cluster> <step id>), started
// with an argument vector (no shell), the requester named in its
// environment (ZV_REQUESTER). The handler gathers the forwards while it
// holds its locks and runs them after its answer; each child is waited for
// on a thread of its own and killed when it takes longer than the time-out.
#pragma once

#include <string>
#include <vector>

#include "zvapi/core/String.h"

class cmStep;

struct ScaleAcrossForward {
    std::string command;            // "zvhold", "zvcancel": for the log
    std::vector<std::string> argv;  // the program's path first
    std::string requester;
};

// What process_scale_across_step decides for a distributed step (logged
// as the lines say): a forward appended to `out`, or nothing (RELEASEDIR
// empty, no multicluster setting, no main cluster, or this is the main
// cluster). `options` go before "-X".
void process_scale_across_step(cmStep* s, const char* command, const std::vector<std::string>& options,
                               const string& requester, std::vector<ScaleAcrossForward>& out);

// Starts each forward; none is waited for on the calling thread.
// `timeout_ms` bounds each child's run (then it is killed).
void run_scale_across_forwards(std::vector<ScaleAcrossForward> forwards, int timeout_ms = 60000);

// Starts one forward and waits for it (at most timeout_ms); the child's
// exit status, -1 when it could not be started, -2 when it was killed at
// the time-out. For the waiting thread and the tests.
int run_scale_across_forward(const ScaleAcrossForward& f, int timeout_ms);
