#include "zvapi/core/LogLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

namespace {

const char* const kRefused = "Refused a request from %s: %s.\n";

}  // namespace

// One line per peer and interval; the next one reports how many were held.
TEST(LogLimiter, OneLinePerPeerAndIntervalWithTheCountHeld) {
    coretest::LogCapture log;
    Clock::Simulated sim(1700000000);
    LogLimiter lim(200);
    for (int i = 0; i < 1000; i++) lim.print("10.0.0.1", D_ALWAYS, kRefused, "10.0.0.1", "bad header");
    for (int i = 0; i < 10; i++) lim.print("10.0.0.2", D_ALWAYS, kRefused, "10.0.0.2", "bad header");
    EXPECT_EQ(log.count("Refused a request from 10.0.0.1"), 1u);
    EXPECT_EQ(log.count("Refused a request from 10.0.0.2"), 1u);
    EXPECT_EQ(lim.suppressed_total(), 999u + 9u);
    Clock::advance(std::chrono::milliseconds(199));
    EXPECT_FALSE(lim.print("10.0.0.1", D_ALWAYS, kRefused, "10.0.0.1", "bad header"));
    Clock::advance(std::chrono::milliseconds(51));
    log.clear();
    EXPECT_TRUE(lim.print("10.0.0.1", D_ALWAYS, kRefused, "10.0.0.1", "bad header"));
    EXPECT_EQ(log.text(),
              "1000 lines like the following from 10.0.0.1 suppressed in the last 1 seconds.\n"
              "Refused a request from 10.0.0.1: bad header.\n");
}

// Different kinds of line from one peer are limited apart; a line whose
// class is off is not even counted.
TEST(LogLimiter, KindsApartAndDisabledClassesIgnored) {
    coretest::LogCapture log;
    LogLimiter lim(60000);
    EXPECT_TRUE(lim.print("p", D_ALWAYS, "first kind %d\n", 1));
    EXPECT_TRUE(lim.print("p", D_ALWAYS, "second kind %d\n", 1));
    EXPECT_FALSE(lim.print("p", D_ALWAYS, "first kind %d\n", 2));
    EXPECT_FALSE(lim.print("p", D_FULLDEBUG, "debug %d\n", 1));
    EXPECT_EQ(lim.suppressed_total(), 1u);
    EXPECT_EQ(log.text(), "first kind 1\nsecond kind 1\n");
}

// Many peers (forged addresses): at most max_lines lines per interval in
// all, and the table of peers stays bounded.
TEST(LogLimiter, ManyPeersShareOneBudgetAndABoundedTable) {
    coretest::LogCapture log;
    LogLimiter lim(60000, 50, 100);
    for (int i = 0; i < 20000; i++) {
        std::string peer = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        lim.print(peer.c_str(), D_ALWAYS, kRefused, peer.c_str(), "forged");
    }
    EXPECT_EQ(log.count("Refused a request"), 50u);
    EXPECT_LE(lim.entries(), 101u);
    EXPECT_EQ(lim.suppressed_total(), 20000u - 50u);
}

TEST(LogLimiter, ThreadsTogetherPrintOnce) {
    coretest::LogCapture log;
    LogLimiter lim(60000);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; i++) lim.print("127.0.0.1", D_ALWAYS, kRefused, "127.0.0.1", "x");
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(log.count("Refused a request"), 1u);
    EXPECT_EQ(lim.suppressed_total(), 8u * 2000u - 1u);
}

// The catalogue form passes the catalogue's set and number on.
TEST(LogLimiter, CatalogueForm) {
    coretest::LogCapture log;
    dprintf_limited("cat-peer", D_ALWAYS | D_CATALOG, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                    "prog", "ZV_Nothing", 7);
    dprintf_limited("cat-peer", D_ALWAYS | D_CATALOG, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                    "prog", "ZV_Nothing", 7);
    EXPECT_EQ(log.count("2539-592 ZV_Nothing (7) not recognized by insert()"), 1u);
}

TEST(LogLimiter, IntervalZeroTurnsTheLimitsOff) {
    coretest::LogCapture log;
    LogLimiter lim(0);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(lim.print("p", D_ALWAYS, "line %d\n", i));
    EXPECT_EQ(log.count("line "), 5u);
    EXPECT_EQ(lim.suppressed_total(), 0u);
}

// A new default printer (a new log) starts the process's limits afresh.
TEST(LogLimiter, NewDefaultPrinterStartsAfresh) {
    for (int round = 0; round < 2; round++) {
        coretest::LogCapture log;
        dprintf_limited("fresh-peer", D_ALWAYS, "fresh line %d\n", round);
        dprintf_limited("fresh-peer", D_ALWAYS, "fresh line %d\n", round);
        EXPECT_EQ(log.count("fresh line"), 1u) << round;
    }
}

// A peer's long text is cut: the line keeps its first MAX_LINE bytes, says
// how much went, and still ends its line.
TEST(LogLimiter, LongLinesAreCut) {
    coretest::LogCapture log;
    LogLimiter lim(0);
    std::string id(8 << 20, 'x');
    EXPECT_TRUE(lim.print("10.0.0.1", D_ALWAYS, "Step %s not found.\n", id.c_str()));
    std::string text = log.text();
    EXPECT_LT(text.size(), 1200u);
    EXPECT_EQ(text.rfind("Step xxx", 0), 0u);
    std::string tail = text.substr(text.find("..."));
    EXPECT_EQ(tail, "... (" + std::to_string(id.size() + 17 - LogLimiter::MAX_LINE) + " bytes cut)\n");
    log.clear();
    EXPECT_TRUE(lim.print("10.0.0.1", D_ALWAYS, "Step %s not found.\n", "short"));
    EXPECT_EQ(log.text(), "Step short not found.\n");
}
