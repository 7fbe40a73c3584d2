// The scheduler object's base as the daemon core sees it. The daemon makes
// exactly one, of one kind, when it first reads its parameters, and keeps it
// for its life; it is the running scheduler of the folders below
// (SchedulerService). The scheduler subsystem fills the registry's scheduler
// slot with a maker of its own classes; without one the daemon makes this
// base, whose pass does nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "cm/records/SchedulerService.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"

class cm;
class cmJob;
class cmMachine;

class Scheduler : public SchedulerService {
public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

    Scheduler(int kind, int bitmap_width = 32);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // One scheduling pass; called only by the dispatch thread.
    virtual int do_dispatching();
    // Start-up of the backfill and hold-and-defer kinds (not called for API).
    virtual void scheduler_init() {}
    // Files the jobs daemon `c` received (new_jobs_list, also when it is
    // empty) with "new_jobs_list" held for write until the list is emptied,
    // handing every job to `out` (when not null) or releasing it. The
    // caller holds "Update Queues" for write.
    virtual void processNewJobs(cm& c, SimpleVector<cmJob*>* out);
    // The daemon stops: a running pass ends at its next poll of time_is_up.
    void request_stop() { stop_requested_ = true; }
    bool stop_requested() const { return stop_requested_.load(); }
    // True when the pass must end now: the daemon stops, or the pass's
    // deadline (seconds of the process's Clock; 0: none) has passed. A pass
    // polls it where it polls its deadline.
    bool time_is_up(int64_t deadline) const;

    int kind() const override { return kind_; }
    ResourceAmount<int>* idle_machine_count() override { return &idle_machines; }
    int bitmap_width() const { return bitmap_width_; }
    // Passes run so far by this object's do_dispatching.
    int passes() const { return passes_; }

    // Idle machines: the real value and one value per virtual space.
    ResourceAmount<int> idle_machines{0};

protected:
    int kind_ = 0;
    int bitmap_width_ = 0;
    int passes_ = 0;

private:
    std::atomic<bool> stop_requested_{false};
};

// The scheduler subsystem's maker of the kinds (the registry's scheduler
// slot); its default makes the base above.
class SchedulerMaker {
public:
    static constexpr const char* service_name = "Scheduler";
    static constexpr const char* owner_name = "scheduler";
    virtual ~SchedulerMaker() = default;
    virtual Scheduler* make(int kind) { return new Scheduler(kind, 32); }
};
