// The keyboard daemon's and the region manager's entries of the daemon set,
// and the checkpoint tool's log variable in its environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
