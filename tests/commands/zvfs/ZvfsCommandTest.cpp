// zvfs run as a program against a fake central manager: its option rules,
// what its save, restore and reset requests carry, the checks of the
// fair-share directory, and how the answers are reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/jobcontrol/FakeCentralManager.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"

// Each case runs the real zvfs binary as a child process, pointed by a private configuration at a
// fake central manager living in the test process. The test sets the answer the fake will give,
// runs one command line, then compares the exit status, the printed text and a one-line
// description of the request that arrived. The tables of cases go through one shared loop, while
// saves that print a generated file name are checked by hand. The fake is shared by all runs
// within a test, so its requests and answer must be set afresh before a run whose request is
// checked.
extern char** environ;

namespace {

// Compared as a whole, newline included; some option errors print it after a message of their own.
const std::string USAGE =
    "Usage: zvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
// Must differ from every real answer used in the tables, which are 0 or negative.
constexpr int NONE = 99;

// Joins with single spaces inside brackets, so an empty list gives "[]" and two names give "[alice
// bob]".
std::string list(const Vector<string>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].c_str());
    return out + "]";
}

// Turns a request into text that a table row can spell out, for example "155 op=0 savedir=0:
// file=1:snap". The element's dynamic type selects the fields shown; an element of neither type
// leaves the number alone.
std::string describe(const ReceivedRequest& r) {
    std::ostringstream o;
    o << r.number;
    if (auto* p = dynamic_cast<ZvFairShareParms*>(r.element)) {
        // The time in a generated name changes with each run, so it is replaced by a fixed word.
        // The length test is "fair_share." (11) plus a stamp like 20261229.101500 (15), which
        // makes 26. Restores have operation 0 and keep their full name, so rows can check it.
        std::string name = p->file_name.c_str();
        // A save's generated name: its form only.
        if (p->operation == 1 && name.rfind("fair_share.", 0) == 0 && name.size() == 26) name = "fair_share.DATE";
        o << " op=" << p->operation << " savedir=" << p->savedir_given << ":" << p->savedir.c_str()
          << " file=" << p->file_name_given << ":" << name;
    } else if (auto* q = dynamic_cast<QueryParms*>(r.element)) {
        o << " flags=" << q->query_flags << " users=" << list(q->userlist) << " groups=" << list(q->grouplist);
    }
    return o.str();
}

// Replaces every {D}, searching from the start each time; the loop ends because dir does not
// itself contain {D}.
std::string fill(std::string s, const std::string& dir) {
    for (size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, dir);
    return s;
}

// One command line with its expected results. The line, out and sent texts all pass through fill,
// so each may use {D}. When sent is empty the answer plays no part.
struct Case {
    std::string line;
    int answer;        // the fake's answer; NONE: none
    int status;
    std::string out;   // {D}: the fair-share directory
    std::string sent;  // "" : nothing sent
};

class Zvfs : public testing::Test {
protected:
    // Without munge the test is skipped, and TearDown then runs with an empty dir_, which removes
    // nothing.
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        ASSERT_GT(cm_.port(), 0);
        // A writable array, because mkdtemp puts the final name into it.
        char tmpl[] = "/tmp/zvfscmdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        register_policy_specifications();
        const std::string me = Authenticator::user_name(getuid()).str();
        // The port leads zvfs to the fake, and the user running the tests is the administrator.
        // The fs directory is only named here, not created. Both streams are temporaries, so the
        // files are closed before any command runs.
        std::ofstream(dir_ + "/Zorv_config") << "LOG = " << dir_ << "\nADMIN_FILE = " << dir_
                                             << "/Zorv_admin\nZORV_ADMIN = " << me
                                             << "\nNEGOTIATOR_STREAM_PORT = " << cm_.port()
                                             << "\nFAIR_SHARE_DIR = " << dir_ << "/fs\n";
        std::ofstream(dir_ + "/Zorv_admin") << "127.0.0.1: type = machine\n    central_manager = true\n";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    struct Result {
        int status = -1;
        std::string out;
    };
    // The line is split at white space, so no argument can contain a blank; the first word becomes
    // the program's own name.
    Result run(const std::string& line) {
        std::istringstream in(line);
        std::vector<string> words;
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/zvfs";
        // The child gets the test's environment without any inherited ZORV_CONFIG, so that the one
        // added below is the only one.
        std::vector<string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0) env.push_back(string(*e));
        env.push_back(string(("ZORV_CONFIG=" + dir_ + "/Zorv_config").c_str()));
        Process p;
        Result r;
        // A failed spawn leaves status at -1, as does death by a signal, and no case expects that
        // value.
        if (p.spawn(prog.c_str(), words, Process::CAPTURE_STDOUT | Process::NULL_STDIO, &env) <= 0) return r;
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        return r;
    }
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string line = fill(c.line, dir_ + "/fs");
            SCOPED_TRACE(line);
            cm_.clear();
            cm_.set_answer(c.answer == NONE ? 0 : c.answer, c.answer != NONE);
            // Read before the run, so that the wait below is for this case's connection and not
            // for an earlier one.
            const size_t handled = cm_.handled();
            Result r = run(line);
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_EQ(r.out, fill(c.out, dir_ + "/fs"));
            if (!c.sent.empty()) {
                EXPECT_TRUE(cm_.wait_handled(handled)) << "no connection came";
            }
            auto got = cm_.received();
            if (c.sent.empty()) {
                // The message is evaluated only on failure, when got has a front element.
                EXPECT_TRUE(got.empty()) << describe(got.front());
            } else {
                // Fatal, since front() needs an element; it leaves check and skips the remaining
                // cases, but the calling test goes on.
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(describe(got.front()), fill(c.sent, dir_ + "/fs"));
            }
        }
    }
    FakeCentralManager cm_;
    std::string dir_;
};

// Every row expects nothing to be sent, so bad options must be caught before zvfs contacts the
// central manager.
TEST_F(Zvfs, OptionsAndUsage) {
    check({
        {"zvfs -?", 0, 0, USAGE, ""},
        {"zvfs -v", 0, 0, "zvfs             4.1.1.12  zorv  2012/08/29  RHEL  5.0  212\n", ""},
        // An action mixed with a selection, or both actions: refused in any order.
        {"zvfs -u alice -s {D}", 0, 1, USAGE, ""},
        {"zvfs -s {D} -u alice", 0, 1, USAGE, ""},
        {"zvfs -r -g staff", 0, 1, USAGE, ""},
        {"zvfs -g staff -r", 0, 1, USAGE, ""},
        {"zvfs -s {D} -r", 0, 1, USAGE, ""},
        {"zvfs -r x -s {D}", 0, 1, USAGE, ""},
        {"zvfs -s", 0, 1, USAGE, ""},
        {"zvfs -x", 0, 1, USAGE, ""},
        {"zvfs alice", 0, 1, USAGE, ""},
        {"zvfs -u", 0, 1,
         "zvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + USAGE, ""},
        {"zvfs -g", 0, 1,
         "zvfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + USAGE, ""},
    });
}

TEST_F(Zvfs, SaveRestoreAndReset) {
    const std::string sent = "zvfs: request has been sent to Zorvane.\n";
    const std::string check_log = "zvfs: Check the central manager log for more information.\n";
    check({
        // -r alone resets: no file.
        {"zvfs -r", 0, 0, sent, "155 op=0 savedir=0: file=0:"},
        // A restore names the file by its name in the fair-share directory.
        {"zvfs -r {D}/fair_share.20261229.101500", 0, 0, sent, "155 op=0 savedir=0: file=1:fair_share.20261229.101500"},
        {"zvfs -r snap", 0, 0, sent, "155 op=0 savedir=0: file=1:snap"},
        {"zvfs -r {D}//./snap", 0, 0, sent, "155 op=0 savedir=0: file=1:snap"},
        // Files outside the directory are refused before anything is sent.
        {"zvfs -s /tmp", 0, 1,
         "The central manager saves fair share data only in its directory {D} (FAIR_SHARE_DIR), not in /tmp.\n" + check_log, ""},
        {"zvfs -s {D}/../fs", 0, 1,
         "The central manager saves fair share data only in its directory {D} (FAIR_SHARE_DIR), not in {D}/../fs.\n" + check_log, ""},
        {"zvfs -r /etc/passwd", 0, 1,
         "The central manager restores fair share data only from files in its directory {D} (FAIR_SHARE_DIR), not "
         "from /etc/passwd.\n" + check_log,
         ""},
        {"zvfs -r {D}/..", 0, 1,
         "The central manager restores fair share data only from files in its directory {D} (FAIR_SHARE_DIR), not "
         "from {D}/...\n" + check_log,
         ""},
        // The central manager's refusals.
        {"zvfs -r snap", -42, 1, "The central manager cannot read the saved file snap.\n" + check_log,
         "155 op=0 savedir=0: file=1:snap"},
        {"zvfs -r", -38, 1,
         "A schedd that reported fair share data is down: the request cannot be processed.\n" + check_log,
         "155 op=0 savedir=0: file=0:"},
        {"zvfs -r", -41, 1, "Only a Zorvane administrator may save, restore or reset fair share data.\n",
         "155 op=0 savedir=0: file=0:"},
        {"zvfs -r", NONE, 1, "The central manager 127.0.0.1 cannot be reached.\n", "155 op=0 savedir=0: file=0:"},
    });
    // A save in the fair-share directory sends a generated name and prints
    // the file it wrote.
    cm_.clear();
    // The last row above left the fake not answering, so an answer has to be set again.
    cm_.set_answer(0);
    Result r = run("zvfs -s " + dir_ + "/fs/");
    EXPECT_EQ(r.status, 0);
    // Only the start is compared because the rest is the time; the slash typed after the directory
    // must not be doubled.
    EXPECT_EQ(r.out.rfind("Fair share data has been saved in the file " + dir_ + "/fs/fair_share.", 0), 0u) << r.out;
    auto got = cm_.received();
    ASSERT_EQ(got.size(), 1u);
    // The directory travels as typed, with its final slash, and the file name travels without a
    // directory.
    EXPECT_EQ(describe(got.front()), "155 op=1 savedir=1:" + dir_ + "/fs/ file=1:fair_share.DATE");
    cm_.set_answer(-43);
    r = run("zvfs -s " + dir_ + "/fs");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The central manager cannot write the file " + dir_ + "/fs/fair_share."), std::string::npos);
    EXPECT_NE(r.out.find(check_log), std::string::npos);
}

// The flags show the selection: 1 for none, 8 for -u, 16 for -g, and 8 + 16 = 24 for both. Answer
// -41 has a different wording here than for a reset.
TEST_F(Zvfs, ShowErrors) {
    check({
        {"zvfs", -40, 1, "zvfs: 2512-710 Support for fair share scheduling is not enabled.\n", "154 flags=1 users=[] groups=[]"},
        {"zvfs -u alice bob", -39, 1,
         "zvfs: The scheduler in use does not support this function. This function is only available under the "
         "\"BACKFILL\" scheduler.\n",
         "154 flags=8 users=[alice bob] groups=[]"},
        {"zvfs -g staff -u alice", -41, 1,
         "zvfs: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
         "154 flags=24 users=[alice] groups=[staff]"},
        {"zvfs -g staff", NONE, 1, "zvfs: 2512-041 Failed to connect to Zorvane.\n", "154 flags=16 users=[] groups=[staff]"},
    });
}

}  // namespace
