// The daemon's own attributes of a routed step and the scale-across and
// top-dog, torus and checkpoint operations.
#include "StepOpsTestSupport.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/CmCkptUpdateData.h"
#include "zvapi/net/WireTestUtil.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

using namespace steptest;

namespace {
// Writes the clusters' names after their count.
struct ClusterWire : FakeSubsystems {
    // The count goes first so that a reader knows how many names follow. Answers 0 at the first
    // name that cannot be routed and 1 when all went through.
    int route_cluster_list(ZvStream& s, const std::vector<ZvMCluster*>& cs) override {
        int n = static_cast<int>(cs.size());
        if (!s.route(n)) return 0;
        for (ZvMCluster* c : cs) {
            string name = cluster_name(c);
            if (!s.route(name)) return 0;
        }
        return 1;
    }
    std::map<ZvMCluster*, int> refs;
    // Keeps a balance for each cluster, one up for a reference taken and one down for one given
    // back, so a test can read how many are outstanding.
    void cluster_ref(ZvMCluster* c, bool take) override { refs[c] += take ? 1 : -1; }
};

// Scale-across as the records see it: the clusters' flags and the jobs
// distributed.
struct Clusters : ScaleAcrossService {
    std::map<ZvMCluster*, int> flags;
    std::vector<cmJob*> distributed;
    // A cluster that was given no flags reads as 0, since the map creates the entry on first
    // access.
    int cluster_flags(ZvMCluster* c) override { return flags[c]; }
    // Only notes the job, so the number of entries tells how often a distribution was asked for.
    void distribute_job(cmJob* j) override { distributed.push_back(j); }
};

class StepRouting : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        // Has to follow the base set-up, so that wire_ is the installed set of services when a
        // test starts. Records put into svc_ are then not what the step operations look at.
        install_step_subsystems(&wire_);
        scale_across_ = std::make_unique<ScopedService<ScaleAcrossService>>(&clusters_);
    }
    void TearDown() override {
        // Undone in reverse order: first the scale-across service, then the step services go back
        // to svc_, and the base tear-down runs last.
        scale_across_.reset();
        install_step_subsystems(&svc_);
        StepOpsTest::TearDown();
    }
    // Loads a configuration of two clusters where "here" is the local one. Exactly one of them is
    // the main scale-across cluster: "here" when main is true, otherwise "there".
    void main_cluster(bool main) {
        recordtest::load_config("ADMIN_FILE =\n",
                                std::string("here: type = cluster\n    local = true\n") +
                                    (main ? "    main_scale_across_cluster = true\n" : "") +
                                    "there: type = cluster\n" +
                                    (main ? "" : "    main_scale_across_cluster = true\n"));
    }
    // The codes after the base step's attributes in an encoding.
    bool encodes_40120(cmStep* s, unsigned route, int& ok) {
        NetRecordStream out(XDR_ENCODE);
        // The route flag must be set before encode(), because it decides which codes the step
        // writes.
        out.setRouteFlag(route);
        ok = s->encode(out);
        // Closes the record before the bytes are read from memory.
        out.endofrecord(TRUE);
        const std::string& b = out.memory_bytes();
        // The code as an XDR int in the encoding.
        const unsigned char code[4] = {0x00, 0x00, 0x9c, 0xb8};  // 40120
        // Searches for the four bytes at any offset, so the answer tells whether the code occurs
        // in the encoding, not where.
        return std::string(b).find(std::string(reinterpret_cast<const char*>(code), 4)) != std::string::npos;
    }
    ClusterWire wire_;
    Clusters clusters_;
    // Declared after clusters_, so it is destroyed before the service it registers.
    std::unique_ptr<ScopedService<ScaleAcrossService>> scale_across_;
};
}  // namespace

TEST_F(StepRouting, FetchAndInsertOfTheDaemonsCodes) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->lastDispatchTime = 777;
    s->preemptWaitList.insert("h.2.0");
    // fetch() hands out an element that the caller must deallocate, as is done after each read
    // below.
    Element* e = s->fetch(ZV_StepLastDispatchTime);
    int v = 0;
    ASSERT_NE(e, nullptr);
    e->get_int(v);
    EXPECT_EQ(v, 777);
    e->deallocate();
    e = s->fetch(ZV_StepPreemptWaitList);
    std::vector<string> l;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_vector(l));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "h.2.0");
    e->deallocate();
    coretest::LogCapture log(D_FULLDEBUG);
    // A code that nobody knows yields a null pointer and a log line, so callers of fetch() have to
    // check the result before using it.
    EXPECT_EQ(s->fetch(static_cast<ZV_Specification>(49999)), nullptr);
    EXPECT_TRUE(log.contains("is returning a NULL element for specification"));

    EXPECT_FALSE(s->scaleAcrossData);
    // The scale-across data does not exist until the first of its values arrives; insert() creates
    // it then, and the task count that follows lands in the same object.
    EXPECT_EQ(s->insert(ZV_StepScaleAcrossNodes, Element::allocate_int(6)), 1);
    ASSERT_TRUE(s->scaleAcrossData);
    EXPECT_EQ(s->scaleAcrossData->totalNodes, 6);
    s->insert(ZV_StepScaleAcrossTasks, Element::allocate_int(24));
    EXPECT_EQ(s->scaleAcrossData->totalTasks, 24);
    s->insert(ZV_StepLastDispatchTime, Element::allocate_int(0));
    EXPECT_EQ(s->lastDispatchTime, 777);  // 0 leaves it
    s->insert(ZV_StepLastDispatchTime, Element::allocate_int(999));
    // Any earlier value is replaced by a later one that is not 0, here 777 by 999.
    EXPECT_EQ(s->lastDispatchTime, 999);
}

TEST_F(StepRouting, ClustersOfAScaleAcrossStepOnlyForJobQueriesOnTheMainCluster) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    ScaleAcrossClusterStates& x = s->getScaleAcross()->distribution;
    // Two clusters are RECEIVED and one is SENT. Only those that received the step belong in the
    // list, hence the size of 2 further down.
    x.clusters.push_back(new StepCluster(cluster("east"), ScaleAcross::RECEIVED));
    x.clusters.push_back(new StepCluster(cluster("west"), ScaleAcross::SENT));
    x.clusters.push_back(new StepCluster(cluster("north"), ScaleAcross::RECEIVED));
    int ok = 0;
    struct Case {
        bool main;
        unsigned route;
        bool written;
    } cases[] = {{true, 0x3100001f, true}, {true, 0x31000093, false}, {false, 0x3100001f, false}};
    for (const Case& c : cases) {
        main_cluster(c.main);
        // Emptied for each row, so that the size read afterwards comes from this row's encoding
        // and not from the one before.
        s->setScaleAcrossClusters({});
        EXPECT_EQ(encodes_40120(s, c.route, ok), c.written) << c.main << " " << c.route;
        // Leaving the clusters out is not a failure: encode() succeeds in every row.
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(s->scaleAcrossClusters().size(), c.written ? 2u : 0u);
    }
    main_cluster(true);
    EXPECT_TRUE(encodes_40120(s, 0x3100001f, ok));
    EXPECT_EQ(wire_.refs[cluster("east")], 2);  // the step's list and its entry
    // No cluster arrived: nothing after the base and the list stays.
    for (StepCluster* e : x.clusters) e->state = ScaleAcross::SENT;
    EXPECT_FALSE(encodes_40120(s, 0x3100001f, ok));
    // With no cluster in the RECEIVED state the list is not rebuilt, so it still holds the two
    // from the encoding before.
    EXPECT_EQ(s->scaleAcrossClusters().size(), 2u);
    // A plain step adds nothing.
    cmStep* p = step_of(make_job("h.2", 1));
    EXPECT_FALSE(encodes_40120(p, 0x3100001f, ok));
    // Gives back the cluster references that the step's list still holds.
    s->setScaleAcrossClusters({});
}

TEST_F(StepRouting, ScheddJobListRecordsTheReportedState) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->state = STATE_RUNNING;
    // The two states differ on purpose: verify_content() has to bring the copy in line with the
    // real state and log it.
    s->stateCopy = STATE_IDLE;
    NetRecordStream in(XDR_DECODE);
    // This flag marks the transaction as the one whose reports are recorded; it has to be on the
    // stream before the step is verified.
    in.setRouteFlag(0x32000019);
    struct Report : InboundTransAction {
        Report(ZvStream& s) : InboundTransAction(s, nullptr) {}
        void do_command() override {}
    };
    Report* r = new Report(in);
    r->get_ref("test");
    // The step gets no transaction as an argument. It finds the one it is being decoded for
    // through the current thread, so that is where it must be set.
    Thread::current()->set_transaction(r);
    coretest::LogCapture log(D_ALWAYS);
    s->verify_content();
    // Taken off the thread before anything else, since the transaction is released at the end of
    // the test and its stream is a local variable.
    Thread::current()->set_transaction(nullptr);
    EXPECT_EQ(s->stateCopy, STATE_RUNNING);
    EXPECT_TRUE(log.contains(": Running from Schedd\n"));
    s->stateCopy = STATE_IDLE;
    s->verify_content();  // no such transaction: nothing
    EXPECT_EQ(s->stateCopy, STATE_IDLE);
    r->rel_ref("test");
}

TEST_F(StepRouting, ReconcileAndWaitForTheClusters) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    // Flag 0x4 says the cluster is up and 0x8 that it is ready, so 0xc has both and can be sent
    // the job.
    clusters_.flags[cluster("a")] = 0xc;
    clusters_.flags[cluster("b")] = 0xc;
    clusters_.flags[cluster("c")] = 0x4;  // up, not ready
    cmStep* copy = step_of(make_job("h.2", 1));
    // The copy contributes its cluster list; from that list the step builds its own entries and
    // their states.
    copy->setScaleAcrossClusters({cluster("a"), cluster("b"), cluster("c")});
    s->reconcileStepClusters(copy);
    ScaleAcrossClusterStates& x = s->getScaleAcross()->distribution;
    ASSERT_EQ(x.clusters.size(), 3u);
    EXPECT_EQ(x.clusters[0]->state, ScaleAcross::SENT);
    EXPECT_EQ(x.clusters[1]->state, ScaleAcross::SENT);
    // A cluster that is not ready is given up at once, without waiting for an answer.
    EXPECT_EQ(x.clusters[2]->state, ScaleAcross::TIMEOUT);
    // Two clusters still owe an answer, so the timer that limits the wait has to run.
    EXPECT_TRUE(x.timer->armed());
    // The answers arrive: the wait ends at once.
    x.clusters[0]->state = ScaleAcross::RECEIVED;
    x.clusters[1]->state = ScaleAcross::RECEIVED;
    // Both outstanding entries were set to RECEIVED above, so no entry is left in the SENT state;
    // the call returns and disarms the timer.
    s->waitForDistribute();
    EXPECT_FALSE(x.timer->armed());
    std::vector<ZvMCluster*> active;
    s->getScaleAcrossActiveSynchronizedClusters(active);
    EXPECT_TRUE(active.empty());  // none synchronised

    // An empty copy: every state NOT_SENT and the job sent again.
    copy->setScaleAcrossClusters({});
    s->reconcileStepClusters(copy);
    for (StepCluster* e : x.clusters) EXPECT_EQ(e->state, ScaleAcross::NOT_SENT);
    // The job is distributed again once. The count is still 1 after the next call, since a user
    // hold blocks the sending.
    EXPECT_EQ(clusters_.distributed.size(), 1u);
    s->flags |= Step::USER_HOLD;  // held: not sent again
    s->reconcileStepClusters(copy);
    EXPECT_EQ(clusters_.distributed.size(), 1u);
    // Only clusters that are down: all TIMEOUT, no timer.
    copy->setScaleAcrossClusters({cluster("c")});
    s->reconcileStepClusters(copy);
    // With nobody to wait for, an armed timer would have nothing to end.
    EXPECT_FALSE(x.timer->armed());
    copy->setScaleAcrossClusters({});
}

TEST_F(StepRouting, OldestVersionNeverRises) {
    cmStep* s = step_of(make_job("h.1", 1));
    // This machine of version 212 sits in svc_, but the installed services are wire_, where m1 has
    // version 200. The 200 is what the step must find.
    svc_.add_machine("m1")->version = 212;
    wire_.machines["m1"].reset(new FakeMachine("m1"));
    wire_.machines["m1"]->get_ref("fixture");
    wire_.machines["m1"]->version = 200;
    // The second name has no machine behind it; it must be skipped and not disturb the minimum
    // taken from the others.
    s->machines = {"m1", "unknown"};
    s->updateOldestZVVersion();
    EXPECT_EQ(s->oldestVersion, 200);
    wire_.machines["m1"]->version = 250;
    s->updateOldestZVVersion();
    // A machine that comes back with a higher version does not lift the value: it stays at
    // min(200, 250) = 200.
    EXPECT_EQ(s->oldestVersion, 200);
    // Not a checkpointable parallel step: nothing to do.
    s->stepVars()->checkpoint = StepVars::CKPT_NO;
    EXPECT_EQ(s->quarrexAddVarnHubxAdapterInfo(), 0);
    EXPECT_TRUE(s->peHomeHost().empty());
}

TEST_F(StepRouting, TopDogsTorusAndCheckpoints) {
    // Stands in for the running scheduler and answers from its own two fields, whatever top dog it
    // is asked about.
    struct TopDogs : SchedulerService {
        int64_t start = 0;
        bool persists = false;
        int kind() const override { return SCHEDULER_BACKFILL; }
        int64_t topdog_start_time(TopDog*) override { return start; }
        bool topdog_persists(TopDog*) override { return persists; }
    } dogs;
    // Counts how often a step is taken out of the wall clock queue and how often it is filed
    // there.
    struct WallClock : ClusterWire {
        int dequeued = 0, managed = 0;
        void dequeue_wallclock(cmStep*) override { ++dequeued; }
        void manage_wallclockqueue(cmStep*) override { ++managed; }
    } td;
    install_step_subsystems(&td);
    // The previous scheduler is kept and put back at the end, because dogs lives only as long as
    // this test.
    SchedulerService* saved = set_running_scheduler(&dogs);
    cmStep* s = step_of(make_job("h.1", 1));
    // Only a handle to pass around and compare. No TopDog lies behind it, so it must never be
    // dereferenced.
    TopDog* dog = reinterpret_cast<TopDog*>(&dogs);
    dogs.start = 100000;
    coretest::LogCapture log(D_SCHED);
    s->printTopDogData(dog);
    // The step has no start time on record yet, which makes it a new top dog. Printing comes
    // before setTopDogData(), which would overwrite the time compared against.
    EXPECT_TRUE(log.contains("is a new top dog. Start time is "));
    s->setTopDogData(dog);
    EXPECT_EQ(s->topDogMark, 1);
    // The mark and the estimated start are always set, but the pointer is kept only for a top dog
    // that persists.
    EXPECT_EQ(s->topDog, nullptr);  // not persistent
    EXPECT_EQ(s->estimatedStartTime(), 100000);
    s->printTopDogData(dog);
    EXPECT_TRUE(log.contains("remains a top dog, no change in start time."));
    // Printing compares with the stored 100000, so 99910 is reported as 90 seconds earlier.
    dogs.start = 100000 - 90;
    s->printTopDogData(dog);
    EXPECT_TRUE(log.contains("remains a top dog, start time decreased by 90 seconds."));
    dogs.persists = true;
    s->setTopDogData(dog);
    EXPECT_EQ(s->topDog, dog);
    s->clearTopDogData();
    // Clearing resets mark, pointer and estimate together, so no start time outlives the top dog.
    EXPECT_EQ(s->topDogMark, 0);
    EXPECT_EQ(s->topDog, nullptr);
    EXPECT_EQ(s->estimatedStartTime(), 0);

    EXPECT_TRUE(s->jxRequirementsSatisfied(nullptr));  // no requirements
    s->stepVars()->jxRequirements = "Memory >= 1024";
    // Without a machine the name Memory has no value. An undecided requirement counts as not
    // satisfied, while the constant expression below can be decided without one.
    EXPECT_FALSE(s->jxRequirementsSatisfied(nullptr));  // cannot be decided yet
    s->stepVars()->jxRequirements = "1 == 1";
    EXPECT_TRUE(s->jxRequirementsSatisfied(nullptr));
    s->interferingPartitions.insert("P1");
    EXPECT_TRUE(s->interferingPartitionsAreFree());  // unknown ids count as free

    CmCkptUpdateData* u = new CmCkptUpdateData;
    u->get_ref("test");
    u->event = CkptUpdateData::CKPT_START;
    u->startTime = 1000;
    u->endTime = 1000;
    u->processData(s);
    // The start of a checkpoint takes the step out of the wall clock queue; its end files it
    // again, once the end times have been moved.
    EXPECT_EQ(td.dequeued, 1);
    s->expectedEndTime = 0x7fffff00;
    s->softLimitEndTime = 5000;
    u->event = CkptUpdateData::CKPT_END;
    u->processData(s);  // no duration: end times stay, filed again
    EXPECT_EQ(s->softLimitEndTime, 5000);
    EXPECT_EQ(td.managed, 1);
    u->endTime = 1600;
    u->processData(s);
    // The checkpoint lasted 1600 - 1000 = 600 seconds, and both end times move by that much.
    // 0x7fffff00 + 600 would overflow 32 bits and is held at 0x7fffffff, while 5000 becomes 5600.
    EXPECT_EQ(s->expectedEndTime, 0x7fffffff);
    EXPECT_EQ(s->softLimitEndTime, 5600);
    EXPECT_EQ(td.managed, 2);
    u->rel_ref("test");
    // td is a local variable, so the fixture's services must be back in place before it goes out
    // of scope.
    install_step_subsystems(&wire_);
    set_running_scheduler(saved);
}

// A known code whose element is of the wrong type fails the record, for the
// daemon's own codes as for the base step's.
TEST_F(StepRouting, AKnownCodeWithAnElementOfTheWrongTypeFailsTheRecord) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->lastDispatchTime = 777;
    coretest::LogCapture log(D_ALWAYS);
    for (ZV_Specification code : {ZV_StepState, ZV_StepScaleAcrossNodes, ZV_StepScaleAcrossTasks,
                                  ZV_StepLastDispatchTime})
        EXPECT_EQ(s->insert(code, Element::allocate_string("twelve")), 0) << specification_name(code);
    // A refused element must leave the value as it was, not reset it.
    EXPECT_EQ(s->lastDispatchTime, 777);
    // The whole record: the allocation hook makes the daemon's step.
    std::string bytes = zvtest::xdr_ints({17, KIND_STEP, (int)ZV_StepState}) + zvtest::string_elem("twelve") +
                        zvtest::xdr_ints({0});
    auto r = zvtest::decoder(bytes);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(*r, e), 0);
    // A failed decode leaves no half-built step behind in e, so the caller has nothing to free.
    EXPECT_EQ(e, nullptr);
    // A good element still goes in.
    EXPECT_EQ(s->insert(ZV_StepState, Element::allocate_int(STATE_RUNNING)), 1);
    EXPECT_EQ(s->state, STATE_RUNNING);
}

// The step's table decodes straight into the step; the daemon's own codes,
// outside it, still reach cmStep::insert from the wire.
TEST_F(StepRouting, TheDaemonsCodesFromTheWireReachItsInsert) {
    // The codes must be missing from both tables. If one were listed there, decoding would store
    // it directly and cmStep::insert would be bypassed.
    for (ZV_Specification code : {ZV_StepScaleAcrossNodes, ZV_StepScaleAcrossTasks, ZV_StepLastDispatchTime}) {
        EXPECT_EQ(Step::fields().find(code), nullptr) << specification_name(code);
        EXPECT_EQ(JobStep::fields().find(code), nullptr) << specification_name(code);
    }
    // The daemon's codes stand between two codes of the base step, so the id at the end arrives
    // only if decoding carries on properly after each of them.
    std::string bytes = zvtest::xdr_ints({17, KIND_STEP, (int)ZV_StepState}) + zvtest::int_elem(STATE_RUNNING) +
                        zvtest::xdr_ints({(int)ZV_StepScaleAcrossNodes}) + zvtest::int_elem(6) +
                        zvtest::xdr_ints({(int)ZV_StepLastDispatchTime}) + zvtest::int_elem(555) +
                        zvtest::xdr_ints({(int)ZV_StepId}) + zvtest::string_elem("h.1.0") + zvtest::xdr_ints({0});
    auto r = zvtest::decoder(bytes);
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(*r, e), 1);
    // The cast succeeds only if decoding created the daemon's own step rather than a plain base
    // step.
    auto* s = dynamic_cast<cmStep*>(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, STATE_RUNNING);
    EXPECT_EQ(s->id(), "h.1.0");
    ASSERT_TRUE(s->scaleAcrossData);
    EXPECT_EQ(s->scaleAcrossData->totalNodes, 6);
    EXPECT_EQ(s->lastDispatchTime, 555);
    // Nobody took a reference on the decoded step, so it is freed here.
    s->free_if_unheld();
}

// What a job asks of the machines reaches the daemon's step: the host list,
// the provision_node=NONE demand and the processor-affinity request made
// from the affinity texts.
TEST_F(StepRouting, TheMachinesAStepAsksForSurviveTheWire) {
    struct Case {
        const char* rset;
        const char* task_affinity;
        std::vector<int> mcm;
        // What the texts must turn into. "core(2)" gives core_kind 1 with 2 units, " CPU ( 3 ) "
        // gives 2 with 3 since case and blanks do not matter, and a bare "cpu" means 1 unit. Mode
        // is 0 only in the row that asks for no affinity.
        int type, core_kind, units, memory_kind, adapter_kind, mode;
    } cases[] = {
        {"", "", {}, 3, 0, 0, 0, 5, 0},  // no affinity asked
        {"RSET_MCM_AFFINITY", "", {1, 4, 7}, 0, 0, 0, 1, 4, 2},
        {"rset_consumable_cpus", "", {}, 1, 0, 0, 0, 5, 2},
        {"my_set", "", {0}, 2, 0, 0, 0, 5, 2},
        {"", "core(2)", {}, 3, 1, 2, 0, 5, 2},
        {"", " CPU ( 3 ) ", {}, 3, 2, 3, 0, 5, 2},
        {"", "cpu", {}, 3, 2, 1, 0, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rset) + "/" + c.task_affinity);
        cmStep* s = step_of(make_job("h.1", 1));
        s->hostList = {string("nodeA"), string("nodeB")};
        s->provisionNoneDemand = 1;
        // Only the texts and plain numbers are set on the sending step. The structured requests
        // read from the copy further down have to be made from them.
        s->pcellInfo = c.rset;
        s->taskAffinity = c.task_affinity;
        s->mcmAffinity = c.mcm;
        s->cpusPerCore = 2;
        s->parallelThreads = 4;
        int ok = 0;
        // Routed through an Element pointer, so the record carries the step's kind and the decoder
        // can create the right object from it.
        std::string bytes = zvtest::encode_record([&](ZvStream& w) { return w.route(static_cast<Element* const&>(s)); }, &ok);
        ASSERT_EQ(ok, 1);
        auto r = zvtest::decoder(bytes);
        Element* e = nullptr;
        ASSERT_EQ(Element::route_decode(*r, e), 1);
        cmStep* back = dynamic_cast<cmStep*>(e);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->hostList, (std::vector<string>{string("nodeA"), string("nodeB")}));
        EXPECT_EQ(back->provisionNoneDemand, 1);
        EXPECT_EQ(back->pcellReq.type, c.type);
        EXPECT_EQ(back->pcoreReq.kind, c.core_kind);
        EXPECT_EQ(back->pcoreReq.units_per_task, c.units);
        // The core request is held twice, on its own and inside the pcell request, and both must
        // agree.
        EXPECT_EQ(back->pcellReq.pcore.kind, c.core_kind);
        EXPECT_EQ(back->pcoreReq.cpus_per_core, 2);
        EXPECT_EQ(back->pcoreReq.parallel_threads, 4);
        // The values come from the MCM list only in the RSET_MCM_AFFINITY row, where {1, 4, 7}
        // gives memory 1 and adapter 4. The list {0} next to a set's own name leaves them at 0 and
        // 5.
        EXPECT_EQ(back->pcellReq.mcm.memory_kind, c.memory_kind);
        EXPECT_EQ(back->pcellReq.mcm.adapter_kind, c.adapter_kind);
        // The link back must name the decoded step. One that still named the sender's step would
        // dangle once that step is gone.
        EXPECT_EQ(back->pcellReq.step, back);
        EXPECT_EQ(back->affinityMode, c.mode);
        Element::free_decoded(e);
    }
}

// A task affinity of no known form refuses the step's record.
TEST_F(StepRouting, ATaskAffinityOfNoKnownFormRefusesTheStep) {
    // The five ways to go wrong: an unknown word, a count of 0, a count that is no number, a
    // missing closing parenthesis and a count too large for 32 bits.
    for (const char* text : {"socket(2)", "core(0)", "core(x)", "core(2", "cpu(99999999999)"}) {
        SCOPED_TRACE(text);
        cmStep* s = step_of(make_job("h.1", 1));
        s->taskAffinity = text;
        std::string bytes = zvtest::encode_record([&](ZvStream& w) { return w.route(static_cast<Element* const&>(s)); });
        auto r = zvtest::decoder(bytes);
        Element* e = nullptr;
        // Capturing starts after the encoding, so the message found below comes from the decoding
        // side.
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(Element::route_decode(*r, e), 0);
        // The whole step is refused, not just its affinity, and the caller is left with a null
        // pointer.
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(log.contains("is neither core(n) nor cpu(n)")) << log.text();
    }
}
