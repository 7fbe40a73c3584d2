// A startd report as hostile input: values out of range, a record of
// another machine, adapters left out, and the server-path order under
// values that are not numbers.
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include "AffinityTestSupport.h"
#include "MachineTestSupport.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/records/RecordServices.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Printer.h"

using namespace mtest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A machine that took one good report (load 1, 8 CPUs, swap and disk
// 10000); the caller drops it with `done`.
cmMachine* reported_machine(const char* name) {
    cmMachine* m = make_machine(name);
    Report r;
    r.swap = 10000;
    r.disk = 10000;
    r.more = [](ZvMachine& z) {
        z.set_real_memory(2048);
        z.set_total_real_memory(4096);
    };
    EXPECT_EQ(send_report(m, report_bytes(name, r)), 1);
    EXPECT_TRUE(wait_update_threads());
    return m;
}

void done(cmMachine* m) {
    EXPECT_TRUE(wait_update_threads());
    leave_serverpath(m);
    drop_machine(m);
}

TEST(StartdReportNumbers, ValuesOutOfRangeRefuseTheWholeReport) {
    load_config();
    HooksScope scope;
    struct Case {
        const char* what;
        std::function<void(Report&)> set;
    };
    const Case cases[] = {
        {"load NaN", [](Report& r) { r.load = kNaN; }},
        {"load +inf", [](Report& r) { r.load = kInf; }},
        {"load -inf", [](Report& r) { r.load = -kInf; }},
        {"load -1", [](Report& r) { r.load = -1; }},
        {"load 1e7", [](Report& r) { r.load = 1e7; }},
        {"cpus -1", [](Report& r) { r.cpus = -1; }},
        {"cpus 65537", [](Report& r) { r.cpus = 65537; }},
        {"swap INT64_MIN", [](Report& r) { r.swap = INT64_MIN; }},
        {"swap -5", [](Report& r) { r.swap = -5; }},
        {"disk -1", [](Report& r) { r.disk = -1; }},
        {"disk INT64_MAX", [](Report& r) { r.disk = INT64_MAX; }},
        {"memory -1", [](Report& r) { r.more = [](ZvMachine& z) { z.set_real_memory(-1); }; }},
        {"total memory INT64_MAX", [](Report& r) { r.more = [](ZvMachine& z) { z.set_total_real_memory(INT64_MAX); }; }},
        {"large pages 2^62", [](Report& r) { r.more = [](ZvMachine& z) { z.set_large_page_count(int64_t(1) << 62); }; }},
        {"large page size -4096", [](Report& r) { r.more = [](ZvMachine& z) { z.set_large_page_size(-4096); }; }},
        {"speed NaN", [](Report& r) { r.more = [](ZvMachine& z) { z.set_machine_speed(kNaN); }; }},
        {"speed -1", [](Report& r) { r.more = [](ZvMachine& z) { z.set_machine_speed(-1); }; }},
        {"instance swap INT64_MIN", [](Report& r) { r.instance_swap = INT64_MIN; }},
        {"instance swap 2^62", [](Report& r) { r.instance_swap = int64_t(1) << 62; }},
    };
    cmMachine* m = reported_machine("num1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Report r;
        r.load = 2.0;
        r.swap = 20000;
        r.disk = 20000;
        c.set(r);
        EXPECT_EQ(send_report(m, report_bytes("num1", r)), 0);
        EXPECT_DOUBLE_EQ(m->get_load_average(), 1.0);
        EXPECT_EQ(m->get_cpus(), 8);
        EXPECT_EQ(m->get_swap_space(), 10000);
        EXPECT_EQ(m->get_disk(), 10000);
        EXPECT_EQ(m->get_real_memory(), 2048);
        EXPECT_EQ(m->get_total_real_memory(), 4096);
        EXPECT_EQ(m->get_large_page_count(), 0);
        EXPECT_DOUBLE_EQ(m->get_machine_speed(), 1.0);
    }
    // The bounds themselves are accepted.
    Report r;
    r.load = 1e6;
    r.cpus = 65536;
    r.swap = int64_t(1) << 53;
    r.more = [](ZvMachine& z) { z.set_large_page_count(int64_t(1) << 53); };
    EXPECT_EQ(send_report(m, report_bytes("num1", r)), 1);
    EXPECT_EQ(m->get_cpus(), 65536);
    done(m);
}

// The large values a report may carry are computed without overflow: the
// swap growth, the virtual-memory limit and the large-page limit.
TEST(StartdReportNumbers, LimitsFromLargeValuesDoNotOverflow) {
    load_config();
    HooksScope scope;
    ASSERT_TRUE(configtest::load_text(std::string(kConfig) +
                                          "ENFORCE_RESOURCE_USAGE = ConsumableVirtualMemory ConsumableLargePageMemory\n",
                                      std::string(kAdmin) +
                                          "big1: type = machine\n"
                                          "    resources = ConsumableVirtualMemory(9000000000000000) "
                                          "ConsumableLargePageMemory(9000000000000000)\n"));
    cmMachine* m = make_machine("big1");
    m->enforce_resources = 1;
    const int64_t top = int64_t(1) << 53;
    Report r;
    r.swap = top;
    r.more = [top](ZvMachine& z) {
        z.set_total_real_memory(top);
        z.set_large_page_count(top);
        z.set_large_page_size(top);
    };
    EXPECT_EQ(send_report(m, report_bytes("big1", r)), 1);
    EXPECT_EQ(m->resources().find("ConsumableVirtualMemory")->initial_value(), 9000000000000000);
    // 2^53 pages of 2^53 bytes: far above the configured amount, which stays.
    EXPECT_EQ(m->resources().find("ConsumableLargePageMemory")->initial_value(), 9000000000000000);
    // Swap space that falls from 2^53 to 0 is no growth.
    r.swap = 0;
    r.more = nullptr;
    EXPECT_EQ(send_report(m, report_bytes("big1", r)), 1);
    EXPECT_EQ(m->prev_swap, top);
    done(m);
    ASSERT_TRUE(configtest::load_text(kConfig, kAdmin));
}

// A printer object that notes with each text whether the writing thread
// held the server path's lock.
class LockNotingCapture : public PrinterObj {
public:
    int dprintfx(const char* text, size_t len) override {
        std::lock_guard<std::mutex> g(lock_);
        lines.emplace_back(std::string(text, len), serverpath_lock().held_by_caller());
        return static_cast<int>(len);
    }
    using PrinterObj::dprintfx;
    std::vector<std::pair<std::string, bool>> lines;
};

// A machine's first report logs that its startd is available: the line is
// written after the report gives the server path back, so that a writer of
// the server path never waits for the log file.
TEST(StartdReportLog, TheFirstReportsLineIsWrittenOutsideTheServerPathLock) {
    load_config();
    HooksScope scope;
    auto* obj = new LockNotingCapture;
    auto printer = Ref<Printer>::make("test", obj, D_ALWAYS);
    auto saved = Ref<Printer>::adopt(Printer::getDefPrinter());
    Printer::setDefPrinter(printer.get());
    cmMachine* m = make_machine("logged1");
    int rc = send_report(m, report_bytes("logged1", Report{}));
    Printer::setDefPrinter(saved.get());
    EXPECT_EQ(rc, 1);
    int seen = 0;
    for (const auto& [text, under_lock] : obj->lines) {
        if (text != "Marking startd available in machine object for logged1\n") continue;
        ++seen;
        EXPECT_FALSE(under_lock);
    }
    EXPECT_EQ(seen, 1);
    done(m);
}

TEST(StartdReportNames, RecordOfAnotherMachineIsRefused) {
    load_config();
    HooksScope scope;
    coretest::LogCapture log(D_ALWAYS);
    cmMachine* m = reported_machine("own1");
    Report r;
    r.cpus = 16;
    r.load = 4.0;
    EXPECT_EQ(send_report(m, report_bytes("other1", r)), 0);
    EXPECT_TRUE(log.contains("Cannot receive machine update info from startd at own1\n"));
    EXPECT_EQ(m->get_cpus(), 8);
    EXPECT_DOUBLE_EQ(m->get_load_average(), 1.0);
    EXPECT_EQ(m->name(), "own1");
    // Its own name is accepted.
    EXPECT_EQ(send_report(m, report_bytes("own1", r)), 1);
    EXPECT_EQ(m->get_cpus(), 16);
    done(m);
}

std::vector<std::string> adapter_names(const cmMachine* m) {
    std::vector<std::string> v;
    for (ZvAdapter* a : m->adapters()) v.push_back(a->adapterName().str());
    return v;
}

TEST(StartdReportAdapters, AdaptersTheReportLeavesOutAreDropped) {
    load_config();
    HooksScope scope;
    cmMachine* m = make_machine("adp1");
    auto with = [](std::vector<const char*> names) {
        Report r;
        r.more = [names](ZvMachine& z) {
            for (const char* n : names) {
                auto* a = new ZvAdapter(n, "ethernet");
                z.add_adapter(a);
            }
        };
        return r;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(send_report(m, report_bytes("adp1", with({"en0", "en1"}))), 1);
    EXPECT_EQ(adapter_names(m), (V{"en0", "en1"}));
    EXPECT_EQ(send_report(m, report_bytes("adp1", with({"en0"}))), 1);
    EXPECT_EQ(adapter_names(m), (V{"en0"}));
    EXPECT_EQ(send_report(m, report_bytes("adp1", with({"en2", "en0"}))), 1);
    EXPECT_EQ(adapter_names(m), (V{"en0", "en2"}));
    // A report that fails keeps them.
    std::string bytes = report_bytes("adp1", with({"en3"}));
    EXPECT_EQ(send_report(m, bytes.substr(0, bytes.size() - 12)), 0);
    EXPECT_EQ(adapter_names(m), (V{"en0", "en2"}));
    done(m);
}

// The server path stays ordered whatever the load averages: the issue's
// sequence of MACHPRIO values -3, -1, NaN, -1 and a change of the first.
TEST(StartdReportNumbers, ServerPathSurvivesANaNLoadAverage) {
    load_config();
    HooksScope scope;
    std::vector<cmMachine*> ms;
    const double loads[] = {3, 1, kNaN, 1};
    for (int i = 0; i < 4; ++i) {
        std::string n = "nan" + std::to_string(i);
        ms.push_back(make_machine(n.c_str()));
        Report r;
        r.load = loads[i];
        EXPECT_EQ(send_report(ms.back(), report_bytes(n.c_str(), r)), std::isnan(loads[i]) ? 0 : 1);
        ASSERT_TRUE(wait_update_threads());
    }
    Report r;
    r.load = 2;
    EXPECT_EQ(send_report(ms[0], report_bytes("nan0", r)), 1);
    ASSERT_TRUE(wait_update_threads());
    std::vector<std::string> order = server_order();
    std::vector<std::string> ours;
    for (const std::string& n : order)
        if (n.rfind("nan", 0) == 0) ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"nan1", "nan3", "nan0"}));
    for (cmMachine* m : ms) done(m);
}

// machine_prio_compare is a total order, with NaN and infinities too.
TEST(MachinePrioOrder, TotalWithValuesThatAreNotNumbers) {
    load_config();
    const float prios[] = {(float)kNaN, (float)-kInf, -1.0f, 0.0f, 1.0f, (float)kInf, (float)kNaN, 1.0f};
    std::vector<cmMachine*> ms;
    for (size_t i = 0; i < sizeof prios / sizeof prios[0]; ++i) {
        std::string n = "ord" + std::to_string(i);
        ms.push_back(make_machine(n.c_str()));
        ms.back()->machprio = prios[i];
    }
    auto sign = [](int c) { return (c > 0) - (c < 0); };
    for (cmMachine* x : ms) {
        EXPECT_EQ(machine_prio_compare(x, x), 0);
        for (cmMachine* y : ms) {
            int xy = sign(machine_prio_compare(x, y));
            EXPECT_EQ(xy, -sign(machine_prio_compare(y, x))) << x->name().c_str() << " " << y->name().c_str();
            if (x != y) {
                EXPECT_NE(xy, 0);
            }
            for (cmMachine* z : ms) {
                if (xy < 0 && machine_prio_compare(y, z) < 0) {
                    EXPECT_LT(machine_prio_compare(x, z), 0)
                        << x->name().c_str() << " " << y->name().c_str() << " " << z->name().c_str();
                }
            }
        }
    }
    for (cmMachine* m : ms) drop_machine(m);
}

}  // namespace

namespace {

// A machine in a group of its own, its instance detached at the end.
struct InstanceMachine : ::testing::Test {
    void SetUp() override {
        load_config();
        group = Ref<ZvMachineGroup>::make("test", "rgrp");
        m = make_machine(name());
        m->set_machine_group(group.get());
    }
    void TearDown() override {
        ASSERT_TRUE(wait_update_threads());
        leave_serverpath(m);
        {
            MachineLock l(m, "test");
            if (auto& cur = m->get_machine_group_instance()) {
                Ref<ZvMachineGroupInstance> held = cur;
                m->set_machine_group_instance(nullptr);
                held->delete_machine(m);
            }
        }
        drop_machine(m);
    }
    virtual const char* name() const { return "inst1"; }
    HooksScope scope;
    Ref<ZvMachineGroup> group;
    cmMachine* m = nullptr;
};

// A record whose instance decodes but whose machine does not changes
// neither the machine's swap space nor its instance.
TEST_F(InstanceMachine, FailedRecordLeavesInstanceAndSwapAlone) {
    Report r;
    r.cpus = 4;
    r.instance_swap = 777;
    std::string bytes = report_bytes(name(), r);
    EXPECT_EQ(send_report(m, bytes.substr(0, bytes.size() - 12)), 0);
    EXPECT_EQ(m->get_swap_space(), 0);
    EXPECT_FALSE(m->get_machine_group_instance());
    EXPECT_EQ(group->instance_count(), 0);
    // The whole record files both.
    EXPECT_EQ(send_report(m, bytes), 1);
    ASSERT_TRUE(m->get_machine_group_instance());
    EXPECT_EQ(m->get_machine_group_instance()->cpus, 4);
    EXPECT_EQ(group->instance_count(), 1);
    EXPECT_EQ(m->get_swap_space(), 0);  // the record's own swap space comes after the instance's
}

// Reports of one machine from two threads: each applies its instance and
// its machine under the machine lock (ThreadSanitizer checks the rest).
TEST_F(InstanceMachine, ConcurrentReportsOfOneMachine) {
    std::string bytes[2];
    for (int i = 0; i < 2; ++i) {
        Report r;
        r.cpus = 4 << i;
        r.instance_swap = 100 + i;
        r.load = 1.0 + i;
        bytes[i] = report_bytes(name(), r);
    }
    std::atomic<int> accepted{0};
    auto run = [&](int first) {
        for (int k = 0; k < 300; ++k) accepted += send_report(m, bytes[(first + k) % 2]);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(accepted.load(), 600);
    ASSERT_TRUE(wait_update_threads());
    MachineLock l(m, "test");
    const auto& cur = m->get_machine_group_instance();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->cpus, m->get_cpus());
    EXPECT_EQ(cur->size(), 1);
    EXPECT_EQ(group->instance_count(), 1);
}

}  // namespace

namespace {

// The configuration owns the run policy: a report changes only the state of
// the classes the configured policy lists (starters in use, flags, steps),
// never its limits or expressions, and creates no class record.
TEST(StartdReportRunPolicy, OnlyTheStateOfConfiguredClassesIsTaken) {
    load_config();
    HooksScope scope;
    coretest::LogCapture log(D_ALWAYS);
    cmMachine* m = make_machine("rp1");
    ASSERT_TRUE(m->runpolicy);
    const std::string start = m->runpolicy->start_text().str();
    const std::string mode = m->runpolicy->machine_mode().str();
    auto policy = [](std::function<void(ZvRunpolicy&)> classes) {
        Report r;
        r.more = [classes](ZvMachine& z) {
            auto* p = new ZvRunpolicy();
            p->set_max_starters(99);
            p->set_max_dstg_starters(99);
            p->set_machine_mode("exclusive");
            p->set_start("FALSE");
            classes(*p);
            z.setCurrentRunpolicy(p);
        };
        return r;
    };
    auto cls = [](ZvRunpolicy& p, const std::string& name, int max, int in_use, int flags = 0) {
        auto* rc = new ZvRunclass(name.c_str(), max);
        rc->set_starters_in_use(in_use);
        rc->set_flags(flags);
        p.add_runclass(rc);
    };
    Report r = policy([&cls](ZvRunpolicy& p) {
        cls(p, "small", 9, 1, ZvRunclass::FLAG_DRAINING);
        for (int i = 0; i < 200; ++i) cls(p, "invented" + std::to_string(i), 5, 1);
    });
    EXPECT_EQ(send_report(m, report_bytes("rp1", r)), 1);
    ASSERT_TRUE(wait_update_threads());
    {
        MachineLock l(m, "test");
        ZvRunpolicy* p = m->runpolicy;
        EXPECT_EQ(p->max_starters(), 4);
        EXPECT_EQ(p->start_text().str(), start);
        EXPECT_EQ(p->machine_mode().str(), mode);
        EXPECT_EQ(p->runclasses().size(), 2u);
        ZvRunclass* small = p->runclass("small");
        ASSERT_TRUE(small);
        EXPECT_EQ(small->max_starters(), 2);
        EXPECT_EQ(small->starters_in_use(), 1);
        EXPECT_EQ(small->flags(), ZvRunclass::FLAG_DRAINING);
        EXPECT_EQ(p->runclass("big")->starters_in_use(), 0);
        EXPECT_EQ(m->max_initiators, 4);
        EXPECT_FALSE(m->find_runclass("invented0"));
    }
    for (int i = 0; i < 200; ++i) {
        std::string n = "invented" + std::to_string(i);
        EXPECT_FALSE(record_services().classPath().do_find(const_cast<char*>(n.c_str()))) << n;
    }
    EXPECT_TRUE(log.contains("Machine rp1 reports class invented0, which its configured run policy does not list"));

    // Starters in use out of range refuse the report.
    Report bad = policy([&cls](ZvRunpolicy& p) { cls(p, "small", 2, -1); });
    EXPECT_EQ(send_report(m, report_bytes("rp1", bad)), 0);
    bad = policy([&cls](ZvRunpolicy& p) { cls(p, "small", 2, INT_MAX); });
    EXPECT_EQ(send_report(m, report_bytes("rp1", bad)), 0);
    {
        MachineLock l(m, "test");
        EXPECT_EQ(m->runpolicy->runclass("small")->starters_in_use(), 1);
    }
    done(m);
}

}  // namespace

namespace {

// 4 cores of 2 CPUs on 2 MCMs (ids 1 and 2), SMT on, task affinity.
void layout_of_eight(ZvMachine& z) {
    z.set_processor_layout({}, {1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 1, 1, 2, 2, 3, 3});
    z.pcell_support_type = 0;
}

// The processor managers come from the startd report: a step asking for
// whole cores fits on a machine that nothing but its report described.
TEST(StartdReportProcessors, ManagersFromTheReportServeAnAffinityStep) {
    load_config();
    HooksScope scope;
    cmMachine* m = make_machine("afr1");
    EXPECT_FALSE(m->cpu_manager);
    Report r;
    r.cpus = 8;
    r.smt = 1;
    r.more = layout_of_eight;
    EXPECT_EQ(send_report(m, report_bytes("afr1", r)), 1);
    MachineLock l(m, "test");
    auto* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager);
    auto* mcm = dynamic_cast<cmMcmManager*>(m->mcm_manager);
    auto* cores = dynamic_cast<cmPCoreManager*>(m->pcore_manager);
    ASSERT_TRUE(cpu && mcm && cores);
    EXPECT_EQ(cpu->availCpusBArray().to_string().str(), "0-7");
    ASSERT_EQ(mcm->mcms().size(), 2u);
    EXPECT_EQ(mcm->getMCM(1)->cpus.to_string().str(), "0-3");
    EXPECT_EQ(mcm->getMCM(2)->cpus.to_string().str(), "4-7");
    ASSERT_EQ(cores->cores().size(), 4u);
    EXPECT_EQ(cores->cores()[3]->cpus.to_string().str(), "6-7");
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 2);

    // A step of one core per task (the core test of an "any" request), and
    // the MCM path with one core per task within one MCM.
    for (int type : {3, 0}) {
        SCOPED_TRACE(type);
        PcellReq req;
        req.type = type;
        req.pcore.kind = 1;
        req.pcore.units_per_task = 1;
        req.mcm.cpus_per_task = 2;
        std::vector<PcellUsage*> out;
        int met = 0, reason = 0;
        EXPECT_EQ(m->checkPcellUsage(req, 2, 4, out, 0, met, reason), 0);
        EXPECT_EQ(met, 4);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0]->cpuUsage()->cpus.to_string().str(), "0-1");
        for (PcellUsage* u : out) delete u;
    }
    l.release();
    done(m);
}

// An unchanged layout keeps the managers (and what they count); a changed
// one builds them again; offered CPUs may leave gaps.
TEST(StartdReportProcessors, ManagersFollowTheLayout) {
    load_config();
    HooksScope scope;
    cmMachine* m = make_machine("afr2");
    Report r;
    r.more = layout_of_eight;
    EXPECT_EQ(send_report(m, report_bytes("afr2", r)), 1);
    CpuManager* first = m->cpu_manager;
    atest::use(m, "2-3");
    EXPECT_EQ(send_report(m, report_bytes("afr2", r)), 1);
    EXPECT_EQ(m->cpu_manager, first);
    EXPECT_EQ(atest::cpu_of(m)->usedCpusBArray().to_string().str(), "2-3");

    r.more = [](ZvMachine& z) {
        z.set_processor_layout({0, 1, 4, 5}, {}, {0, 0, -1, -1, 7, 7});
        z.pcell_support_type = 0;
    };
    EXPECT_EQ(send_report(m, report_bytes("afr2", r)), 1);
    EXPECT_EQ(atest::cpu_of(m)->availCpusBArray().to_string().str(), "0-1,4-5");
    EXPECT_FALSE(m->mcm_manager);
    ASSERT_TRUE(m->pcore_manager);
    ASSERT_EQ(atest::cores_of(m)->cores().size(), 2u);
    EXPECT_EQ(atest::cores_of(m)->cores()[1]->cpus.to_string().str(), "4-5");

    // Layouts out of range refuse the report.
    const std::function<void(ZvMachine&)> bad[] = {
        [](ZvMachine& z) { z.set_processor_layout({65536}, {}, {}); },
        [](ZvMachine& z) { z.set_processor_layout({-1}, {}, {}); },
        [](ZvMachine& z) { z.set_processor_layout({}, {-2}, {}); },
        [](ZvMachine& z) { z.set_processor_layout({}, {}, std::vector<int>(65537, 0)); },
    };
    for (const auto& b : bad) {
        r.more = b;
        EXPECT_EQ(send_report(m, report_bytes("afr2", r)), 0);
    }
    EXPECT_EQ(atest::cores_of(m)->cores().size(), 2u);
    done(m);
}

}  // namespace

namespace {

// A report's resources update the configured ones only: another name is
// logged once and skipped (the machine does not grow, report after
// report), an amount outside 0..2^53 is skipped, and past the cap of
// names the rest is not read (the known name listed last keeps its value).
TEST(StartdReportResources, OnlyConfiguredResourcesWithSaneAmountsAreTaken) {
    load_config();
    HooksScope scope;
    ASSERT_TRUE(configtest::load_text(std::string(kConfig), std::string(kAdmin) +
                                                                "res1: type = machine\n"
                                                                "    resources = Scratch(1000) Licences(5)\n"));
    cmMachine* m = make_machine("res1");
    ASSERT_EQ(m->resources().count(), 2);
    coretest::LogCapture log;
    struct Case {
        const char* what;
        int64_t licences, memory;
        int unknown;
        int64_t want_licences, want_memory;
    } cases[] = {
        {"known names, sane amounts", 7, 900, 0, 7, 900},
        {"4,000 unknown names", 6, 800, 4000, 7, 800},
        {"the same unknown names again", 4, 700, 4000, 7, 700},
        {"a negative amount", -5, 600, 0, 7, 600},
        {"an amount of 2^62", int64_t(1) << 62, 500, 0, 7, 500},
    };
    for (const Case& k : cases) {
        Report r;
        r.more = [&](ZvMachine& z) {
            z.resources().add(new ZvResource("Scratch", k.memory));
            // Past the cap of names the known one is not read.
            if (k.unknown == 0) z.resources().add(new ZvResource("Licences", k.licences));
            for (int i = 0; i < k.unknown; i++) z.resources().add(new ZvResource(string::format("Unknown%d", i)));
            if (k.unknown) z.resources().add(new ZvResource("Licences", k.licences));
        };
        EXPECT_EQ(send_report(m, report_bytes("res1", r)), 1) << k.what;
        EXPECT_EQ(m->resources().count(), 2) << k.what;
        EXPECT_EQ(m->resources().find("Scratch")->initial_value(), k.want_memory) << k.what;
        EXPECT_EQ(m->resources().find("Licences")->initial_value(), k.want_licences) << k.what;
    }
    EXPECT_EQ(log.count("Machine res1 reports resource Unknown0, which its configuration does not name"), 1u);
    EXPECT_TRUE(log.contains("only the first 256 are read")) << log.text().substr(0, 2000);
    EXPECT_TRUE(log.contains("Machine res1 reports -5 of resource Licences, outside 0..9007199254740992"));
    done(m);
}

}  // namespace
