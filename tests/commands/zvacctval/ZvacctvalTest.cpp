// zvacctval run as a program: its exit status answers the account check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "zvapi/net/Process.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome run(const std::vector<std::string>& args) {
    std::vector<string> words = {string("zvacctval")};
    for (const std::string& a : args) words.push_back(string(a.c_str()));
    Process p;
    Outcome r;
    if (p.spawn(ZVACCTVAL_PATH, words, Process::CAPTURE_STDOUT | Process::NULL_STDIO) <= 0) return r;
    const int st = p.wait();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = p.output().str();
    return r;
}

const std::string VERSION = "zvacctval        4.1.1.11  zorv  2012/05/30  RHEL  5.0  212\n";

TEST(Zvacctval, AnswersByExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        // The requested account is the third argument, the allowed ones follow.
        {{"alice", "job", "a2", "a1", "a2", "a3"}, 0, ""},
        {{"alice", "job", "a3", "a1", "a2", "a3"}, 0, ""},   // the last allowed one
        {{"alice", "job", "a4", "a1", "a2", "a3"}, 255, ""},
        {{"alice", "job", "A1", "a1"}, 255, ""},              // case counts
        {{"alice", "job", "a1"}, 255, ""},                    // no allowed account
        {{"alice", "job", ""}, 255, ""},                      // three arguments, the third empty
        {{"alice", "job", "", ""}, 0, ""},                    // an empty account allowed
        {{}, 255, ""},
        // -v alone prints the version line, a longer word too.
        {{"-v"}, 0, VERSION},
        {{"-verbose"}, 0, VERSION},
        // Anywhere else an argument beginning with -v is data: an account
        // named "-vx" is compared, never "allowed" by the version path.
        {{"alice", "job", "-vx", "a1"}, 255, ""},
        {{"alice", "job", "-vx", "a1", "-vx"}, 0, ""},
        {{"-v", "job", "a1", "a2"}, 255, ""},
        {{"alice", "-v", "a1", "a1"}, 0, ""},
        {{"alice", "job", "a1", "-v"}, 255, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " [" + a + "]";
        SCOPED_TRACE(line);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
