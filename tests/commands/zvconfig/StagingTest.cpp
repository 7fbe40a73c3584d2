// The file staging of zvconfig: the -c words, topology files, and the
// master configuration file's replacement and roll-back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/lib/ArgLists.h"
#include "commands/zvconfig/Staging.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

std::vector<std::string> convert(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** out = strings_convert(argv.data(), '=');
    std::vector<std::string> items;
    if (!out) return {"(null)"};
    for (char** p = out; *p; ++p) items.push_back(*p);
    FreeTextList(out);
    return items;
}

TEST(StringsConvert, Items) {
    using V = std::vector<std::string>;
    struct Case {
        V words, items;
    } cases[] = {
        // Two keyword=value words: the second item keeps the blank after it.
        {{"a=1", "b=2"}, {"a=1", "b=2 "}},
        // A lone equals sign between words: one item, blanks kept.
        {{"max_starters", "=", "4"}, {"max_starters = 4 "}},
        // Three names, two equals signs in one word: the first name gets
        // one, the second the rest.
        {{"a=b=c"}, {"a=", "b=c "}},
        // Comparisons are no separators.
        {{"START=(x", ">=", "2)"}, {"START=(x >= 2) "}},
        {{"k=a!=b"}, {"k=a!=b "}},
        // A keyword without an equals sign before a keyword=value word,
        // a word that begins with one, text without one, nothing: null.
        {{"alone", "b=2"}, {"(null)"}},
        {{"=4"}, {"(null)"}},
        {{"a!=b"}, {"(null)"}},
        {{"nothing"}, {"(null)"}},
        {{}, {"(null)"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto& w : c.words) line += "[" + w + "]";
        EXPECT_EQ(convert(c.words), c.items) << line;
    }
}

class Topology : public testing::Test {
protected:
    void SetUp() override {
        cfg_ = dir_.path() + "/Zorv_config.tmp";
        adm_ = dir_.path() + "/Zorv_admin.tmp";
        std::ofstream(cfg_).close();
        std::ofstream(adm_).close();
    }
    int gen(const std::string& text) {
        std::ofstream(top_) << text;
        return gen_tmp_configs(top_.c_str(), cfg_.c_str(), adm_.c_str());
    }
    coretest::ScratchDir dir_{"zvconfig-staging"};
    std::string top_ = dir_.path() + "/cluster.top", cfg_, adm_;
};

TEST_F(Topology, StanzasGoToTheirFiles) {
    EXPECT_EQ(gen("# head\nignored = before any label\n"
                  "ZV-CONFIG: MAX_TOP_DOGS = 3\n"
                  "LOG = /var/%s/log\n"
                  "# a comment inside\n"
                  "\n"
                  "other: skipped = yes\n"
                  "zv-regions:\n"
                  "    region = r1 r2\n"),
              2);
    EXPECT_EQ(coretest::slurp(cfg_), "# Automatically generated from stanza ZV-CONFIG of file " + top_ +
                                         ".\n# ZV-CONFIG:\n MAX_TOP_DOGS = 3\nLOG = /var/%s/log\n# a comment "
                                         "inside\n\nADMIN_FILE = " +
                                         adm_ + "\n");
    EXPECT_EQ(coretest::slurp(adm_), "\n# Automatically generated from stanza zv-regions of file " + top_ +
                                         ".\nzv-regions: \n    region = r1 r2\n");
}

TEST_F(Topology, CountsAndTheAdministrationFile) {
    struct Case {
        const char* text;
        int count;
        bool admin_line;
    } cases[] = {
        {"zv-config:\nA = 1\n", 1, false},
        {"zv-setup:\nA = 1\n", 0, false},
        // Regions are counted on their own: two configuration stanzas name
        // no administration file.
        {"zv-config:\nA = 1\nzv-config:\nB = 2\n", 2, false},
        {"zv-regions:\nr: type = region\n", 1, true},
        // A label without a colon is no label line.
        {"zv-config\nA = 1\n", 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gen(c.text), c.count);
        EXPECT_EQ(coretest::slurp(cfg_).find("ADMIN_FILE = ") != std::string::npos, c.admin_line);
    }
    // The setup stanza is written although it is not counted.
    SetUp();
    gen("zv-setup:\nA = 1\n");
    EXPECT_NE(coretest::slurp(cfg_).find("A = 1\n"), std::string::npos);
}

TEST_F(Topology, UnreadableAndUnwritableFiles) {
    EXPECT_EQ(gen_tmp_configs((dir_.path() + "/none").c_str(), cfg_.c_str(), adm_.c_str()), 0);
    EXPECT_EQ(coretest::slurp(cfg_), "");
    // An administration file that cannot be written is an error, not a count.
    unlink(adm_.c_str());
    EXPECT_EQ(gen("zv-config:\nA = 1\nzv-regions:\nr: type = region\n"), -1);
    EXPECT_EQ(coretest::slurp(cfg_), "");
    // A link in its place is not followed.
    ASSERT_EQ(symlink((dir_.path() + "/elsewhere").c_str(), adm_.c_str()), 0);
    EXPECT_EQ(gen("zv-regions:\nr: type = region\n"), -1);
    EXPECT_NE(access((dir_.path() + "/elsewhere").c_str(), F_OK), 0);
}

TEST(MasterFile, RollBackRestoresBytesAndMode) {
    coretest::ScratchDir dir("zvconfig-master");
    const std::string path = dir.path() + "/Zorv.cfg";
    const std::string before = "ZorvUserid = zorv\n# 100% kept\nZorvConfig = /etc/zorv/Zorv_config";
    std::ofstream(path) << before;
    chmod(path.c_str(), 0640);
    g_master_mode = 0640;
    ASSERT_EQ(replace_file(path.c_str(), string("ZorvDB = x\n"), 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(file_rollback(path.c_str(), string(before.c_str())));
    EXPECT_EQ(coretest::slurp(path), before);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1);
    // A directory that does not exist: the replacement fails, nothing made.
    EXPECT_EQ(replace_file((dir.path() + "/no/Zorv.cfg").c_str(), string("x"), 0644), -1);
}

TEST(MasterFile, TemporaryFilesAreRemovedAtTheEnd) {
    ASSERT_TRUE(make_tmp_names());
    std::string a = topology_config, b = topology_admin;
    EXPECT_EQ(access(a.c_str(), F_OK), 0);
    EXPECT_EQ(access(b.c_str(), F_OK), 0);
    atexit_cleanup_tmp_config();
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
    EXPECT_EQ(topology_config[0], '\0');
}

}  // namespace
