/*
 * Keeps the copy of jobs and steps current from a thread of its own. The loop calls refresh_once,
 * which queues a request, waits on a result shared with it, and passes a complete answer to
 * replace_copy to swap both indexes under their write locks. wait_m_ guards stopping_ and
 * loop_running_: shutdown and the destructor set the first to wake the loop, and the loop clears
 * the second as it leaves.
 */
#include "cm/qryhelper/QryHelper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cm/handlers/QueryHandoff.h"
#include "cm/qryhelper/GetJobsFromCM.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/policy/QueryParms.h"

namespace cmqryhelper {

// Unset, empty, non-numeric or out-of-range text keeps the default: "abc" gives 5000. A leading
// number is enough, so "7x" gives 7000; "0" and "-3" are raised to 1000, and "90000" is cut to
// 86400000.
int64_t refresh_interval_ms(const char* v) {
    int64_t seconds = 5;
    if (v && *v) {
        char* end = nullptr;
        // strtoll sets errno only on failure, so an older value left in it would make a good
        // number look bad.
        errno = 0;
        long long n = std::strtoll(v, &end, 10);
        if (errno == 0 && end != v) seconds = n;
    }
    if (seconds < 1) seconds = 1;
    // A day at most: the product stays far inside 64 bits.
    if (seconds > 86400) seconds = 86400;
    return seconds * 1000;
}

QryHelper::QryHelper() : parms_(Ref<QueryParms>::make("QryHelper", 0)) {
    parms_->set_refresh_marker();
    // The environment is read once, at construction; a later change of the variable does not reach
    // the loop.
    interval_ms_ = refresh_interval_ms(std::getenv("QRYHELPER_INTERVAL"));
}

QryHelper::~QryHelper() {
    {
        std::unique_lock<std::mutex> g(wait_m_);
        stopping_ = true;
        wait_cv_.notify_all();
        // The loop uses this object's members, so it is given time to leave first. The wait
        // releases wait_m_, which the loop needs to clear loop_running_; if no loop was started,
        // it returns at once.
        loop_done_cv_.wait_for(g, std::chrono::seconds(30), [this] { return !loop_running_; });
    }
    std::vector<Ref<cmJob>> none;
    // Swapping in an empty list empties both indexes and releases the references they held.
    replace_copy(none);
}

const char* QryHelper::netprocessUnixPath() {
    // The path is worked out on the first call and kept in the settings, since the returned
    // pointer points into that string.
    if (settings.unix_path.empty()) settings.unix_path = qryhandoff::socket_path(commDirectory());
    return settings.unix_path.c_str();
}

void QryHelper::form_logfilename(string& name) {
    cm::form_logfilename(name);
    name = name + ".qryhelper";
}

void QryHelper::handleSighup() { reconfig(); }

void QryHelper::shutdown() {
    {
        // The lock is held only for this block, so the base shutdown runs without it.
        std::lock_guard<std::mutex> g(wait_m_);
        stopping_ = true;
        wait_cv_.notify_all();
    }
    cm::shutdown();
}

void QryHelper::startThreads() {
    // Only a communication directory of this daemon's user that others
    // cannot write to holds the socket.
    string why;
    string dir = commDirectory();
    if (!qryhandoff::trusted_file(dir, true, why)) {
        dprintfx(D_ALWAYS, "Zorv_qryhelper: the communication directory is not safe: %s; stopping.\n", why.c_str());
        shutdown_with(1);
        return;
    }
    if (startUnixConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "Cannot open every listener; stopping.\n");
        shutdown_with(1);
        return;
    }
    {
        std::lock_guard<std::mutex> g(wait_m_);
        // The flag is set before the thread starts. Set afterwards, it could overwrite the false
        // of a loop that had already ended, and the destructor would wait its full 30 seconds.
        loop_running_ = true;
    }
    int rc = Thread::start(Thread::default_attrs, &QryHelper::refresh_thread, this, 1, "negotiateThread");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> g(wait_m_);
            loop_running_ = false;
        }
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        shutdown_with(1);
    }
}

void QryHelper::refresh_thread(void* self) { static_cast<QryHelper*>(self)->refresh_loop(); }

void QryHelper::refresh_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(wait_m_);
            if (stopping_) break;
        }
        refresh_once();
        std::unique_lock<std::mutex> g(wait_m_);
        // The interval runs from the end of a refresh, so a refresh of 2 seconds with an interval
        // of 5 starts about every 7. A stop ends the wait early.
        wait_cv_.wait_for(g, std::chrono::milliseconds(interval_ms_), [this] { return stopping_; });
        if (stopping_) break;
    }
    std::lock_guard<std::mutex> g(wait_m_);
    loop_running_ = false;
    // The notification is sent with the mutex held, so the destructor cannot go on to destroy the
    // condition variable before this call is over.
    loop_done_cv_.notify_all();
}

bool QryHelper::refresh_once() {
    dprintfx(D_ALWAYS, "Get updated jobs from CM.\n");
    auto result = std::make_shared<RefreshResult>();
    // The result is shared with the request, so it stays valid for the request even when this
    // method returns early because of a stop.
    queueLocalNegotiator(new GetJobsFromCM(parms_.get(), result));
    // The request is destroyed exactly once, however it ended.
    while (!result->wait(1000)) {
        // The wait is cut into slices of one second to notice a stop, which counts neither as a
        // refresh done nor as a failed one.
        std::lock_guard<std::mutex> g(wait_m_);
        if (stopping_) return false;
    }
    std::vector<Ref<cmJob>> jobs;
    bool complete;
    {
        std::lock_guard<std::mutex> g(result->m);
        complete = result->complete;
        jobs = std::move(result->jobs);
    }
    if (!complete) {
        failed_refreshes_++;
        dprintfx(D_ALWAYS, "Zorv_qryhelper: the refresh from the central manager failed; the copy of %d jobs stays.\n",
                 paths.jobpath.count());
        return false;
    }
    replace_copy(jobs);
    refreshes_++;
    return true;
}

void QryHelper::replace_copy(std::vector<Ref<cmJob>>& jobs) {
    static const char* const me = "static void cm::negotiateThread(void*)";
    std::vector<cmJob*> old_jobs;
    std::vector<cmStep*> old_steps;
    {
        // Both locks are held over the whole swap, jobpath first, so a reader holding either lock
        // never sees its index half filled.
        WriteGuard jg(paths.jobpath.lock(), me, "jobpath");
        WriteGuard sg(paths.global_steppath.lock(), me, "global_steppath");
        dprintfx(D_REQUEST, "Update jobpath and global_steppath: BEGIN.\n");
        BTreeManager<cmJob, char>::PathVector jp(0, 5);
        // The old pointers are gathered before the indexes are emptied; afterwards there would be
        // no way to reach them to release their references.
        paths.jobpath.do_scan(jp, [&](cmJob* j, int, int) { old_jobs.push_back(j); }, 0, 0);
        BTreeManager<cmStep, char>::PathVector sp(0, 5);
        paths.global_steppath.do_scan(sp, [&](cmStep* s, int, int) { old_steps.push_back(s); }, 0, 0);
        paths.jobpath.do_destroy();
        paths.global_steppath.do_destroy();
        for (Ref<cmJob>& j : jobs) {
            // The steps of a refused job are skipped with it: of two jobs with one name, the first
            // is filed with its steps and the second goes when the list is cleared.
            if (!paths.jobpath.do_enqueue(j.get(), const_cast<char*>(j->name().c_str()))) continue;
            UiList<Step>::cursor_t c = nullptr;
            for (Step* s = j->steps().next(c); s; s = j->steps().next(c)) {
                // The step is tied to its job before it is filed, so a step found through the
                // index already has one.
                s->setJob(j.get());
                auto* cs = static_cast<cmStep*>(s);
                paths.global_steppath.do_enqueue(cs, const_cast<char*>(cs->id().c_str()));
            }
        }
        dprintfx(D_REQUEST, "Update jobpath and global_steppath: END.\n");
    }
    // The old copy's index references go without the indexes' locks; a job
    // or step a query still holds lives until the query lets it go.
    for (cmStep* s : old_steps) s->rel_ref(me);
    for (cmJob* j : old_jobs) j->rel_ref(me);
    jobs.clear();
}

}  // namespace cmqryhelper
