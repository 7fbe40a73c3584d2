/*
 * Exercises the functions that open, read, write and remove the one-line Zorv_CM file of a
 * directory. Every test gets its own scratch directory from the fixture base. put() plants raw
 * content without the library's writer, so the reader is tested by itself, and read() turns the
 * reader's result into a string that can be compared. The later tests pair writer and reader and
 * also look at the file itself for its mode, its bytes and the handling of a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CmdTestUtil.h"
#include "commands/lib/CmFile.h"

namespace {

class CmFileTest : public TempDirTest {
protected:
    void put(const std::string& content) { write("Zorv_CM", content); }
    // The record comes back as a heap string that the caller frees. A null result is shown as
    // "<null>", which keeps it apart from an empty string.
    std::string read() {
        char* s = ReadCmRec(dir_.c_str());
        std::string r = s ? s : "<null>";
        std::free(s);
        return r;
    }
};

}  // namespace

TEST_F(CmFileTest, ReadsTheFirstLineWithoutLineEnd) {
    struct Case {
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"cm1.example.com\n", "cm1.example.com"},
        {"cm1\r\n", "cm1"},
        {"  cm1  \n", "cm1"},
        {"cm1", "cm1"},
        {"cm1\ncm2\n", "cm1"},
        {"", "<null>"},
        {"\n", "<null>"},
        {"  \t \n", "<null>"},
        {std::string(300, 'a'), std::string(256, 'a')},
    };
    // The 300-letter row shows that a long name is cut to its first 256 characters, not refused.
    for (const Case& c : cases) {
        put(c.content);
        EXPECT_EQ(read(), c.expected) << "[" << c.content << "]";
    }
}

TEST_F(CmFileTest, MissingFileAndDirectory) {
    EXPECT_EQ(read(), "<null>");
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    EXPECT_EQ(OpenCmFile(nullptr, "r"), nullptr);
    // An empty directory (no LOG configured) is no directory, not "/".
    EXPECT_EQ(OpenCmFile("", "r"), nullptr);
    EXPECT_EQ(ReadCmRec(""), nullptr);
    EXPECT_EQ(write_cm_rec("", "cm"), -1);
    EXPECT_EQ(remove_cm_rec(""), -1);
    // Longer than Linux's PATH_MAX of 4096, so no usable path can be built from it.
    std::string too_long(5000, 'd');
    EXPECT_EQ(OpenCmFile(too_long.c_str(), "r"), nullptr);
    EXPECT_EQ(write_cm_rec(too_long.c_str(), "cm"), -1);
}

TEST_F(CmFileTest, WriteReadRemove) {
    ASSERT_EQ(write_cm_rec(dir_.c_str(), "cm2.example.com"), 0);
    EXPECT_EQ(read(), "cm2.example.com");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Zorv_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    {
        std::ifstream f(dir_ + "/Zorv_CM");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all, "cm2.example.com\n");
    }
    ASSERT_EQ(write_cm_rec(dir_.c_str(), "cm3"), 0);
    EXPECT_EQ(read(), "cm3");

    // Names that would not read back as one word are refused.
    EXPECT_EQ(write_cm_rec(dir_.c_str(), "a\nb"), -1);
    EXPECT_EQ(write_cm_rec(dir_.c_str(), ""), -1);
    EXPECT_EQ(write_cm_rec(dir_.c_str(), nullptr), -1);
    // A refused write must leave the earlier record in place.
    EXPECT_EQ(read(), "cm3");

    EXPECT_EQ(remove_cm_rec(dir_.c_str()), 0);
    EXPECT_EQ(read(), "<null>");
    // Removing a record that is already gone counts as success.
    EXPECT_EQ(remove_cm_rec(dir_.c_str()), 0);
}

TEST_F(CmFileTest, WriteReplacesALinkInsteadOfFollowingIt) {
    std::string target = dir_ + "/target";
    { std::ofstream f(target); f << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/Zorv_CM").c_str()), 0);
    ASSERT_EQ(write_cm_rec(dir_.c_str(), "cm4"), 0);
    std::ifstream f(target);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "keep\n");
    EXPECT_EQ(read(), "cm4");
}

TEST_F(CmFileTest, OpenRestoresTheMask) {
    // Under mask 077 a plain fopen would create the file with mode 0600. The 0644 expected below
    // therefore needs the mask to be changed during the open.
    mode_t before = umask(077);
    FILE* fp = OpenCmFile(dir_.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    // A mask can be read only by setting one, so this call fetches the current mask and restores
    // the test program's own.
    mode_t now = umask(before);
    EXPECT_EQ(now, 077u);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Zorv_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
