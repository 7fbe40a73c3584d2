// The central manager's machine: construction, references, startd reports,
// heartbeats, load averages and MACHPRIO.
#include "MachineTestSupport.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"

using namespace mtest;

namespace {

// Defaults are read straight after construction, before configure or any report has run, so the
// values are the constructor's own.
TEST(cmMachineObject, NewMachineDefaultsAndNumbering) {
    load_config();
    cmMachine* a = new cmMachine();
    cmMachine* b = new cmMachine();
    a->get_ref("test");
    b->get_ref("test");
    // The index goes up by one with each construction, so nothing else may make a machine between
    // a and b.
    EXPECT_EQ(b->machine_index, a->machine_index + 1);
    EXPECT_EQ(a->schedd_state(), SCHEDD_DOWN);
    EXPECT_EQ(a->startd_state(), "Down");
    // The whole word is compared, not one bit, so a further flag set by default would fail here.
    EXPECT_EQ(a->flags, cmMachine::initiators_unverified);
    EXPECT_EQ(a->pcore_sibling_count, -1);
    EXPECT_EQ(a->down_count, 0);
    EXPECT_EQ(a->loadavg_adjustments, 0);
    // A braced list in a range-for needs one element type, so the members of derived types are
    // cast to the common base.
    for (ResourceAmount<int>* r : {&a->scheduled_jobs, static_cast<ResourceAmount<int>*>(&a->running_tasks), &a->running_dstg_tasks, &a->exclusive_use,
                                   static_cast<ResourceAmount<int>*>(&a->reservation_use)}) {
        EXPECT_EQ(r->getReal(), 0);
        EXPECT_EQ(r->getVirtual(0), 0);
        EXPECT_EQ(r->getAmountConnotation(), AMOUNT_IN_USE);
    }
    EXPECT_STREQ(a->type_name(), "ZvMachine");
    EXPECT_EQ(a->sub_type(), 6);
    EXPECT_EQ(a->type(), 17);
    a->rel_ref("test");
    b->rel_ref("test");
}

// Counts destructions in one counter shared by the tests of this program. It is not reset between
// them, so each test compares with a value taken beforehand. It is atomic because the last release
// may come on a server path update thread.
struct Probe : cmMachine {
    static inline std::atomic<int> deleted{0};
    ~Probe() override { ++deleted; }
};

TEST(cmMachineObject, DeletedAtTheLastReferenceAndLoggedByName) {
    load_config();
    // The allocator is swapped around a single find_machine, so just this machine becomes a Probe.
    // The call also leaves the test holding a reference, which it must give back.
    Machine::setAllocator([]() -> Machine* { return new Probe(); });
    coretest::LogCapture log(D_REFCOUNT | D_MACHINE);
    Machine* m = Machine::find_machine("probe1", 1);
    // Restored before the first assertion that can leave the test; otherwise a failure would have
    // later tests making Probes.
    Machine::setAllocator(&cmMachine::alloccmMachine);
    ASSERT_NE(m, nullptr);
    int before = Probe::deleted;
    // Gives back the reference held by the machine table. The test's own reference still keeps the
    // object alive.
    Machine::remove_machine("probe1");
    EXPECT_EQ(Probe::deleted, before);
    // rel_ref returns the count it reached. At 0 the object is gone, so m may not be used after
    // this line.
    EXPECT_EQ(m->rel_ref("the test"), 0);
    EXPECT_EQ(Probe::deleted, before + 1);
    EXPECT_TRUE(log.contains("-REF(MACHINE): probe1: count decremented to 0, label the test."));
}

// References taken and given back from several threads at once: the count
// ends where it began and only the last release deletes the machine; each
// change is traced with the count it reached.
TEST(cmMachineObject, ReferencesFromManyThreadsCountExactly) {
    load_config();
    Machine::setAllocator([]() -> Machine* { return new Probe(); });
    Machine* m = Machine::find_machine("probe3", 1);
    Machine::setAllocator(&cmMachine::alloccmMachine);
    ASSERT_NE(m, nullptr);
    Machine::remove_machine("probe3");
    const int before = Probe::deleted;
    // With the table's reference gone, the test's is the one left. It stays held while the threads
    // run, so no release in them can reach 0.
    ASSERT_EQ(m->display_ref(), 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([m] {
            // Each thread gives back as much as it takes: 20000 pairs plus 6667 extra ones, for i
            // = 0, 3, ... 19998. Over six threads that is 160002 gets and as many releases, with
            // the count between 1 and 13.
            for (int i = 0; i < 20000; ++i) {
                m->get_ref("thread");
                if (i % 3 == 0) m->get_ref("thread");
                m->rel_ref("thread");
                if (i % 3 == 0) m->rel_ref("thread");
            }
        });
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(m->display_ref(), 1);
    EXPECT_EQ(Probe::deleted, before);
    {
        // Opened after the threads have joined, so the counts in the traced messages can be told
        // exactly: 1 to 2 and back to 1.
        coretest::LogCapture log(D_REFCOUNT | D_MACHINE);
        EXPECT_EQ(m->get_ref("traced"), 2);
        EXPECT_EQ(m->rel_ref("traced"), 1);
        EXPECT_TRUE(log.contains("+REF(MACHINE): probe3: count incremented to 2, label traced."));
        EXPECT_TRUE(log.contains("-REF(MACHINE): probe3: count decremented to 1, label traced."));
    }
    EXPECT_EQ(m->rel_ref("the test"), 0);
    EXPECT_EQ(Probe::deleted, before + 1);
}

// A release that would take the count below zero ends the daemon, naming
// the machine and the label.
TEST(cmMachineObjectDeathTest, ReleaseBelowZeroIsFatal) {
    // A new machine starts with a count of 0 and nobody takes a reference here, so the release
    // would reach -1. EXPECT_DEATH runs the block in a child process, and the test program itself
    // carries on.
    load_config();
    EXPECT_DEATH(
        {
            cmMachine* m = new cmMachine();
            m->rel_ref("unheld");
        },
        "fell below zero, label unheld");
}

// A machine keeps its own count: a handle that adopts one already held
// takes no second reference, so the machine still goes at its last release.
TEST(cmMachineObject, AdoptedHandleTakesNoSecondReference) {
    load_config();
    Machine::setAllocator([]() -> Machine* { return new Probe(); });
    Machine* m = Machine::find_machine("probe2", 1);
    Machine::setAllocator(&cmMachine::alloccmMachine);
    ASSERT_NE(m, nullptr);
    Machine::remove_machine("probe2");
    int before = Probe::deleted;
    EXPECT_EQ(m->display_ref(), 1);
    {
        // The handle takes over the reference that find_machine gave the test and releases it at
        // the end of the block. The test therefore makes no rel_ref of its own, and m dangles
        // afterwards.
        auto h = Ref<Machine>::adopt(m, "the test");
        EXPECT_EQ(m->display_ref(), 1);
    }
    EXPECT_EQ(Probe::deleted, before + 1);
}

TEST(cmMachineObject, MachineGroupReferences) {
    load_config();
    cmMachine* m = make_machine("grp1");
    auto* g = new cmMachineGroup();
    g->get_ref("test");
    m->setMachineGroup(g);
    m->setMachineGroup(g);  // the same group: no second reference
    // get_ref returns the new count: the test, the machine and this peek make 3. A second
    // reference from the repeated call would give 4.
    EXPECT_EQ(g->get_ref("peek"), 3);
    g->rel_ref("peek");
    // Setting null gives back the machine's reference, which leaves the test's as the last one, so
    // the release below reaches 0.
    m->setMachineGroup(nullptr);
    EXPECT_EQ(m->machineGroup(), nullptr);
    EXPECT_EQ(g->rel_ref("test"), 0);
    drop_machine(m);
}

TEST(cmMachineObject, ExclusiveOnlyForTheExactMode) {
    load_config();
    cmMachine* m = make_machine("excl1");
    // The match is on the whole string and its case: a capital letter or a trailing blank is
    // enough to fail it. The first entry names the pair type for the others.
    for (auto [mode, want] : {std::pair{"exclusive", true}, {"Exclusive", false}, {"general", false}, {"exclusive ", false}}) {
        m->runpolicy->set_machine_mode(mode);
        EXPECT_EQ(m->isExclusive(), want) << mode;
    }
    drop_machine(m);
}

// The number of machines with virtually preempted steps follows every
// change of a count, negative counts included, and a machine that goes.
TEST(cmMachineObject, MachinesWithPreemptedStepsAreCounted) {
    load_config();
    // The count covers the whole process, so the checks are made against the value found at the
    // start.
    const int base = PreemptedStepCount::machines_with_any();
    cmMachine* a = new cmMachine();
    cmMachine* b = new cmMachine();
    a->get_ref("test");
    b->get_ref("test");
    struct Change {
        cmMachine* m;
        int delta;
        int value;     // the machine's count afterwards
        int machines;  // machines with a count, above the base
    };
    // The fourth change takes a from 2 to -1 without stopping at 0, so the number of machines
    // stays 2. A machine leaves the count when its value is exactly 0, as a does at the fifth
    // change and b at the sixth.
    const Change changes[] = {
        {a, 1, 1, 1}, {a, 1, 2, 1}, {b, -1, -1, 2}, {a, -3, -1, 2}, {a, 1, 0, 1}, {b, 1, 0, 0}, {b, 2, 2, 1},
    };
    // Looks the machine up by address, so that the list is checked as well as the number.
    auto filed = [](cmMachine* m) {
        std::vector<const cmMachine*> all = PreemptedStepCount::machines();
        return std::find(all.begin(), all.end(), m) != all.end();
    };
    for (const Change& c : changes) {
        c.m->virtuallyPreemptedStepCount += c.delta;
        EXPECT_EQ(c.m->virtuallyPreemptedStepCount.get(), c.value);
        EXPECT_EQ(PreemptedStepCount::machines_with_any() - base, c.machines);
        EXPECT_EQ(filed(c.m), c.value != 0);
    }
    // Plain assignment must keep the same books as +=: a goes from 0 to 5 and joins b, which still
    // stands at 2.
    a->virtuallyPreemptedStepCount = 5;
    EXPECT_EQ(PreemptedStepCount::machines_with_any() - base, 2);
    // The last reference, so b is destroyed here and must take itself out of the list; a pointer
    // left behind would dangle.
    b->rel_ref("test");  // goes with a count of 2
    EXPECT_EQ(PreemptedStepCount::machines_with_any() - base, 1);
    EXPECT_TRUE(filed(a));
    a->virtuallyPreemptedStepCount = 0;
    EXPECT_EQ(PreemptedStepCount::machines_with_any() - base, 0);
    EXPECT_FALSE(filed(a));
    a->rel_ref("test");
}

TEST(cmMachineObject, ReservationListFetchIsAnEmptyArray) {
    load_config();
    cmMachine* m = make_machine("res1");
    Element* e = m->fetch(ZV_MachineReservationList);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), ELEM_STRING);
    EXPECT_EQ(e->form(), ELEM_FORM_ARRAY);
    // Starts with an entry in it, so an empty result shows that to_vector replaces the contents
    // and does not just append nothing.
    std::vector<string> v{"x"};
    EXPECT_TRUE(e->to_vector(v));
    EXPECT_TRUE(v.empty());
    // The fetched element belongs to the caller, who has to give it back.
    e->deallocate();
    drop_machine(m);
}

TEST(cmMachineLoad, AdjustForStepsJustStarted) {
    load_config();
    cmMachine* m = make_machine("load1");
    MachineLock l(m, "test");
    // The raise is 0.5 a step, so two steps take 1.0 to 2.0. MACHPRIO is 0 - (LoadAvg), hence
    // -2.0, while get_load_average still returns the reported 1.0.
    m->set_load_average(1.0);
    m->adjust_loadavg(2);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    EXPECT_EQ(m->loadavg_adjustments, 1);
    EXPECT_DOUBLE_EQ(m->get_load_average(), 1.0);
    EXPECT_FLOAT_EQ(m->machprio, -2.0f);
    EXPECT_FLOAT_EQ(m->new_machprio, -2.0f);
    m->adjust_loadavg(1);  // a pending adjustment: added on top
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    EXPECT_EQ(m->loadavg_adjustments, 2);
    // Released by hand because the guard would otherwise outlive drop_machine and unlock a machine
    // that may be gone.
    l.release();
    drop_machine(m);
}

// A raise evaluates MACHPRIO at the raised load and leaves the reported load
// in place; the load's change mark is set only when the raise moves it.
TEST(cmMachineLoad, RaiseMarksTheLoadChangedOnlyWhenItMovesIt) {
    load_config();
    cmMachine* m = make_machine("load2");
    const struct {
        double load;
        float adjusted;
        int adjustments, n;
        bool marked;
        float prio;
    } cases[] = {
        {1.0, 0.0f, 0, 2, true, -2.0f},    // 1 + 2 * 0.5
        {1.0, 0.0f, 0, 0, false, -1.0f},   // no increment: the load as reported
        {1.0, 1.0f, 1, 0, false, -1.0f},   // a pending adjustment at the load
        {1.0, 1.5f, 1, 1, true, -2.0f},    // a pending adjustment: on top
        {0.25, 3.0f, 2, 0, true, -3.0f},   // pending, away from the load
        {0.25, 0.0f, -1, 1, true, -0.75f}, // none pending
    };
    // The start of a raise depends on the adjustment count. Above 0 it builds on adjusted_loadavg:
    // 1.5 + 0.5 = 2.0. At 0 or below it starts from the reported load, so with -1 the stale 3.0 is
    // ignored and 0.25 + 0.5 = 0.75.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.load << " " << c.adjusted << " " << c.adjustments << " " << c.n);
        MachineLock l(m, "test");
        m->set_load_average(c.load);
        m->adjusted_loadavg = c.adjusted;
        m->loadavg_adjustments = c.adjustments;
        // Comes after the setters, so that a mark made by them is not counted as one made by the
        // raise.
        m->clear_changes();
        m->adjust_loadavg(c.n);
        EXPECT_EQ(m->is_changed(ZV_MachineLoadAverage), c.marked);
        // The total is checked too: the new priority must leave no mark of its own.
        EXPECT_EQ(m->changed_count(), c.marked ? 1 : 0);
        EXPECT_DOUBLE_EQ(m->get_load_average(), c.load);
        EXPECT_FLOAT_EQ(m->machprio, c.prio);
        EXPECT_FLOAT_EQ(m->new_machprio, c.prio);
        // The count goes up by one for each call, whatever the number of steps, even for none.
        EXPECT_EQ(m->loadavg_adjustments, c.adjustments + 1);
    }
    drop_machine(m);
}

// Machines raised to the same load: an expression of the load alone gives
// each the same priority; one that also reads the machine, and the
// expression of a configuration loaded since, are evaluated for each.
TEST(cmMachineLoad, RaisedPriorityFollowsTheMachineAndTheExpressionInForce) {
    load_config();
    cmMachine* a = make_machine("prio_a");
    cmMachine* b = make_machine("prio_b");
    {
        // Different CPU counts let an expression that reads Cpus tell the two machines apart.
        MachineLock la(a, "test");
        a->set_cpus(2);
    }
    {
        MachineLock lb(b, "test");
        b->set_cpus(6);
    }
    struct Case {
        const char* machprio;
        float want_a, want_b;
    } cases[] = {
        {"0 - (LoadAvg)", -1.5f, -1.5f},
        {"Cpus - LoadAvg", 0.5f, 4.5f},
        {"1 - (LoadAvg)", -0.5f, -0.5f},
        {"0 - (LoadAvg)", -1.5f, -1.5f},
        {"LoadAvg / Cpus", 0.75f, 0.25f},
        {"Nothing - LoadAvg", -1000000000.0f, -1000000000.0f},  // not determined
    };
    std::string base = mtest::kConfig;
    // Cuts out the configuration's own MACHPRIO line so that each case can add its own. The text
    // here must match that line exactly: if MACHPRIO is not found, erase throws.
    base.erase(base.find("MACHPRIO"), std::string("MACHPRIO = 0 - (LoadAvg)\n").size());
    // Both machines reach 1.5 in each case, so Cpus - LoadAvg gives 2 - 1.5 = 0.5 and 6 - 1.5 =
    // 4.5. The first expression comes back in the fourth case, where -1.5 must replace the -0.5 of
    // the case before.
    for (const Case& c : cases) {
        ASSERT_TRUE(configtest::load_text(base + "MACHPRIO = " + c.machprio + "\n", mtest::kAdmin));
        for (cmMachine* m : {a, b}) {
            MachineLock l(m, "test");
            m->set_load_average(1.0);
            // Without the reset, the adjustment of the case before would still be pending and the
            // raise would build on it.
            m->loadavg_adjustments = 0;
            m->adjust_loadavg(1);  // 1.0 + 0.5
        }
        EXPECT_FLOAT_EQ(a->machprio, c.want_a) << c.machprio;
        EXPECT_FLOAT_EQ(b->machprio, c.want_b) << c.machprio;
    }
    // The configuration is shared by the whole process, so the usual one is put back for the tests
    // that follow.
    ASSERT_TRUE(configtest::load_text(mtest::kConfig, mtest::kAdmin));
    drop_machine(a);
    drop_machine(b);
}

TEST(cmMachineLoad, ChangeTestAfterAReport) {
    load_config();
    struct Case {
        double load;
        float adjusted;
        int adjustments;
        int64_t swap, prev_swap;
        int force;
        int want;
        float want_adjusted;
        int want_adjustments;
    } cases[] = {
        {1.0, 1.0f, 0, 0, 0, 0, 0, 1.0f, 0},      // nothing moved
        {2.0, 1.0f, 0, 0, 0, 0, 1, 2.0f, 0},      // up by more than the increment
        {1.0, 2.0f, 0, 0, 0, 0, 1, 1.0f, 0},      // down, no adjustment pending
        {1.0, 2.0f, 1, 0, 0, 0, 0, 2.0f, 0},      // down, adjustment pending: NOT CHANGED, one less
        {1.0, 1.0f, 0, 5121, 0, 0, 1, 1.0f, 0},   // swap grew by 5121
        {1.0, 1.0f, 0, 0, 9000, 0, 0, 1.0f, 0},   // swap shrank: no change
        {1.0, 1.0f, 0, 0, 0, 1, 1, 1.0f, 0},      // forced
    };
    cmMachine* m = make_machine("ctx1");
    MachineLock l(m, "test");
    // Every input is set again for each row, since the call itself moves adjusted_loadavg and the
    // count. Rows three and four differ just in the pending adjustment: without one, 2.0 falls to
    // the reported 1.0 and counts as a change; with one, 2.0 stays and the count drops to 0.
    for (const Case& c : cases) {
        m->set_load_average(c.load);
        m->adjusted_loadavg = c.adjusted;
        m->loadavg_adjustments = c.adjustments;
        m->set_swap_space(c.swap);
        m->prev_swap = (long)c.prev_swap;
        m->prev_disk = 0;
        EXPECT_EQ(m->update_from_context(c.force), c.want) << c.load << " " << c.adjusted;
        EXPECT_FLOAT_EQ(m->adjusted_loadavg, c.want_adjusted);
        EXPECT_EQ(m->loadavg_adjustments, c.want_adjustments);
    }
    l.release();
    drop_machine(m);
}

TEST(cmMachineStatus, HeartbeatKinds) {
    load_config();
    cmMachine* m = make_machine("hb1");
    MachineLock l(m, "test");
    // The result is a set of bits, so an availability change and an adapter change can be returned
    // together. An unknown status or an unlisted value such as 7 leaves the availability as it
    // was.
    struct Case {
        int hb;
        bool available;
        int adapter_flag;
        int want;
        bool want_available;
    } cases[] = {
        {HB_UP, false, 0, STATE_AVAILABILITY_CHANGE, true},
        {HB_UP, true, 0, STATE_NO_CHANGE, true},
        {HB_DOWN, true, 0, STATE_AVAILABILITY_CHANGE, false},
        {HB_DOWN, false, 0, STATE_NO_CHANGE, false},
        {HB_UNKNOWN, false, 0, STATE_NO_CHANGE, false},
        {7, true, 0, STATE_NO_CHANGE, true},
        {HB_UNKNOWN, false, 1, STATE_ADAPTER_CHANGE, false},
        // Both changes at once get both reactions.
        {HB_UP, false, 1, STATE_ADAPTER_CHANGE | STATE_AVAILABILITY_CHANGE, true},
    };
    for (const Case& c : cases) {
        m->setMachineHeartbeatStatusValue(c.hb);
        // Both branches are needed because the flags carry over from the row before.
        if (c.available) m->flags |= cmMachine::startd_available;
        else m->flags &= ~cmMachine::startd_available;
        m->adapter_state_changed = c.adapter_flag;
        EXPECT_EQ(m->evalMachineStatus(), c.want) << c.hb << " " << c.adapter_flag;
        EXPECT_EQ((m->flags & cmMachine::startd_available) != 0, c.want_available);
        // The call uses up the adapter mark, so one change is reported once.
        EXPECT_EQ(m->adapter_state_changed, 0);
    }
    l.release();
    drop_machine(m);
}

TEST(cmMachineReports, FirstIdleReportPutsMachinesOnTheServerPathInOrder) {
    load_config();
    HooksScope scope;
    coretest::LogCapture log(D_ALWAYS | D_MACHINE);
    cmMachine* a9 = make_machine("a9");
    cmMachine* a10 = make_machine("a10");
    cmMachine* b = make_machine("b1");
    // Both counters run for the whole process, so they are compared with their values at the
    // start.
    int threads = cmMachine::update_threads_started();
    int queued = cmMachine::serverpath_updates_queued();
    Report r;
    EXPECT_EQ(send_report(a9, report_bytes("a9", r)), 1);
    EXPECT_EQ(cmMachine::serverpath_updates_queued(), queued + 1);
    EXPECT_EQ(cmMachine::update_threads_started(), threads + 1);
    EXPECT_EQ(send_report(a10, report_bytes("a10", r)), 1);
    // MACHPRIO is the negated load, so b1 gets -0.25 against -1.0 for the other two.
    r.load = 0.25;  // higher MACHPRIO: first
    EXPECT_EQ(send_report(b, report_bytes("b1", r)), 1);
    EXPECT_EQ(cmMachine::serverpath_updates_queued(), queued + 3);
    // An upper bound only: an update thread still running may serve the later requests, so three
    // updates need not start three threads.
    EXPECT_LE(cmMachine::update_threads_started(), threads + 3);
    // The updates run on other threads, so the order and the flags may be read only after these
    // have finished.
    ASSERT_TRUE(wait_update_threads());
    std::vector<std::string> order = server_order();
    // A name that is not on the path gets order.size(), which sorts behind every present one. That
    // is why b1 is first asserted to be there, and why an absent a9 shows as the size further
    // down.
    auto pos = [&order](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    ASSERT_LT(pos("b1"), (long)order.size());
    EXPECT_LT(pos("b1"), pos("a10"));
    // These two tie at -1.0, and a10 goes first although a9 reported earlier.
    EXPECT_LT(pos("a10"), pos("a9"));
    EXPECT_TRUE(a9->flags & cmMachine::on_serverpath);
    EXPECT_FALSE(a9->flags & cmMachine::serverpath_update_pending);
    EXPECT_FALSE(a9->flags & cmMachine::initiators_unverified);
    EXPECT_EQ(a9->max_initiators, 4);
    EXPECT_TRUE(log.contains("machine a9 previously not on server path \n"));
    EXPECT_TRUE(log.contains("Adding machine a9 to server list with priority -1.000000\n"));
    EXPECT_TRUE(log.contains("Marking startd available in machine object for a9\n"));
    EXPECT_EQ(scope.processors(), 24);  // three first reports of 8 processors
    EXPECT_GE(scope.hooks.dispatches.load(), 3);

    // A second equal report starts no update and moves nothing.
    queued = cmMachine::serverpath_updates_queued();
    // Back to the load a9 first reported; r still carries the 0.25 meant for b1.
    r.load = 1.0;
    EXPECT_EQ(send_report(a9, report_bytes("a9", r)), 1);
    EXPECT_EQ(cmMachine::serverpath_updates_queued(), queued);
    EXPECT_EQ(scope.processors(), 24);

    // A report that makes the machine unavailable takes it off.
    r.state = "Drain";
    EXPECT_EQ(send_report(a9, report_bytes("a9", r)), 1);
    ASSERT_TRUE(wait_update_threads());
    EXPECT_FALSE(a9->flags & cmMachine::on_serverpath);
    order = server_order();
    EXPECT_EQ(pos("a9"), (long)order.size());
    EXPECT_GE(scope.hooks.released.load(), 1);
    // The server path holds a reference of its own, so each machine is taken off it before the
    // test drops it.
    for (cmMachine* m : {a9, a10, b}) {
        leave_serverpath(m);
        drop_machine(m);
    }
}

TEST(cmMachineReports, UnreadableReportChangesNothing) {
    load_config();
    HooksScope scope;
    cmMachine* m = make_machine("bad1");
    Report r;
    // Differs from the 0.0 of a new machine, so a report applied in part would show.
    r.load = 3.0;
    std::string good = report_bytes("bad1", r);
    coretest::LogCapture log(D_ALWAYS | D_MACHINE);
    int stamp = m->time_stamp;
    // Only the tail is cut, so the fields ahead of it are still readable. The report has to be
    // read to its end before anything in it is applied to the machine or to the processor total.
    EXPECT_EQ(send_report(m, good.substr(0, good.size() - 12)), 0);
    EXPECT_TRUE(log.contains("Cannot receive machine update info from startd at bad1\n"));
    EXPECT_DOUBLE_EQ(m->get_load_average(), 0.0);
    EXPECT_EQ(m->startd_state(), "Down");
    EXPECT_EQ(m->time_stamp, stamp);
    EXPECT_FALSE(m->flags & cmMachine::startd_available);
    EXPECT_FALSE(m->flags & cmMachine::resources_accounted);
    EXPECT_EQ(scope.processors(), 0);
    // The good one is applied.
    EXPECT_EQ(send_report(m, good), 1);
    // The same bytes in full are accepted, so it was the missing tail that caused the refusal.
    EXPECT_DOUBLE_EQ(m->get_load_average(), 3.0);
    ASSERT_TRUE(wait_update_threads());
    leave_serverpath(m);
    drop_machine(m);
}

TEST(cmMachineReports, VerifyJobsAfterADownMachineReturns) {
    load_config();
    HooksScope scope;
    cmMachine* m = make_machine("ver1");
    // Set by hand to stand for a machine that was down and whose jobs have to be checked on its
    // return.
    m->flags |= cmMachine::verify_jobs_needed;
    Report r;
    EXPECT_EQ(send_report(m, report_bytes("ver1", r)), 1);
    // Read before the wait below, so the request must have gone out while the report itself was
    // handled.
    EXPECT_EQ(scope.hooks.verifies.load(), 1);
    ASSERT_TRUE(wait_update_threads());  // the updater writes the flags
    EXPECT_FALSE(m->flags & cmMachine::verify_jobs_needed);
    // No starters in use: the initiator check clears verify_jobs_sent.
    EXPECT_FALSE(m->flags & cmMachine::verify_jobs_sent);
    leave_serverpath(m);
    drop_machine(m);
}

TEST(cmMachineReports, ConsumableCpusEnforcement) {
    load_config();
    HooksScope scope;
    struct Case {
        int reported;
        int want;
    } cases[] = {{4, 4}, {16, 8}, {8, 8}};
    // The result is the lower of the reported value and the 8 configured: 4 stays 4, 16 is held to
    // 8. Each row makes its machine anew, so no row starts from the value left by another.
    for (const Case& c : cases) {
        cmMachine* m = make_machine("enf1");
        ASSERT_EQ(m->initial_consumable_cpus, 8);
        // Preconditions taken from the configuration; if enforcement were off there, the rows
        // would not test the limit.
        ASSERT_TRUE(ZvConfig::this_cluster->enforce_resources());
        ASSERT_TRUE(ZvConfig::this_cluster->enforces("ConsumableCpus"));
        m->enforce_resources = 1;
        Report r;
        r.cpus = c.reported;
        EXPECT_EQ(send_report(m, report_bytes("enf1", r)), 1);
        EXPECT_EQ(m->resources().find("ConsumableCpus")->initial_value(), c.want) << c.reported;
        ASSERT_TRUE(wait_update_threads());
        leave_serverpath(m);
        drop_machine(m);
    }
}

TEST(cmMachineServerPath, UpdateThreadHoldsItsMachine) {
    load_config();
    HooksScope scope;
    Machine::setAllocator([]() -> Machine* { return new Probe(); });
    cmMachine* m = static_cast<cmMachine*>(Machine::find_machine("hold1", 1));
    Machine::setAllocator(&cmMachine::alloccmMachine);
    {
        // Does by hand what a first Idle report would bring about, so that the machine qualifies
        // for the server path. The configuration reference is held while configure reads from it.
        ConfigRef cfg = ZvConfig::current();
        MachineLock l(m, "test");
        m->configure(*cfg, cfg->stanza_or_default("hold1", STANZA_MACHINE));
        m->set_initiators();
        m->check_initiators();
        m->set_startd_state("Idle");
        m->flags |= cmMachine::startd_available;
    }
    int deleted = Probe::deleted;
    {
        // The thread waits for the server path while every other holder lets go.
        WriteGuard g(serverpath_lock());
        {
            MachineLock l(m, "test");
            // This thread holds the server path lock for writing, so the call must return without
            // waiting for the path and leave the work to an update thread.
            m->update_serverpath();
        }
        EXPECT_EQ(cmMachine::outstanding_update_threads(), 1);
        Machine::remove_machine("hold1");
        // With the table's and the test's references gone, the waiting thread's is the one that
        // keeps m valid.
        m->rel_ref("test");
        EXPECT_EQ(Probe::deleted, deleted);
    }
    ASSERT_TRUE(wait_update_threads());
    EXPECT_EQ(Probe::deleted, deleted);  // now held by the server path
    EXPECT_EQ(server_order().size() > 0, true);
    {
        WriteGuard g(serverpath_lock());
        // Taking the machine off the path gives back the last reference, so it is deleted here and
        // m may not be used again.
        serverpath().do_dequeue(m);
    }
    EXPECT_EQ(Probe::deleted, deleted + 1);
}

}  // namespace
