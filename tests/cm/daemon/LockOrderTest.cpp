// The central manager's lock order, checked in debug builds.
#include <gtest/gtest.h>

#include "cm/daemon/LockOrder.h"

namespace {

TEST(LockOrder, InOrderPassesOutOfOrderEnds) {
    Semaphore sp(1, 0, 0, "serverpath"), uq(1, 0, 0, "Update Queues"), nj(1, 0, 0, "new_jobs_list");
    {
        CmWriteLock a(sp, LockRank::ServerPath);
        CmWriteLock b(uq, LockRank::UpdateQueues);
        CmReadLock c(nj, LockRank::Innermost);
        if (lockorder::checking()) {
            EXPECT_EQ(lockorder::held_count(), 3);
            EXPECT_TRUE(lockorder::holds(LockRank::UpdateQueues));
        }
    }
    EXPECT_EQ(lockorder::held_count(), 0);
    if (!lockorder::checking()) GTEST_SKIP() << "the order is checked in debug builds only";
    EXPECT_DEATH(
        {
            CmWriteLock b(uq, LockRank::UpdateQueues);
            CmWriteLock a(sp, LockRank::ServerPath);
        },
        "Lock order violated: serverpath \\(serverpath\\) requested by .* while Update Queues is held");
    EXPECT_DEATH(
        {
            CmWriteLock c(nj, LockRank::Innermost);
            Semaphore other(1, 0, 0, "queue_dirty_flags");
            CmWriteLock d(other, LockRank::Innermost);
        },
        "Lock order violated");
}

TEST(LockOrder, ManyMachineLocksMayNest) {
    Semaphore m1(1, 0, 0, "m1"), m2(1, 0, 0, "m2");
    CmWriteLock a(m1, LockRank::Machine);
    CmWriteLock b(m2, LockRank::Machine);
    SUCCEED();
}

}  // namespace
