// The numbers that the machine index gives the names it makes: comparing two
// numbers answers as comparing the names, for names made in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zvapi/model/machine/Machine.h"

namespace {

struct Made {
    std::string name;
    uint64_t order;
};

// Makes the names (each under `prefix`) in the given order through the index.
std::vector<Made> make_all(const std::string& prefix, const std::vector<std::string>& names) {
    std::vector<Made> out;
    for (const std::string& n : names) {
        std::string full = prefix + n;
        Machine* m = Machine::find_machine(full.c_str(), 1);
        out.push_back({full, m->name_order()});
        m->rel_ref(nullptr);
    }
    return out;
}

// In name order the numbers given rise strictly; answers how many have one.
size_t check_rising(std::vector<Made> v) {
    std::sort(v.begin(), v.end(), [](const Made& a, const Made& b) { return strcmp(a.name.c_str(), b.name.c_str()) < 0; });
    uint64_t last = 0;
    size_t numbered = 0;
    for (const Made& x : v) {
        if (!x.order) continue;
        EXPECT_GT(x.order, last) << x.name;
        last = x.order;
        ++numbered;
    }
    return numbered;
}

std::vector<std::string> numbered_names(int from, int count, int step) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back("node" + std::to_string(from + i * step));
    return v;
}

TEST(MachineNameOrder, NumbersFollowTheNamesInEveryOrderOfMaking) {
    // One name made first, then a run of names before it made in rising
    // order (the machines of a cluster after its schedd), a falling run
    // between two of those, and names in a random order.
    std::vector<Made> all = make_all("nord.", {"zsched"});
    std::vector<Made> rising = make_all("nord.", numbered_names(100000, 3000, 10));
    std::vector<Made> falling = make_all("nord.", numbered_names(150005, 3000, -10));
    std::vector<std::string> shuffled = numbered_names(200000, 3000, 1);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::vector<Made> random = make_all("nord.", shuffled);
    EXPECT_EQ(check_rising(rising), rising.size());
    EXPECT_EQ(check_rising(falling), falling.size());
    EXPECT_GE(check_rising(random), random.size() * 99 / 100);
    for (auto* v : {&rising, &falling, &random}) all.insert(all.end(), v->begin(), v->end());
    check_rising(all);
    for (const Made& x : all) EXPECT_EQ(Machine::remove_machine(x.name.c_str()), 1);
}

TEST(MachineNameOrder, ANameMadeAgainKeepsItsNumber) {
    Machine* m = Machine::find_machine("nagain.a", 1);
    const uint64_t first = m->name_order();
    EXPECT_NE(first, 0u);
    m->rel_ref(nullptr);
    EXPECT_EQ(Machine::remove_machine("nagain.a"), 1);
    Machine* again = Machine::find_machine("nagain.a", 1);
    EXPECT_EQ(again->name_order(), first);
    again->rel_ref(nullptr);
    EXPECT_EQ(Machine::remove_machine("nagain.a"), 1);
}

}  // namespace
