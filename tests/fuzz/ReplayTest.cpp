// Replays the committed corpus of every fuzz target through its entry
// function: each input, the faults once found among them, must run clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, and the path compiled in as ZVFUZZ_CORPUS
// applies.
fs::path corpus_root() {
    const char* e = std::getenv("ZORV_FUZZ_CORPUS");
    return e && *e ? fs::path(e) : fs::path(ZVFUZZ_CORPUS);
}

class Replay : public ::testing::TestWithParam<const char*> {};

TEST_P(Replay, CorpusRunsClean) {
    const zvfuzz::Target* t = zvfuzz::find_target(GetParam());
    ASSERT_NE(t, nullptr);
    fs::path dir = corpus_root() / t->name;
    // A missing or empty directory fails the test, because a loop over no files would pass without
    // running anything.
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.is_regular_file()) files.push_back(f.path());
    // directory_iterator gives no fixed order; sorting makes runs repeatable, which matters as the
    // inputs share one process.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no inputs in " << dir;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // EXPECT lets the remaining inputs run after a failure, and the trace names the failing
        // file.
        EXPECT_EQ(t->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

// The central manager's corpus runs every handler that is built.
TEST(ReplayCmRequests, TheCorpusRunsEveryBuiltHandler) {
    // Runs the corpus again instead of relying on Replay, since the driven list covers one process
    // and this test may run alone. Return values are left to Replay.
    fs::path dir = corpus_root() / "cmrequests";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.is_regular_file()) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        zvfuzz::fuzz_cmrequests(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    const std::vector<int> driven = zvfuzz::cm_driven_requests();
    std::string missed;
    // Collects the missing numbers first, so that one failure shows the whole gap, such as " 22
    // 24".
    for (int number : zvfuzz::cm_built_requests())
        if (std::find(driven.begin(), driven.end(), number) == driven.end()) missed += " " + std::to_string(number);
    EXPECT_EQ(missed, "") << "requests whose handler no input of " << dir
                          << " runs: give each a session in cm_session_payloads (tests/fuzz/FuzzJobSeed.cpp) and copy "
                             "the seed that fuzz_make_seeds writes";
}

// A new target needs its name here, or its corpus is not replayed. The name also becomes the
// test's suffix, as in Targets/Replay.CorpusRunsClean/expr, so it must keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         ::testing::Values("request", "element", "containers", "config", "expr", "args", "cmrequests"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
