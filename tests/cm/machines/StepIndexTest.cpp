// A machine's steps: the pending and running indexes, the steps placed on
// each machine, requirements of a step, the first report's charge of
// re-learned steps, and the machine services of the records.
#include "MachineTestSupport.h"

#include "cm/machines/MachineRecordServices.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/NodeMachineList.h"

using namespace mtest;

namespace {

// A step with one node per list of machines (one usage on each).
cmStep* step_on(const char* id, std::initializer_list<std::initializer_list<cmMachine*>> nodes) {
    // The step comes back with one reference held under "test", so each caller ends with
    // rel_ref("test"). Machines must outlive the step's use of them, which is why the tests drop
    // them after that release.
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->setId(id);
    for (auto& machines : nodes) {
        Node* n = new Node();
        s->nodes.insert_last(n);
        // Asking with true gives the node a list even when its braces are empty, so {} builds a
        // node with an empty list, not a node without one.
        auto* l = node_machines<ZvMachine>(n, true);
        for (cmMachine* m : machines) {
            auto* u = new NodeMachineUsage();
            u->count = 1;
            l->insert_last(m, u);
        }
    }
    return s;
}

// True only when the index holds this very step: the lookup goes by id, and comparing pointers
// rules out another step with the same id. A find takes a reference, which is given back here so
// that the checks leave the step's count unchanged.
template <class Index>
bool indexed(Index& p, cmStep* s) {
    cmStep* f = p.do_find(const_cast<char*>(s->id().c_str()));
    if (f) f->rel_ref("test");
    return f == s;
}

TEST(cmMachineSteps, PendingAndRunningIndexesAndTheStepsOnEachMachine) {
    load_config();
    cmMachine* m1 = make_machine("st1");
    cmMachine* m2 = make_machine("st2");
    cmMachine* m3 = make_machine("st3");
    // m2 is in both nodes, so it shows whether a step with two usages on one machine is still
    // listed there once.
    cmStep* s = step_on("host.1.0", {{m1, m2}, {m2, m3}});
    EXPECT_EQ(m1->enqueue_pending(s), 1);
    // A second enqueue of the same step is turned down with 0 and adds no entry.
    EXPECT_EQ(m1->enqueue_pending(s), 0);
    EXPECT_TRUE(indexed(m1->pending_steps, s));
    EXPECT_FALSE(indexed(m2->pending_steps, s));
    // Queuing on m1 alone files the step on each machine its nodes use, while the pending index of
    // m2 stays empty.
    for (cmMachine* m : {m1, m2, m3}) {
        EXPECT_TRUE(indexed(m->steps_on_machine, s)) << m->name();
        EXPECT_EQ(m->step_list(), std::vector<string>{"host.1.0"}) << m->name();
    }
    EXPECT_EQ(m1->enqueue_running(s), 1);
    EXPECT_TRUE(indexed(m1->running_steps, s));
    EXPECT_EQ(m1->step_list().size(), 1u);  // placed once per machine
    EXPECT_EQ(m1->dequeue_pending(s), 1);
    EXPECT_EQ(m1->dequeue_pending(s), 0);
    EXPECT_EQ(m1->dequeue_running(s), 1);
    EXPECT_TRUE(indexed(m1->steps_on_machine, s));  // left to the step's count release
    // Neither dequeue took the step off the machines, so each entry is removed by hand, under that
    // machine's lock. The result 1 for m2 as well fits its single entry.
    for (cmMachine* m : {m1, m2, m3}) {
        MachineLock l(m, "test");
        EXPECT_EQ(m->remove_step_on_machine(s), 1);
    }
    s->rel_ref("test");
    for (cmMachine* m : {m1, m2, m3}) drop_machine(m);
}

// A machine's first step makes its step table and list for as many steps as
// the machine has starters.
TEST(cmMachineSteps, FirstStepMakesRoomForTheMachinesStarters) {
    load_config();
    cmMachine* m = make_machine("st4");
    // Set before the first enqueue, because that call sizes the table and the list. With 100
    // starters the table gets 128 places, the next power of two, and the list a capacity of at
    // least 100.
    m->max_initiators = 100;
    cmStep* s = step_on("host.2.0", {{m}});
    EXPECT_EQ(m->enqueue_pending(s), 1);
    {
        MachineLock l(m, "test");
        EXPECT_EQ(m->steps_on_machine.do_room(), 128);
        EXPECT_GE(m->step_list().capacity(), 100u);
        EXPECT_EQ(m->remove_step_on_machine(s), 1);
    }
    EXPECT_EQ(m->dequeue_pending(s), 1);
    s->rel_ref("test");
    drop_machine(m);
}

// With 8 CPUs on the machine, an empty requirement and "Cpus >= 4" both give 0, and "Cpus >= 16"
// gives -9.
TEST(cmMachineSteps, RequirementsOfTheFirstNode) {
    load_config();
    cmMachine* m = make_machine("streq1");
    {
        MachineLock l(m, "test");
        m->set_cpus(8);
    }
    cmStep* s = step_on("host.2.0", {{m}});
    EXPECT_EQ(m->checkStepRequirements(s), 0);  // none
    s->nodes.list().first()->element->requirements = "Cpus >= 4";
    EXPECT_EQ(m->checkStepRequirements(s), 0);
    s->nodes.list().first()->element->requirements = "Cpus >= 16";
    EXPECT_EQ(m->checkStepRequirements(s), -9);
    s->rel_ref("test");
    drop_machine(m);
}

TEST(cmMachineSteps, FirstReportChargesReLearnedSteps) {
    load_config();
    HooksScope scope;
    coretest::LogCapture log(D_ALWAYS);
    cmMachine* m = make_machine("strec1");
    // The report sent below carries no processor layout, so the manager that takes the charge is
    // put in place by hand.
    m->cpu_manager = new CpuManager();
    m->cpu_manager->set_cpus(8);
    cmStep* s = step_on("host.3.0", {{m}});
    auto* l = node_machines<ZvMachine>(s->nodes.list().first()->element);
    // The CPUs a step holds on a machine hang on that machine's usage entry in the node. CPUs 2
    // and 3 are set here, hence the used count of 2 after the report.
    auto* cu = new CpuUsage();
    cu->cpus.resize(8);
    cu->cpus.set(2);
    cu->cpus.set(3);
    l->list().first()->element->attribute->cpuUsages.insert_last(cu);
    m->unaccounted_recovery_steps_list.emplace_back(s, "unaccounted");
    m->preemption_recovery_steps_list.emplace_back(s, "preempted");
    // Read after both lists have taken the step, so the count includes their two references. The
    // report empties the lists, and the count must then be lower by exactly 2.
    int refs = s->display_ref();
    Report r;
    EXPECT_EQ(send_report(m, report_bytes("strec1", r)), 1);
    EXPECT_EQ(m->cpu_manager->used_count(), 2);
    EXPECT_TRUE(m->cpu_manager->is_used(3));
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_TRUE(m->preemption_recovery_steps_list.empty());
    EXPECT_EQ(s->display_ref(), refs - 2);
    {
        // The server path's updater may be changing the flags meanwhile.
        MachineLock l(m, "test", MachineLock::READ);
        EXPECT_TRUE(m->flags & cmMachine::resources_accounted);
    }
    EXPECT_TRUE(log.contains("Removing step host.3.0 from unaccounted_recovery_steps_list.\n"));
    // Later reports charge nothing again.
    EXPECT_EQ(send_report(m, report_bytes("strec1", r)), 1);
    // The lists are empty by now and the machine is flagged as accounted, so the count stays at 2.
    EXPECT_EQ(m->cpu_manager->used_count(), 2);
    ASSERT_TRUE(wait_update_threads());
    {
        // The report put the machine on the server path. It has to leave before drop_machine,
        // after the update threads are done and under the write lock; the flag is cleared only if
        // the machine was really queued.
        WriteGuard g(serverpath_lock());
        if (serverpath().do_dequeue(m)) m->flags &= ~cmMachine::on_serverpath;
    }
    s->rel_ref("test");
    drop_machine(m);
}

TEST(MachineStepSubsystems, MachinesOfNodesAndLookups) {
    load_config();
    MachineStepSubsystems svc;
    cmMachine* a = make_machine("sub1");
    cmMachine* b = make_machine("sub2");
    cmStep* s = step_on("host.4.0", {{a, b}});
    Node* n = s->nodes.list().first()->element;
    EXPECT_EQ(svc.node_machines(n), (std::vector<cmMachine*>{a, b}));
    svc.mark_machines_of(s, 1);
    EXPECT_TRUE(svc.machine_marked(b));
    svc.mark_machines_of(s, 0);
    EXPECT_FALSE(svc.machine_marked(b));
    svc.remove_node_machine(n, a);
    EXPECT_EQ(svc.node_machines(n), (std::vector<cmMachine*>{b}));
    // A machine found by name comes with a reference, which release_machine gives back under the
    // same label; an unknown name gives null.
    cmMachine* f = svc.find_machine("sub2");
    EXPECT_EQ(f, b);
    svc.release_machine(f, "test");
    EXPECT_EQ(svc.find_machine("no-such-machine"), nullptr);
    EXPECT_EQ(svc.machine_name(b), "sub2");
    s->rel_ref("test");
    drop_machine(a);
    drop_machine(b);
}

// A node's first machine and its machines added to a caller's list answer
// as its machine list does: a machine of a class derived from the central
// manager's counts, an entry without a central manager's machine ends the
// list, and a node without a list has none.
TEST(MachineStepSubsystems, FirstAndAddedMachinesOfANodeAsItsList) {
    load_config();
    MachineStepSubsystems svc;
    struct Derived : cmMachine {};
    cmMachine* a = make_machine("sub3");
    cmMachine* b = make_machine("sub4");
    // Made directly and not through make_machine, so this machine and the plain one below are
    // released with rel_ref instead of drop_machine.
    auto* d = new Derived;
    d->get_ref("test");
    ZvMachine* plain = new ZvMachine();
    plain->get_ref("test");
    cmStep* s = step_on("host.5.0", {{a, b}, {d, a}, {}});
    Node* model_first = new Node();
    // The plain machine comes first here, so the list ends at once: no first machine and nothing
    // to add, although a follows it.
    s->nodes.insert_last(model_first);
    auto* l = node_machines<ZvMachine>(model_first, true);
    for (ZvMachine* m : {plain, static_cast<ZvMachine*>(a)}) {
        auto* u = new NodeMachineUsage();
        u->count = 1;
        l->insert_last(m, u);
    }
    // No call to node_machines is made for this node, so it has no list at all, unlike the {} node
    // above.
    Node* listless = new Node();
    s->nodes.insert_last(listless);
    Node* model_later = new Node();
    s->nodes.insert_last(model_later);
    l = node_machines<ZvMachine>(model_later, true);
    // Here the plain machine is in the middle: b counts, and a behind it does not.
    for (ZvMachine* m : {static_cast<ZvMachine*>(b), plain, static_cast<ZvMachine*>(a)}) {
        auto* u = new NodeMachineUsage();
        u->count = 1;
        l->insert_last(m, u);
    }
    // One row per node in the order they were inserted: the three from step_on, then plain first,
    // no list, and plain in the middle.
    const std::vector<std::vector<cmMachine*>> want{{a, b}, {d, a}, {}, {}, {}, {b}};
    // Starts with b already in it, to show that appending keeps what the caller had and does not
    // filter duplicates: b is added again by the first node.
    std::vector<cmMachine*> added{b};
    std::vector<cmMachine*> want_added{b};
    size_t i = 0;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c), ++i) {
        // Stops the test before want is read past its end, should the step have more nodes than
        // rows; the check after the loop catches fewer.
        ASSERT_LT(i, want.size());
        EXPECT_EQ(svc.node_machines(n), want[i]) << i;
        EXPECT_EQ(svc.first_node_machine(n), want[i].empty() ? nullptr : want[i].front()) << i;
        svc.append_node_machines(n, added);
        want_added.insert(want_added.end(), want[i].begin(), want[i].end());
        EXPECT_EQ(added, want_added) << i;
    }
    EXPECT_EQ(i, want.size());
    s->rel_ref("test");
    plain->rel_ref("test");
    d->rel_ref("test");
    drop_machine(a);
    drop_machine(b);
}

}  // namespace
