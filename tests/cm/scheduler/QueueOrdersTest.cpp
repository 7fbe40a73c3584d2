/*
 * Checks the comparison functions that order steps, jobs and machines. Each test builds records
 * through the fixture, sets the compared fields directly and checks the sign of the result, where
 * negative means the first argument sorts first. Ties are set up on purpose, so that a later key
 * or the name has to decide.
 */
#include "SchedulerTestSupport.h"
#include "cm/scheduler/QueueOrders.h"

namespace schedtest {
namespace {

class QueueOrdersTest : public PlanningTest {
protected:
    cmStep* waiting(const char* job, const char* owner = "alice") {
        StepSpec spec;
        spec.user = owner;
        return step(job, spec);
    }
};

// Each key decides only when every key before it ties; the first of each
// pair sorts first.
TEST_F(QueueOrdersTest, StepPriorityKeysInOrder) {
    // The owners must differ: the favoured-user rows flag one user's record, and a shared record
    // would leave the two steps tied.
    cmStep* a = waiting("a", "alice");
    cmStep* b = waiting("b", "bob");
    // Ties every key except stepSequence, where 1 against 2 puts a first. Rows leave their changes
    // behind, so this runs before each one.
    auto reset = [&] {
        for (cmStep* s : {a, b}) {
            s->flags &= ~Step::FAVORED;
            s->userRec->limit_flags &= ~UserRec::FAVORED_USER;
            s->sysprio = 10;
            s->queueOrderDate = 500;
        }
        a->stepSequence = 1;
        b->stepSequence = 2;
    };
    struct {
        const char* key;
        std::function<void()> make_b_first;
    } rows[] = {
        {"favoured job beats any priority",
         [&] {
             // All the lower keys that change here favour a (priority 1000 against 0, favoured
             // user), so only the job flag can put b first.
             b->flags |= Step::FAVORED;
             b->sysprio = 0;
             a->sysprio = 1000;
             a->userRec->limit_flags |= UserRec::FAVORED_USER;
         }},
        {"favoured user beats priority",
         [&] {
             b->userRec->limit_flags |= UserRec::FAVORED_USER;
             a->sysprio = 1000;
         }},
        {"higher queue priority", [&] { b->sysprio = 11; }},
        {"earlier queue date",
         [&] {
             a->queueOrderDate = 600;  // queued again after a limit
         }},
        {"smaller arrival number",
         [&] {
             a->stepSequence = 3;
         }},
    };
    for (auto& r : rows) {
        reset();
        EXPECT_LT(step_prio_compare(a, b), 0) << "before: " << r.key;
        r.make_b_first();
        EXPECT_GT(step_prio_compare(a, b), 0) << r.key;
        EXPECT_LT(step_prio_compare(b, a), 0) << r.key;
    }
    reset();
    b->stepSequence = 1;
    EXPECT_EQ(step_prio_compare(a, b), 0) << "equal numbers give 0";
    a->stepSequence = -1;  // compared unsigned: the largest number
    EXPECT_GT(step_prio_compare(a, b), 0);
}

TEST_F(QueueOrdersTest, IdTextsAndTheTimedQueues) {
    cmStep* x = waiting("x");
    cmStep* y = waiting("y");
    EXPECT_EQ(step_compare(x, y), -1);
    EXPECT_EQ(step_compare(y, x), 1);
    EXPECT_EQ(step_compare(x, x), 0);
    // Starts in reverse order so the sort has to swap. qsort hands the comparator pointers to the
    // elements, here cmStep**, not the steps themselves.
    cmStep* v[] = {y, x};
    std::qsort(v, 2, sizeof v[0], step_compare_qsort);
    EXPECT_EQ(v[0], x);
    x->expectedEndTime = y->expectedEndTime = 900;
    EXPECT_LT(step_wallclock_hard_date_compare(x, y), 0) << "equal ends by step id";
    x->softLimitEndTime = y->softLimitEndTime = 900;
    EXPECT_LT(step_wallclock_soft_date_compare(x, y), 0);
    // 800 against 900 now puts y first, although the step id alone would put x first.
    y->expectedEndTime = 800;
    EXPECT_GT(step_wallclock_hard_date_compare(x, y), 0);
    EXPECT_EQ(job_compare(jobs_[0], jobs_[1]), -1);
    EXPECT_EQ(job_id_compare(jobs_[1], "y"), 0);
    // The sign is that of the job against the text: "y" sorts after "x", giving 1.
    EXPECT_EQ(job_id_compare(jobs_[1], "x"), 1);
}

TEST_F(QueueOrdersTest, MachinesByPriorityThenName) {
    cmMachine* m1 = machine("mb");
    cmMachine* m2 = machine("ma");
    m1->machprio = m2->machprio = 3.5f;
    EXPECT_GT(machine_prio_compare(m1, m2), 0) << "equal MACHPRIO sorts by name";
    // 4.0 against 3.5 puts "mb" first, overriding the name order that decided the tie.
    m1->machprio = 4.0f;
    EXPECT_LT(machine_prio_compare(m1, m2), 0) << "higher MACHPRIO first";
}

}  // namespace
}  // namespace schedtest
