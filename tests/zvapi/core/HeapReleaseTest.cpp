#include "zvapi/core/HeapRelease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Resident kB of this process.
long rss_kb() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Takes what is pending, so that each test starts at none.
void drain() {
    HeapRelease::released(HeapRelease::TRIM_AFTER);
    HeapRelease::trim_if_due();
}

TEST(HeapRelease, TrimsOnceEnoughRecordsWent) {
    drain();
    int64_t trims = HeapRelease::trims();
    HeapRelease::released(HeapRelease::TRIM_AFTER - 1);
    EXPECT_FALSE(HeapRelease::trim_if_due());
    EXPECT_EQ(HeapRelease::pending(), HeapRelease::TRIM_AFTER - 1);
    HeapRelease::released();
    EXPECT_TRUE(HeapRelease::trim_if_due());
    EXPECT_EQ(HeapRelease::pending(), 0);
    EXPECT_FALSE(HeapRelease::trim_if_due());
    EXPECT_EQ(HeapRelease::trims(), trims + 1);
}

TEST(HeapRelease, ThreadsThatAskTogetherTrimOnce) {
    drain();
    int64_t trims = HeapRelease::trims();
    HeapRelease::released(HeapRelease::TRIM_AFTER);
    std::atomic<int> trimmed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            if (HeapRelease::trim_if_due()) trimmed++;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(trimmed.load(), 1);
    EXPECT_EQ(HeapRelease::trims(), trims + 1);
}

// What a thread frees among blocks it keeps stays resident until the trim.
TEST(HeapRelease, FreedHeapOfAThreadGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    drain();
    constexpr int kBlocks = 64 * 1024;  // 64 MB of 1 kB blocks
    std::vector<char*> blocks(kBlocks);
    std::thread([&] {
        for (auto& b : blocks) {
            b = static_cast<char*>(std::malloc(1024));
            for (int i = 0; i < 1024; i += 256) b[i] = 1;
        }
        // One block in 64 stays (the last one too): nothing frees at the top.
        for (int i = 0; i < kBlocks; i++)
            if (i % 64 != 63) {
                std::free(blocks[i]);
                blocks[i] = nullptr;
            }
    }).join();
    long held = rss_kb();
    HeapRelease::released(HeapRelease::TRIM_AFTER);
    ASSERT_TRUE(HeapRelease::trim_if_due());
    long after = rss_kb();
    EXPECT_LT(after, held - 32 * 1024) << held << " kB before the trim";
    for (char* b : blocks) std::free(b);
}

}  // namespace
