// Initiators from the run policy, the initiator check, requirement tests and
// the machine's accounting by requirements.
#include <future>

#include "MachineTestSupport.h"
#include "cm/records/RecordServices.h"

#include "zvapi/core/CoreTestSupport.h"

using namespace mtest;

namespace {

// A machine whose run policy has the given classes (name, max, flags, in use).
struct ClassSpec {
    // The name decides the kind of initiator: "data_stage" counts towards the data staging
    // maximum, other classes towards the ordinary one.
    const char* name;
    int max;
    int flags;
    int in_use;
};

// Builds the machine and its run policy only. The tests call set_initiators() afterwards to get
// the maxima and class records from the policy, and they must do so again whenever the policy
// changes.
cmMachine* machine_with(const char* name, int max_starters, std::initializer_list<ClassSpec> classes,
                        int max_dstg = -1) {
    cmMachine* m = make_machine(name);
    auto* p = new ZvRunpolicy();
    p->set_max_starters(max_starters);
    p->set_max_dstg_starters(max_dstg);
    p->set_start("TRUE");
    for (const ClassSpec& c : classes) {
        auto* rc = new ZvRunclass(c.name, c.max);
        rc->set_flags(c.flags);
        rc->set_starters_in_use(c.in_use);
        p->add_runclass(rc);
    }
    m->setCurrentRunpolicy(p);
    return m;
}

// Each row sets one policy and checks the sums and the class records that come from it. A drained
// class gives none of its maximum but still counts the starters it has in use: 3 in use plus 4 of
// the other class make 7, which a cap of 5 cuts to 5. A class with only the draining flag keeps
// its maximum of 1 and adds the 2 starters above it, making 3.
TEST(cmMachineInitiators, DrainedClassesAndThePolicyCap) {
    load_config();
    struct Case {
        const char* what;
        int cap;
        std::vector<ClassSpec> classes;
        int want_max, want_dstg;
        // Classes to look up afterwards, with -1 for a record that must not exist. An empty map
        // skips the lookup.
        std::map<std::string, int> want_class_max;
    } cases[] = {
        {"plain", 10, {{"c_small", 2, 0, 0}, {"c_big", 4, 0, 1}}, 6, 0, {{"c_small", 2}, {"c_big", 4}}},
        {"drained with 3 in use counts them as draining",
         10,
         {{"c_small", 2, ZvRunclass::FLAG_DRAINED, 3}, {"c_big", 4, 0, 0}},
         7,
         0,
         {{"c_small", -1}, {"c_big", 4}}},
        {"the run policy caps the sum", 5, {{"c_small", 2, ZvRunclass::FLAG_DRAINED, 3}, {"c_big", 4, 0, 0}}, 5, 0, {}},
        {"closed class has no initiators", 10, {{"c_small", 2, ZvRunclass::FLAG_CLOSED, 0}}, 0, 0, {{"c_small", -1}}},
        {"draining flag only counts the shortfall", 10, {{"c_small", 1, ZvRunclass::FLAG_DRAINING, 3}}, 3, 0, {{"c_small", 1}}},
        {"data staging counts apart", 10, {{"c_small", 2, 0, 0}, {"data_stage", 1, 0, 0}}, 2, 1, {{"data_stage", 1}}},
    };
    for (const Case& c : cases) {
        // The helper takes an initializer list and the row holds a vector, so the policy starts
        // without classes and the loop adds them before set_initiators() reads it.
        cmMachine* m = machine_with("init1", c.cap, {});
        for (const ClassSpec& s : c.classes) {
            auto* rc = new ZvRunclass(s.name, s.max);
            rc->set_flags(s.flags);
            rc->set_starters_in_use(s.in_use);
            m->runpolicy->add_runclass(rc);
        }
        MachineLock l(m, "test");
        m->set_initiators();
        EXPECT_EQ(m->max_initiators, c.want_max) << c.what;
        EXPECT_EQ(m->max_dstg_initiators, c.want_dstg) << c.what;
        // -1: the record went (maximum, count and held starters all 0).
        for (auto& [cls, max] : c.want_class_max) {
            RunClassRec* r = m->find_runclass(cls.c_str());
            if (max < 0) {
                EXPECT_EQ(r, nullptr) << c.what << " " << cls;
                continue;
            }
            ASSERT_NE(r, nullptr) << c.what << " " << cls;
            EXPECT_EQ(r->max_count, max) << c.what << " " << cls;
        }
        // The guard is still in scope when the machine is dropped, so it has to let go of the lock
        // by hand first.
        l.release();
        drop_machine(m);
    }
}

// Three classes are filed, then a new policy names only one of them. What happens to the other two
// depends on whether starters are still counted there.
TEST(cmMachineInitiators, VanishedClassRecordsGoUnlessStillInUse) {
    load_config();
    cmMachine* m = machine_with("init2", 10, {{"c_gone", 2, 0, 0}, {"c_busy", 2, 0, 0}, {"c_stay", 2, 0, 0}});
    MachineLock l(m, "test");
    m->set_initiators();
    // One task counted in c_busy is the only difference between it and c_gone, and it alone keeps
    // the record.
    m->find_runclass("c_busy")->count.increaseReal(1);
    auto* p = new ZvRunpolicy();
    p->set_max_starters(10);
    p->add_runclass(new ZvRunclass("c_stay", 2));
    m->setCurrentRunpolicy(p);
    m->set_initiators();
    EXPECT_EQ(m->find_runclass("c_gone"), nullptr);
    ASSERT_NE(m->find_runclass("c_busy"), nullptr);
    // The record stays to account for the running task but offers no new initiators, so the
    // machine's maximum below is just the 2 of c_stay.
    EXPECT_EQ(m->find_runclass("c_busy")->max_count, 0);
    ASSERT_NE(m->find_runclass("c_stay"), nullptr);
    EXPECT_EQ(m->max_initiators, 2);
    l.release();
    drop_machine(m);
}

// With every class of the policy filed, setting and checking the initiators
// only read the class index: a reader holding it does not keep them waiting.
TEST(cmMachineInitiators, FiledClassesAreOnlyReadFromTheClassIndex) {
    load_config();
    cmMachine* m = machine_with("rd1", 10, {{"c_read", 2, 0, 0}});
    {
        // The guard ends with this block, because the worker thread below takes the same machine
        // lock and would otherwise wait for this thread.
        MachineLock l(m, "test");
        m->set_initiators();  // files c_read
    }
    // Held from before the worker starts until its wait is over, so that a need for the write lock
    // in either call would show up as a delay.
    ReadGuard reader(record_services().classPath().lock(), "test");
    auto done = std::async(std::launch::async, [m] {
        MachineLock l(m, "test");
        m->set_initiators();
        m->check_initiators();
        return m->find_runclass("c_read") != nullptr;
    });
    // The bounded wait turns a blocked worker into a failed expectation instead of a test that
    // hangs.
    bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // This must come before get(): a worker waiting for the index could not finish while the
    // reader is held, and get() would then wait for it without end.
    reader.unlock();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(done.get());
    drop_machine(m);
}

TEST(cmMachineInitiators, CheckFindsUnaccountedStarters) {
    load_config();
    coretest::LogCapture log(D_ALWAYS | D_MACHINE);
    // The policy reports one starter in use, but no task is counted in the class record yet, so
    // the first check comes out one short.
    cmMachine* m = machine_with("chk1", 10, {{"c_small", 2, 0, 1}});
    MachineLock l(m, "test");
    m->set_initiators();
    m->check_initiators();
    EXPECT_TRUE(log.contains("Class c_small initiators not accounted for.\n"));
    EXPECT_TRUE(m->flags & cmMachine::initiators_short);
    EXPECT_TRUE(m->flags & cmMachine::initiators_unverified);
    // The step's task is now counted: all accounted for.
    m->find_runclass("c_small")->count.increaseReal(1);
    m->check_initiators();
    EXPECT_TRUE(log.contains("All initiators accounted for; machine chk1\n"));
    EXPECT_FALSE(m->flags & (cmMachine::initiators_short | cmMachine::initiators_unverified));
    // After being down: preempted initiators must cover the starters in use.
    m->flags |= cmMachine::verify_jobs_sent;
    m->check_initiators();
    EXPECT_TRUE(m->flags & cmMachine::initiators_unverified);
    EXPECT_TRUE(log.contains("Machine chk1 has not yet verified all jobs after being down, not yet added to server path\n"));
    // One preempted initiator covers the one starter in use, so the check now clears the flag
    // itself.
    m->preempted_initiators = 1;
    m->check_initiators();
    EXPECT_FALSE(m->flags & cmMachine::verify_jobs_sent);
    l.release();
    drop_machine(m);
}

// A result of 0 means the requirement is met, -9 that it was evaluated and is false, and -8 that
// it could not be evaluated, as with an unknown name or an incomplete expression.
TEST(cmMachineRequirements, StepAndMachineTypeTests) {
    load_config();
    cmMachine* m = make_machine("req1");
    MachineLock l(m, "test");
    m->set_feature_list({"gpu"});
    m->set_cpus(8);
    ExprVars step;
    // With this value "Cpus >= Tasks * 4" asks for 16 CPUs, and the machine has 8.
    step.set_int("Tasks", 4);
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"", 0},
        {"Cpus >= 8", 0},
        {"Cpus >= Tasks * 4", -9},
        {"Feature == \"gpu\"", 0},
        {"NoSuchThing > 1", -8},
        {"Cpus >= ", -8},
        // A text that would close the parenthesis of a spliced statement is
        // one operand or nothing: never TRUE by injection.
        {"Cpus > 100) || (TRUE", -8},
    };
    for (const Case& c : cases) EXPECT_EQ(m->checkStepRequirements(c.text, &step, nullptr), c.want) << c.text;
    EXPECT_EQ(m->checkMachineTypeRequirements(""), 0);
    EXPECT_EQ(m->checkMachineTypeRequirements("gpu"), 0);
    EXPECT_EQ(m->checkMachineTypeRequirements("cpu"), -9);
    // The whole text is taken as the name of a type. It matches no feature, so the answer is the
    // plain -9 for a type the machine does not have, and the part after the quote has no effect.
    EXPECT_EQ(m->checkMachineTypeRequirements("gpu\") || (TRUE"), -9);
    // Thirty thousand leading blanks must not change the answer that the same expression gives on
    // its own.
    std::string long_text(30000, ' ');
    long_text += "Cpus >= 8";
    EXPECT_EQ(m->checkStepRequirements(long_text.c_str(), &step, nullptr), 0);
    l.release();
    drop_machine(m);
}

// Accounting by requirements over a table of three planning spaces.
class Accounting : public ::testing::Test {
protected:
    void SetUp() override {
        load_config();
        virtual_spaces().reset(3);
        scope.sched.with_idle = true;
        // The idle count starts at 10 machines, so a machine that begins to run tasks shows as 9.
        scope.sched.idle.setReal(10);
        // Both limits matter below: 4 ordinary starters, equal to the maximum of c_small, and 2
        // for data staging.
        m = machine_with("acct1", 4, {{"c_small", 4, 0, 0}, {"data_stage", 2, 0, 0}}, 2);
        m->set_initiators();
        small = m->find_runclass("c_small");
        // The class totals are set by hand to 5 machines and 20 initiators, so the expected values
        // below can be worked out from round numbers.
        small->class_rec->num_node_avail.setReal(5);
        small->class_rec->num_init_avail.setReal(20);
    }
    void TearDown() override {
        // The machine goes while the table still has the three spaces its amounts were booked in.
        drop_machine(m);
        virtual_spaces().reset(1);
    }
    // Books tasks the way a started step does: file requirements, charge them, then clear them.
    // Without the resets a second call would charge the first one's tasks again, so 2 and then 1
    // would give 5 running tasks instead of 3.
    void book_real(int tasks, int dstg = 0) {
        m->running_tasks.increaseRequirement(tasks);
        m->running_dstg_tasks.increaseRequirement(dstg);
        small->count.increaseRequirement(tasks);
        m->decreaseRealResourcesByRequirements(cmMachine::CM_MACHINE_RUNS);
        m->running_tasks.resetRequirement();
        m->running_dstg_tasks.resetRequirement();
        small->count.resetRequirement();
    }
    HooksScope scope;
    cmMachine* m = nullptr;
    RunClassRec* small = nullptr;
};

TEST_F(Accounting, TwoTasksBookedAsRealUse) {
    book_real(2);
    EXPECT_EQ(m->running_tasks.getReal(), 2);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(m->running_tasks.getVirtual(s), 2) << s;
    // The idle count is in machines, not tasks: two tasks on one idle machine take it from 10 to
    // 9, while the class loses 2 of its 20 initiators.
    EXPECT_EQ(scope.sched.idle.getReal(), 9);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(scope.sched.idle.getVirtual(s), 9) << s;
    EXPECT_EQ(small->count.getReal(), 2);
    EXPECT_EQ(small->class_rec->num_init_avail.getReal(), 18);
    EXPECT_EQ(small->class_rec->num_node_avail.getReal(), 5);  // still a free initiator here
    // A machine already running a task does not change the idle count.
    book_real(1);
    EXPECT_EQ(scope.sched.idle.getReal(), 9);
    // Its last free initiator of the class: one node less for the class.
    book_real(1);
    // Four tasks now fill the 4 initiators, so this machine no longer counts as available to the
    // class and 5 becomes 4. The initiators fall by one per task, from 20 to 16.
    EXPECT_EQ(small->class_rec->num_node_avail.getReal(), 4);
    EXPECT_EQ(small->class_rec->num_init_avail.getReal(), 16);
}

TEST_F(Accounting, DataStagingAloneNeverChangesTheIdleCount) {
    // Two data staging tasks and no ordinary one: the machine still counts as idle because only
    // the ordinary tasks decide that.
    book_real(0, 2);
    EXPECT_EQ(m->running_dstg_tasks.getReal(), 2);
    EXPECT_EQ(scope.sched.idle.getReal(), 10);
}

TEST_F(Accounting, PlannedUseAndItsReturnInOneSpace) {
    // Planning is limited to the last space, so the real values and the earlier spaces must stay
    // as they were.
    virtual_spaces().setRange(2, 2);
    m->running_tasks.increaseRequirement(4);
    m->decreaseVirtualResourcesByRequirements(cmMachine::CM_MACHINE_RUNS);
    EXPECT_EQ(m->running_tasks.getReal(), 0);
    EXPECT_EQ(m->running_tasks.getVirtual(1), 0);
    EXPECT_EQ(m->running_tasks.getVirtual(2), 4);
    EXPECT_EQ(scope.sched.idle.getVirtual(2), 9);
    EXPECT_EQ(scope.sched.idle.getVirtual(1), 10);
    // The requirement was not reset after the charge, so the same 4 tasks are given back, and the
    // machine counts as idle again in that space.
    m->increaseVirtualResourcesByRequirements(cmMachine::CM_MACHINE_RUNS);
    EXPECT_EQ(m->running_tasks.getVirtual(2), 0);
    EXPECT_EQ(scope.sched.idle.getVirtual(2), 10);
    EXPECT_EQ(scope.sched.idle.getReal(), 10);
}

// The real charge over timelines short and long: a run class of the step's
// class and one of another class lose, in the real value and each space,
// what the machine's free initiators say there; spaces that ran busy
// before (the later half, one free initiator) lose their last one.
TEST(cmMachineAccounting, RealChargeOverShortAndLongTimelines) {
    load_config();
    for (int spaces : {1, 2, 3, 15, 16, 17, 24}) {
        SCOPED_TRACE(spaces);
        virtual_spaces().reset(spaces);
        // A new scope in each round starts the idle count afresh, so the 9 left by one timeline
        // does not reach the next.
        HooksScope scope;
        scope.sched.with_idle = true;
        scope.sched.idle.setReal(10);
        cmMachine* m = machine_with("acct2", 4, {{"c_small", 4, 0, 0}, {"c_other", 4, 0, 0}});
        m->set_initiators();
        RunClassRec* small = m->find_runclass("c_small");
        RunClassRec* other = m->find_runclass("c_other");
        ASSERT_TRUE(small && other && small->class_rec && other->class_rec);
        for (RunClassRec* r : {small, other}) {
            r->class_rec->num_node_avail.setReal(5);
            r->class_rec->num_init_avail.setReal(20);
        }
        other->count.setReal(3);  // one free initiator left for the class
        // The busy part begins here: with 3 spaces it is spaces 1 and 2, and with a single space
        // it is space 0, so then no quiet space is checked.
        const int late = spaces / 2;
        // Three planned tasks leave one of the 4 initiators free in the later spaces. The real
        // value is not touched and stays 0.
        m->running_tasks.increaseVirtual(3, late, spaces - 1);
        m->running_tasks.increaseRequirement(2);
        m->steps_running.increaseRequirement(1);
        small->count.increaseRequirement(2);
        m->decreaseRealResourcesByRequirements(cmMachine::CM_MACHINE_RUNS);
        EXPECT_EQ(m->running_tasks.getReal(), 2);
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(small->count.getReal(), 2);
        EXPECT_EQ(other->count.getReal(), 3);
        EXPECT_EQ(small->class_rec->num_init_avail.getReal(), 18);
        EXPECT_EQ(small->class_rec->num_node_avail.getReal(), 5);
        // In the real value the machine runs 2 of 4 tasks afterwards. Its 2 free initiators still
        // cover the one that c_other has free, so that class loses nothing.
        EXPECT_EQ(other->class_rec->num_init_avail.getReal(), 20);
        EXPECT_EQ(other->class_rec->num_node_avail.getReal(), 5);
        EXPECT_EQ(scope.sched.idle.getReal(), 9);
        for (int s = 0; s < spaces; ++s) {
            const bool busy = s >= late;
            // The charge is not held at the limit: 3 planned and 2 new tasks make 5 on a machine
            // with 4 starters.
            EXPECT_EQ(m->running_tasks.getVirtual(s), busy ? 5 : 2) << "V" << s;
            EXPECT_EQ(small->count.getVirtual(s), 2) << "V" << s;
            EXPECT_EQ(small->class_rec->num_init_avail.getVirtual(s), 18) << "V" << s;
            // In a busy space the machine goes from one free initiator to none, so the class loses
            // it there. In a quiet space 2 of 4 stay free and the 5 remains.
            EXPECT_EQ(small->class_rec->num_node_avail.getVirtual(s), busy ? 4 : 5) << "V" << s;
            // c_other has no requirement of its own, yet it loses 2 in the busy spaces: the
            // machine's free initiators go from 4 - 3 = 1 to 4 - 5 = -1 there, and the difference
            // is charged in full.
            EXPECT_EQ(other->class_rec->num_init_avail.getVirtual(s), busy ? 18 : 20) << "V" << s;
            EXPECT_EQ(other->class_rec->num_node_avail.getVirtual(s), busy ? 4 : 5) << "V" << s;
            // The later spaces already had tasks, so the machine was not idle there and the count
            // stays at 10. Only the spaces where it had none lose a machine.
            EXPECT_EQ(scope.sched.idle.getVirtual(s), busy ? 10 : 9) << "V" << s;
        }
        drop_machine(m);
    }
    virtual_spaces().reset(1);
}

// Requirements are filed for two roles at once, and each call may charge only the counter of the
// role it is given.
TEST_F(Accounting, RolesTouchTheirOwnCounters) {
    m->scheduled_jobs.increaseRequirement(1);
    m->reservation_use.increaseRequirement(1);
    m->decreaseRealResourcesByRequirements(cmMachine::CM_MACHINE_SCHEDD);
    EXPECT_EQ(m->scheduled_jobs.getReal(), 1);
    EXPECT_EQ(m->reservation_use.getReal(), 0);
    m->decreaseVirtualResourcesByRequirements(cmMachine::CM_MACHINE_RESERVED);
    EXPECT_EQ(m->reservation_use.getReal(), 0);
    // The reservation is planned use, so it shows in the space while the real value stays 0.
    EXPECT_EQ(m->reservation_use.getVirtual(0), 1);
    EXPECT_EQ(m->running_tasks.getReal(), 0);
    EXPECT_EQ(scope.sched.idle.getReal(), 10);
    EXPECT_EQ(small->class_rec->num_init_avail.getReal(), 20);
}

TEST_F(Accounting, TakingRequirementsBack) {
    m->running_tasks.increaseRequirement(3);
    m->steps_running.increaseRequirement(1);
    small->count.increaseRequirement(3);
    // Takes back exactly what was filed above, 3 tasks and 1 step, before any of it was charged.
    // Only requirements change here, not real or planned use.
    m->decreaseRequirementsOnResources(cmMachine::CM_MACHINE_RUNS, small->class_rec, 3, 1, small->class_rec, 0);
    EXPECT_EQ(m->running_tasks.getAmountRequirement(), 0);
    EXPECT_EQ(m->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);  // was 0: stays 0
    EXPECT_EQ(small->count.getAmountRequirement(), 0);
    // The reserved role works without class records. Nothing was required for it, so its amount
    // must stop at 0 and not become -1.
    m->decreaseRequirementsOnResources(cmMachine::CM_MACHINE_RESERVED, (ClassRec*)nullptr, 0, 0, (ClassRec*)nullptr, 0);
    EXPECT_EQ(m->reservation_use.getAmountRequirement(), 0);
}

}  // namespace
