#include <gtest/gtest.h>

#include "cm/machines/MachineChangeTimes.h"

namespace {

// Numbers on both sides of the table's chunk boundaries keep their own
// times; a number never written, or out of range, reads 0.
TEST(MachineChangeTimes, EachNumberKeepsItsOwnTime) {
    const int numbers[] = {900000, 905215, 905216, 905217, 2000000, 67108863};  // 905216 = 221 * 4096
    for (int n : numbers) EXPECT_EQ(machine_change_times::get(n), 0) << n;
    int t = 100;
    for (int n : numbers) machine_change_times::set(n, ++t);
    t = 100;
    for (int n : numbers) EXPECT_EQ(machine_change_times::get(n), ++t) << n;
    EXPECT_EQ(machine_change_times::get(905218), 0);
    EXPECT_EQ(machine_change_times::get(-1), 0);
    EXPECT_EQ(machine_change_times::get(67108864), 0);
    machine_change_times::set(-1, 5);  // ignored
    EXPECT_EQ(machine_change_times::get(-1), 0);
    machine_change_times::set(905216, 0);
    EXPECT_EQ(machine_change_times::get(905216), 0);
    EXPECT_EQ(machine_change_times::get(905215), 102);
    EXPECT_EQ(machine_change_times::get(905217), 104);
}

// The machine's own field reads and writes the table under its number.
TEST(MachineChangeTimes, TheFieldLivesInTheTable) {
    int number = 910000;
    MachineChangeTime field(number);
    field = 42;
    EXPECT_EQ(machine_change_times::get(910000), 42);
    EXPECT_EQ((int)field, 42);
    machine_change_times::set(910000, 7);
    EXPECT_EQ((int)field, 7);
    number = 910001;  // the owner's number is read at each access
    EXPECT_EQ((int)field, 0);
}

}  // namespace
