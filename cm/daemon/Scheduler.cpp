#include "cm/daemon/Scheduler.h"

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

void Scheduler::processNewJobs(SimpleVector<cmJob*>* out) {
    cm* c = cm::thecm;
    if (!c) return;
    ZV_ASSERT_HELD(c->update_queues_lock, Semaphore::Hold::Write);
    SimpleVector<cmJob*> jobs(0, 5);
    c->take_new_jobs(jobs);
    int n = jobs.size();
    if (n <= 0) return;
    c->process_received_steps(jobs);
    for (int i = 0; i < n; i++) {
        if (out) out->insert(jobs[i]);
        else c->release_job(jobs[i], __PRETTY_FUNCTION__);
    }
}

