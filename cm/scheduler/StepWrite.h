// A step's write lock for one change: promoted from the caller's
// promotable read hold (and demoted again), or taken and released when the
// caller holds none.
#pragma once

#include "cm/records/cmStep.h"

class StepWrite {
public:
    StepWrite(cmStep* s, const char* fn) : s_(s), fn_(fn), held_(s->stepLock().held_by_caller(Semaphore::Hold::Read)) {
        if (held_) s_->stepLock().promote(fn_);
        else Step::writeLock(s_, nullptr, fn_, __LINE__);
    }
    ~StepWrite() {
        if (held_) s_->stepLock().demote(fn_);
        else Step::unlock(s_, nullptr, fn_, __LINE__);
    }
    StepWrite(const StepWrite&) = delete;
    StepWrite& operator=(const StepWrite&) = delete;

private:
    cmStep* s_;
    const char* fn_;
    bool held_;
};
