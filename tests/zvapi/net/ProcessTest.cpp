/*
 * Runs Process against small system programs and LocalMailer against a shell script that records
 * how it was called. The pattern is spawn, then wait, then a look at the status and the captured
 * output. Failed starts are expected to show as -1 from spawn, and a failed mail as -1 from send.
 * Files go into fresh directories made by mkdtemp, which the tests empty and remove again.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestLog.h"
#include "zvapi/net/LocalMailer.h"
#include "zvapi/net/Process.h"

namespace {

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    Process p;
    // Shell metacharacters are plain text to a program started directly.
    ASSERT_GT(p.spawn("/bin/echo", {"echo", "a;b", "$(id)", "c d"}, Process::CAPTURE_STDOUT), 0);
    int st = p.wait();
    EXPECT_EQ(Process::exit_code(st), 0);
    // echo joins its arguments with single spaces, so an expanded or split argument would change
    // this line.
    EXPECT_EQ(p.output(), "a;b $(id) c d\n");
}

TEST(Process, CapturesErrorOutputAndExitCode) {
    Process p;
    ASSERT_GT(p.spawn("/bin/ls", {"ls", "/no/such/path/here"}, Process::CAPTURE_STDERR | Process::CAPTURE_STDOUT), 0);
    int st = p.wait();
    EXPECT_NE(Process::exit_code(st), 0);
    EXPECT_NE(p.error_output().find("/no/such/path/here"), -1);
    EXPECT_TRUE(p.output().empty());
}

// Standard error into a file: appended to, mode 0600, never through a link;
// a file that cannot be opened fails the start.
TEST(Process, WritesErrorOutputToAFile) {
    char tmpl[] = "/tmp/zorv-net-proc-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl, file = dir + "/err", link = dir + "/link";
    // The second run is what shows appending: the path must then occur twice in the file.
    for (int run = 0; run < 2; run++) {
        Process p;
        p.set_error_file(file);
        ASSERT_GT(p.spawn("/bin/ls", {"ls", "/no/such/path/here"}, Process::NULL_STDIO), 0);
        EXPECT_NE(Process::exit_code(p.wait()), 0);
        // The error text went to the file, so nothing is captured here.
        EXPECT_TRUE(p.error_output().empty());
    }
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const size_t first = text.find("/no/such/path/here");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("/no/such/path/here", first + 1), std::string::npos) << "appended";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    Process through_link;
    through_link.set_error_file(link);
    // The program itself would start, so the -1 comes from the error file being a link.
    EXPECT_EQ(through_link.spawn("/bin/true", {"true"}, Process::NULL_STDIO), -1);
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(Process, FeedsInputKillsAndFailsCleanly) {
    Process cat;
    ASSERT_GT(cat.spawn("/bin/cat", {"cat"}, Process::PIPE_STDIN | Process::CAPTURE_STDOUT), 0);
    EXPECT_EQ(cat.write_stdin("hello\n", 6), 6);
    // cat ends only at end of input, so this returns only once the writing end of its pipe is
    // closed.
    cat.wait();
    EXPECT_EQ(cat.output(), "hello\n");

    Process sleeper;
    ASSERT_GT(sleeper.spawn("/bin/sleep", {"sleep", "30"}), 0);
    int st = 0;
    // Zero means that the child is still running; st is not filled in yet.
    EXPECT_EQ(sleeper.poll(st), 0);
    EXPECT_EQ(sleeper.kill(SIGTERM), 0);
    st = sleeper.wait();
    // wait returns the raw status, so the system's macros apply to it.
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);

    Process missing;
    EXPECT_EQ(missing.spawn("/no/such/program", {"x"}), -1);
    // With no child to wait for, the call returns at once.
    EXPECT_EQ(missing.wait(), -1);
}

class Mailer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zorv-net-mail-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        prog_ = dir_ + "/fake-mail";
        std::ofstream f(prog_);
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_ << "/args\ncat > " << dir_
          << "/body\nexit ${FAKE_MAIL_EXIT:-0}\n";
        // Closed before use so that the whole script is on disk when it is run.
        f.close();
        chmod(prog_.c_str(), 0700);
    }
    void TearDown() override {
        for (const char* n : {"/args", "/body", "/fake-mail"}) unlink((dir_ + n).c_str());
        rmdir(dir_.c_str());
    }
    // A file that does not exist reads as an empty string.
    std::string read(const char* n) {
        std::ifstream f(dir_ + n);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string dir_, prog_;
};

TEST_F(Mailer, RunsTheProgramWithAnArgumentVector) {
    LocalMailer m(prog_.c_str());
    ASSERT_EQ(0, m.send({"admin@example.org", "ops"}, "Daemon died\nBcc: evil@example.org", "line 1\nline 2"));
    // The -- ends the options, so what follows can only be taken as recipients.
    EXPECT_EQ(read("/args"), "-oi\n--\nadmin@example.org\nops\n");
    std::string body = read("/body");
    // The line break in the subject became a space, so the Bcc text stays inside the Subject line
    // and does not become a header.
    EXPECT_NE(body.find("Subject: Daemon died Bcc: evil@example.org\n"), std::string::npos);
    EXPECT_NE(body.find("\n\nline 1\nline 2\n"), std::string::npos);
}

TEST_F(Mailer, RefusesUnusableRecipientsAndReportsFailure) {
    LogCapture cap;
    LocalMailer m(prog_.c_str());
    for (const char* bad : {"-oQ/tmp/x", "a b", "", "x\ny"}) {
        EXPECT_EQ(-1, m.send({bad}, "s", "b")) << bad;
        // The script creates args whenever it runs, so its absence shows that the address was
        // refused before any start.
        EXPECT_EQ(access((dir_ + "/args").c_str(), F_OK), -1) << "ran for " << bad;
    }
    // The script inherits this variable and exits with 3, which send reports as -1. It is unset
    // afterwards so that later runs exit with 0 again.
    setenv("FAKE_MAIL_EXIT", "3", 1);
    EXPECT_EQ(-1, m.send({"root"}, "s", "b"));
    unsetenv("FAKE_MAIL_EXIT");
    EXPECT_TRUE(cap.contains("failed"));
    EXPECT_EQ(-1, LocalMailer("/no/such/mailer").send({"root"}, "s", "b"));
}

}  // namespace
