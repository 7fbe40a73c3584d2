#include "zvapi/core/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Thread.h"

using namespace std::chrono_literals;

// The tests' own entries (not counted: the queue keeps plain pointers).
class Entry {
public:
    Entry(int id, time_t due) : id(id), due(due) {}
    int id;
    time_t due;
};

namespace {

// Timed entries are due on whole seconds: a little more room than usual.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds wait = 6s) {
    return coretest::eventually(p, wait);
}

// Due time, then id.
int by_due_then_id(const Entry* x, const Entry* y) {
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return x->id - y->id;
}

struct Fired {
    int id;
    time_t due;
    time_t at;
    bool control;
};

// Stamps nothing; processes an entry by taking it off and noting it.
class TestQueue : public TimeDelayQueue<Entry> {
public:
    explicit TestQueue(CompareFn cmp = by_due_then_id) : TimeDelayQueue<Entry>(cmp) {}
    ~TestQueue() override { stop(); }
    time_t get_timestamp(Entry* e) override { return e->due; }
    void set_timestamp(Entry*) override { stamps++; }
    int process(Entry* e) override {
        if (take_off) dequeue(e);
        std::lock_guard<std::mutex> g(m);
        fired.push_back({e->id, e->due, std::time(nullptr), Thread::holdsControl()});
        return 0;
    }
    std::vector<Fired> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return fired;
    }
    std::mutex m;
    std::vector<Fired> fired;
    std::atomic<int> stamps{0};
    bool take_off = true;
};

// Stamps each entry with now + the queue's delay, as the inactive queue does.
class StampingQueue : public TestQueue {
public:
    void set_timestamp(Entry* e) override {
        e->due = std::time(nullptr) + delay();
        stamps++;
    }
};

}  // namespace

TEST(TimeDelayQueue, FiresEntriesInDueOrderAtTheirTime) {
    TestQueue q;
    time_t now = std::time(nullptr);
    Entry late(1, now + 2), early_b(3, now + 1), early_a(2, now + 1), past(4, now - 100);
    for (Entry* e : {&late, &early_b, &early_a, &past}) EXPECT_EQ(q.enqueue(e), 1);
    EXPECT_EQ(q.count(), 4);
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() == 4; }));
    auto f = q.snapshot();
    std::vector<int> order;
    for (const auto& x : f) {
        order.push_back(x.id);
        EXPECT_GE(x.at, x.due) << x.id;       // never early
        EXPECT_LE(x.at, std::max(x.due, now) + 1) << x.id;  // and on time
        EXPECT_TRUE(x.control) << x.id;       // timed queues hold the control lock
    }
    EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1}));
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.interval(), 0);  // empty: the timer sleeps
}

TEST(TimeDelayQueue, RefusesAnEntryAlreadyQueued) {
    StampingQueue q;
    q.set_delay(3600);
    Entry e(1, 0);
    EXPECT_EQ(q.enqueue(&e), 1);
    time_t stamped = e.due;
    EXPECT_EQ(q.enqueue(&e), 0);
    EXPECT_EQ(q.enqueue(nullptr), 0);
    EXPECT_EQ(q.stamps, 1);  // the refused entry is not stamped again
    EXPECT_EQ(e.due, stamped);
    EXPECT_EQ(q.count(), 1);
    EXPECT_TRUE(q.contains(&e));
}

// Threads racing to queue the same entry: one wins, and the entry is stamped
// once, so its filed due time never changes under the queue.
TEST(TimeDelayQueue, RacingEnqueuesOfOneEntryStampItOnce) {
    for (int round = 0; round < 20; ++round) {
        StampingQueue q;
        q.set_delay(3600);
        Entry e(1, 0);
        std::atomic<bool> go{false};
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                accepted += q.enqueue(&e);
            });
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted, 1);
        EXPECT_EQ(q.stamps, 1);
        EXPECT_EQ(q.count(), 1);
    }
}

TEST(TimeDelayQueue, DequeueTakesAnEntryOffBeforeItsTime) {
    TestQueue q;
    time_t now = std::time(nullptr);
    Entry a(1, now + 1), b(2, now + 1);
    q.enqueue(&a);
    q.enqueue(&b);
    EXPECT_NE(q.dequeue(&a), 0);
    EXPECT_EQ(q.dequeue(&a), 0);  // not there any more
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() == 1; }));
    std::this_thread::sleep_for(50ms);
    auto f = q.snapshot();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].id, 2);
}

TEST(TimeDelayQueue, EarlierEntryBringsTheWakeUpForward) {
    TestQueue q;
    time_t now = std::time(nullptr);
    Entry far(1, now + 3600), soon(2, now - 1);
    q.enqueue(&far);
    EXPECT_GT(q.interval(), 3500 * 1000);
    q.enqueue(&soon);
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() == 1; }, 2s));
    EXPECT_EQ(q.snapshot()[0].id, 2);
    EXPECT_EQ(q.count(), 1);
    EXPECT_GT(q.interval(), 3500 * 1000);  // back to the far entry
}

TEST(TimeDelayQueue, FarEntriesWaitAtMostADay) {
    TestQueue q;
    Entry e(1, std::time(nullptr) + 10 * 86400);
    q.enqueue(&e);
    EXPECT_EQ(q.interval(), 86400000);
}

// Due times at the ends of the range wait a day (far) or fire now (past),
// with no overflow of the millisecond wait.
TEST(TimeDelayQueue, DueTimesAtTheEndsOfTheRangeAreClamped) {
    TestQueue q;
    Entry last(1, std::numeric_limits<time_t>::max());
    q.enqueue(&last);
    EXPECT_EQ(q.interval(), 86400000);
    Entry first(2, std::numeric_limits<time_t>::min());
    q.enqueue(&first);
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() == 1; }, 2s));
    EXPECT_EQ(q.snapshot()[0].id, 2);
    EXPECT_EQ(q.interval(), 86400000);
}

TEST(TimeDelayQueue, ScanVisitsEntriesInOrder) {
    TestQueue q;
    time_t now = std::time(nullptr);
    Entry a(1, now + 300), b(2, now + 100), c(3, now + 200);
    for (Entry* e : {&a, &b, &c}) q.enqueue(e);
    std::vector<int> seen;
    q.scan(
        [](Entry* e, void* list, void*) { static_cast<std::vector<int>*>(list)->push_back(e->id); }, &seen,
        nullptr);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 1}));
    seen.clear();
    q.scan([&](Entry* e) { seen.push_back(e->id); });
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 1}));
}

TEST(TimeDelayQueue, WithoutCompareOrdersByDueTime) {
    TestQueue q(nullptr);
    time_t now = std::time(nullptr);
    Entry a(1, now + 30), b(2, now + 10);
    q.enqueue(&a);
    q.enqueue(&b);
    q.lock().p();
    EXPECT_EQ(q.first(), &b);
    q.lock().v();
}

// A process that leaves its entry on the queue does not make the timer spin.
TEST(TimeDelayQueue, EntryLeftByProcessIsTakenOff) {
    TestQueue q;
    q.take_off = false;
    Entry e(1, std::time(nullptr) - 1);
    q.enqueue(&e);
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(q.snapshot().size(), 1u);
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, DestroyedWithEntriesPending) {
    auto* q = new TestQueue;
    time_t now = std::time(nullptr);
    Entry a(1, now + 3600), b(2, now + 7200);
    q->enqueue(&a);
    q->enqueue(&b);
    delete q;
    SUCCEED();
}

namespace {

// An action of its own in the way the finished-jobs queue has one: it gives
// up the control lock, processes due entries with the queue's lock released
// around each, and sets the next wake-up itself (at most a day).
class OwnActionQueue : public TestQueue {
public:
    void IntervalAction() override {
        Thread::loseControl();
        time_t now = std::time(nullptr);
        Entry* e = first();
        while (e && get_timestamp(e) <= now) {
            lock().v();
            process(e);
            lock().p();
            e = first();
        }
        long long wait = e ? (static_cast<long long>(get_timestamp(e)) - now) * 1000 : 86400000;
        if (wait <= 0 || wait > 86400000) wait = 86400000;
        update_interval(static_cast<int>(wait));
    }
};

}  // namespace

TEST(TimeDelayQueue, SubclassActionUsesTheQueueHooks) {
    OwnActionQueue q;
    time_t now = std::time(nullptr);
    Entry due(1, now - 5), tomorrow(2, now + 2 * 86400);
    q.enqueue(&tomorrow);
    q.enqueue(&due);
    ASSERT_TRUE(eventually([&] { return q.snapshot().size() == 1; }));
    auto f = q.snapshot();
    EXPECT_EQ(f[0].id, 1);
    EXPECT_FALSE(f[0].control);  // it gave the control lock up
    EXPECT_TRUE(eventually([&] { return q.interval() == 86400000; }));
    EXPECT_EQ(q.count(), 1);
}

namespace {

// A counted entry, freed when its last reference goes.
struct CountedEntry {
    CountedEntry(int id, time_t due, std::atomic<int>* freed) : id(id), due(due), freed(freed) {}
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) {
        int n = --refs;
        if (n == 0) {
            (*freed)++;
            delete this;
        }
        return n;
    }
    std::atomic<int> refs{0};
    int id;
    time_t due;
    std::atomic<int>* freed;
};

// process waits until the test has let the entry go, then reads it.
class SlowQueue : public TimeDelayQueue<CountedEntry> {
public:
    ~SlowQueue() override { stop(); }
    time_t get_timestamp(CountedEntry* e) override { return e->due; }
    int process(CountedEntry* e) override {
        entered = true;
        for (int i = 0; i < 200 && !let_go; ++i) std::this_thread::sleep_for(10ms);
        seen = e->id;
        dequeue(e);
        return 0;
    }
    std::atomic<bool> entered{false}, let_go{false};
    std::atomic<int> seen{0};
};

}  // namespace

// Another thread takes a due entry off and lets it go while it is being
// processed: the queue's own reference keeps it until process returns.
TEST(TimeDelayQueue, CountedEntryLivesThroughProcess) {
    std::atomic<int> freed{0};
    SlowQueue q;
    auto* e = new CountedEntry(7, std::time(nullptr) - 1, &freed);
    e->get_ref("owner");
    ASSERT_EQ(q.enqueue(e), 1);
    ASSERT_TRUE(eventually([&] { return q.entered.load(); }));
    q.dequeue(e);
    e->rel_ref("owner");
    q.let_go = true;
    ASSERT_TRUE(eventually([&] { return freed.load() == 1; }));
    EXPECT_EQ(q.seen, 7);
    EXPECT_EQ(q.count(), 0);
}

// The queue's references on counted entries go with dequeue and with the queue.
TEST(TimeDelayQueue, CountedEntriesAreReleased) {
    std::atomic<int> freed{0};
    auto* q = new SlowQueue;
    time_t later = std::time(nullptr) + 3600;
    auto* a = new CountedEntry(1, later, &freed);
    auto* b = new CountedEntry(2, later, &freed);
    ASSERT_EQ(q->enqueue(a), 1);
    ASSERT_EQ(q->enqueue(b), 1);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(q->dequeue(a), 1);
    EXPECT_EQ(freed, 1);
    delete q;
    EXPECT_EQ(freed, 2);
}
