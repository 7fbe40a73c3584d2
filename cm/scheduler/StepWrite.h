// A step's write lock for one change: promoted from the caller's
// promotable read hold (and demoted again), nothing when the caller holds
// the write lock already, or taken and released when the caller holds none.
#pragma once

#include "cm/records/cmStep.h"

class StepWrite {
public:
    StepWrite(cmStep* s, const char* fn)
        : s_(s), fn_(fn), hold_(s->stepLock().held_by_caller(Semaphore::Hold::Write) ? WRITE
                                : s->stepLock().held_by_caller(Semaphore::Hold::Read) ? READ
                                                                                      : NONE) {
        if (hold_ == READ) s_->stepLock().promote(fn_);
        else if (hold_ == NONE) Step::writeLock(s_, nullptr, fn_, __LINE__);
    }
    ~StepWrite() {
        if (hold_ == READ) s_->stepLock().demote(fn_);
        else if (hold_ == NONE) Step::unlock(s_, nullptr, fn_, __LINE__);
    }
    StepWrite(const StepWrite&) = delete;
    StepWrite& operator=(const StepWrite&) = delete;

private:
    cmStep* s_;
    const char* fn_;
    enum Hold { NONE, READ, WRITE } hold_;
};
