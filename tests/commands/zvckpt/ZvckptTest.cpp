// zvckpt as a program: its option checks and statuses, the keyword test,
// the refusal on the main scale-across cluster and a schedd that cannot be
// reached. The checkpoint of a running step is in the submission road test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "commands/lib/CmdTestUtil.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestSockets.h"

namespace {

struct Ran {
    int status;
    std::string out;
};

const std::string USAGE = "Usage: zvckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n";

class Zvckpt : public TempDirTest {
protected:
    void config(const std::string& extra, const std::string& admin_extra = "") {
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        host_ = host;
        write("Zorv_admin", host_ + ": type = machine\n    central_manager = true\n" + admin_extra);
        write("Zorv_config", "ADMIN_FILE = " + dir_ + "/Zorv_admin\nLOG = " + dir_ + "\nSCHEDD_STREAM_PORT = " +
                                 std::to_string(dead_port()) + "\n" + extra);
    }
    Ran run(const std::vector<std::string>& words) {
        std::vector<string> args = {string("zvckpt")};
        for (const std::string& w : words) args.push_back(string(w.c_str()));
        setenv("ZORV_CONFIG", (dir_ + "/Zorv_config").c_str(), 1);
        Process p;
        pid_t pid = p.spawn(ZVCKPT_PATH, args, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        Ran r{-1, ""};
        if (pid <= 0) return r;
        r.status = Process::exit_code(p.wait());
        r.out = p.output().str();
        return r;
    }
    std::string host_;
};

TEST_F(Zvckpt, OptionsAndStatuses) {
    config("QUARREX_ENABLEMENT = true\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"-k", "-u", "h.1.0"},
         255, "zvckpt: 2512-038 The -u option and the -k option are not compatible.\n" + USAGE},
        {{"-u", "-k", "h.1.0"},
         255, "zvckpt: 2512-038 The -k option and the -u option are not compatible.\n" + USAGE},
        {{}, 255, USAGE},
        {{"h.1.0", "h.2.0"}, 255, USAGE},
        {{"-x", "h.1.0"}, 255, USAGE},
        {{"h.1.0", "-?"}, 0, USAGE},
    };
    for (const Case& c : cases) {
        Ran r = run(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, c.out) << line;
    }
    Ran r = run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zvckpt           4.1.1.11  ", 0), 0u) << r.out;
    r = run({"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(USAGE + "\n\t        Options:\n", 0), 0u) << r.out;
}

// Without QUARREX_ENABLEMENT the plain text and 255, before any request.
TEST_F(Zvckpt, NeedsTheKeyword) {
    config("");
    Ran r = run({"h.1.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "This command is not available since the value of the QUARREX_ENABLEMENT configuration keyword is "
              "FALSE.\n");
}

// On the main scale-across cluster the request is refused with a failure
// status.
TEST_F(Zvckpt, RefusedOnTheMainScaleAcrossCluster) {
    config("QUARREX_ENABLEMENT = true\nSCALE_ACROSS_SCHEDULING = true\n",
           "here: type = cluster\n    local = true\n    main_scale_across_cluster = true\n");
    Ran r = run({"h.1.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "zvckpt: 2512-722 The request is ignored. The main scale-across cluster does not support this "
              "command.\n");
}

// A schedd that cannot be reached: the failure with the library's text.
TEST_F(Zvckpt, ScheddNotReached) {
    config("QUARREX_ENABLEMENT = true\n");
    Ran r = run({"-q", host_ + ".3.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zvckpt: 2512-754 Checkpoint FAILED for job step " + host_ +
                         ".3.0, with the following error:\nThe schedd on " + host_ + " cannot be reached.\n");
    r = run({"-r", "-q", host_ + ".3.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zvckpt: 2512-844 Initialization of checkpoint for job step " + host_ +
                         ".3.0 has been unsuccessful. \n The schedd on " + host_ + " cannot be reached. \n");
    r = run({"-q", "notastep"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("\"notastep\" is not a job step of the form host.jobid.stepid."), std::string::npos);
}

}  // namespace
