// The keyboard daemon's and the region manager's entries of the daemon set,
// the region manager family's candidates and region test, and the
// checkpoint tool's log variable in its environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "master/Failover.h"
#include "master/Master.h"
#include "master/RunAsUser.h"
#include "zvapi/config/ZvConfig.h"

namespace {

TEST(MasterDaemonSet, KeyboardDaemonAndRegionManager) {
    char h[256] = {};
    ASSERT_EQ(gethostname(h, sizeof h - 1), 0);
    const std::string host = h;
    Master m;
    struct Case {
        const char* kbdd;      // KBDD_RUNS_HERE
        std::string machines;  // the machine stanzas after this host's "type = machine"
        int kbdd_runs, regmgr_runs;
    } cases[] = {
        {"true", "", 1, 0},
        {"false", "    region = east\n    region_manager = true\n", 0, 1},
        // The primary of the region is another machine.
        {"false", "    region = east\n    region_manager = alternate\nb: type = machine\n    region = east\n"
                  "    region_manager = true\n", 0, 0},
        // An alternate alone is no primary, and the first primary wins.
        {"false", "    region = east\n    region_manager = true\nb: type = machine\n    region = east\n"
                  "    region_manager = true\n", 0, 1},
        {"false", "    region = east\nb: type = machine\n    region = east\n    region_manager = true\n", 0, 0},
        // The region manager of another region.
        {"false", "    region = east\nb: type = machine\n    region = west\n    region_manager = true\n", 0, 0},
        {"false", "    region_manager = true\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machines);
        ConfigSource src;
        src.config_text = std::string("ADMIN_FILE =\nZORV_ADMIN = root\nKBDD_RUNS_HERE = ") + c.kbdd + "\n";
        src.admin_text = host + ": type = machine\n    startd_runs_here = false\n    schedd_runs_here = false\n" +
                         c.machines;
        ConfigErrors errs;
        ASSERT_TRUE(ZvConfig::load(src, &errs)) << (errs.empty() ? "" : errs[0].text().str());
        std::vector<int> runs;
        m.runnableDaemons(runs);
        EXPECT_EQ(runs[KBDD_INDEX], c.kbdd_runs);
        EXPECT_EQ(runs[REGMGR_INDEX], c.regmgr_runs);
    }
}

TEST(MasterCkptTool, LogVariableCarriesTheToolsPid) {
    if (geteuid() != 0) GTEST_SKIP() << "runs as root";
    const std::vector<string> argv = {"/bin/sh", "-c", "printf '%s' \"$ZV_KVYP_LOG\" >&2"};
    struct Case {
        const char* pid_env;
        const char* already;  // ZV_KVYP_LOG before (null: unset)
        bool with_pid;
        std::string want;
    } cases[] = {
        {"ZV_KVYP_LOG=/var/log/zorv/ckptlog.", nullptr, true, "/var/log/zorv/ckptlog."},
        {"ZV_KVYP_LOG=/var/log/zorv/ckptlog.", "/mine", false, "/mine"},
        {nullptr, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid_env ? c.pid_env : "none");
        if (c.already) setenv("ZV_KVYP_LOG", c.already, 1);
        else unsetenv("ZV_KVYP_LOG");
        pid_t child = -1;
        RunResult r = run_as_user(0, 0, "root", argv, 10000, true, [&](pid_t p) { child = p; }, c.pid_env);
        ASSERT_EQ(r.started, 1);
        EXPECT_EQ(std::string(r.stderr_text.c_str()), c.want + (c.with_pid ? std::to_string(child) : ""));
    }
    unsetenv("ZV_KVYP_LOG");
}

// The region manager family from the machine stanzas: this machine's region,
// its region managers (primary first), and which machines pass the region
// test.
TEST(MasterRegionFamily, CandidatesAndRegionTest) {
    char h[256] = {};
    ASSERT_EQ(gethostname(h, sizeof h - 1), 0);
    const std::string host = h;
    char dir[] = "/tmp/zorv-region-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    Master m;
    struct Case {
        std::string mine;  // this machine's stanza lines
        std::vector<std::string> list;
        RecoveryState state;
        int role;
    } cases[] = {
        {"    region = east\n    region_manager = alternate\n", {"b", host}, STANDBY, REGMGR_ALTERNATE},
        {"    region = east\n    region_manager = true\n", {host, "b"}, ACTIVE, REGMGR_PRIMARY},
        // In the region without a role: no part in the election, but the
        // region's managers are known.
        {"    region = east\n", {"b"}, NOT_CANDIDATE, 0},
        {"", {}, NOT_CANDIDATE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mine);
        ConfigSource src;
        src.config_text = std::string("ADMIN_FILE =\nZORV_ADMIN = root\nLOG = ") + dir + "\nCOMM = " + dir +
                          "\nREGION_MGR = /bin/true\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 7\n";
        src.admin_text = "cm: type = machine\n    central_manager = true\n" + host + ": type = machine\n" + c.mine +
                         "b: type = machine\n    region = east\n    region_manager = true\n    alias = bee\n"
                         "c: type = machine\n    region = east\n"
                         "w: type = machine\n    region = west\n    region_manager = true\n";
        ConfigErrors errs;
        ASSERT_TRUE(ZvConfig::load(src, &errs)) << (errs.empty() ? "" : errs[0].text().str());
        {
            WriteGuard g(m.configLock(), "test");
            m.failover().configure();
        }
        const FailoverFamily& f = m.failover().family(FAMILY_REGMGR);
        std::vector<std::string> list;
        for (const RecoveryEntry& e : f.list()) list.push_back(e.machine_name.str());
        // (Without a region the previous list is kept.)
        if (!c.mine.empty()) {
            EXPECT_EQ(list, c.list);
        }
        EXPECT_EQ(f.state(), c.state);
        EXPECT_EQ(m.failover().role_flags() & (REGMGR_PRIMARY | REGMGR_ALTERNATE), c.role);
        const bool in_east = !c.mine.empty();
        // The region's managers pass, by name or alias; a machine of the
        // region without the role, another region's manager and unknown
        // names do not.
        EXPECT_EQ(m.failover().region_manager_ok("b"), in_east);
        EXPECT_EQ(m.failover().region_manager_ok("bee"), in_east);
        EXPECT_EQ(m.failover().region_manager_ok(host), c.role != 0);
        EXPECT_FALSE(m.failover().region_manager_ok("c"));
        EXPECT_FALSE(m.failover().region_manager_ok("w"));
        EXPECT_FALSE(m.failover().region_manager_ok("nowhere"));
        EXPECT_FALSE(m.failover().region_manager_ok(""));
        if (in_east) {
            EXPECT_EQ(f.index_of("bee"), f.index_of("b"));
            EXPECT_GE(f.index_of("b"), 0);
        }
    }
    m.failover().stop_timers();
    std::filesystem::remove_all(dir);
}

}  // namespace
