// The schedds' reports as the start collection hears them: the report's own
// state change (the handlers' do_work, run as the dispatch thread applies
// status updates) and then the collection's event handler.
#include <map>
#include <optional>
#include <set>

#include "CollectionTestSupport.h"
#include "cm/handlers/JobReports.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/preemption/WindowHandOver.h"
#include "cm/records/DecisionResult.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace preempttest {
namespace {

// A plain function pointer, so a handler's do_work fits here because it is a static member. It
// takes the step and a StatusUpdate, which lets report() run different handlers through one path.
typedef void (*Change)(cmStep*, const StatusUpdate&);

// Fixture for driving the collection through its events. report() plays a schedd's message,
// end_of_step() an end that comes without one, and start_waiting_on() builds the waiting start
// that both act on. The helpers take the locks themselves, so a test must not hold any of them
// when it calls one.
class StartEventsTest : public CollectionTest {
protected:
    // The base fixture comes up first and goes down last, so the window records are registered for
    // just the time in which the collection exists to use them.
    void SetUp() override {
        CollectionTest::SetUp();
        windows_.emplace(&records_);
    }
    void TearDown() override {
        windows_.reset();
        CollectionTest::TearDown();
    }
    // A report's change applied as the dispatch thread applies it under the
    // backfill scheduler: "serverpath", "Update Queues", the collection.
    void report(Change change, cmStep* s) {
        // Lock order is serverpath, update queues, collection, and then the step's lock where one
        // is needed. The other helpers take their share of these in the same order; a helper that
        // reversed two of them could deadlock against code that keeps to it.
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        // The update is left at its defaults, so what a test sees comes from the handler and the
        // step's state, not from reported content.
        StatusUpdate u;
        change(s, u);
    }
    // A start waiting on the victims, with m1 tentatively assigned.
    cmStep* start_waiting_on(const char* job, const std::vector<cmStep*>& victims,
                             const std::vector<cmStep*>& wait_victims = {}) {
        cmStep* s = waiting(job);
        {
            // This guard has a scope of its own because the step's lock comes last in the order.
            // Held on, it would be taken ahead of the serverpath and collection locks below, and
            // then a second time by the same thread.
            PromotableGuard g(s->stepLock(), "test");
            // The tentative assignment has to be there before the start is added: it is what the
            // collection claims on the machine, and what is undone if the start ends while still
            // waiting.
            hard().virtual_assign_step(s, s->startAccumulator.get());
        }
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        // The lists are, in order, the victims to preempt for this start, victims it merely waits
        // for, and preempted steps whose resume the plan cancelled. The last stays empty here; the
        // window tests fill it.
        collection().addStartingCMStep(s, victims, wait_victims, {});
        return s;
    }
    // An end-of-step event outside the reports (a hold, an unplaced
    // immediate step): the collection's lock, then the step's.
    void end_of_step(cmStep* s) {
        // Held across both halves, since the position found by the first half refers to the
        // starting set and would mean nothing if another thread changed that set in between.
        WriteGuard cl(collection().collection_lock(), "test");
        Step::writeLock(s, nullptr, "test", __LINE__);
        // The first half says which start the event concerns and the second half acts on it. The
        // returned value must be passed on unchanged; a position from elsewhere is refused, as a
        // later test shows.
        const int position = collection().terminateSuccessEventHandler(s);
        collection().postTerminateSuccessEventHandler(s, position);
        Step::unlock(s, nullptr, "test", __LINE__);
    }
    // Gives null when the step is not under preemption, so a test can check for absence without
    // dereferencing the end iterator.
    PreemptPendingCMStepContainer* victim_container(cmStep* v) {
        auto it = collection().findPreemptPendingStep(v);
        return it == collection().sets.preemptPendingSet.end() ? nullptr : *it;
    }
    // Rebuilds the step's list and copies it out as text while the step's lock is still held.
    // Reading the collection is enough for this, but the step itself is written, so its lock is
    // the write lock.
    std::vector<std::string> wait_list(cmStep* s) {
        ReadGuard cl(collection().collection_lock(), "test");
        Step::writeLock(s, nullptr, "test", __LINE__);
        collection().buildPreemptWaitList(s);
        std::vector<std::string> out;
        for (int i = 0; i < s->preemptWaitList.size(); ++i) out.push_back(s->preemptWaitList[i].str());
        Step::unlock(s, nullptr, "test", __LINE__);
        return out;
    }

    // Declared before the service that points to it: members are destroyed in reverse order, so
    // the registration ends before the records do, even if TearDown was not reached.
    WindowHandOver records_;
    std::optional<ScopedService<PreemptionWindowRecords>> windows_;
};

// The shortest full path: adding the start sends the victim's preempt order, the victim's report
// removes the last thing the start waits for, and the start is dispatched inside that same report,
// with no scheduling pass between.
TEST_F(StartEventsTest, APreemptedReportOfTheOnlyVictimDispatchesTheStart) {
    cmStep* victim = victim_on("victim", machine("m2"));
    cmStep* s = start_waiting_on("job1", {victim});
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + victim->id().str()}));
    ASSERT_EQ(victim->state, STATE_PREEMPT_PENDING);
    report(&JobPreemptedInboundTransaction::do_work, victim);
    // The list has not been cleared since the start was added, so this checks the sequence too:
    // the preempt order first, the start's dispatch after it.
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + victim->id().str(), "3 " + s->id().str()}));
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_TRUE(collection().sets.startingSet.empty());
    EXPECT_TRUE(collection().sets.preemptPendingSet.empty()) << "the victim's container went with the start";
}

TEST_F(StartEventsTest, WithASecondVictimPendingTheStartWaitsAndItsWaitListIsStale) {
    cmStep* first = victim_on("first", machine("m2"));
    cmStep* second = victim_on("second", machine("m3"));
    cmStep* s = start_waiting_on("job1", {first, second});
    EXPECT_EQ(wait_list(s), (std::vector<std::string>{first->id().str(), second->id().str()}));
    // A flag, not a count: 1 says the list matches the victims still pending, 0 says it must be
    // rebuilt before it is shown. The report below sets it to 0 and leaves the rebuilding to
    // whoever asks next.
    EXPECT_EQ(s->preemptWaitListCurrent, 1);
    orders().clear();
    report(&JobPreemptedInboundTransaction::do_work, first);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_EQ(s->preemptWaitListCurrent, 0) << "the next job query rebuilds it";
    // With two victims, the first report marks its container as preempted but leaves it in the
    // set, because the start still refers to it. Both containers go together once the second
    // report lets the start go.
    PreemptPendingCMStepContainer* v = victim_container(first);
    ASSERT_NE(v, nullptr) << "kept until the start drops it";
    EXPECT_TRUE(v->preempted);
    report(&JobPreemptedInboundTransaction::do_work, second);
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + s->id().str()}));
    EXPECT_TRUE(collection().sets.preemptPendingSet.empty());
}

TEST_F(StartEventsTest, AStartedReportOfAPutOffVictimSendsItsPreemptOrderNow) {
    // A step that is still starting cannot be given its preempt order yet, so the collection notes
    // it in toBePreempted. The started report is what turns that note into an order.
    cmStep* victim = victim_on("victim", machine("m2"), STATE_STARTING);
    cmStep* s = start_waiting_on("job1", {victim});
    EXPECT_TRUE(orders().empty()) << "a starting victim is put off";
    ASSERT_EQ(collection().sets.toBePreempted.size(), 1u);
    coretest::LogCapture log(D_SCHED);
    report(&JobStartedCommand::do_work, victim);
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + victim->id().str()}));
    EXPECT_TRUE(collection().sets.toBePreempted.empty());
    // The count in the message is the one on entry, before the entry is taken out, which is why it
    // reads 1 although the list is empty by now.
    EXPECT_TRUE(log.contains("BF PR: startSuccessEventHandler(" + victim->id().str() +
                             ") # of to-be-preempted steps=1\n"));
    EXPECT_EQ(victim->preemptingStepId.str(), s->id().str());
    // Another step's start finds nothing to do and says nothing.
    cmStep* other = victim_on("other", machine("m3"), STATE_PENDING);
    log.clear();
    report(&JobStartedCommand::do_work, other);
    EXPECT_FALSE(log.contains("startSuccessEventHandler"));
}

// Two starts name one victim: the first is its direct preemptor, the
// second waits for it beside the first and sends no order of its own.
// When the second start ends, the victim still belongs to the first, and
// its preempted report lets the first go.
TEST_F(StartEventsTest, ASecondStartNamingAVictimWaitsForItBesideTheFirst) {
    cmStep* victim = victim_on("victim", machine("m2"));
    cmStep* first = start_waiting_on("job1", {victim});
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + victim->id().str()}));
    coretest::LogCapture log(D_SCHED);
    cmStep* second = start_waiting_on("job2", {victim, victim});
    EXPECT_TRUE(orders().empty()) << "no second preempt order";
    EXPECT_TRUE(log.contains("BF PR: " + victim->id().str() + " is preempted for " + first->id().str() +
                             " already; " + second->id().str() + " waits for it\n"));
    PreemptPendingCMStepContainer* v = victim_container(victim);
    ASSERT_NE(v, nullptr);
    // The link between victim and start is kept on both sides: the victim names one direct
    // preemptor and a list of indirect ones, and each start lists its direct and indirect
    // dependencies. The checks below read both sides, as a change to one alone would leave a
    // pointer to a container that has gone.
    ASSERT_NE(v->directPreemptor, nullptr);
    EXPECT_EQ(v->directPreemptor->step(), first);
    ASSERT_EQ(v->indirectPreemptors.size(), 1u);
    StartingCMStepContainer* c2 = v->indirectPreemptors.front();
    EXPECT_EQ(c2->step(), second);
    EXPECT_TRUE(c2->directDeps.empty());
    EXPECT_EQ(c2->indirectDeps, (std::list<PreemptPendingCMStepContainer*>{v})) << "listed once";

    // The second start ends (a hold): the victim keeps its preemptor.
    end_of_step(second);
    // Looked up again instead of reusing the earlier pointer, since the end of a start can drop
    // containers. For the same reason c2 must not be touched from here on.
    v = victim_container(victim);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->directPreemptor, nullptr);
    EXPECT_EQ(v->directPreemptor->step(), first);
    EXPECT_TRUE(v->indirectPreemptors.empty());

    orders().clear();
    report(&JobPreemptedInboundTransaction::do_work, victim);
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + first->id().str()}));
    EXPECT_EQ(first->state, STATE_PENDING);
    EXPECT_TRUE(collection().sets.startingSet.empty());
    EXPECT_TRUE(collection().sets.preemptPendingSet.empty());
    // A further pass must neither dispatch the first start again nor bring back the second, which
    // has ended; the count therefore stays at one.
    end_of_pass();
    EXPECT_EQ(orders().size(), 1u);
}

// A start that waits for a victim of another start goes when that victim
// is preempted and its own preemptor has gone.
TEST_F(StartEventsTest, AStartWaitingBesideAnotherGoesOnceTheVictimIsPreempted) {
    // Here the first start depends directly on two victims, and the second waits for just one of
    // them, indirectly. One report therefore satisfies the second start while the first is still
    // blocked.
    cmStep* victim = victim_on("victim", machine("m2"));
    cmStep* other = victim_on("other", machine("m3"));
    cmStep* first = start_waiting_on("job1", {victim, other});
    cmStep* second = start_waiting_on("job2", {victim});
    orders().clear();
    report(&JobPreemptedInboundTransaction::do_work, victim);
    EXPECT_TRUE(orders().empty()) << "the first still waits on its second victim";
    PreemptPendingCMStepContainer* v = victim_container(victim);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->preempted);
    // The report itself looks at the direct preemptor, so the second start is not sent there. The
    // end of the pass finds that nothing it waits for is left and dispatches it, while the first
    // stays idle.
    end_of_pass();
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + second->id().str()}));
    EXPECT_EQ(first->state, STATE_IDLE);
    report(&JobPreemptedInboundTransaction::do_work, other);
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + second->id().str(), "3 " + first->id().str()}));
    EXPECT_TRUE(collection().sets.preemptPendingSet.empty());
}

// ---- the cycle start, a starting step chosen as a victim

// Victims that gave way without a report (their state is final) are
// dropped at the cycle start: a start with no other victim goes, another
// keeps waiting on the rest with its claim taken again, not twice.
TEST_F(StartEventsTest, TheCycleStartDropsVictimsThatAreGoneAndStartsWhatNoLongerWaits) {
    cmStep* gone = victim_on("gone", machine("m2"));
    cmStep* vacated = victim_on("vacated", machine("m3"));
    cmStep* runs = victim_on("runs", machine("m4"));
    cmStep* a = start_waiting_on("job1", {gone});
    cmStep* b = start_waiting_on("job2", {vacated, runs});
    auto cycle_start = [this] {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        collection().removePreemptSuccessCMSteps();
    };
    // The state is written directly, with no report, so the collection still lists the step as a
    // victim until the next cycle start looks at its state.
    gone->state = STATE_COMPLETED;
    orders().clear();
    cycle_start();
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + a->id().str()}));
    EXPECT_EQ(a->state, STATE_PENDING);
    EXPECT_EQ(victim_container(gone), nullptr);
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    StartingCMStepContainer* c = collection().sets.startingSet.front();
    EXPECT_EQ(c->step(), b);
    EXPECT_EQ(c->directDeps.size(), 2u) << "nothing of b's has gone yet";

    // Taken before the second cycle start, as a yardstick. That cycle gives b's claim back and
    // takes it again, and comparing all values of the counter would show a claim lost or counted
    // double in any space.
    const std::vector<long long> claimed = values(m1->steps_running);
    vacated->state = STATE_VACATED;
    // Set to current by hand, so that the 0 expected below can come from nothing but the cycle
    // start, which has just shortened b's list of victims.
    b->preemptWaitListCurrent = 1;
    orders().clear();
    cycle_start();
    EXPECT_TRUE(orders().empty());
    ASSERT_EQ(c->directDeps.size(), 1u);
    EXPECT_EQ(c->directDeps.front()->step(), runs);
    EXPECT_EQ(victim_container(vacated), nullptr);
    EXPECT_EQ(b->preemptWaitListCurrent, 0);
    EXPECT_EQ(values(m1->steps_running), claimed) << "b's claim taken again, not twice";
    // Filed as they were preempted.
    gone->state = STATE_PREEMPT_PENDING;
    vacated->state = STATE_PREEMPT_PENDING;
}

// A starting step chosen as a victim, by its state: an order when it was
// dispatched and runs or is pending, put off while it starts or resumes,
// nothing before its dispatch; its start is dropped in every case.
TEST_F(StartEventsTest, AStartingStepChosenAsAVictim) {
    // One row per state the step may have when it is chosen. The orders list holds just the
    // numbers sent for the step itself, put_off tells whether it must land in toBePreempted, and a
    // null log means no further message is checked.
    struct Row {
        int state;
        bool donated;
        std::vector<std::string> orders;  // "<number>" sent for the step
        bool put_off;
        const char* log;
    } rows[] = {
        {STATE_RUNNING, false, {"95"}, false, "BF PR: step preempted "},
        {STATE_PENDING, false, {"95"}, false, "BF PR: step preempted "},
        {STATE_RUNNING, true, {"133"}, false, "BF PR: step preempted "},
        {STATE_STARTING, false, {}, true, nullptr},
        {STATE_RESUME_PENDING, false, {}, true, nullptr},
        {STATE_IDLE, false, {}, false, nullptr},
        {STATE_PREEMPTED, false, {}, false, nullptr},
        {STATE_VACATE_PENDING, false, {}, false, ") in Vacate Pending != R/P/ST/I/E\n"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << Step::stateName(r.state) << (r.donated ? ", donated windows" : ""));
        const std::string tag = std::to_string(n++);
        cmStep* victim = victim_on(("v" + tag).c_str(), machine(("m" + tag).c_str()));
        cmStep* s = start_waiting_on(("job" + tag).c_str(), {victim});
        // These states are set on the step as it stands. Running and pending are treated apart
        // below, because a dispatched step must also be placed on a machine and filed in other
        // queues.
        if (r.state != STATE_RUNNING && r.state != STATE_PENDING) s->state = r.state;
        s->usesPreemptedWindows = r.donated ? 1 : 0;
        if (r.state == STATE_RUNNING || r.state == STATE_PENDING) {
            // Dispatched meanwhile: filed in the queues of its state.
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            // The queues are chosen by state, so the step has to leave them under its old state
            // and enter them under the new one. Changing the state before the dequeue would look
            // for it in the wrong queue.
            s->state = STATE_IDLE;
            daemon().queues.dequeue_step(s);
            place(s, 0, m1, 1);
            s->state = r.state;
            daemon().queues.enqueue_step(s);
        }
        orders().clear();
        coretest::LogCapture log(D_SCHED);
        {
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            WriteGuard cl(collection().collection_lock(), "test");
            collection().preemptStartingCMStep(*collection().findStartingStep(s));
        }
        std::vector<std::string> sent;
        // Keeps the orders that end in a space and this step's id, then cuts at the first space,
        // so "95 <id>" becomes "95". Orders for the victim drop out here.
        for (const std::string& o : orders())
            if (o.ends_with(" " + s->id().str())) sent.push_back(o.substr(0, o.find(' ')));
        EXPECT_EQ(sent, r.orders);
        EXPECT_EQ(collection().findStartingStep(s), collection().startingEnd()) << "its start is dropped";
        EXPECT_EQ(s->startPending, 0);
        // Put off means being in the list, so the lookup differing from end() must equal the row's
        // flag: true for starting and resume pending, false for the other rows.
        EXPECT_EQ(collection().findToBePreemptedStep(s) != collection().sets.toBePreempted.end(), r.put_off);
        if (r.log) {
            EXPECT_TRUE(log.contains(r.log)) << log.text();
        }
        EXPECT_TRUE(log.contains("BF PR: PREEMPT_STARTING_CMSTEP(" + s->id().str() + ")\n"));
        // The victim of the dropped start is not preempted for it any more.
        PreemptPendingCMStepContainer* v = victim_container(victim);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->directPreemptor, nullptr);
        s->usesPreemptedWindows = 0;
        if (r.state != STATE_RUNNING && r.state != STATE_PENDING) s->state = STATE_IDLE;
    }
}

// A decision's result, stored on machine m1, handed to the step.
void give_result(cmStep* s, const string& machine) {
    // The three calls depend on their order: a result is set up for the step, the message is
    // stored into it under the machine's name, and then it is transferred to the step, for which
    // the step's write lock is needed.
    StepScheduleResult::setupScheduleResult(s);
    store_schedule_message(machine, 815, "why not %s", "here");
    Step::writeLock(s, nullptr, "test", __LINE__);
    StepScheduleResult::transferScheduleResult(s);
    Step::unlock(s, nullptr, "test", __LINE__);
}

TEST_F(StartEventsTest, AStepGivesItsScheduleResultUpWhenItStartsRunningOrEnds) {
    // Three steps for three outcomes: one gets a started report, one ends, and the third sees no
    // event and shows that the results are not simply dropped for everybody.
    cmStep* runs = victim_on("runs", machine("m2"), STATE_PENDING);
    cmStep* ends = waiting("ends");
    cmStep* waits = waiting("waits");
    for (cmStep* s : {runs, ends, waits}) {
        give_result(s, m1->name());
        ASSERT_TRUE(s->scheduleResult()) << s->id().str();
    }
    // A second reference taken on purpose. It keeps the object alive after the step lets go, so
    // the count can still be read; a count of 1 then means that this reference is the one left.
    Ref<DecisionResult> kept = runs->scheduleResult();
    report(&JobStartedCommand::do_work, runs);
    EXPECT_FALSE(runs->scheduleResult());
    EXPECT_EQ(kept->display_ref(), 1) << "the step let it go";
    end_of_step(ends);
    EXPECT_FALSE(ends->scheduleResult());
    ASSERT_TRUE(waits->scheduleResult()) << "a step still waiting keeps its explanation";
    EXPECT_EQ(waits->scheduleResult()->machineTexts(m1->machine_index, 0).size(), 1u);
}

// The torus support as the end of a torus step uses it: its partitions
// by name, what is made available and what is freed, in order.
class RecordingTorus : public TorusPlanning {
public:
    bool reuse = false;
    std::set<cmJxPartition*> reusable;
    // Partitions are looked up with at(), which throws for an unknown pointer, so a call with a
    // partition the test did not set up fails instead of passing unnoticed.
    std::map<cmJxPartition*, std::string> ids;
    // Both kinds of call go into one list, since the order between destroying a partition and
    // announcing it as available is part of what is tested.
    std::vector<std::string> calls;
    bool enabled() override { return true; }
    bool reuses_partitions() override { return reuse; }
    string partition_id(cmJxPartition* p) override { return ids.at(p); }
    bool partition_reusable(cmJxPartition* p) override { return reusable.count(p) > 0; }
    void addTerminatingAndAvailablePartition(const string& id) override { calls.push_back("available " + id.str()); }
    void destroyPartition(cmJxPartition* p) override { calls.push_back("destroy " + ids.at(p)); }
};

TEST_F(StartEventsTest, AnEndingTorusStepFreesItsPartitionUnlessItIsKeptForReuse) {
    // Each row combines the conditions that decide the fate of the ending step's partition. It
    // stays booted in just one combination: reuse on, not a victim, no partition users named, and
    // the partition reusable.
    struct Case {
        const char* what;
        bool torus_support;
        bool reuse;
        bool victim;
        bool users;     // the step names partition users
        bool reusable;  // its partition passes the reusable test
        std::vector<std::string> calls;
    };
    // The interfering partition is released first, then the step's own is destroyed, and after
    // that it is made available. The reuse row without a reusable partition lacks the destroy
    // call.
    const std::vector<std::string> freed{"available i1", "destroy pv", "available pv"};
    Case cases[] = {
        {"a victim: freed", true, false, true, false, false, freed},
        {"a victim under reuse: freed all the same", true, true, true, false, true, freed},
        {"reuse: a reusable partition stays booted", true, true, false, false, true, {"available i1"}},
        {"reuse: one that is not reusable is made available", true, true, false, false, false,
         {"available i1", "available pv"}},
        {"reuse, partition users named: freed", true, true, false, true, true, freed},
        {"no reuse: freed", true, false, false, false, true, freed},
        {"no torus support: nothing", false, false, true, false, false, {}},
    };
    // The two addresses serve as identities to compare and look up. There is no partition object
    // behind them, so nothing may read through these pointers.
    char tokens[2];
    cmJxPartition* pv = reinterpret_cast<cmJxPartition*>(&tokens[0]);  // the ending step's
    cmJxPartition* ps = reinterpret_cast<cmJxPartition*>(&tokens[1]);  // its preemptor's
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string tag = std::to_string(n++);
        cmStep* ending = victim_on(("tv" + tag).c_str(), machine(("tm" + tag).c_str()));
        cmStep* other = victim_on(("tw" + tag).c_str(), machine(("tn" + tag).c_str()));
        cmStep* start = nullptr;
        // A start that waits on both, so that it is not dispatched when
        // the first ends.
        if (k.victim) start = start_waiting_on(("ts" + tag).c_str(), {ending, other});
        for (cmStep* x : {ending, start}) {
            if (!x) continue;
            x->jobType = Step::NIMBREL;
            x->jxPartition.adopt(x == ending ? pv : ps, nullptr);
        }
        // Every row with torus support expects "available i1" first, whatever happens to the
        // step's own partition, because this entry is handled independently of the reuse decision.
        ending->interferingPartitions.insert(string("i1"));
        if (k.users) ending->stepVars()->partitionUsers.push_back(string("bob"));
        RecordingTorus torus;
        torus.reuse = k.reuse;
        torus.ids = {{pv, "pv"}, {ps, "ps"}};
        if (k.reusable) torus.reusable.insert(pv);
        // Without torus support nothing is registered. The holder is declared after the torus
        // object, so at the end of each round the registration goes before the object it refers
        // to.
        std::optional<ScopedService<TorusPlanning>> filled;
        if (k.torus_support) filled.emplace(&torus);
        end_of_step(ending);
        EXPECT_EQ(torus.calls, k.calls);
        if (start) {
            std::vector<std::string> waits;
            for (int i = 0; i < start->interferingPartitions.size(); ++i)
                waits.push_back(start->interferingPartitions[i].str());
            const std::vector<std::string> want = k.torus_support ? std::vector<std::string>{"pv"} : std::vector<std::string>{};
            EXPECT_EQ(waits, want) << "the start waits until the freed partition is free";
            start->jxPartition.adopt(nullptr, nullptr);
        }
        ending->jxPartition.adopt(nullptr, nullptr);
    }
}

TEST_F(StartEventsTest, AWaitingStartThatEndsGivesItsClaimBack) {
    cmStep* victim = victim_on("victim", machine("m2"));
    // Read before the start is added, so the later checks are relative: one task more while the
    // start waits, and exactly this value again once it has ended.
    const int before = m1->running_tasks.getVirtual(0);
    cmStep* s = start_waiting_on("job1", {victim});
    ASSERT_EQ(m1->running_tasks.getVirtual(0), before + 1) << "its claim is taken off now";
    ASSERT_EQ(s->runMachineCount, 1);
    // Held by a request: both halves of the end-of-step event.
    end_of_step(s);
    EXPECT_TRUE(collection().sets.startingSet.empty());
    EXPECT_EQ(s->startPending, 0);
    EXPECT_EQ(m1->running_tasks.getVirtual(0), before);
    EXPECT_EQ(s->runMachineCount, 0) << "its tentative assignment is undone";
    // The victim stays under preemption with no preemptor until it reports.
    PreemptPendingCMStepContainer* v = victim_container(victim);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->directPreemptor, nullptr);
    coretest::LogCapture log(D_SCHED);
    report(&JobPreemptedInboundTransaction::do_work, victim);
    EXPECT_TRUE(collection().sets.preemptPendingSet.empty());
    // The one order is the victim's preempt order from the beginning. Its late report still has to
    // clear the container, although there is no start left to dispatch.
    EXPECT_EQ(orders().size(), 1u) << "nothing is started for it";
}

TEST_F(StartEventsTest, TheWaitListNamesTheDirectVictimsOnly) {
    cmStep* direct = victim_on("direct", machine("m2"));
    cmStep* other_start_victim = victim_on("shared", machine("m3"));
    cmStep* s = start_waiting_on("job1", {direct}, {other_start_victim});
    EXPECT_EQ(wait_list(s), (std::vector<std::string>{direct->id().str()}));
    // A step that is not starting at all: the rebuild must throw the old entry away and mark the
    // list as current, or a stale victim would be shown for it.
    cmStep* idle = waiting("idle");
    idle->preemptWaitList.insert("stale.0");
    idle->preemptWaitListCurrent = 0;
    EXPECT_TRUE(wait_list(idle).empty());
    EXPECT_EQ(idle->preemptWaitListCurrent, 1);
}

TEST_F(StartEventsTest, ASecondHalfWithAPositionNotGivenByTheFirstIsIgnored) {
    cmStep* victim = victim_on("victim", machine("m2"));
    cmStep* s = start_waiting_on("job1", {victim});
    orders().clear();
    coretest::LogCapture log;
    {
        // The first half is left out on purpose. The set holds a single start, so position 1 does
        // not belong to any, and the second half has to notice that before it uses the position.
        WriteGuard cl(collection().collection_lock(), "test");
        Step::writeLock(victim, nullptr, "test", __LINE__);
        collection().postTerminateSuccessEventHandler(victim, 1);
        Step::unlock(victim, nullptr, "test", __LINE__);
    }
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(collection().sets.startingSet.size(), 1u);
    EXPECT_TRUE(log.contains("does not hold the start it was given; ignored.\n"));
    (void)s;
}

TEST_F(StartEventsTest, AnEndingStepLeavesTheListOfPersistentTopDogsOnce) {
    cmStep* s = waiting("job1");
    cmStep* other = waiting("job2");
    auto* first = new TopDog(s);
    auto* second = new TopDog(s);
    auto* kept = new TopDog(other);
    for (TopDog* td : {first, second, kept}) td->persistent = true;
    // Traced: first is in slot 0 and is removed by moving the last entry there, so {first, kept,
    // second} becomes {second, kept}. The order of the list is not preserved. Only the entry that
    // the step's topDog names goes; second belongs to the same step and stays.
    hard().persistent_top_dogs = {first, kept, second};
    s->topDog = first;
    end_of_step(s);
    EXPECT_EQ(hard().persistent_top_dogs, (std::vector<TopDog*>{second, kept})) << "the last entry takes its place";
    EXPECT_FALSE(first->persistent);
    EXPECT_TRUE(second->persistent);
    EXPECT_EQ(s->topDog, nullptr);
    // Emptied before the deletes, so that the scheduler is not left with pointers to freed entries
    // when the fixture is taken down.
    hard().persistent_top_dogs.clear();
    for (TopDog* td : {first, second, kept}) delete td;
}

// ---- windows handed over by suspended victims

class WindowTest : public StartEventsTest {
protected:
    // The 64 windows are far more than the five at most that a row uses, so the adapter's size
    // does not influence the amounts checked.
    ZvSwitchAdapter* switch_on(cmMachine* m) {
        auto* a = new ZvSwitchAdapter(string("sw0"), string("net1"));
        a->windows.set_count(64);
        a->set_port_state(1);
        adapter(m, a);
        return a;
    }
    void use_windows(cmStep* s, int windows) {
        ZvNetworkUsage* u = network_usage(s, 0, ZvNetworkUsage::KIND_SWITCH, windows);
        u->mode = 0;
    }
};

TEST_F(WindowTest, ASuspendedVictimHandsItsWindowsToTheStart) {
    // The start takes the smaller of need and freed, and what is left over goes to the free pool.
    // With need 2 and freed 5 it uses 2 and 3 remain; with need 4 and freed 2 it uses 2 and
    // nothing remains.
    struct Row {
        int need, freed, used, surplus;
    };
    int n = 0;
    for (const Row& r : {Row{2, 2, 2, 0}, Row{2, 5, 2, 3}, Row{4, 2, 2, 0}}) {
        SCOPED_TRACE(::testing::Message() << "need " << r.need << " freed " << r.freed);
        const std::string tag = std::to_string(n++);
        cmMachine* m = machine(("w" + tag).c_str(), 4);
        ZvSwitchAdapter* a = switch_on(m);
        cmStep* victim = victim_on(("victim" + tag).c_str(), m);
        use_windows(victim, r.freed);
        cmStep* s = waiting(("job" + tag).c_str());
        // start_waiting_on() is not used because it assigns m1. Here the start must sit on the
        // victim's own machine, where the adapter with the victim's windows is.
        place(s, 0, m, 1);
        use_windows(s, r.need);
        {
            WriteGuard sp(serverpath_lock(), "test");
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            WriteGuard cl(collection().collection_lock(), "test");
            PromotableGuard sl(s->stepLock(), "test");
            collection().addStartingCMStep(s, {victim}, {}, {});
        }
        EXPECT_EQ(a->windows.getPreemptingUsingPreemptedWindowCount(s->id(), victim->id()), r.used);
        EXPECT_EQ(a->windows.freePreemptedWindows, r.surplus);
        ASSERT_EQ(s->preemptedSteps.size(), 1);
        EXPECT_EQ(s->preemptedSteps[0].str(), victim->id().str());
        EXPECT_EQ(s->usesPreemptedWindows, 1);
    }
}

TEST_F(WindowTest, ATerminatedVictimPassesItsDonorsOn) {
    cmMachine* m = machine("w", 4);
    switch_on(m);
    cmStep* donor = victim_on("donor", machine("d"));
    cmStep* victim = victim_on("victim", m);
    use_windows(victim, 2);
    // The victim is itself running on windows donated by an earlier step. When it is vacated, that
    // debt must move to the new start, otherwise the donor would go on naming a preemptor that has
    // gone.
    victim->usesPreemptedWindows = 1;
    victim->preemptedSteps.insert(donor->id());
    cmStep* s = waiting("job1");
    place(s, 0, m, 1);
    use_windows(s, 2);
    {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        // A vacated victim: its windows go with it.
        PreemptPendingCMStepContainer* v = collection().getPreemptPendingCMStepContainer(victim);
        // Must be set before the start is added, because the hand-over takes place inside
        // addStartingCMStep and depends on the method.
        v->preemptMethod = PREEMPT_VACATE;
        collection().addStartingCMStep(s, {victim}, {}, {});
    }
    EXPECT_EQ(victim->usesPreemptedWindows, 0);
    EXPECT_EQ(victim->preemptedSteps.size(), 0);
    ASSERT_EQ(s->preemptedSteps.size(), 1) << "the vacated victim donates nothing of its own";
    EXPECT_EQ(s->preemptedSteps[0].str(), donor->id().str());
    EXPECT_EQ(donor->preemptingStepId.str(), s->id().str());
}

// A resuming start's hand-over: a suspended victim's windows go to the
// free-preempted pools for the resume to take; a vacated one donates none
// and is no longer accounted as a donor.
TEST_F(WindowTest, AResumingStartPutsItsSuspendedVictimsWindowsInThePools) {
    struct Row {
        int method, pooled, accounting;
    } rows[] = {{PREEMPT_SUSPEND, 3, 1}, {PREEMPT_VACATE, 0, 0}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "method " << r.method);
        const std::string tag = std::to_string(n++);
        cmMachine* m = machine(("w" + tag).c_str(), 4);
        ZvSwitchAdapter* a = switch_on(m);
        cmStep* victim = victim_on(("victim" + tag).c_str(), m);
        use_windows(victim, 3);
        // Set for both rows, so the vacate row shows it being cleared and the suspend row shows it
        // being left alone.
        victim->windowAccounting = 1;
        // The preempted state is what makes this start a resume: the windows go to the pool as a
        // plain amount, and no donor is written to the step.
        cmStep* s = waiting(("job" + tag).c_str(), STATE_PREEMPTED);
        {
            WriteGuard sp(serverpath_lock(), "test");
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            WriteGuard cl(collection().collection_lock(), "test");
            PromotableGuard sl(s->stepLock(), "test");
            collection().getPreemptPendingCMStepContainer(victim)->preemptMethod = r.method;
            collection().addStartingCMStep(s, {victim}, {}, {});
        }
        EXPECT_EQ(a->windows.freePreemptedWindows, r.pooled);
        EXPECT_EQ(victim->windowAccounting, r.accounting);
        EXPECT_EQ(s->preemptedSteps.size(), 0) << "a resume names no donors";
    }
}

// A start whose plan cancelled the resume of a preempted step: the
// cancelled step becomes its donor and names it as its preemptor; a
// resuming start gives the cancelled step's windows back to the pool.
TEST_F(WindowTest, ACancelledResumeDonatesItsWindowsToTheStart) {
    cmMachine* m = machine("w", 4);
    m->flags |= cmMachine::on_serverpath;
    ZvSwitchAdapter* a = switch_on(m);
    cmStep* cancelled = waiting("cancelled", STATE_PREEMPTED);
    // The cancelled step keeps its placement and its two windows on this adapter, and the start
    // below needs two on the same one, so the whole amount can change hands.
    place(cancelled, 0, m, 1);
    use_windows(cancelled, 2);
    cmStep* s = waiting("job1");
    // Its selection and its placement on the adapter's machine.
    m->get_runclass(s->classRec)->max_count = 4;
    Accumulator* on_m = selection({{{m, 1}}});
    s->startAccumulator.set(on_m, "fixture");
    // The selection's own reference is given up last, once the step holds the accumulator. In the
    // opposite order the count could reach zero before the step had taken it.
    on_m->rel_ref("selection");
    place(s, 0, m, 1);
    use_windows(s, 2);
    {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        collection().addStartingCMStep(s, {}, {}, {cancelled});
    }
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + s->id().str()})) << "no victim: it starts at once";
    // All of this was settled within addStartingCMStep. With no victim to wait for the start is
    // dispatched there, and the donation is recorded in three places that must agree: the
    // adapter's count, the start's donors and the donor's preemptor.
    EXPECT_EQ(a->windows.getPreemptingUsingPreemptedWindowCount(s->id(), cancelled->id()), 2);
    ASSERT_EQ(s->preemptedSteps.size(), 1);
    EXPECT_EQ(s->preemptedSteps[0].str(), cancelled->id().str());
    EXPECT_EQ(cancelled->preemptingStepId.str(), s->id().str());

    // The same cancellation by a resuming start.
    cmStep* r = waiting("resumes", STATE_PREEMPTED);
    // The pool is compared with its value before the second cancellation, so the check covers just
    // the two windows given back by this resume.
    const int pooled = a->windows.freePreemptedWindows;
    {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(r->stepLock(), "test");
        collection().addStartingCMStep(r, {}, {}, {cancelled});
    }
    EXPECT_EQ(a->windows.freePreemptedWindows, pooled + 2);
    EXPECT_EQ(orders().back(), "96 " + r->id().str());
}

}  // namespace
}  // namespace preempttest
