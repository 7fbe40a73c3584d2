/*
 * Checks the error object and the fatal exit by the text they leave behind. A capturing default
 * printer shows when an error's text is printed and when it is only returned. The fatal calls end
 * their process, so they run in death-test children or in a forked child whose stderr is read back
 * through a pipe.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "CoreTestSupport.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/core/zvexcept.h"

namespace {

// The error is thrown as a pointer, so whoever catches it must delete it. %1$s is a positional
// argument and takes "zvq".
void throw_pointer() { throw new ZvError(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", "zvq"); }

}  // namespace

TEST(ZvError, ExplainReturnsAndPrintsItsTexts) {
    coretest::CaptureDefault guard;
    coretest::Capture* cap = guard.capture();

    try {
        throw_pointer();
        FAIL() << "no throw";
    } catch (ZvError* e) {
        e->add("second text\n");
        EXPECT_EQ(e->set(), 1);
        EXPECT_EQ(e->number(), 16);
        EXPECT_EQ(e->explain(0), "zvq: 2512-023 Could not obtain configuration data.\nsecond text\n");
        // explain(0) has only returned the text; explain(1) below also prints it, so the capture
        // must still be empty here.
        EXPECT_TRUE(cap->all().empty());
        e->explain(1);
        EXPECT_EQ(cap->all(), "zvq: 2512-023 Could not obtain configuration data.\nsecond text\n");
        delete e;
    }
    try {
        throw ZvError("by value\n");
    } catch (const ZvError& e) {
        EXPECT_EQ(e.explain(3, 0), "by value\n");
    }
    EXPECT_TRUE(ZvError().explain(1).empty());
}

TEST(ZvExceptDeathTest, EndsWithStatusFileAndLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected message holds the line of the zvexcept call, so this must stay directly above
    // the lambda.
    int line = __LINE__ + 1;
    auto fatal = [] { zvexcept("Step %s already in user class queue.", "host.1.0"); };
    // The expectation is matched as a regular expression, hence the escaped parentheses.
    std::string expect = "FATAL ERROR: Step host.1.0 already in user class queue. \\(file "
                         "tests/zvapi/core/ErrorTest.cpp, line " + std::to_string(line) + "\\)";
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), expect);
    EXPECT_EXIT(zvexcept_code(3, "No storage for a user record."), ::testing::ExitedWithCode(3),
                "No storage for a user record.*Exiting with status 3");
}

TEST(ZvExcept, ChildProcessExitsNonZero) {
    // The same through a plain fork, with the default printer on a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        Printer::setDefPrinter(nullptr);  // no printer: the text still reaches stderr
        zvexcept("Invalid entry to insert_context (%p %p %p).", nullptr, nullptr, nullptr);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // not finish.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("Invalid entry to insert_context"), std::string::npos) << out;
    EXPECT_NE(out.find("ErrorTest.cpp, line "), std::string::npos) << out;
}
