/*
 * Tests BTreeManager, an ordered index whose comparator receives a stored member and a key,
 * through small member types that differ in keying, reference counting, creation and printing.
 * BTreeMemberTraits specialisations tell the index how to treat a type, so they stand between the
 * types and the tests that use them. For counted members a count of 1 is the test's own reference
 * and 2 means the index holds one too, and every test must give back what it took. The later tests
 * hold the index's lock in one thread while another thread operates on the index, which shows what
 * may run side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "StreamTestUtil.h"
#include "util/BTreeManager.h"
#include "zvapi/core/Printer.h"
#include "zvapi/net/Context.h"

namespace {

// A counted member keyed by its id.
struct Job : Context {
    explicit Job(const char* i) : id(i) { get_ref("test"); }  // the test's own reference
    string id;
};
// The two arguments differ in type: the stored side is a Job, the key side a bare string. A lookup
// therefore needs no Job, but enqueue has to be given the string as well.
int job_id_compare(const void* stored, const void* key) {
    return strcmpx(static_cast<const Job*>(stored)->id.c_str(), static_cast<const string*>(key)->c_str());
}
// Members that are their own key.
struct Step : Context {
    explicit Step(int n) : prio(n) { get_ref("test"); }
    int prio;
};
// Compares instead of subtracting, because a - b could overflow int, as with 2147483647 and -1.
int step_compare(const void* stored, const void* key) {
    int a = static_cast<const Step*>(stored)->prio, b = static_cast<const Step*>(key)->prio;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Not counted, made by do_get, printed by name.
struct Rec {
    string name;
    int refs_touched = 0;
    // Shared by the whole program, so a test that checks them must reset them first.
    static int made, printed;
};
int Rec::made = 0;
int Rec::printed = 0;
int rec_name_compare(const void* stored, const void* key) {
    return strcmpx(static_cast<const Rec*>(stored)->name.c_str(), static_cast<const char*>(key));
}

}  // namespace

// A specialisation has to be declared in a namespace enclosing the primary template and before the
// first use that would instantiate it. That is why the unnamed namespace is closed here and
// reopened afterwards; its types remain visible within this translation unit.
template <>
struct BTreeMemberTraits<Rec> {
    static constexpr bool counted = false;
    static Rec* make(const char* name) {
        ++Rec::made;
        Rec* r = new Rec;
        r->name = name;
        return r;
    }
    static void print(Rec*) { ++Rec::printed; }
};
// Gives a type name but no way to make a Job, so do_get of an absent id ends the process with a
// message containing cmJob and the id.
template <>
struct BTreeMemberTraits<Job> {
    static const char* type_name() { return "cmJob"; }
    static void print(Job* j) { zvbtree::print_step_line(j->id.c_str()); }
};

namespace {
// Takes no reference when constructed, unlike Job and Step; whoever creates one calls get_ref.
struct Mach : Context {
    string name;
    double prio = 1.5, load = 0.25;
    Semaphore lock{1, 0, 0};
};
int mach_compare(const void* stored, const void* key) {
    return strcmpx(static_cast<const Mach*>(stored)->name.c_str(), static_cast<const Mach*>(key)->name.c_str());
}
}  // namespace

template <>
struct BTreeMemberTraits<Mach> {
    // Hands over a callback instead of two values, so print_machine_line decides when priority and
    // load are read, and it also gets the member's lock.
    static void print(Mach* m) {
        zvbtree::print_machine_line(m->name.c_str(), m->lock, [m](double& p, double& l) {
            p = m->prio;
            l = m->load;
        });
    }
};

namespace {
// Class records whose allocation fails.
struct NoRoomRec {
    string name;
};
int noroom_compare(const void* stored, const void* key) {
    return strcmpx(static_cast<const NoRoomRec*>(stored)->name.c_str(), static_cast<const char*>(key));
}
// Class records of which a rival of the same name gets filed while one is
// being made (the made one is then not filed).
struct RivalRec {
    string name;
    // make is static and receives just a name, so the index and the rival reach it through these
    // statics. A null rival turns the nested insertion off.
    static BTreeManager<RivalRec, char>* index;
    static RivalRec* rival;
    static int discarded;
};
BTreeManager<RivalRec, char>* RivalRec::index = nullptr;
RivalRec* RivalRec::rival = nullptr;
int RivalRec::discarded = 0;
int rival_compare(const void* stored, const void* key) {
    return strcmpx(static_cast<const RivalRec*>(stored)->name.c_str(), static_cast<const char*>(key));
}
}  // namespace

template <>
struct BTreeMemberTraits<NoRoomRec> {
    static constexpr bool counted = false;
    // Null stands for a failed allocation, which do_get answers by ending the process.
    static NoRoomRec* make(const char*) { return nullptr; }
    static const char* type_name() { return "ClassRec"; }
};
template <>
struct BTreeMemberTraits<RivalRec> {
    static constexpr bool counted = false;
    // Creates the record first and then files the rival under the same name, so the key is absent
    // when do_get looks and present when it comes to insert. The nested insertion uses a path of
    // its own.
    static RivalRec* make(const char* name) {
        RivalRec* r = new RivalRec;
        r->name = name;
        if (RivalRec::rival) {
            BTreeManager<RivalRec, char>::PathVector other(0, 5);
            RivalRec::index->do_enqueue(other, RivalRec::rival, const_cast<char*>(name));
        }
        return r;
    }
    // Called for a made record that lost its place to another. It frees the record, so the caller
    // must be given the rival and not this pointer.
    static void discard(RivalRec* r) {
        ++RivalRec::discarded;
        delete r;
    }
};

namespace {

// Traces the count: 1 after construction, 2 once filed, still 2 after the refused duplicate, 1
// after dequeue. A second dequeue finds nothing and returns 0, leaving the count alone.
TEST(BTreeManager, EnqueueDequeueHoldOneReference) {
    BTreeManager<Job, string> index(job_id_compare);
    Job* j = new Job("host.1");
    string key("host.1");
    EXPECT_EQ(index.enqueue(j, &key), 1);
    EXPECT_EQ(j->display_ref(), 2);
    EXPECT_EQ(index.enqueue(j, &key), 0);
    EXPECT_EQ(j->display_ref(), 2);
    EXPECT_EQ(index.count(), 1);
    EXPECT_EQ(index.dequeue(&key), 1);
    EXPECT_EQ(j->display_ref(), 1);
    EXPECT_EQ(index.dequeue(&key), 0);
    EXPECT_EQ(index.count(), 0);
    j->rel_ref("test");
}

TEST(BTreeManager, FindsHandOutAReference) {
    BTreeManager<Job, string> index(job_id_compare);
    std::vector<Job*> jobs;
    for (const char* id : {"b.2", "a.1", "c.3"}) {
        jobs.push_back(new Job(id));
        string k(id);
        ASSERT_EQ(index.enqueue(jobs.back(), &k), 1);
    }
    string absent("zz.9"), present("a.1");
    EXPECT_EQ(index.find(&absent), nullptr);
    EXPECT_EQ(index.find_r(&absent), nullptr);
    for (Job* j : jobs) EXPECT_EQ(j->display_ref(), 2);

    BTreeManager<Job, string>::PathVector mine(0, 5);
    // Lambdas without captures convert to plain function pointers, so one table can hold every
    // lookup form, and a failure names the form through how.
    struct {
        const char* how;
        Job* (*call)(BTreeManager<Job, string>&, BTreeManager<Job, string>::PathVector&, string*);
    } forms[] = {
        {"find", [](auto& ix, auto&, string* k) { return ix.find(k); }},
        {"find with path", [](auto& ix, auto& p, string* k) { return ix.find(p, k); }},
        {"find_r", [](auto& ix, auto&, string* k) { return ix.find_r(k); }},
        {"do_find", [](auto& ix, auto&, string* k) { return ix.do_find(k); }},
        {"do_get", [](auto& ix, auto&, string* k) { return ix.do_get(k); }},
    };
    for (const auto& f : forms) {
        Job* got = f.call(index, mine, &present);
        // The ids went in as b.2, a.1, c.3, so a.1 is jobs[1] whatever order the tree keeps.
        ASSERT_EQ(got, jobs[1]) << f.how;
        // 3 is the test's reference, the index's and the one handed to the caller. Without the
        // release below, the next form would see 4.
        EXPECT_EQ(got->display_ref(), 3) << f.how;
        got->rel_ref(f.how);
        EXPECT_EQ(got->display_ref(), 2);
    }
    for (Job* j : jobs) {
        string k(j->id);
        EXPECT_EQ(index.dequeue(&k), 1);
        j->rel_ref("test");
    }
}

TEST(BTreeManager, DequeueMayDestroyTheMember) {
    BTreeManager<Job, string> index(job_id_compare);
    Job* j = new Job("only");
    string k("only");
    index.enqueue(j, &k);
    // From here j may be used only as long as the index keeps it; after the dequeue the pointer
    // dangles.
    j->rel_ref("test");  // the index holds the last reference
    EXPECT_EQ(index.dequeue(&k), 1);  // frees it (ASan checks)
    EXPECT_EQ(index.find(&k), nullptr);
}

TEST(BTreeManager, MemberAsItsOwnKeyAndScanOrder) {
    BTreeManager<Step, Step> index(step_compare);
    int calls = 0;
    index.scan([](Step*, int* c, void*) { ++*c; }, &calls, nullptr);
    EXPECT_EQ(calls, 0);
    std::vector<Step*> steps;
    for (int p : {30, 10, 20, 40}) {
        steps.push_back(new Step(p));
        // With a null key the member itself is passed to the comparator as the key.
        EXPECT_EQ(index.enqueue(steps.back(), nullptr), 1);
    }
    Step dup(20);
    // Another Step already has 20, so dup is refused and the index never points at this stack
    // object.
    EXPECT_EQ(index.enqueue(&dup, nullptr), 0);
    std::vector<int> seen;
    index.scan([](Step* s, std::vector<int>* out, int extra) { out->push_back(s->prio + extra); }, &seen, 0);
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40}));
    for (Step* s : steps) EXPECT_EQ(s->display_ref(), 2) << "scan takes no reference";
    BTreeManager<Step, Step>::PathVector mine(0, 5);
    seen.clear();
    index.scan(mine, [](Step* s, std::vector<int>* out, void*) { out->push_back(s->prio); }, &seen, nullptr);
    EXPECT_EQ(seen.size(), 4u);
    // Dequeue compares through s, so it must come before the release that drops the last
    // reference.
    for (Step* s : steps) index.dequeue(s);
    for (Step* s : steps) s->rel_ref("test");
    dup.get_ref("test");  // keep the stack object alive past its owner's count
}

// A member whose key changes is pulled out with the index's reference and
// put back by its new key, the reference handed over both ways.
TEST(BTreeManager, PullAndPutRefileWithTheSameReference) {
    BTreeManager<Step, Step> index(step_compare);
    std::vector<Step*> steps;
    for (int p : {10, 20, 30}) {
        steps.push_back(new Step(p));
        ASSERT_EQ(index.enqueue(steps.back(), nullptr), 1);
    }
    Step* s = steps[0];
    // The key must not change while the member is filed: the tree is ordered by prio, and a 25
    // left in the place of 10 could not be found by searching. Pulling, changing and putting back
    // turns 10, 20, 30 into 20, 25, 30.
    EXPECT_EQ(index.pull(s), s);
    EXPECT_EQ(s->display_ref(), 2);  // the index's reference, now the caller's
    EXPECT_EQ(index.count(), 2);
    // s still has prio 10 here, and no filed member has that key any more, so null comes back.
    EXPECT_EQ(index.pull(s), nullptr);
    s->prio = 25;
    EXPECT_EQ(index.put(s, nullptr), 1);
    EXPECT_EQ(s->display_ref(), 2);  // kept by the index, none taken
    std::vector<int> seen;
    index.scan([](Step* x, std::vector<int>* out, void*) { out->push_back(x->prio); }, &seen, nullptr);
    EXPECT_EQ(seen, (std::vector<int>{20, 25, 30}));
    Step twin(30);
    EXPECT_EQ(index.put(&twin, nullptr), 0);  // the key is present: nothing filed
    EXPECT_EQ(twin.display_ref(), 1);
    EXPECT_EQ(index.count(), 3);
    for (Step* x : steps) index.dequeue(x);
    for (Step* x : steps) EXPECT_EQ(x->display_ref(), 1);
    for (Step* x : steps) x->rel_ref("test");
    twin.get_ref("test");  // keep the stack object alive past its owner's count
}

TEST(BTreeManager, ClassRecordsAreMadeAndNotCounted) {
    BTreeManager<Rec, char> index(rec_name_compare);
    Rec::made = Rec::printed = 0;
    Rec* a = index.do_get(const_cast<char*>("small"));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name.c_str(), "small");
    EXPECT_EQ(index.do_get(const_cast<char*>("small")), a);
    Rec* b = index.do_get(const_cast<char*>("large"));
    // Three calls of do_get made two records, as the second request for "small" found the first
    // one.
    EXPECT_EQ(Rec::made, 2);
    EXPECT_EQ(index.find(const_cast<char*>("small")), a);
    EXPECT_EQ(index.find(const_cast<char*>("none")), nullptr);
    index.scan(nullptr, nullptr, nullptr);
    EXPECT_EQ(Rec::printed, 2) << "a null function prints every member";
    void (*none)(Rec*, void*, void*) = nullptr;
    // A null held in a typed function pointer also means print, so the two records are printed
    // again: 2 + 2 = 4.
    index.do_scan(none, nullptr, nullptr);
    EXPECT_EQ(Rec::printed, 4);
    // Uncounted records belong to the test. The index still holds both pointers, so nothing may
    // search or scan it from here on.
    delete a;
    delete b;
}

// Stands in a function of its own because the comma in BTreeManager<Job, string> would split the
// arguments of EXPECT_EXIT.
void get_absent_job() {
    BTreeManager<Job, string> index(job_id_compare);
    string k("c1.42");
    index.do_get(&k);
}

TEST(BTreeManagerDeathTest, GetOfAbsentJobIsFatal) {
    EXPECT_EXIT(get_absent_job(), ::testing::ExitedWithCode(1), "Invalid use of get function for cmJob c1.42");
}

TEST(BTreeManager, ScanWithoutFunctionPrintsMembers) {
    // D_LOCK is needed for the LOCK lines expected further down; the text is compared whole, so
    // any extra output fails the test.
    zvtest::LogCapture cap(D_ALWAYS | D_LOCK);
    {
        BTreeManager<Job, string> jobs(job_id_compare);
        jobs.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(cap.text(), "") << "an empty index prints nothing";
        Job* j = new Job("c1.7.0");
        string k("c1.7.0");
        jobs.enqueue(j, &k);
        jobs.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(cap.text(), "\t\t\tFound step c1.7.0\n");
        jobs.dequeue(&k);
        j->rel_ref("test");

        // The capture accumulates, so the step line has to go before the machine text is compared.
        cap.clear();
        BTreeManager<Mach, Mach> machines(mach_compare);
        Mach* m = new Mach;
        m->get_ref("test");
        m->name = "node01";
        machines.enqueue(m, nullptr);
        machines.do_scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(cap.text(),
                  " LOCK: Requested shared lock for cmMachine for machine node01 in print_contents\n"
                  " LOCK: Acquired shared lock for cmMachine for machine node01 in print_contents\n"
                  "\t\tmachine node01   priority=1.500000   loadavg=0.250000\n"
                  " LOCK: Released shared lock for cmMachine for machine node01 in print_contents\n\n");
        machines.dequeue(m);
        m->rel_ref("test");
    }
}

// The destructor does not release the references of members still filed. The count stays at 2, and
// the test gives back the index's reference as well as its own.
TEST(BTreeManager, DestroyingLeavesCounts) {
    Job* j = new Job("x");
    {
        BTreeManager<Job, string> index(job_id_compare);
        string k("x");
        index.enqueue(j, &k);
        EXPECT_EQ(j->display_ref(), 2);
    }
    EXPECT_EQ(j->display_ref(), 2);
    j->rel_ref("test");
    j->rel_ref("test");
}

TEST(BTreeManager, ManyMembersStayOrdered) {
    BTreeManager<Step, Step> index(step_compare);
    std::vector<Step*> steps;
    for (int i = 0; i < 3000; ++i) steps.push_back(new Step(i));
    // A fixed seed repeats the same order on each run with a given standard library.
    std::mt19937 rng(7);
    std::shuffle(steps.begin(), steps.end(), rng);
    for (Step* s : steps) ASSERT_EQ(index.enqueue(s, nullptr), 1);
    // Removes the even positions of the shuffled order, so the 1500 keys taken out are scattered
    // over the whole range.
    for (size_t i = 0; i < steps.size(); i += 2) ASSERT_EQ(index.dequeue(steps[i]), 1);
    EXPECT_TRUE(index.tree().check());
    EXPECT_EQ(index.count(), 1500);
    // Starts below the smallest key, 0, so the first member also passes the strict comparison,
    // which rejects duplicates too.
    int last = -1;
    bool ordered = true;
    index.scan([](Step* s, int* l, bool* ok) { *ok = *ok && s->prio > *l; *l = s->prio; }, &last, &ordered);
    EXPECT_TRUE(ordered);
    for (size_t i = 1; i < steps.size(); i += 2) index.dequeue(steps[i]);
    for (Step* s : steps) s->rel_ref("test");
}

TEST(BTreeManager, ReadersShareWritersWait) {
    BTreeManager<Job, string> index(job_id_compare);
    Job* j = new Job("r.1");
    string k("r.1");
    index.enqueue(j, &k);
    index.lock().pr();  // another reader is inside
    std::atomic<int> found{0};
    std::thread reader([&] {
        Job* got = index.find_r(&k);
        if (got) {
            found = 1;
            got->rel_ref("reader");
        }
    });
    // Joined while the read lock is still held: a find_r that needed exclusive access would hang
    // here.
    reader.join();
    EXPECT_EQ(found.load(), 1) << "a second reader proceeds beside the first";
    std::atomic<int> enqueued{0};
    Job* j2 = new Job("r.2");
    string k2("r.2");
    std::thread writer([&] {
        index.enqueue(j2, &k2);
        // Set after enqueue returns, so 0 means the insertion has not completed.
        enqueued = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(enqueued.load(), 0) << "the writer waits for the reader";
    index.lock().v();
    writer.join();
    EXPECT_EQ(enqueued.load(), 1);
    EXPECT_EQ(index.count(), 2);
    index.dequeue(&k);
    index.dequeue(&k2);
    j->rel_ref("test");
    j2->rel_ref("test");
}

// A separate function for the same reason as get_absent_job: the template's comma cannot stand in
// the macro.
void get_unallocatable_class() {
    BTreeManager<NoRoomRec, char> index(noroom_compare);
    index.do_get(const_cast<char*>("large"));
}

TEST(BTreeManagerDeathTest, ClassRecordThatCannotBeMadeIsFatal) {
    EXPECT_EXIT(get_unallocatable_class(), ::testing::ExitedWithCode(1), "No storage for creation of ClassRec large");
}

TEST(BTreeManager, GetFilesTheRecordItAnswers) {
    BTreeManager<RivalRec, char> index(rival_compare);
    RivalRec rival;
    rival.name = "short";
    RivalRec::index = &index;
    RivalRec::rival = &rival;
    RivalRec::discarded = 0;
    char name[] = "short";
    // The lookup fails, make files the rival, the insertion then meets an existing key, the made
    // record is discarded and the rival returned.
    RivalRec* got = index.do_get(name);
    // Must be cleared before "long" is requested, or make would file the rival a second time under
    // that name.
    RivalRec::rival = nullptr;
    EXPECT_EQ(got, &rival) << "the record filed meanwhile is answered";
    EXPECT_EQ(RivalRec::discarded, 1) << "the made one is not left unfiled";
    EXPECT_EQ(index.count(), 1);
    EXPECT_EQ(index.do_get(name), &rival);

    RivalRec* made = index.do_get(const_cast<char*>("long"));
    EXPECT_EQ(index.do_find(const_cast<char*>("long")), made) << "a made record is in the index";
    EXPECT_EQ(index.count(), 2);
    // The index still holds this pointer, so it must not be searched afterwards.
    delete made;
}

// Which operations a lock held by another thread lets through. Each
// operation runs on a thread of its own while the test holds the index's
// lock; a blocked one must still be waiting after a while and finish once
// the lock is released.
TEST(BTreeManager, LockModeOfEveryOperation) {
    typedef BTreeManager<Job, string> Index;
    struct Op {
        const char* name;
        bool passes_read;  // runs beside a held read lock
        void (*run)(Index&, Index::PathVector&);
    };
    // Static so that the lambdas below can use them without capturing, which keeps them
    // convertible to the function pointer in Op.
    static string present("m.1"), fresh("m.9");
    static Job* added = nullptr;
    const Op ops[] = {
        {"enqueue", false, [](Index& ix, Index::PathVector&) { ix.enqueue(added, &fresh); }},
        {"dequeue", false, [](Index& ix, Index::PathVector&) { ix.dequeue(&present); }},
        {"find(key)", false, [](Index& ix, Index::PathVector&) { ix.find(&present)->rel_ref("op"); }},
        {"find(path, key)", true, [](Index& ix, Index::PathVector& p) { ix.find(p, &present)->rel_ref("op"); }},
        {"find_r", true, [](Index& ix, Index::PathVector&) { ix.find_r(&present)->rel_ref("op"); }},
        {"scan", false, [](Index& ix, Index::PathVector&) { ix.scan([](Job*, void*, void*) {}, nullptr, nullptr); }},
        {"scan(path)", true,
         [](Index& ix, Index::PathVector& p) { ix.scan(p, [](Job*, void*, void*) {}, nullptr, nullptr); }},
        {"count", true, [](Index& ix, Index::PathVector&) { (void)ix.count(); }},
    };
    // Polls every 2 ms and returns as soon as the operation is done, so a long limit costs time
    // only on failure. The steady clock keeps the limit independent of changes to the system time.
    auto finished_within = [](std::atomic<bool>& done, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done.load();
    };
    for (bool write : {false, true}) {
        for (const Op& op : ops) {
            Index index(job_id_compare);
            Job* j = new Job("m.1");
            added = new Job("m.9");
            index.enqueue(j, &present);
            Index::PathVector path(0, 5);
            // Taken before the thread starts, so the operation cannot slip in ahead of the lock.
            if (write) index.lock().p();
            else index.lock().pr();
            std::atomic<bool> done{false};
            std::thread t([&] {
                op.run(index, path);
                done = true;
            });
            // A held write lock stops all eight operations and a read lock stops four, so 12 of
            // the 16 combinations wait out the full 100 ms, about 1.2 seconds in total.
            bool passes = op.passes_read && !write;
            if (passes) {
                EXPECT_TRUE(finished_within(done, 10000)) << op.name << " waits for a " << (write ? "write" : "read") << " lock";
            } else {
                EXPECT_FALSE(finished_within(done, 100)) << op.name << " passes a held " << (write ? "write" : "read") << " lock";
            }
            // Must precede the join, since a blocked operation cannot finish until the lock is
            // free.
            index.lock().v();
            t.join();
            EXPECT_TRUE(done) << op.name;
            // Both keys are dequeued whichever operation ran; an absent one just returns 0. That
            // leaves each Job with the test's single reference to release.
            index.dequeue(&present);
            index.dequeue(&fresh);
            j->rel_ref("test");
            added->rel_ref("test");
        }
    }
}

}  // namespace
