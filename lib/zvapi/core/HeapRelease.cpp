/*
 * Counts freed records in one atomic and lets a single thread turn a large enough count into a
 * malloc_trim.
 */
#include "zvapi/core/HeapRelease.h"

#include <malloc.h>

#include <atomic>

namespace {
std::atomic<int64_t> pending_records{0};
std::atomic<int64_t> trim_count{0};
}  // namespace

void HeapRelease::released(int64_t records) { pending_records.fetch_add(records, std::memory_order_relaxed); }

bool HeapRelease::trim_if_due() {
    // With 12000 pending, the thread whose exchange succeeds stores 0 and trims; one that loses
    // reloads n, finds 0 and returns false.
    int64_t n = pending_records.load(std::memory_order_relaxed);
    // One thread takes the count; the others find it below the mark.
    while (n >= TRIM_AFTER)
        if (pending_records.compare_exchange_weak(n, 0, std::memory_order_relaxed)) {
            malloc_trim(0);
            trim_count.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    return false;
}

int64_t HeapRelease::pending() { return pending_records.load(std::memory_order_relaxed); }

int64_t HeapRelease::trims() { return trim_count.load(std::memory_order_relaxed); }
