// The machines' change times: fixed-size chunks of atomic entries, made on
// first write and never moved or freed, so readers need no lock.
#include "cm/machines/MachineChangeTimes.h"

#include <mutex>

#include "zvapi/core/zvexcept.h"

namespace machine_change_times {
std::atomic<std::atomic<int>*> chunks[kChunks];
}

namespace {

std::mutex grow_mutex;

std::atomic<int>* make_chunk(int c) {
    using machine_change_times::chunks;
    std::lock_guard<std::mutex> g(grow_mutex);
    std::atomic<int>* p = chunks[c].load(std::memory_order_relaxed);
    if (!p) {
        p = new std::atomic<int>[machine_change_times::kChunk];
        for (int i = 0; i < machine_change_times::kChunk; ++i) p[i].store(0, std::memory_order_relaxed);
        chunks[c].store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace

void machine_change_times::set(int number, int time) {
    if (number < 0) return;
    const int c = number >> kChunkBits;
    if (c >= kChunks) zvexcept("machine number %d beyond the change-time table", number);
    std::atomic<int>* p = chunks[c].load(std::memory_order_acquire);
    if (!p) {
        if (time == 0) return;  // an entry never written reads 0
        p = make_chunk(c);
    }
    p[number & (kChunk - 1)].store(time, std::memory_order_relaxed);
}
