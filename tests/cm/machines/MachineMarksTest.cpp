// The marks that tell a walk's machines apart: each machine is met once per
// walk whatever its number (shared with another machine, negative, past the
// slots), a null once, and a walk that ends (also by an exception) leaves
// nothing met for the next one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "cm/machines/MachineMarks.h"

namespace {

// Walks `offered` (indexes into `ms`, -1 for null) and answers which were met
// for the first time.
std::vector<bool> walk(MachineMarks& marks, const std::vector<cmMachine*>& ms, const std::vector<int>& offered) {
    MachineMarks::Walk w(marks);
    std::vector<bool> out;
    for (int i : offered) out.push_back(w.first(i < 0 ? nullptr : ms[(size_t)i]));
    return out;
}

TEST(MachineMarks, EachMachineOnceAWalkWhateverItsNumber) {
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 6; ++i) ms.push_back(new cmMachine());
    const int own = ms[0]->machine_index;
    ms[1]->machine_index = own;          // a number another machine has
    ms[2]->machine_index = -7;           // a negative number
    ms[3]->machine_index = 1 << 30;      // past the slots
    ms[4]->machine_index = own + 100000;  // slots grown for it
    struct Case {
        const char* what;
        std::vector<int> offered;
        std::vector<bool> first;
    };
    const Case cases[] = {
        {"distinct", {0, 1, 2, 3, 4, 5}, {true, true, true, true, true, true}},
        {"repeats", {5, 0, 5, 0, 1, 1, 0}, {true, true, false, false, true, false, false}},
        {"shared number, other first", {1, 0, 1, 0}, {true, true, false, false}},
        {"out of the slots", {2, 3, 2, 3, 4, 4}, {true, true, false, false, true, false}},
        {"null once", {-1, 0, -1, 0}, {true, true, false, false}},
        {"empty", {}, {}},
    };
    MachineMarks marks;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(walk(marks, ms, c.offered), c.first);
        }
    }
    // A walk left by an exception leaves nothing met behind.
    try {
        MachineMarks::Walk w(marks);
        for (cmMachine* m : ms) w.first(m);
        w.first(nullptr);
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(walk(marks, ms, {-1, 0, 1, 2, 3, 4, 5}), std::vector<bool>(7, true));
}

}  // namespace
