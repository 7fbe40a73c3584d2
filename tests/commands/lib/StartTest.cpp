/*
 * Tests the steps a command takes before its real work: finding a help request among the
 * arguments, printing the version line and refusing non-ASCII arguments. The refusal ends the
 * process, so it runs in a child.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdStart.h"

namespace {

// Puts a program name in front and a null pointer at the end, as main would receive them. The
// count passed on leaves out that null.
char help_of(std::vector<const char*> words) {
    std::vector<char*> argv = {const_cast<char*>("cmd")};
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    return help_pass(static_cast<int>(argv.size()) - 1, argv.data());
}

}  // namespace

TEST(Start, HelpPassFindsTheFirstHelpLetter) {
    EXPECT_EQ(help_of({}), 0);
    EXPECT_EQ(help_of({"-l", "-u", "bob", "12.0"}), 0);
    EXPECT_EQ(help_of({"-l", "-v", "-H"}), 'v');
    // Position decides, not the letter: -H stands before -? and wins.
    EXPECT_EQ(help_of({"-u", "a", "-H", "-?"}), 'H');
    EXPECT_EQ(help_of({"-?"}), '?');
    EXPECT_EQ(help_of({"-lv"}), 0);   // grouped letters are no help request
}

TEST(Start, VersionLine) {
    CaptureOutput out;
    print_version("zvq");
    std::string line = out.text();
    EXPECT_EQ(line.rfind("zvq              4.1.1.11  ", 0), 0u) << line;
    EXPECT_NE(line.find("  2012/05/30  RHEL  5.0  212\n"), std::string::npos) << line;
}

TEST(Start, NonAsciiArgumentsEndTheCommand) {
    MyName = "zvq";
    char prog[] = "zvq", bad[] = "-u", who[] = "j\xc3\xb6rg";
    char* argv[] = {prog, bad, who, nullptr};
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
            check_command_line(3, argv);
        },
        testing::ExitedWithCode(1),
        "zvq: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
        "Exiting.");
    // The same call must simply return when all arguments are ASCII.
    char* good[] = {prog, bad, prog, nullptr};
    check_command_line(3, good);
}
