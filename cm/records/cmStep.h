// The central manager's job step: the platform's Step with everything the
// daemon keeps about it while it is queued, scheduled, started, preempted
// and finished. Every step the library makes in this daemon is a cmStep
// (cm::allocStep installed as Step::_allocFcn).
//
// Each field is named once, as the step's own description names it; the
// names other parts of the system use for the same fields are noted beside
// them. Operations of later parts live in .cpp files of their own.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cm/machines/AffinityRequests.h"
#include "cm/records/Links.h"
#include "cm/records/LockRanks.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "util/LazyMember.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/LazySemaphore.h"
#include "zvapi/core/PooledSemaphore.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/job/Step.h"

class Accumulator;
class AuxClassRec;
class ClassRec;
class ClusterPin;
class cmJob;
class DecisionResult;
class cmJxBP;
class cmJxPartition;
class cmMachine;
class GroupRec;
class OutboundTransAction;
class RejectedStepMach;
class ScaleAcrossStepData;
class SchedWindow;
class TopDog;
class UserRec;
class ZvMCluster;
class ZvNetworkUsage;

// The machines a step runs on, in charge order. It grows as machines are
// assigned and is never sized by what the step asks for; reading past the
// end answers none.
class RunMachines {
public:
    cmMachine* first() const { return v_.empty() ? nullptr : v_.front(); }
    cmMachine* operator[](int i) const { return i >= 0 && i < size() ? v_[(size_t)i] : nullptr; }
    // The slot, made (empty) when the array is shorter.
    cmMachine*& operator[](int i);
    void assign(const std::vector<cmMachine*>& ms) { v_ = ms; }
    void assign(std::vector<cmMachine*>&& ms) { v_ = std::move(ms); }
    void clear() { std::vector<cmMachine*>().swap(v_); }
    int size() const { return (int)v_.size(); }
    size_t capacity() const { return v_.capacity(); }

private:
    std::vector<cmMachine*> v_;
};

class cmStep : public Step {
public:
    // Bits of stepMarks.
    enum : unsigned {
        MARK_VERIFY = 0x1,
        MARK_QUEUE = 0x2,
        MARK_JUST_ARRIVED = 0x4,
        MARK_QUEUED = 0x8,
        MARK_INITIALIZED = 0x10,
        MARK_CHARGED = 0x20,      // real resources charged by the planner
        MARK_TRACKER_CHARGED = 0x40,  // the tracker charged the step's machines once
    };
    // Step flags the records use (stepFlags of the platform step).
    enum : unsigned {
        FLAG_NOT_QUEUED_USER = 0x20,
        FLAG_NOT_QUEUED_GROUP = 0x40,
        FLAG_NOT_QUEUED_CLASS_USER = 0x80,
    };

    cmStep();
    ~cmStep() override;

    // A step's state changes under "Update Queues" (asserted in debug
    // builds): the queues it is filed in follow its state.
    void changeState(int s);
    // Told of every state change and preemption (under "Update Queues");
    // null when nobody listens.
    static std::atomic<void (*)(cmStep*)> state_observer;

    // Steps that entered the daemon (step initialisation counts them).
    static int32_t GlobalStepCnt;

    // The queue order: favoured step, favoured user, higher sysprio, earlier
    // queueOrderDate, smaller stepSequence (unsigned).
    static int queueOrder(const cmStep* a, const cmStep* b);

    CountedLink<cmMachine> scheddMachine;
    cmMachine* firstRunMachine = nullptr;          // no reference
    UserRec* userRec = nullptr;
    GroupRec* groupRec = nullptr;
    ClassRec* classRec = nullptr;
    AuxClassRec* userClassRec = nullptr;           // the user's class-user record
    AuxClassRec* groupClassRec = nullptr;          // the group's class record
    CountedLink<cmJob> jobRec;
    RunMachines run_mach;                          // the machines charged, grown as they are assigned
    LeanString preemptedBy;                        // the preempting step's id
    int64_t preemptEventTime = -1;
    int64_t preemptorEndTime = -1;
    int32_t preemptEvent = 1;                      // 0 preempted, 1 resumed
    int32_t preemptStepKind = 0;                   // 0 running, 1 preempted, 2 starting, 3 top dog
    string scheduleReasons;
    LazyMember<Vector<string>> downMachineNames;
    LazyMember<UiList<RejectedStepMach>> rejectedMachines;  // newest first, not owned
    int32_t vectorMapTime = 0;
    int32_t jobQueueDate = 0;
    int32_t queueOrderDate = 0;
    int32_t admissionCheckTime = 0;                // the time it last became queueable
    int64_t execSize = 0;
    int32_t stepSequence = 0;                      // the arrival number
    int32_t queuedState = 0;                       // the recorded state
    struct timeval queuedSince = {0, 0};
    struct timeval assignedQueueTime = {0, 0};
    double arrivalMicros = 0;                      // the arrival time in microseconds
    SimpleVector<BitVector*> nodeMachineMaps;      // owned
    int32_t vectorMapGeneration = -1;
    int32_t runMachineCount = 0;
    uint32_t stepMarks = 0;
    int32_t startPending = 0;
    LazyMember<Vector<int>> nodeOrder;
    LazyMember<Vector<int>> nodeWorkVector;
    int32_t vectorMapStale = 0;
    int32_t maxTasksOnCluster = 0;
    int32_t usableMachines = 0;
    int32_t tasksPossible = 0;
    LazySemaphore scaleAcrossLock{lockrank::StepScaleAcross};  // made on first use
    LazyMember<UiList<OutboundTransAction>> activeTransactions;  // each holding a reference
    int32_t expectedEndTime = 0;
    int32_t initialEndTime = 0;
    int32_t softLimitEndTime = 0;
    // The SYSPRIO inputs.
    int32_t GroupQueuedJobs = 0;
    int32_t GroupRunningJobs = 0;
    int32_t GroupTotalJobs = 0;
    int32_t GroupTotalShares = 0;
    int32_t GroupUsedShares = 0;
    int32_t GroupUsedJxShares = 0;
    int32_t UserQueuedJobs = 0;
    int32_t UserRunningJobs = 0;
    int32_t UserTotalJobs = 0;
    int32_t UserTotalShares = 0;
    int32_t UserUsedShares = 0;
    int32_t UserUsedJxShares = 0;
    int32_t JobIsNimbrel = 0;
    int32_t QDate = -1;
    int32_t nodeCount = 0;
    LazySemaphore activeTransactionsLock{lockrank::ActiveTransactions};  // made on first use
    TopDog* topDog = nullptr;
    int64_t lastDispatchTime = 0;                  // routed as 40003
    int32_t queuePosition = 0;                     // the waiting-queue position (1-based)
    // The waiting queue the position counts in (0 none, 1 system
    // preempted, 2 global wait, 4 fastpath); both under waitingQueueLock.
    int32_t waitingQueueId = 0;
    [[no_unique_address]] PooledSemaphore<lockrank::WaitingQueue> waitingQueueLock;  // the "waitingqueue" lock
    LazyMember<Vector<string>> preemptWaitList;    // routed as 40078
    LazyMember<SimpleVector<string>> interferingPartitions;
    CountedLink<cmJxPartition> jxPartition;
    SchedWindow* schedWindow = nullptr;
    int32_t extraWallClock = 0;
    int32_t pendingExitCode = 0;
    LeanString rejectMessage;
    OwnedLink<ScaleAcrossStepData> scaleAcrossData;
    LeanString scaleAcrossMessages;
    // Counts, marks and flags kept together, so that they pack.
    int32_t softLimitSent = 0;
    int32_t holdAndVacate = 0;
    int32_t vacateRequeue = 0;                     // the vacated mark
    unsigned char coscheduleMark = 0;
    unsigned char recurringMark = 0;
    // Set when a build found the cluster too small and cleared the map's
    // bits, keeping its entries: the next build evaluates every machine.
    unsigned char vectorMapCleared = 0;
    unsigned char preemptDependencyMark = 0;
    unsigned char preemptResourcesReleased = 0;    // resources-preempted flag
    unsigned char preemptWaitListCurrent = 1;
    unsigned char windowsCharged = 0;
    unsigned char virtualAssigned = 0;
    unsigned char fastpathStep = 0;
    unsigned char provisionStep = 0;
    unsigned char windowAccounting = 1;
    unsigned char usesPreemptedWindows = 0;
    // A preempted step placed for now that took its windows back from the
    // free-preempted pools (the resume test of node selection).
    unsigned char holdsPreemptedWindows = 0;
    unsigned char scheduleForNow = 0;
    unsigned char topDogStartComputed = 0;
    unsigned char tryPreemption = 0;
    unsigned char scheduledThisPass = 0;
    // 1 while increment_count's per-machine task counts stand (the
    // schedulers other than backfill).
    unsigned char tasksCharged = 0;
    CountedLink<Accumulator> startAccumulator;

    // The schedule result of the step's last decision (none: null), which
    // the job query reads: kept until the step is decided again, starts
    // running or ends. Read and replaced under the step's lock.
    Ref<DecisionResult> scheduleResult() const;
    // Makes `r` the step's result (null: gives it up); the previous one is
    // released.
    void scheduleResult(DecisionResult* r);

    // ---- the machine map's per-machine results and what the step asks
    // that the map reads (with the base step's host list and
    // provision_node=NONE demand)
    // By machine number: the tasks of the step the machine can take, 0 not
    // usable (or not looked at), or a negative reason code. Steps of one
    // shape mapped while no machine changed share one table; a build that
    // writes entries copies a shared table first (a table with more than
    // one holder is never written: a decision's result keeps its runs by
    // the table it was made from).
    std::shared_ptr<Vector<int>> maxMachineTasks;
    // The entry of a machine number (0 when absent).
    int machine_tasks(int machine_number) const {
        const Vector<int>* v = maxMachineTasks.get();
        return v && machine_number >= 0 && machine_number < v->size() ? (*v)[machine_number] : 0;
    }
    // The processor-affinity request and mode (only mode 2 engages the
    // affinity tests), taken from the base step's routed affinity texts
    // when the step arrives (with pcoreReq below).
    PcellReq pcellReq;
    int32_t affinityMode = 0;
    static constexpr int32_t AFFINITY_REQUESTED = 2;
    // Fills the three from the routed texts; false for a task affinity of
    // no known form.
    bool take_affinity_request();

    // The job as the daemon holds it (the link jobRec).
    cmJob* job_rec() const { return jobRec.get(); }

    // Kept beside the step's own fields for the operations below.
    int32_t topDogMark = 0;          // while the step is a top dog
    int32_t persistentTopDogFudge = 0;  // seconds a persistent top dog adds
    int32_t dispatchPosition = 0;    // its number in the pass's queue order
    int32_t oldestVersion = ZV_PROTOCOL_VERSION;  // lowest protocol version of its machines
    int32_t preemptCount = 0;
    // The parallel-environment home texts ("" until set).
    const LeanString& peHomeHost() const { return peHome().host; }
    const LeanString& peHomeAdapter() const { return peHome().adapter; }
    const LeanString& peHomeNetwork() const { return peHome().network; }
    const LeanString& peHomePhysnet() const { return peHome().physnet; }
    void setPeHome(const string& host, const string& adapter, const string& network, const string& physnet);

    // ---- initialisation, step context and system priority
    void initialize();
    // The state a step sent in a passing state is filed in (Idle for 15,
    // Starting for Pending, Running for the pending ends, Removed for
    // Remove Pending); -1 when it is filed as sent.
    static int settled_state(int state);
    int calculate_sysprio();
    void get_fair_share_values();
    // While one is open on a thread, calculate_sysprio there reads the
    // configuration it pinned, and whether fair share is on, instead of
    // looking both up for each step (a run over many steps).
    class SysprioScope {
    public:
        SysprioScope();
        ~SysprioScope();
        SysprioScope(const SysprioScope&) = delete;
        SysprioScope& operator=(const SysprioScope&) = delete;

    private:
        friend class cmStep;
        std::unique_ptr<ClusterPin> pin_;
        bool fair_share_on_;
        const SysprioScope* outer_;
    };
    // The SYSPRIO variables (names without case), else the step's keywords.
    Element* fetch(const char* name) override;
    // Node positions from the largest initiator count to the smallest.
    void buildNodeOrder();

    // ---- routing and content checks
    int encode(ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    int insert(ZV_Specification spec, Element* e) override;
    int verify_content() override;

    // ---- reservation binding
    // Binds the step to the reservation `id` (empty: to none) in the way
    // given (4 firm, 8 soft); the next build of its machine map evaluates
    // every machine again.
    void bindReservation(const string& id, int binding);

    // ---- scheduling queries
    int32_t expectedWallClockRemaining();
    // The end of a run from `start` (the field expectedEndTime is the
    // running step's end).
    int64_t expectedEndTimeAt(int64_t start);
    virtual int updateWallClockUsed();
    void adj_expected_end_time(int32_t seconds);
    void adj_soft_limit_end_time(int32_t seconds);
    bool willEndBy(int64_t t);
    int64_t eligible() const { return eligibleTime; }
    void eligible(int64_t t);
    bool isSchedulable() const;
    bool dependencyCanBeEvaluated(int* result = nullptr);
    bool usesMachine(cmMachine* m);
    bool sharesMachinesWithStep(cmStep* other);
    void removeMachines();
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    void dispatched(int64_t t);
    int createJobKey();
    void recordJobKey();
    void returnJobKey();
    void transformStep();
    bool coscheduleStepStartable();

    // ---- scale-across data
    void initializeScaleAcrossStepData();
    ScaleAcrossStepData* getScaleAcross();
    void reconcileStepClusters(cmStep* other);
    void waitForDistribute();
    void getScaleAcrossActiveSynchronizedClusters(std::vector<ZvMCluster*>& out);
    // Lowers oldestVersion to the lowest last-known version of the step's
    // machines: those of its machine list found by name, or the given
    // machines (the list's own, as the start has them at hand).
    void updateOldestZVVersion();
    void updateOldestZVVersion(const std::vector<cmMachine*>& machines);
    int quarrexAddVarnHubxAdapterInfo();
    // The clusters named in a copy of the step received from elsewhere
    // (each held with a reference), replaced as a whole.
    std::vector<ZvMCluster*> scaleAcrossClusters() const;
    void setScaleAcrossClusters(const std::vector<ZvMCluster*>& clusters);

    // ---- top dog, torus and coschedule
    void printTopDogData(TopDog* td);
    void setTopDogData(TopDog* td);
    void clearTopDogData();
    bool jxRequirementsSatisfied(cmJxBP* bp);
    bool interferingPartitionsAreFree();
    void turnOnScheduleForNowOnCoscheduleStep();
    void turnOffScheduleForNowOnCoscheduleStep();

    // ---- preemption: rules, orders, history and counters
    // Ids of the steps this step preempted (filled by the planner).
    LazyMember<SimpleVector<string>> preemptedSteps;
    int32_t preemptOrderValue = 0;    // sent in the preempt order unchanged
    int32_t mplID = 0;                // multiprogramming level index, -1 preempted
    int64_t userHoldStartTime = 0;
    int64_t systemHoldStartTime = 0;
    // Who preempted the step (a step id, "user-initiated-unpreempted",
    // "Zorvane" or empty).
    LeanString& preemptorName() { return preemptingStepId; }
    bool coscheduled();

    int getPreemptRuleForSingleStep(cmStep* other, int& rule, int& method);
    int getPreemptRuleForStep(cmStep* other, int& rule, int& method);
    int getPreemptRuleForStep(cmStep* other, int& rule);
    int canPreemptStep(cmStep* other);
    int canPreempt();
    int isStepPreemptable();
    void turnOnTryPreemptionOnCoscheduleStep();
    void turnOffTryPreemptionOnCoscheduleStep();

    void preempt();
    void preempt_hold();
    void preempt_nohold();
    void preempt_unhold();
    void terminate(string& requester, int mode);
    bool preemptedStepStartable();
    void preempt_used_resources();

    int generatePreemptionLog();
    void log_preempted_resources();

    // The step's physical-core request (kind 0: none), which the core
    // managers charge and give back its CPU usages by.
    PCoreReq pcoreReq;

    // ---- adapter windows and network usages
    // The step's network usages (owned), built by buildNetworkUsage.
    LazyMember<std::vector<ZvNetworkUsage*>> networkUsages;
    void clearNetworkUsages();
    static Vector<ZvNetworkUsage*>& buildNetworkUsage(cmStep* s, Vector<ZvNetworkUsage*>& out, uint64_t network_id);
    void releaseNetwork(cmMachine* m, int tasks, bool exclusive_release);
    // The window counts of a preempted or preempting step after a restart,
    // on all its machines (those not yet reported wait on the machine's
    // recovery list) or on one reported machine. The caller holds the
    // step's lock and no machine's: the preemptor's and the preempted
    // steps' locks are taken first, then the machines' (in machine-number
    // order).
    void recoveryStepWindowResources();
    void recoveryStepWindowResourcesOnMachine(cmMachine* m);
    void userSuspendStep();
    void emptyPreemptedStep();
    void emptyPreemptedStepOnCoscheduleStep();
    void preemptedStepStarted();
    void preemptedStepStartOnCoscheduleStep();
    void removeStartingPreemptingStep(cmStep* new_preemptor);
    bool hasWindowUsage() const;

    // ---- counters: the step's charge on its machines and records
    void increment_count();
    void decrement_count();
    // The step's variables ask for inbound or outbound data staging: its
    // tasks and preempted initiators count apart on a machine.
    bool stagesData();

private:
    // Kept apart: only checkpointable parallel steps have them.
    struct PeHome {
        LeanString host, adapter, network, physnet;
    };
    const PeHome& peHome() const;
    std::unique_ptr<PeHome> peHome_;
    std::unique_ptr<ClusterList> scaleAcrossClusters_;  // made with the first clusters
    DecisionResult* scheduleResult_ = nullptr;  // one reference held
};

// Copies the stanza priorities and the queue date into a step.
void build_step_context(cmStep* step);
