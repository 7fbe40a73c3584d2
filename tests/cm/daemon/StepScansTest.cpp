// Step scans, queue dumps, waiting-queue positions, rescan marks and job keys.
#include "StepQueuesFixture.h"

#include <atomic>
#include <thread>

#include "cm/daemon/JobKeys.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepScans.h"

using namespace steptest;
using namespace queuetest;

namespace {

// Accepts every step, or only the ones named.
class Pick : public ScanSteps {
public:
    // Ids the scan may accept, compared as full id strings; while the list is empty no step is
    // refused.
    std::vector<std::string> only;
    // Counts the steps offered, refused ones included, so a test can tell how many the scan
    // reached from how many it kept.
    int asked = 0;
    int check_step(cmStep* s) override {
        ++asked;
        if (only.empty()) return 1;
        for (auto& n : only)
            if (n == s->id().str()) return 1;
        return 0;
    }
};

// Keeps the vector's order, so comparing the result checks the order of collection as well as the
// members.
std::vector<std::string> ids(Vector<cmStep*>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->id().str());
    return out;
}
// A scan leaves the caller one reference on each step it collects. This gives them back and
// empties the vector so that the next scan starts with none.
void release(Vector<cmStep*>& v) {
    for (int i = 0; i < v.size(); ++i) v[i]->rel_ref("test");
    v.clear();
}

class StepScansTest : public StepQueuesTest {
protected:
    // The scans take their lock themselves: the fixture holds "Update
    // Queues" only while it files.
    void SetUp() override {
        StepQueuesTest::SetUp();
        release_queues();
    }
    // Steps put in the index by hand are taken out by the same id key before the base fixture
    // tears down what it built.
    void TearDown() override {
        for (cmStep* s : indexed_) indexes().stepPath().dequeue(const_cast<char*>(s->id().c_str()));
        StepQueuesTest::TearDown();
    }
    // The step in the daemon's index of every step.
    void index(cmStep* s) {
        indexes().stepPath().enqueue(s, const_cast<char*>(s->id().c_str()));
        indexed_.push_back(s);
    }
    // The step's current reference count, read before and after a scan to see what the scan kept.
    int rc(cmStep* s) { return s->display_ref(); }

    // Works on the fixture's own queues and lock, so a test can file a step through q_ and see it
    // in the next scan.
    StepScans scans_{q_, update_queues_lock()};
    std::vector<cmStep*> indexed_;
};

}  // namespace

TEST_F(StepScansTest, PositionsFollowTheSystemOrderAndAreRenumberedOnlyWhenDirty) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    cmStep* c = ready(j, 2);
    for (cmStep* s : {a, b, c}) file(s);
    // b sorts first by its higher SYSPRIO.
    q_.dequeue_globalwait(b);
    // The priority changes only while b is off the queue, so the enqueue that follows files it by
    // the new value.
    b->sysprio = a->sysprio + 50;
    q_.enqueue_globalwait(b);
    c->fastpathStep = 1;
    q_.dequeue_globalwait(c);
    q_.enqueue_fastpath(c);
    dirty |= StepQueues::DIRTY_SYSPREEMPTED;  // independent bits, an empty queue

    coretest::LogCapture log(D_LOCK);
    scans_.update_queue_info();
    // All the bits are cleared in one call, including the one set for a queue that holds no steps.
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(b->waitingQueueId, StepQueues::WQ_GLOBALWAIT);
    // Positions start at 1 in each queue: b and a are 1 and 2 in global wait, while c, alone on
    // the fast path, is 1 again.
    EXPECT_EQ(b->queuePosition, 1);
    EXPECT_EQ(a->waitingQueueId, StepQueues::WQ_GLOBALWAIT);
    EXPECT_EQ(a->queuePosition, 2);
    EXPECT_EQ(c->waitingQueueId, StepQueues::WQ_FASTPATH);
    EXPECT_EQ(c->queuePosition, 1);
    EXPECT_TRUE(log.contains("Attempting to lock queue_dirty_flags for read"));
    EXPECT_TRUE(log.contains("Got queue_dirty_flags write lock"));
    EXPECT_TRUE(log.contains("Got waitingqueue write lock, value = 0"));

    // Nothing dirty: nothing renumbered.
    a->queuePosition = 99;
    // With three steps no renumbering could give 99, so the value survives only if the scan left
    // global wait alone.
    scans_.update_queue_info();
    EXPECT_EQ(a->queuePosition, 99);

    // Leaving the queue clears the position until it is queued and renumbered.
    q_.dequeue_fastpath(c);
    EXPECT_EQ(c->waitingQueueId, 0);
    EXPECT_EQ(c->queuePosition, 0);
    q_.enqueue_fastpath(c);
    // Filing marks the queue dirty but gives no position; that waits for the next
    // update_queue_info.
    EXPECT_EQ(c->queuePosition, 0);
    scans_.update_queue_info();
    EXPECT_EQ(c->queuePosition, 1);
    EXPECT_EQ(a->queuePosition, 99);  // global wait was not dirty
    // Undoes the move made at the start: c returns to global wait and then loses its fast path
    // flag.
    q_.dequeue_fastpath(c);
    q_.enqueue_globalwait(c);
    c->fastpathStep = 0;
}

TEST_F(StepScansTest, PositionsRenumberedOnAQueryThreadWhileStepsComeAndGo) {
    cmJob* j = make_job("h.1", 6);
    std::vector<cmStep*> steps;
    for (int i = 0; i < 6; ++i) {
        steps.push_back(ready(j, i));
        steps.back()->stepSequence = i;
        file(steps.back());
    }
    std::atomic<bool> stop{false};
    std::thread query([&] {
        while (!stop.load()) {
            scans_.update_queue_info();
            for (cmStep* s : steps) {
                // The main thread resets positions while this one reads them, so each read is made
                // under the step's own guard.
                stepq::WaitingQueueGuard g(s, "query");
                // Zero is a valid reading here: a step has no position between its dequeue and the
                // next renumbering.
                EXPECT_GE(s->queuePosition, 0);
                EXPECT_LE(s->queuePosition, 6);
            }
        }
    });
    // Each of the six steps leaves and rejoins the queue 50 times, one at a time, so at least five
    // stay queued.
    for (int round = 0; round < 300; ++round) {
        cmStep* s = steps[round % 6];
        q_.dequeue_globalwait(s);
        q_.enqueue_globalwait(s);
    }
    stop.store(true);
    query.join();
    // The last requeue may have come after the query thread's final pass, which would leave a 0.
    // One more scan after the join settles the numbers.
    scans_.update_queue_info();
    for (cmStep* s : steps) {
        EXPECT_EQ(s->waitingQueueId, StepQueues::WQ_GLOBALWAIT);
        EXPECT_GE(s->queuePosition, 1);
    }
    std::vector<int> seen;
    for (cmStep* s : steps) seen.push_back(s->queuePosition);
    // Sorted because only the set of positions matters here: 1 to 6, with no gap and no number
    // given twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(StepScansTest, CallbacksRefuseBadArguments) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    int bit = 2, n = 1;
    // A death test runs its statement in a child process, so s and n are still unchanged for the
    // valid call below.
    EXPECT_DEATH(StepScans::set_queue_info(nullptr, &bit, &n), "Invalid entry to set_queue_info");
    EXPECT_DEATH(StepScans::set_queue_info(s, &bit, nullptr), "Invalid entry to set_queue_info");
    EXPECT_DEATH(StepScans::set_rescan_on(s, nullptr, &n), "Invalid entry to set_rescan_on");
    EXPECT_DEATH(StepScans::set_rescan_on(nullptr, nullptr, nullptr), "Invalid entry to set_rescan_on");
    // The counter is passed by pointer: the step takes its value, 1, and the counter moves on to 2
    // for the next step in the queue.
    StepScans::set_queue_info(s, &bit, &n);
    EXPECT_EQ(s->queuePosition, 1);
    EXPECT_EQ(n, 2);
}

TEST_F(StepScansTest, RescanMarksOnlyIdleStepsOtherThanTheOneSkipped) {
    cmJob* j = make_job("h.1", 3);
    cmStep* idle = ready(j, 0);
    cmStep* skip = ready(j, 1);
    cmStep* run = ready(j, 2);
    file(idle);
    ClassRec* cls = idle->classRec;
    ASSERT_NE(cls, nullptr);
    run->state = 3;
    skip->state = STATE_IDLE;
    cls->class_flags = 0;
    // -1 is a marker that a real arrival time, which is never negative, would replace; it shows
    // which steps were stamped.
    idle->arrivalMicros = run->arrivalMicros = skip->arrivalMicros = -1;

    coretest::LogCapture log(D_SCHED);
    StepScans::set_rescan_on(run, skip, nullptr);
    EXPECT_EQ(cls->class_flags & ClassRec::RESCAN, 0u);
    EXPECT_EQ(run->arrivalMicros, -1);
    // This step is Idle, so it is passed over only because it is also the one named to be skipped.
    StepScans::set_rescan_on(skip, skip, nullptr);
    EXPECT_EQ(skip->arrivalMicros, -1);
    EXPECT_FALSE(log.contains("Rescan needed"));
    StepScans::set_rescan_on(idle, skip, nullptr);
    // The rescan mark goes on the class record, while the new arrival time goes on the step
    // itself.
    EXPECT_TRUE(cls->class_flags & ClassRec::RESCAN);
    EXPECT_GE(idle->arrivalMicros, 0);
    EXPECT_EQ(log.count("Rescan needed for step " + idle->id().str()), 1u);
    run->state = STATE_IDLE;
}

TEST_F(StepScansTest, UserAndMachineScansCollectWithReferences) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    cmStep* c = ready(j, 2);
    // The limit must be in place before the steps are filed: the first two are queued and the
    // third is held back in state 19.
    a->userRec->maxqueued = 2;
    for (cmStep* s : {a, b, c}) file(s);
    ASSERT_EQ(c->state, 19);  // held back by the user's limit

    Vector<cmStep*> v(0, 5);
    Pick all;
    int before = rc(c);
    scans_.scan_steps(&v, a->userRec, &all);
    // The user's order puts b first (its SYSPRIO was computed with one
    // step queued), then the not-queued c.
    EXPECT_EQ(ids(v), (std::vector<std::string>{b->id().str(), a->id().str(), c->id().str()}));
    EXPECT_EQ(rc(c), before + 1);
    release(v);
    Pick only_b;
    only_b.only = {b->id().str()};
    scans_.scan_steps(&v, a->userRec, &only_b);
    EXPECT_EQ(ids(v), std::vector<std::string>{b->id().str()});
    // The filter is asked about all three steps, the not-queued one included, though it accepts
    // one.
    EXPECT_EQ(only_b.asked, 3);
    release(v);

    cmMachine* schedd = machine("schedd1");
    // Filed as c then a but collected as a then c: the machine's list is ordered by its key, not
    // by arrival.
    for (cmStep* s : {c, a}) schedd->schedd_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
    scans_.scan_steps(&v, schedd, &all);
    EXPECT_EQ(ids(v), (std::vector<std::string>{a->id().str(), c->id().str()}));
    release(v);
    for (cmStep* s : {c, a}) schedd->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
}

TEST_F(StepScansTest, JobScanFindsHeldStepsOfTheJob) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = ready(j, 0);
    ready(j, 1);  // not in the daemon's index: skipped
    cmStep* c = ready(j, 2);
    index(a);
    index(c);
    Vector<cmStep*> v(0, 5);
    Pick pick;
    pick.only = {c->id().str()};

    coretest::LogCapture log(D_LOCK);
    // No job has this name, so the scan ends before it takes any job's step list lock.
    string none("h.9");
    scans_.scan_steps(&v, &none, &pick);
    EXPECT_EQ(v.size(), 0);
    EXPECT_FALSE(log.contains("Step list lock"));

    int ra = rc(a), rcc = rc(c);
    string id("h.1");
    scans_.scan_steps(&v, &id, &pick);
    EXPECT_EQ(ids(v), std::vector<std::string>{c->id().str()});
    // The step left out of the index is dropped before the filter is asked, so two of the job's
    // three steps are offered.
    EXPECT_EQ(pick.asked, 2);
    EXPECT_EQ(rc(a), ra);       // refused: released again
    EXPECT_EQ(rc(c), rcc + 1);  // accepted: the caller's
    EXPECT_TRUE(log.contains("Attempting to lock Step list lock on Job h.1 for read"));
    // The index is locked once for each of the job's three steps, including the one it does not
    // hold.
    EXPECT_EQ(log.count("Acquired, and released read lock for global_steppath"), 3u);
    EXPECT_TRUE(log.contains("Releasing Step list lock on Job h.1 ,"));
    release(v);
}

TEST_F(StepScansTest, FullScanVisitsEveryQueueButThePreemptedOnes) {
    cmJob* j = make_job("h.1", 6);
    cmStep* idle = ready(j, 0);
    cmStep* held = ready(j, 1);
    held->flags |= Step::USER_HOLD;
    cmStep* later = ready(j, 2);
    // A start date an hour ahead makes file() defer the step instead of queueing it as waiting.
    later->stepVars()->startDate = ::time(nullptr) + 3600;
    cmStep* done = ready(j, 3);
    cmStep* run = ready(j, 4);
    cmStep* pre = ready(j, 5);
    for (cmStep* s : {idle, held, later}) file(s);
    done->state = 8;
    q_.enqueue_completed(done);

    cmMachine* m = registered("node1");
    cmMachine* old = registered("node2");
    old->config_count.set(ZvConfig::global_config_count.load() - 1);  // of an older configuration
    // The running step is on no queue of q_; the scan reaches it through its machine's running
    // list.
    m->running_steps.enqueue(run, const_cast<char*>(run->id().c_str()));
    old->running_steps.enqueue(pre, const_cast<char*>(pre->id().c_str()));
    index(idle);

    Vector<cmStep*> v(0, 5);
    Pick all;
    coretest::LogCapture log(D_LOCK);
    scans_.scan_steps(&v, &all);
    // Expected order: running steps by machine, then waiting, deferred, held and completed. The
    // idle step is in the daemon's index as well as on a queue, yet is listed once.
    std::vector<std::string> want = {run->id().str(), idle->id().str(), later->id().str(), held->id().str(),
                                     done->id().str()};
    EXPECT_EQ(ids(v), want);
    std::string t = log.text();
    size_t p1 = t.find(" LOCK: Update Queues lock requested for scan_steps - all");
    size_t p2 = t.find(" LOCK: Update Queues lock was acquired for scan_steps - all");
    size_t p3 = t.find("scan_steps - all: Acquired lock for machine node1.");
    size_t p4 = t.find(" LOCK: classpath released for scan_steps - all");
    size_t p5 = t.find(" LOCK: deferred released for scan_steps - all");
    size_t p6 = t.find(" LOCK: Queues lock was released for scan_steps - all");
    size_t ms = t.find("LOCK: (scan_steps - all) Attempting to lock MachineSync for read.");
    // The queues lock is taken before MachineSync and the machine's own lock, and is released
    // last, after the class and deferred locks.
    EXPECT_TRUE(p1 < p2 && p2 < ms && ms < p3 && p3 < p4 && p4 < p5 && p5 < p6) << t;
    // node2 is passed over before its lock is taken, which is why its step is missing from the
    // list above.
    EXPECT_EQ(t.find("Acquired lock for machine node2"), std::string::npos);
    EXPECT_EQ(update_queues_lock().value(), 1);
    release(v);

    m->running_steps.dequeue(const_cast<char*>(run->id().c_str()));
    old->running_steps.dequeue(const_cast<char*>(pre->id().c_str()));
    q_.dequeue_completed(done);
}

TEST_F(StepScansTest, QueueDumpsListEveryQueueOfTheRecords) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    cmStep* c = ready(j, 2);
    a->userRec->maxqueued = 2;
    for (cmStep* s : {a, b, c}) file(s);
    // b sorts first in the user's order and in the system order.
    std::string A = b->id().str(), B = a->id().str(), C = c->id().str();

    coretest::LogCapture log(D_QUEUE);
    // One step is enough to start from: the dump follows c to its user, group and class records
    // and lists the other steps filed there too.
    StepScans::show_queues(c);
    std::string f = "\t\t\tFound step ";
    std::string want = "\t\tUser alice class small queued queue\n" + f + A + "\n" + f + B + "\n" +
                       "\t\tUser alice class small not queued queue\n" + f + C + "\n" +
                       "\t\tGroup staff class small queued queue\n" + f + A + "\n" + f + B + "\n" +
                       "\t\tGroup staff class small not queued queue\n" + f + C + "\n" +
                       "\t\tClass small waiting queue\n" + f + A + "\n" + f + B + "\n" +
                       "\t\tClass small not queued queue\n" + f + C + "\n";
    EXPECT_TRUE(log.contains(want)) << log.text();

    // The records of the daemon's trees.
    log.clear();
    // This dump starts from the user and group trees rather than from a step, so the records must
    // be entered in them first.
    q_.userpath.enqueue(a->userRec, const_cast<char*>("alice"));
    q_.grouppath.enqueue(a->groupRec, const_cast<char*>("staff"));
    scans_.show_queues_usergroup();
    std::string ug = "\t\tUser alice class small queued queue\n" + f + A + "\n" + f + B + "\n" +
                     "\t\tUser alice class small not queued queue\n" + f + C + "\n" +
                     "\t\tGroup staff class small queued queue\n" + f + A + "\n" + f + B + "\n" +
                     "\t\tGroup staff class small not queued queue\n" + f + C + "\n";
    EXPECT_TRUE(log.contains(ug)) << log.text();
    q_.userpath.dequeue(const_cast<char*>("alice"));
    q_.grouppath.dequeue(const_cast<char*>("staff"));
}

TEST(JobKeys, KeysAreUniqueRotateAndSurviveDuplicates) {
    JobKeys k;
    // The two initializers run in order, so a gets the first key and b the second.
    int a = k.createJobKey(), b = k.createJobKey();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    k.returnJobKey(nullptr, a);
    EXPECT_FALSE(k.in_use(a));
    EXPECT_EQ(k.createJobKey(), 3);  // a freed key is the last to come back
    // Were this second return accepted, key 1 would be free twice and could go to two steps at
    // once.
    k.returnJobKey(nullptr, a);      // not in use: ignored
    EXPECT_EQ(k.keys_in_use(), 2);

    // A key two steps held before a restart stays in use until both give it back.
    k.recordJobKey(nullptr, 7);
    k.recordJobKey(nullptr, 7);
    // The first record takes the key and the second counts as a duplicate, so the first return
    // only uses up the duplicate.
    EXPECT_EQ(k.duplicates(), 1);
    k.returnJobKey(nullptr, 7);
    EXPECT_TRUE(k.in_use(7));
    k.returnJobKey(nullptr, 7);
    EXPECT_FALSE(k.in_use(7));
    // Valid keys run from 1 to KEY_COUNT - 1. The values just outside each end are ignored, and
    // keys 2 and 3 remain in use.
    k.recordJobKey(nullptr, 0);
    k.recordJobKey(nullptr, JobKeys::KEY_COUNT);
    EXPECT_EQ(k.keys_in_use(), 2);

    // Every key handed out: none left, and the first one given back is next.
    while (k.keys_in_use() < JobKeys::KEY_COUNT - 1) ASSERT_GT(k.createJobKey(), 0);
    EXPECT_EQ(k.createJobKey(), -1);
    k.returnJobKey(nullptr, 500);
    // With all the others handed out, 500 is the only free key, so it comes back at once.
    EXPECT_EQ(k.createJobKey(), 500);
}
