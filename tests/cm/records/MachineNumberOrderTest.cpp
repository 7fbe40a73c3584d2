// The order in which several machines are locked: by machine number, each
// machine once, nulls dropped; two machines of one number by address, and
// numbers of any size or sign ordered as numbers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"

namespace {

TEST(MachineNumberOrder, ByNumberEachOnceWhateverTheNumbers) {
    const std::vector<int> numbers = {5, 3, 64, 63, 0, 1 << 20, -4, 3, 200000};
    std::vector<std::unique_ptr<cmMachine>> own;
    std::vector<cmMachine*> ms;
    for (int n : numbers) {
        own.push_back(std::make_unique<cmMachine>());
        own.back()->machine_index = n;
        ms.push_back(own.back().get());
    }
    // Machines 1 and 7 share number 3: the one at the lower address first.
    const int low3 = ms[1] < ms[7] ? 1 : 7, high3 = low3 == 1 ? 7 : 1;
    struct Case {
        const char* what;
        std::vector<int> given;  // indexes into ms, -1 for null
        std::vector<int> want;
    };
    const Case cases[] = {
        {"in order already", {4, 1, 0, 3, 2}, {4, 1, 0, 3, 2}},
        {"reversed", {2, 3, 0, 1, 4}, {4, 1, 0, 3, 2}},
        {"repeats and nulls", {0, -1, 2, 0, 4, 2, -1, 4}, {4, 0, 2}},
        {"neighbouring words", {2, 3, 2, 3}, {3, 2}},
        {"one number, two machines", {7, 0, 1, 4}, {4, low3, high3, 0}},
        {"negative and far numbers", {5, 8, 6, 0, 4}, {6, 4, 0, 8, 5}},
        {"a far number first met", {8, 0, 4, 8}, {4, 0, 8}},
        {"a number past the marks last", {0, 4, 5}, {4, 0, 5}},
        {"one", {3}, {3}},
        {"empty", {}, {}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<cmMachine*> given, want;
            for (int i : c.given) given.push_back(i < 0 ? nullptr : ms[(size_t)i]);
            for (int i : c.want) want.push_back(ms[(size_t)i]);
            EXPECT_EQ(in_machine_number_order(given), want);
        }
    }
}

}  // namespace
