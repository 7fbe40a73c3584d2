// The orders of a step's start to its schedd: the start order (3, 109,
// 110) and the not-run notice (65). The daemon core makes them through the
// handlers' orders slot; each is handed to the schedd machine's queue,
// which owns it from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/handlers/OutboundStepTransAction.h"
#include "zvapi/core/String.h"

class StepStarter;

// The start order. Wire: step id; for 109 this cluster's name and the
// dispatch time; for 110 the run-cluster list; the step; end of record.
// The schedd answers an int (1 accepted).
class JobStartCommand : public OutboundStepTransAction {
public:
    // A start given up goes back to `starter`, which returns the step to
    // the idle queues.
    JobStartCommand(int number, cmStep* s, StepStarter* starter);
    void do_command() override;
    int reInit() override;

    string name;
    std::unique_ptr<std::vector<string>> run_clusters;  // made on the first name
    ~JobStartCommand() override;
    void add_run_cluster(const string& c);

private:
    string schedd_host() const;
    // The step is still in the dispatch the order was made for.
    bool current() const;
    StepStarter* starter_ = nullptr;
    int64_t dispatch_ = 0;  // the step's dispatch time when the order was made
};

// The not-run notice: the step id and its messages. The schedd answers an
// int; anything but 1 counts as a failed attempt.
class JobNotRunCommand : public OutboundTransAction {
public:
    explicit JobNotRunCommand(cmStep* s);
    void do_command() override;
    int set_thread_control() override;
    // Tried again at most retry_limit more times.
    int reInit() override;
    int retry_count = 0;
    int retry_limit = 5;

    string step_id;
    string messages;
    string schedd;  // for the log
};
