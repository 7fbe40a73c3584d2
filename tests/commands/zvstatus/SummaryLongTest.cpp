// The summaries, the long and adapter listings and the floating resources.
#include <cstdlib>

#include "StatusTestSupport.h"

namespace {

Ref<ZvClusterStatus> cluster_of(std::vector<string> machines, std::vector<string> submit = {}) {
    auto c = Ref<ZvClusterStatus>::make("test");
    c->machine_list = std::move(machines);
    c->submit_only = std::move(submit);
    c->scheduler_name = "BACKFILL";
    c->negotiator_interval = 60;
    return c;
}

}  // namespace

TEST_F(StatusTest, SummaryGolden) {
    // The machine "stray" has neither architecture nor system, which puts it in the "Unknown Arch"
    // group. It is also missing from the machine list, so it is named again at the end, yet it
    // counts in the total of 3.
    auto a = machine("n1"), b = machine("n2"), u = machine("stray", "", "");
    a->total_jobs = 2;
    a->set_running(1);
    b->total_jobs = 3;
    b->set_running(2);
    // Four listed machines do not answer, but two are reported absent. cm1 is the central manager
    // and sub1 is submit-only, and neither of them is called absent.
    auto c = cluster_of({"n1", "n2", "gone1", "gone2", "cm1", "sub1"}, {"sub1"});
    ZvQueryMachines q;
    q.setObjs({Ref<ZvMachine>(a.get()), Ref<ZvMachine>(b.get()), Ref<ZvMachine>(u.get())});
    StatusOptions o;
    o.mode = 0;
    list_machines(o, q, c.get(), "");
    const std::string text = out();
    // The standard table comes first and ends at the first blank line; the comparison starts after
    // it. The group line adds up n1 and n2: 2 + 3 = 5 jobs and 1 + 2 = 3 running tasks.
    const std::string summary = text.substr(text.find("\n\n") + 2);
    EXPECT_EQ(summary,
              "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
              "x86_64/Linux                2 machines      5  jobs      3  running tasks\n"
              "Total Machines              3 machines      5  jobs      3  running tasks\n"
              "\n"
              "The Central Manager is defined on cm1\n"
              "\n"
              "The BACKFILL scheduler is in use\n"
              "\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "sub1\n"
              "\n"
              "The following 2 machines are marked absent\n"
              "gone1\n"
              "gone2\n"
              "\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "stray\n");
}

TEST_F(StatusTest, SummaryAllPresentAlternateCmAndLongKey) {
    auto a = machine("n1", "an-architecture-name", "and-an-opsys");
    auto c = cluster_of({"n1"});
    negotiatorIntervalDisabled = 1;
    // SetUp made cm1 both the defined and the active central manager. Changing the active one
    // alone is what brings up the text about the alternate.
    zvs_set(&activeCM, "cm2");
    ZvQueryMachines q;
    q.setObjs({Ref<ZvMachine>(a.get())});
    StatusOptions o;
    list_machines(o, q, c.get(), "east");
    const std::string text = out();
    // The key of architecture and system is cut to 22 characters, which leaves one letter of the
    // system name here and keeps the machine counts in line.
    EXPECT_NE(text.find("an-architecture-name/a      1 machines"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown Arch"), std::string::npos) << text;
    EXPECT_NE(text.find("The Central Manager is defined on cm1, but is unusable\n"
                        "Alternate Central Manager is serving from cm2\n\n"
                        "Negotiator interval has been disabled.\n"
                        "Cluster name is east\n\n"
                        "All machines on the machine_list are present.\n"),
              std::string::npos)
        << text;
}

TEST_F(StatusTest, HostListHasNoSummary) {
    auto a = machine("n1");
    auto c = cluster_of({"n1"});
    ZvQueryMachines q;
    q.setObjs({Ref<ZvMachine>(a.get())});
    StatusOptions o;
    // With hosts named by the user the totals would cover just a part of the cluster, and the
    // summary is left out even though the cluster status is passed in.
    o.host_list = true;
    list_machines(o, q, c.get(), "");
    EXPECT_EQ(out().find("Total Machines"), std::string::npos);
}

TEST_F(StatusTest, LongListing) {
    auto m = machine("n1");
    auto* p = new ZvRunpolicy();
    // Negative limits are treated differently: -1 starters is kept and shown as -1, while -5 data
    // staging starters come out as 2147483647, the largest int.
    p->set_max_starters(-1);
    p->set_max_dstg_starters(-5);
    auto* small = new ZvRunclass("small", 4);
    small->set_starters_in_use(1);
    small->set_step_names({"s.1.0", "s.2.0"});
    auto* drained = new ZvRunclass("big", 2);
    drained->set_flags(ZvRunclass::FLAG_DRAINED);
    // Step s.1.0 appears in both classes, but running_steps must name it once.
    drained->set_step_names({"s.1.0"});
    p->add_runclass(small);
    p->add_runclass(drained);
    m->setCurrentRunpolicy(p);
    m->set_keyboard_idle(12000);
    m->set_large_page_size(0);
    m->set_startd_state("Drain");
    m->set_running(0);
    m->set_pages_freed(11);
    m->set_pages_scanned(12);
    m->set_pages_paged_in(13);
    m->set_pages_paged_out(14);
    auto* a1 = new ZvSwitchAdapter("sn0");
    a1->set_network_id(7);
    // Both adapters are on network 7 and just this one has its port state set to 1. That gives a
    // single entry, "7:1", so one connected adapter is enough for the network.
    a1->set_port_state(1);
    auto* a2 = new ZvSwitchAdapter("sn1");
    a2->set_network_id(7);
    m->add_adapter(a1);
    m->add_adapter(a2);
    auto c = cluster_of({"n1"});
    c->machprio = "0 - (LoadAvg)";
    // The record starts zeroed because CreateMachStatusLong is also used on records that were
    // filled before, as in LongClassesWithStartd, and must not meet stray pointers.
    MACH_STATUS_LONG r{};
    CreateMachStatusLong(m.get(), &r, "", c.get());
    EXPECT_STREQ(r.state, "Drained");
    EXPECT_EQ(r.keyboard_idle, 9999);
    EXPECT_STREQ(r.configured_classes, "small(4) big(2) ");
    EXPECT_STREQ(r.drained_classes, "big ");
    EXPECT_STREQ(r.available_classes, "");   // a draining startd has no free starters
    EXPECT_STREQ(r.running_steps, "s.1.0 s.2.0");
    EXPECT_STREQ(r.fabric_connectivity, "7:1");
    EXPECT_EQ(r.max_starters, -1);
    EXPECT_EQ(r.max_dstg_starters, 2147483647);
    DisplayLongFormat(nullptr);
    DisplayLongFormat(&r);
    const std::string text = out();
    EXPECT_EQ(text.rfind(std::string(79, '=') + "\nName                = n1\nMachine             = n1\n", 0), 0u) << text;
    // The texts run up to the line end, so a value with something extra after it does not pass. A
    // large page size of 0 is shown as "undefined", while the memory for it stays a plain 0.
    for (const char* line : {"MACHPRIO            = 0 - (LoadAvg)\n", "KeyboardIdle        = 9999\n",
                             "Max_Starters        = -1\n", "Max_Dstg_Starters   = 2147483647\n",
                             "LargePageSize       = undefined\n", "LargePageMemory     = 0\n",
                             "ReservationPermitted= T\n", "State               = Drained\n",
                             "FabricConnectivity  = 7:1\n", "PagesFreed          = 11\n",
                             "PagesScanned        = 12\n", "PagesPagedIn        = 13\n",
                             "PagesPagedOut       = 14\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    FreeMachStatusLong(&r);
}

TEST_F(StatusTest, LongClassesWithStartd) {
    auto m = machine("n1");
    auto* p = new ZvRunpolicy();
    // The limit of 2 starters caps what each class can offer: small is configured with 4 but
    // listed as small(2). One starter is busy in big, so 1 of the 2 is left, which gives small(1).
    p->set_max_starters(2);
    auto* small = new ZvRunclass("small", 4);
    auto* drained = new ZvRunclass("big", 2);
    drained->set_flags(ZvRunclass::FLAG_DRAINED);
    // A drained class that still has a starter in use is listed as draining. In LongListing the
    // same class has none in use and is listed as drained.
    drained->set_starters_in_use(1);
    p->add_runclass(small);
    p->add_runclass(drained);
    m->setCurrentRunpolicy(p);
    MACH_STATUS_LONG r{};
    CreateMachStatusLong(m.get(), &r, "", nullptr);
    EXPECT_STREQ(r.configured_classes, "small(2) big(2) ");
    EXPECT_STREQ(r.available_classes, "small(1) ");
    EXPECT_STREQ(r.draining_classes, "big ");
    m->set_startd_runs_here(0);
    // The same record is filled a second time without being freed in between. Without a startd the
    // class texts must become empty and not keep those of the first call.
    CreateMachStatusLong(m.get(), &r, "", nullptr);
    EXPECT_STREQ(r.configured_classes, "");
    EXPECT_STREQ(r.available_classes, "");
    FreeMachStatusLong(&r);
}

TEST_F(StatusTest, AdapterListing) {
    auto m = machine("bare");
    ADAPTER_STATUS_LONG r{};
    CreateAdapterStatusLong(m.get(), &r);
    DisplayAdapterLongFormat(&r);
    EXPECT_EQ(out(), "bare\nNo adapter found\n\n");
    FreeAdapterStatusLong(&r);
}

TEST_F(StatusTest, VectorJoins) {
    std::vector<string> v = {"a", "b"};
    char* a = VectorStringToChar3(&v, 0);
    char* b = VectorStringToChar3(&v, 1);
    EXPECT_STREQ(a, "ab");
    // With the flag set, each further entry starts a new line after 22 spaces, the width of "Name
    // = ", so the values of a long listing stay in one column. The results are released with free,
    // and a null vector gives a null result.
    EXPECT_EQ(std::string(b), "a\n" + std::string(22, ' ') + "b");
    EXPECT_EQ(VectorStringToChar3(nullptr, 0), nullptr);
    std::free(a);
    std::free(b);
}

TEST_F(StatusTest, FloatingResources) {
    auto c = Ref<ZvClusterStatus>::make("test");
    c->schedule_by_resources = {"licA"};
    // Names, totals and available amounts are matched by position. The output is sorted by name,
    // so the second entry is printed first, cut to 28 characters plus "-*" to fit the column of
    // 30.
    c->floating_names = {"licA", "abcdefghijklmnopqrstuvwxyz12345"};
    c->floating_totals = {10, 20000000000000LL};
    c->floating_available = {4, 5};
    ProcessClusterResourceInfo(c.get());
    // With this flag set the number columns are 20 wide, enough for the 14-digit total. The small
    // totals in the end-to-end test print with columns of 13.
    EXPECT_EQ(F_resource_larger, 1);
    EXPECT_EQ(out(),
              "Floating Resource              Available            Total               \n"
              "------------------------------ -------------------- --------------------\n"
              "abcdefghijklmnopqrstuvwxyz12-* 5                    20000000000000      \n"
              "licA                           4                    10                  \n"
              "\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
}

TEST_F(StatusTest, NoFloatingResources) {
    auto c = Ref<ZvClusterStatus>::make("test");
    ProcessClusterResourceInfo(c.get());
    EXPECT_EQ(out(), "zorv: No floating consumable resource is defined in this Zorvane cluster.\n");
}

TEST_F(StatusTest, SummaryNamesMatchWithoutCaseAndByShortName) {
    auto c = cluster_of({"alpha.example.com", "beta", "Gamma"});
    MACH_STATUS_SUMMARY** s = CreateMachStatusSummary(c.get());
    std::vector<string> not_listed;
    struct {
        const char* answered;
        int entry;   // -1: not on the machine_list
    } cases[] = {{"alpha", 0}, {"beta.example.com", 1}, {"GAMMA", 2}, {"alpha.other.com", -1}, {"delta", -1}};
    for (auto& k : cases) {
        // The entries keep their marks between updates, so they are cleared before each case. A
        // null pointer ends the array.
        for (int i = 0; s[i]; ++i) s[i]->present = 0;
        not_listed.clear();
        MACH_STATUS_SHORT r{};
        r.name = const_cast<char*>(k.answered);
        UpdateMachStatusSummary(&r, s, not_listed);
        for (int i = 0; s[i]; ++i) EXPECT_EQ(s[i]->present, i == k.entry ? 1 : 0) << k.answered << " " << i;
        EXPECT_EQ(not_listed.size(), k.entry < 0 ? 1u : 0u) << k.answered;
    }
    FreeMachStatusSummary(s);
}
