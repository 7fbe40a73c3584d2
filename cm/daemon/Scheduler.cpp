#include "cm/daemon/Scheduler.h"

#include <vector>

#include "cm/daemon/cm.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

Scheduler::Scheduler(int kind, int bitmap_width) : kind_(kind), bitmap_width_(bitmap_width) {}

Scheduler::~Scheduler() = default;

int Scheduler::do_dispatching() {
    passes_++;
    return 0;
}

bool Scheduler::time_is_up(int64_t deadline) const {
    return stop_requested() || (deadline != 0 && static_cast<int64_t>(Clock::now()) > deadline);
}

void Scheduler::processNewJobs(cm& daemon, SimpleVector<cmJob*>* out) {
    static const char* const fn = "void Scheduler::processNewJobs(SimpleVector<cmJob*>*)";
    dprintfx(D_ENTRY, "processNewJobs: Entered\n");
    cm* c = &daemon;
    ZV_ASSERT_HELD(c->update_queues_lock, Semaphore::Hold::Write);
    // The jobs whose reference is given back: released once the list's
    // lock is (a job's end takes locks of its own).
    std::vector<cmJob*> released;
    {
        // The list is held from the filing to its emptying: jobs received
        // meanwhile wait for the next call.
        WriteGuard g(c->dispatch.new_jobs_lock, fn);
        c->process_received_steps(c->dispatch.new_jobs_list);
        for (int i = 0; i < c->dispatch.new_jobs_list.size(); i++) {
            if (out) out->insert(c->dispatch.new_jobs_list[i]);
            else released.push_back(c->dispatch.new_jobs_list[i]);
        }
        c->dispatch.new_jobs_list.clear();
    }
    for (cmJob* j : released) c->release_job(j, fn);
    dprintfx(D_ENTRY, "processNewJobs: Exiting(%d)\n", 0);
}
