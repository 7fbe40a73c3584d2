// The change times of the machines (when a change of a machine last asked
// the step maps to look at it again), kept in one table by machine number:
// a map's rebuild reads the time of every machine on the server path from
// it without touching the machines themselves.
#pragma once

#include <atomic>
#include <cstddef>

class cmMachine;

namespace machine_change_times {
constexpr int kChunkBits = 12;
constexpr int kChunk = 1 << kChunkBits;
constexpr int kChunks = 1 << 14;  // room for 64M machine numbers
extern std::atomic<std::atomic<int>*> chunks[kChunks];

// The change time of machine number `number` (0 for a number never
// written). Safe on any thread: entries never move once made.
inline int get(int number) {
    if (number < 0 || (number >> kChunkBits) >= kChunks) return 0;
    std::atomic<int>* p = chunks[number >> kChunkBits].load(std::memory_order_acquire);
    return p ? p[number & (kChunk - 1)].load(std::memory_order_relaxed) : 0;
}
void set(int number, int time);
}  // namespace machine_change_times

// A machine's change time, read and written as an int; it lives in the
// table under the owner's machine number.
class MachineChangeTime {
public:
    explicit MachineChangeTime(const int& owner_number) : number_(owner_number) {}
    MachineChangeTime(const MachineChangeTime&) = delete;
    MachineChangeTime& operator=(const MachineChangeTime&) = delete;
    MachineChangeTime& operator=(int t) {
        machine_change_times::set(number_, t);
        return *this;
    }
    operator int() const { return machine_change_times::get(number_); }

private:
    const int& number_;
};
