#include "cm/machines/FreeStarters.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/VirtualSpaces.h"

namespace {

// The machines counted at each bound now, less those counted at `base`.
std::map<int, int> beyond(const std::map<int, int>& now, const std::map<int, int>& base) {
    std::map<int, int> d;
    for (const auto& [b, n] : now) {
        auto it = base.find(b);
        if (const int was = it == base.end() ? 0 : it->second; n != was) d[b] = n - was;
    }
    for (const auto& [b, n] : base)
        if (!now.count(b)) d[b] = -n;
    return d;
}

}  // namespace

// Every machine is counted at its bound (its limit less its least running
// tasks, never below 0), small bounds and large ones alike: the count
// follows each change of the tasks or the limit and lets a machine go when
// its amount goes, and a bound no machine has any more is not listed.
TEST(FreeStarters, EachMachineIsCountedAtItsBoundAsItMoves) {
    virtual_spaces().reset(2);
    uint64_t version = 0;
    const std::map<int, int> base = FreeStarters::counts(version);
    std::vector<std::unique_ptr<StarterUse>> uses;
    for (int limit : {4, 4, 64, 5000, 70000}) {
        uses.push_back(std::make_unique<StarterUse>());
        uses.back()->setLimit(limit);
    }
    struct Step {
        const char* what;
        std::function<void()> act;
        std::map<int, int> counted;  // beyond the machines of other tests
    };
    const Step steps[] = {
        {"the limits", [] {}, {{4, 2}, {64, 1}, {5000, 1}, {70000, 1}}},
        {"three tasks on one of 4", [&] { uses[0]->increaseReal(3); }, {{1, 1}, {4, 1}, {64, 1}, {5000, 1}, {70000, 1}}},
        {"one task on the one of 5000", [&] { uses[3]->increaseReal(1); },
         {{1, 1}, {4, 1}, {64, 1}, {4999, 1}, {70000, 1}}},
        {"more tasks than its limit", [&] { uses[0]->increaseReal(5); }, {{0, 1}, {4, 1}, {64, 1}, {4999, 1}, {70000, 1}}},
        {"a large limit lowered", [&] { uses[4]->setLimit(2); }, {{0, 1}, {2, 1}, {4, 1}, {64, 1}, {4999, 1}}},
        {"a small limit raised past the slots", [&] { uses[2]->setLimit(9000); },
         {{0, 1}, {2, 1}, {4, 1}, {4999, 1}, {9000, 1}}},
        {"a machine gone", [&] { uses[1].reset(); }, {{0, 1}, {2, 1}, {4999, 1}, {9000, 1}}},
        {"the tasks given back", [&] { uses[0]->decreaseReal(8); }, {{2, 1}, {4, 1}, {4999, 1}, {9000, 1}}},
        {"every machine gone", [&] { uses.clear(); }, {}},
    };
    for (const Step& s : steps) {
        const uint64_t before = FreeStarters::version();
        s.act();
        uint64_t now = 0;
        EXPECT_EQ(beyond(FreeStarters::counts(now), base), s.counted) << s.what;
        if (std::string(s.what) != "the limits") {
            EXPECT_NE(now, before) << s.what;
        }
    }
    virtual_spaces().reset(1);
}

// Machines whose running tasks change on several threads at once keep the
// counts of their bounds whole: each counted once, at the bound it ends at.
TEST(FreeStarters, ChangesOnSeveralThreadsKeepTheCountsWhole) {
    virtual_spaces().reset(3);
    uint64_t version = 0;
    const std::map<int, int> base = FreeStarters::counts(version);
    constexpr int kThreads = 4, kEach = 25, kRounds = 4000;
    std::vector<std::unique_ptr<StarterUse>> uses;
    for (int i = 0; i < kThreads * kEach; ++i) {
        uses.push_back(std::make_unique<StarterUse>());
        uses.back()->setLimit(60 + i % 7);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&uses, t] {
            for (int r = 0; r < kRounds; ++r) {
                StarterUse& u = *uses[(size_t)(t * kEach + r % kEach)];
                if (r % 3 == 2) u.decreaseReal(1);
                else u.increaseReal(1);
            }
        });
    for (std::thread& th : threads) th.join();
    std::map<int, int> want;
    for (const auto& u : uses) {
        EXPECT_EQ(u->filedBound(), u->bound());
        ++want[u->bound()];
    }
    EXPECT_EQ(beyond(FreeStarters::counts(version), base), want);
    uses.clear();
    EXPECT_TRUE(beyond(FreeStarters::counts(version), base).empty());
    virtual_spaces().reset(1);
}
