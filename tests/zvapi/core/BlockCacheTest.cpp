#include "zvapi/core/BlockCache.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

namespace {

// A record of its own size, so that no other code shares its cache.
struct Record : CachedBlocks<Record> {
    virtual ~Record() = default;
    long values[5] = {};
};
// A larger derived record: its blocks are the heap's.
struct LargerRecord : Record {
    long more[9] = {};
};
typedef BlockCache<sizeof(Record)> Cache;

// Empties the calling thread's cache of Record blocks.
void drain() {
    std::vector<void*> taken;
    while (Cache::cached() > 0) taken.push_back(Cache::allocate());
    for (void* p : taken) ::operator delete(p);
}

TEST(BlockCache, AFreedRecordIsTheNextOneMade) {
    if (!Cache::kEnabled) GTEST_SKIP() << "sanitizer builds use the heap alone";
    drain();
    Record* a = new Record;
    Record* b = new Record;
    delete a;
    delete b;
    EXPECT_EQ(Cache::cached(), 2u);
    // Last freed, first given.
    Record* c = new Record;
    Record* d = new (std::nothrow) Record;
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    EXPECT_EQ(Cache::cached(), 0u);
    delete c;
    delete d;
    drain();
}

TEST(BlockCache, ALargerDerivedRecordGoesToTheHeap) {
    drain();
    Record* r = new LargerRecord;
    delete r;  // through the base: the size freed is the derived one's
    EXPECT_EQ(Cache::cached(), 0u);
}

TEST(BlockCache, KeepsNoMoreThanItsBound) {
    if (!Cache::kEnabled) GTEST_SKIP() << "sanitizer builds use the heap alone";
    drain();
    std::vector<Record*> made;
    for (size_t i = 0; i < Cache::kKeep + 10; ++i) made.push_back(new Record);
    for (Record* r : made) delete r;
    EXPECT_EQ(Cache::cached(), Cache::kKeep);
    drain();
}

TEST(BlockCache, AThreadKeepsItsOwnBlocks) {
    if (!Cache::kEnabled) GTEST_SKIP() << "sanitizer builds use the heap alone";
    drain();
    Record* mine = new Record;
    size_t there = 0;
    std::thread t([&] {
        delete mine;  // freed here, kept by this thread
        there = Cache::cached();
    });
    t.join();
    EXPECT_EQ(there, 1u);
    // Not given to this thread (the block went back to the heap when the
    // other thread ended).
    EXPECT_EQ(Cache::cached(), 0u);
}

}  // namespace
