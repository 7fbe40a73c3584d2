/*
 * Sends the query parameters over a stream, reads jobs back until an integer element ends the
 * answer, and leaves them with a completeness flag in a shared RefreshResult. The waiter is woken
 * by the transaction's destructor, not by do_command, so a failed send releases it too.
 */
#include "cm/qryhelper/GetJobsFromCM.h"

#include <chrono>

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"

namespace cmqryhelper {

void RefreshResult::finish() {
    std::lock_guard<std::mutex> g(m);
    finished = true;
    cv.notify_all();
}

// True means only that the transaction is over, so the caller must still check `complete`; false
// means `ms` milliseconds passed first. The predicate covers a finish that came before the wait.
bool RefreshResult::wait(int64_t ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return finished; });
}

GetJobsFromCM::GetJobsFromCM(QueryParms* parms, std::shared_ptr<RefreshResult> result)
    : OutboundTransAction(31, SOCKET_STREAM), parms_(parms, "GetJobsFromCM"), result_(std::move(result)) {}

GetJobsFromCM::~GetJobsFromCM() {
    if (result_) result_->finish();
}

int GetJobsFromCM::set_thread_control() { return Thread::loseControl(); }

bool GetJobsFromCM::read_answer(ZvStream& s, std::vector<Ref<cmJob>>& jobs) {
    static const char* const me = "virtual void GetJobsFromCM::do_command()";
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            dprintfx(D_ALWAYS, "GetJobsFromCM error receiving data from CM.\n");
            return false;
        }
        // The integer only marks the end; its value is not looked at.
        if (e->type() == ELEM_INTEGER) {
            Element::free_decoded(e);
            s.skiprecord();
            return true;
        }
        auto* j = dynamic_cast<cmJob*>(e);
        if (!j) {
            dprintfx(D_ALWAYS, "GetJobsFromCM error receiving data from CM.\n");
            Element::free_decoded(e);
            return false;
        }
        jobs.emplace_back(j, me);
    }
}

void GetJobsFromCM::do_command() {
    dprintfx(D_REQUEST, "GetJobsFromCM::do_command: Enter.\n");
    ZvStream& s = *stream;
    s.encode();
    Element& p = *parms_;
    status = s.route(p);
    if (!status) {
        dprintfx(D_ALWAYS, "GetJobsFromCM cannot route QueryParms.\n");
        dprintfx(D_REQUEST, "GetJobsFromCM::do_command: Exiting(%d)\n", 1);
        return;
    }
    status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "GetJobsFromCM cannot route endofrecord.\n");
        dprintfx(D_REQUEST, "GetJobsFromCM::do_command: Exiting(%d)\n", 2);
        return;
    }
    s.decode();
    std::vector<Ref<cmJob>> jobs;
    // If skiprecord fails, read_answer is not run and the list stays empty.
    bool complete = s.skiprecord() && read_answer(s, jobs);
    status = complete ? 1 : 0;
    {
        // After a broken answer the jobs read so far are still stored, with `complete` false.
        std::lock_guard<std::mutex> g(result_->m);
        result_->complete = complete;
        result_->jobs = std::move(jobs);
    }
    dprintfx(D_REQUEST, "GetJobsFromCM::do_command: Exiting(%d)\n", complete ? 0 : 3);
}

}  // namespace cmqryhelper
