// The daemon's own locks keep the written order (docs/locking.md): debug
// builds end at the first acquisition out of order.
#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"

namespace {

// The passing test takes its locks in this process. The others run their block in a death-test
// child, so the abort ends the child and the parent only compares its message.
class DaemonLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps gtest from running the test body, so the empty references below
        // are not used in builds without the check.
        if (!lockorder::checking()) GTEST_SKIP() << "the order is checked in debug builds only";
        // In this style the child starts the test binary anew and runs SetUp again, instead of
        // going on from a fork of a process that may have other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(cmtest::load_config(""));
        c_ = std::make_unique<cm>();
        // The creation order matters: the machine-number test needs first_ to have the lower
        // machine_index.
        first_ = Ref<cmMachine>::adopt(new cmMachine, "test");
        second_ = Ref<cmMachine>::adopt(new cmMachine, "test");
        step_ = Ref<cmStep>::adopt(new cmStep, "test");
    }
    std::unique_ptr<cm> c_;
    Ref<cmMachine> first_, second_;  // numbered in that order
    Ref<cmStep> step_;
};

TEST_F(DaemonLockOrder, TheWrittenOrderPasses) {
    WriteGuard sp(c_->machines.serverpath_lock, "test");
    UpdateQueuesLock uq("test");
    WriteGuard nj(c_->dispatch.new_jobs_lock, "test");
    step_->contextLock(nullptr, "test");
    MachineLock a(first_.get(), "test"), b(second_.get(), "test");
    ReadGuard paths(second_->schedd_steppath.lock(), "test");
    // Seven holds: serverpath, Update Queues, new_jobs_list, the step, two machines and the second
    // machine's schedd_steppath.
    EXPECT_EQ(lockorder::held_count(), 7);
    paths.unlock();
    b.release();
    a.release();
    // contextLock has no guard object, so it needs this call. Update Queues and serverpath are let
    // go by their guards at the end of the scope.
    step_->contextUnLock(nullptr, "test");
    nj.unlock();
}

TEST_F(DaemonLockOrder, UpdateQueuesUnderAMachineLockEnds) {
    // Rank 40 is asked for while rank 80 is held, and ranks may not go down. The key is matched as
    // any number because it depends on the machine.
    EXPECT_DEATH(
        {
            MachineLock m(first_.get(), "test");
            UpdateQueuesLock uq("taker");
        },
        "Lock order violated: Update Queues \\(rank 40\\) requested by taker while machine lock \\(rank 80, key "
        "[0-9]+\\) is held");
}

TEST_F(DaemonLockOrder, AStepLockUnderAMachineLockEnds) {
    EXPECT_DEATH(
        {
            MachineLock m(first_.get(), "test");
            step_->contextLock(nullptr, "taker");
        },
        "Lock order violated: step lock \\(rank 60\\) requested by taker while machine lock");
}

// Both locks have rank 80, so the rank cannot tell them apart and the key decides: taking the
// second machine first makes the first one a step back.
TEST_F(DaemonLockOrder, MachinesAreTakenInMachineNumberOrder) {
    ASSERT_LT(first_->machine_index, second_->machine_index);
    EXPECT_DEATH(
        {
            MachineLock b(second_.get(), "test");
            MachineLock a(first_.get(), "taker");
        },
        "Lock order violated: machine lock \\(rank 80, key [0-9]+\\) requested by taker while machine lock");
}

// The received jobs are filed with "new_jobs_list" held: the locks before
// it are not taken under it.
TEST_F(DaemonLockOrder, TheLocksBeforeNewJobsListAreNotTakenUnderIt) {
    struct Case {
        const char* what;
        // A plain function pointer is enough: the lambdas capture nothing and get the daemon as
        // their argument.
        void (*take)(cm& c);
    };
    const Case cases[] = {
        {"Update Queues", [](cm&) { UpdateQueuesLock uq("taker"); }},
        {"serverpath", [](cm& c) { WriteGuard g(c.machines.serverpath_lock, "taker"); }},
        {"the start collection's lock", [](cm&) { WriteGuard g(start_preempt_collection_lock(), "taker"); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Matching "requested by taker" shows that the inner lock was refused, since new_jobs_list
        // is requested as "test".
        EXPECT_DEATH(
            {
                WriteGuard nj(c_->dispatch.new_jobs_lock, "test");
                k.take(*c_);
            },
            "Lock order violated: .* requested by taker while new_jobs_list \\(rank 55\\) is held");
    }
}

}  // namespace
