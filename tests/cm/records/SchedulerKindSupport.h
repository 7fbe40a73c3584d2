// A running scheduler of a given kind for a test's scope (the daemon
// publishes its own; records and queue tests have none).
#pragma once

#include "cm/records/SchedulerService.h"

namespace kindtest {

class KindScheduler : public SchedulerService {
public:
    explicit KindScheduler(int kind) : kind_(kind) {}
    int kind() const override { return kind_; }
    void set_kind(int k) { kind_ = k; }

private:
    int kind_;
};

// Publishes a scheduler of the kind and puts the one before back at the
// end of the scope.
class ScopedSchedulerKind {
public:
    explicit ScopedSchedulerKind(int kind) : s_(kind), saved_(set_running_scheduler(&s_)) {}
    ~ScopedSchedulerKind() { set_running_scheduler(saved_); }
    void set_kind(int k) { s_.set_kind(k); }
    ScopedSchedulerKind(const ScopedSchedulerKind&) = delete;
    ScopedSchedulerKind& operator=(const ScopedSchedulerKind&) = delete;

private:
    KindScheduler s_;
    SchedulerService* saved_;
};

}  // namespace kindtest
