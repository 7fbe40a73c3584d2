// The query helper's refresh request: a job query (31) with the refresh
// marker to the central manager of this machine; collects the jobs of the
// answer and notes whether it ended with the ending integer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cm/records/cmJob.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/TransAction.h"

namespace cmqryhelper {

// What a refresh request leaves for the refresh thread, which waits until
// the request is destroyed, however it ended.
struct RefreshResult {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool complete = false;  // the answer ended with its ending integer
    std::vector<Ref<cmJob>> jobs;
    int64_t bytes = 0;
    void finish();
    // Waits for finish(); false when `ms` passed first.
    bool wait(int64_t ms);
};

class GetJobsFromCM : public OutboundTransAction {
public:
    GetJobsFromCM(QueryParms* parms, std::shared_ptr<RefreshResult> result);
    ~GetJobsFromCM() override;
    void do_command() override;
    int set_thread_control() override;
    // A failed attempt is not sent again: the next refresh asks anew.
    int reInit() override { return 0; }

    // Reads an answer (jobs until the ending integer element) from a
    // decoding stream positioned at its record; true when the ending
    // integer arrived.
    static bool read_answer(ZvStream& s, std::vector<Ref<cmJob>>& jobs);

private:
    Ref<QueryParms> parms_;
    std::shared_ptr<RefreshResult> result_;
};

}  // namespace cmqryhelper
