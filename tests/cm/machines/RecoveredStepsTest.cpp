// The first startd report charges the steps the daemon re-learned after a
// restart: their CPUs on the CPU, MCM and core managers, their network
// usages on the adapters the usage picks (for the node's instances on the
// machine), and their adapter windows; a preempted step's network only
// where preemption keeps it.
#include "AffinityTestSupport.h"

#include "cm/machines/cmMcmManager.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

using namespace mtest;

namespace {

constexpr uint64_t ANY = ZvNetworkUsage::NO_NETWORK;

// The configuration with a preemption-support code (0 or 3).
void load_preemption(int code) {
    ASSERT_TRUE(configtest::load_text(std::string(kConfig) + (code == 3 ? "PREEMPTION_SUPPORT = NO_ADAPTER\n" : ""),
                                      kAdmin));
}

// Adapters in this order: the first of a type is the one a usage of "all
// ones" picks.
enum { EN0, SN10, ML0, SN20, HF0, ADAPTERS };

// 8 CPUs, 4 cores of 2 CPUs on 2 MCMs (ids 1 and 2); a startd reports the
// same, so that its report keeps the managers.
void set_layout(ZvMachine& z) {
    z.set_cpus(8);
    z.set_processor_layout({}, {1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 1, 1, 2, 2, 3, 3});
}

Report layout_report() {
    Report r;
    r.more = set_layout;
    return r;
}

struct Machine8 {
    cmMachine* m;
    ZvAdapter* a[ADAPTERS];
};

// A machine of 4 cores of 2 CPUs on 2 MCMs, with the five adapters; each
// switch adapter has 16 windows and is ready.
Machine8 machine(const char* name) {
    Machine8 r;
    r.m = make_machine(name);
    MachineLock l(r.m, "test");
    set_layout(*r.m);
    r.m->set_smt_state(0);
    r.m->build_processor_managers();
    r.a[EN0] = new ZvAdapter("en0", "ethernet");
    r.a[ML0] = new ZvAdapter("ml0", "multilink");
    r.a[HF0] = new ZvAdapter("hf0", "hfi");
    for (int i : {SN10, SN20}) {
        auto* sw = new ZvSwitchAdapter(i == SN10 ? "sn10" : "sn20");
        sw->set_network_id(i == SN10 ? 10 : 20);
        sw->set_port_state(1);
        sw->windows.set_count(16);
        r.a[i] = sw;
    }
    for (ZvAdapter* a : r.a) r.m->add_adapter(a);
    return r;
}

ZvSwitchAdapter* sw(const Machine8& r, int i) { return static_cast<ZvSwitchAdapter*>(r.a[i]); }

// A usage of the CPUs, owned by the usage list it goes into.
CpuUsage* cpu_usage(const char* cpus) {
    auto* u = new CpuUsage();
    u->cpus = atest::cpus_of(cpus);
    return u;
}

// A step with one node of `tasks` tasks per instance, `instances` of them on
// the machine, using CPUs 2-3 there, and one network usage.
cmStep* step_on(const char* id, cmMachine* m, int tasks, int instances, uint64_t network, int kind, int windows) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->setId(id);
    Node* n = new Node();
    Task* t = new Task;
    t->setNumTasks(tasks);
    n->addTask(t);
    s->nodes.insert_last(n);
    auto* u = new NodeMachineUsage();
    u->count = instances;
    u->cpuUsages.insert_last(cpu_usage("2-3"));
    node_machines<ZvMachine>(n, true)->insert_last(m, u);
    auto* nu = new ZvNetworkUsage;
    nu->network_id = network;
    nu->network_kind = kind;
    nu->mode = windows ? 0 : 1;
    nu->window_flag = windows ? 1 : 0;
    nu->instances = windows ? windows : 1;
    s->networkUsages.push_back(nu);
    return s;
}

void take_off_serverpath(cmMachine* m) {
    ASSERT_TRUE(wait_update_threads());
    WriteGuard g(serverpath_lock());
    if (serverpath().do_dequeue(m)) m->flags &= ~cmMachine::on_serverpath;
}

TEST(RecoveredSteps, FirstReportChargesCpusCoresAndTheAdaptersEachUsagePicks) {
    load_config();
    struct Case {
        const char* name;
        uint64_t network;
        int kind;
        int windows;  // per task; 0: IP
        int state;
        int preemption;
        int core_kind;
        std::vector<int> charged;  // adapters with one usage
        int taken;                 // windows taken on each charged switch adapter
        int freed;                 // windows recovered as free preempted ones
        int charged_mark;
    } cases[] = {
        {"every switch", 0, ZvNetworkUsage::KIND_SWITCH, 1, STATE_RUNNING, 0, 0, {SN10, SN20}, 6, 0, 1},
        {"two windows a task", 0, ZvNetworkUsage::KIND_SWITCH, 2, STATE_RUNNING, 0, 1, {SN10, SN20}, 12, 0, 1},
        {"ethernet", ANY, ZvNetworkUsage::KIND_ETHERNET, 0, STATE_RUNNING, 0, 0, {EN0}, 0, 0, 1},
        {"multilink", ANY, ZvNetworkUsage::KIND_MULTILINK, 0, STATE_RUNNING, 0, 0, {ML0}, 0, 0, 1},
        {"other type", ANY, ZvNetworkUsage::KIND_SWITCH, 0, STATE_RUNNING, 0, 0, {SN10}, 0, 0, 1},
        {"network 20", 20, ZvNetworkUsage::KIND_SWITCH, 1, STATE_RUNNING, 0, 0, {SN20}, 6, 0, 1},
        {"no such network", 99, ZvNetworkUsage::KIND_SWITCH, 1, STATE_RUNNING, 0, 0, {}, 0, 0, 1},
        {"preempted", 0, ZvNetworkUsage::KIND_SWITCH, 1, STATE_PREEMPTED, 0, 0, {}, 0, 6, 0},
        {"preempted, kept by preemption 3", 0, ZvNetworkUsage::KIND_SWITCH, 1, STATE_PREEMPTED, 3, 0, {SN10, SN20},
         6, 0, 1},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_preemption(c.preemption);
        CountingHooks hooks;
        install_machine_hooks(&hooks);
        StepSubsystems subs;
        install_step_subsystems(&subs);
        std::string name = "rec" + std::to_string(++k);
        Machine8 r = machine(name.c_str());
        // 2 tasks per instance, 3 instances here: 6 tasks on the machine.
        cmStep* s = step_on(("host." + std::to_string(k) + ".0").c_str(), r.m, 2, 3, c.network, c.kind, c.windows);
        s->state = c.state;
        s->pcoreReq.kind = c.core_kind;
        s->pcoreReq.units_per_task = 1;
        r.m->unaccounted_recovery_steps_list.emplace_back(s, "unaccounted_recovery_steps_list");
        int refs = s->display_ref();

        Report rep = layout_report();
        EXPECT_EQ(send_report(r.m, report_bytes(name.c_str(), rep)), 1);

        EXPECT_TRUE(r.m->unaccounted_recovery_steps_list.empty());
        EXPECT_EQ(s->display_ref(), refs - 1);
        EXPECT_EQ(atest::cpu_of(r.m)->usedCpusBArray().to_string().str(), "2-3");
        auto* mcm = static_cast<cmMcmManager*>(r.m->mcm_manager);
        EXPECT_EQ(mcm->getMCM(1)->tasks.getReal(), 1);
        EXPECT_EQ(mcm->getMCM(2)->tasks.getReal(), 0);
        const auto& cores = atest::cores_of(r.m)->cores();
        EXPECT_EQ(cores[1]->tasks.getReal(), 1);
        EXPECT_EQ(cores[0]->tasks.getReal(), 0);
        EXPECT_EQ(cores[1]->strict_tasks.getReal(), c.core_kind ? 1 : 0);
        for (int i = 0; i < ADAPTERS; ++i) {
            bool charged = std::find(c.charged.begin(), c.charged.end(), i) != c.charged.end();
            EXPECT_EQ(r.a[i]->usage_count(), charged ? 1 : 0) << r.a[i]->adapterName();
        }
        for (int i : {SN10, SN20}) {
            bool charged = std::find(c.charged.begin(), c.charged.end(), i) != c.charged.end();
            EXPECT_EQ(sw(r, i)->windows.available(), 16 - (charged ? c.taken : 0)) << r.a[i]->adapterName();
            EXPECT_EQ(sw(r, i)->windows.freePreemptedWindows, c.freed) << r.a[i]->adapterName();
        }
        EXPECT_EQ(s->windowsCharged, c.charged_mark);

        // A later report charges nothing again.
        EXPECT_EQ(send_report(r.m, report_bytes(name.c_str(), rep)), 1);
        EXPECT_EQ(atest::cores_of(r.m)->cores()[1]->tasks.getReal(), 1);
        if (!c.charged.empty()) {
            EXPECT_EQ(r.a[c.charged[0]]->usage_count(), 1);
        }

        // What was charged is given back when the step lets the machine go.
        s->releaseNetwork(r.m, 6, false);
        for (int i = 0; i < ADAPTERS; ++i) EXPECT_EQ(r.a[i]->usage_count(), 0) << r.a[i]->adapterName();
        for (int i : {SN10, SN20}) EXPECT_EQ(sw(r, i)->windows.available(), 16);

        take_off_serverpath(r.m);
        s->clearNetworkUsages();
        s->rel_ref("test");
        drop_machine(r.m);
        install_step_subsystems(nullptr);
        install_machine_hooks(nullptr);
        load_preemption(0);
    }
}

TEST(RecoveredSteps, OnlyTheNodesOnThisMachineAreChargedAndBothListsLetTheStepGo) {
    load_config();
    HooksScope scope;
    coretest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Machine8 r = machine("recboth");
    Machine8 other = machine("recother");
    cmStep* s = step_on("host.50.0", r.m, 1, 2, 0, ZvNetworkUsage::KIND_SWITCH, 1);
    // A second node, on the other machine only.
    Node* n2 = new Node();
    Task* t = new Task;
    t->setNumTasks(4);
    n2->addTask(t);
    s->nodes.insert_last(n2);
    auto* u = new NodeMachineUsage();
    u->count = 1;
    u->cpuUsages.insert_last(cpu_usage("4-7"));
    node_machines<ZvMachine>(n2, true)->insert_last(other.m, u);
    s->state = STATE_RUNNING;
    for (auto* list : {&r.m->unaccounted_recovery_steps_list, &r.m->preemption_recovery_steps_list})
        list->emplace_back(s, "test list");
    int refs = s->display_ref();
    Report rep = layout_report();
    EXPECT_EQ(send_report(r.m, report_bytes("recboth", rep)), 1);
    EXPECT_EQ(atest::cpu_of(r.m)->usedCpusBArray().to_string().str(), "2-3");
    EXPECT_EQ(sw(r, SN10)->windows.available(), 16 - 2);
    EXPECT_EQ(sw(other, SN10)->windows.available(), 16);
    EXPECT_EQ(atest::cpu_of(other.m)->usedCpusBArray().any(), false);
    EXPECT_TRUE(r.m->unaccounted_recovery_steps_list.empty());
    EXPECT_TRUE(r.m->preemption_recovery_steps_list.empty());
    EXPECT_EQ(s->display_ref(), refs - 2);
    EXPECT_TRUE(log.contains("Removing step host.50.0 from preemption_recovery_steps_list.\n"));
    EXPECT_TRUE(log.contains("Removing step host.50.0 from unaccounted_recovery_steps_list.\n"));
    take_off_serverpath(r.m);
    s->releaseNetwork(r.m, 2, false);
    s->clearNetworkUsages();
    s->rel_ref("test");
    drop_machine(r.m);
    drop_machine(other.m);
}

// A step with several nodes on one machine is on its unaccounted list once
// per node (as the charge puts it there); the first report charges each
// node once.
TEST(RecoveredSteps, EachNodeOnTheMachineIsChargedOnce) {
    load_config();
    HooksScope scope;
    Machine8 r = machine("reck");
    cmStep* s = step_on("host.60.0", r.m, 1, 1, 0, ZvNetworkUsage::KIND_SWITCH, 1);
    const int k = 3;
    for (int i = 1; i < k; ++i) {
        Node* n = new Node();
        Task* t = new Task;
        t->setNumTasks(1);
        n->addTask(t);
        s->nodes.insert_last(n);
        auto* u = new NodeMachineUsage();
        u->count = 1;
        u->cpuUsages.insert_last(cpu_usage("2-3"));
        node_machines<ZvMachine>(n, true)->insert_last(r.m, u);
    }
    s->state = STATE_RUNNING;
    for (int i = 0; i < k; ++i) r.m->unaccounted_recovery_steps_list.emplace_back(s, "test list");
    int refs = s->display_ref();
    Report rep = layout_report();
    EXPECT_EQ(send_report(r.m, report_bytes("reck", rep)), 1);
    int module_tasks = 0;
    for (cmMcm* m : static_cast<cmMcmManager*>(r.m->mcm_manager)->mcms()) module_tasks += m->tasks.getReal();
    EXPECT_EQ(module_tasks, k);
    EXPECT_EQ(sw(r, SN10)->windows.available(), 16 - k);
    EXPECT_TRUE(r.m->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(s->display_ref(), refs - k);
    take_off_serverpath(r.m);
    s->releaseNetwork(r.m, k, false);
    s->clearNetworkUsages();
    s->rel_ref("test");
    drop_machine(r.m);
}

}  // namespace
