// Job steps: JobStep (identity, the user's variables) and Step (state,
// priorities, times, messages, nodes, machines).
//
// Every step a process makes or decodes comes from Step::_allocFcn, so a
// daemon that installs its own function (the central manager's cmStep) gets
// its own subclass from every decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "util/ContextList.h"
#include "util/LazyContextList.h"
#include "util/LazyMember.h"
#include "util/UiList.h"
#include <vector>
#include "zvapi/core/PooledSemaphore.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/job/NameList.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/FieldTable.h"

class Job;
class ZvStream;

// Resource usage words of a step: user and system time (seconds,
// microseconds each), then the fourteen rusage counters. Kept only once a
// word is not zero: most steps the daemon holds never report any.
class RusageWords {
public:
    static constexpr int WORDS = 18;
    int64_t operator[](int i) const { return w_ ? (*w_)[i] : 0; }
    void set(int i, int64_t v);
    std::vector<int64_t> words() const;
    // False, and nothing changed, unless `v` holds WORDS values.
    bool assign(const std::vector<int64_t>& v);

private:
    std::unique_ptr<std::array<int64_t, WORDS>> w_;
};

// Step states by number.
enum StepState {
    STATE_IDLE = 0,
    STATE_PENDING = 1,
    STATE_STARTING = 2,
    STATE_RUNNING = 3,
    STATE_COMPLETE_PENDING = 4,
    STATE_REJECT_PENDING = 5,
    STATE_REMOVE_PENDING = 6,
    STATE_VACATE_PENDING = 7,
    STATE_COMPLETED = 8,
    STATE_REJECTED = 9,
    STATE_REMOVED = 10,
    STATE_VACATED = 11,
    STATE_CANCELED = 12,
    STATE_NOT_RUN = 13,
    STATE_TERMINATED = 14,
    STATE_IDLE_15 = 15,  // an idle-like state without a name of its own
    STATE_SUBMISSION_ERR = 16,
    STATE_HOLD = 17,
    STATE_DEFERRED = 18,
    STATE_NOT_QUEUED = 19,
    STATE_PREEMPTED = 20,
    STATE_PREEMPT_PENDING = 21,
    STATE_RESUME_PENDING = 22,
    STATE_COUNT = 23
};

// One machine's status for a step (the step's machine-status list).
class StepMachineStatus : public Routed<StepMachineStatus> {
public:
    using DirectDecoding = StepMachineStatus;  // FieldTable.h
    StepMachineStatus() = default;
    StepMachineStatus(const string& m, int st) : machineName(m), state(st) {}
    int sub_type() const override { return KIND_STEPMACHINESTATUS; }
    static const FieldTable<StepMachineStatus>& fields();
    const char* stateName() const { return step_state_name(state); }

    string machineName;
    int state = 0;

protected:
    const char* ref_kind() const override { return "STEPMACHINESTATUS"; }
};

// The step's identity and the user's variables.
class JobStep : public Routed<JobStep> {
public:
    using DirectDecoding = JobStep;  // FieldTable.h
    JobStep() = default;
    ~JobStep() override = default;
    static const FieldTable<JobStep>& fields();

    const string& id() const { return id_; }
    void setId(const string& id) { id_ = id; }
    // "<job name>.<number>" for a step of a job.
    void createId();

    StepVars* stepVars();  // made on first use
    void stepVars(StepVars* v) { stepVars_ = Ref<StepVars>(v, "JobStep::stepVars"); }
    TaskVars* taskVars();  // made on first use
    void taskVars(TaskVars* v) { taskVars_ = Ref<TaskVars>(v, "JobStep::taskVars"); }
    bool hasStepVars() const { return bool(stepVars_); }

    Job* job() const { return job_; }
    void setJob(Job* j) { job_ = j; }

    Element* key() override { return Element::allocate_string(id_); }
    int matches(Element* key) override;
    static constexpr bool matchesByKey = true;

    string name;
    int number = 0;

protected:
    string id_;
    Ref<StepVars> stepVars_;
    Ref<TaskVars> taskVars_;
    Job* job_ = nullptr;  // the job whose step list holds the step
};

class Step : public Routed<Step, JobStep> {
public:
    using DirectDecoding = Step;  // FieldTable.h
    typedef Step* (*AllocFcn)();
    // The creation hook; null: a plain Step.
    static AllocFcn _allocFcn;
    // A new step through the hook.
    static Step* allocate();

    // Bits of `flags` the platform itself knows.
    enum : unsigned {
        SYSTEM_HOLD = 0x8,
        USER_HOLD = 0x10,
        FAVORED = 0x4,
        BULKXFER = 0x1000,
        IMMEDIATE = 0x10000,
        NO_ALLOCATE = 0x20000,
        KEEP_SYSPRIO = 0x200000,
        SCHEDD_DOWN = 0x2000000,
        HAS_DEPENDENCY = 0x40000000,
    };
    // Values of `jobType` (the step's mode).
    enum { SERIAL, PARALLEL, PVM, NQS, NIMBREL };
    // Values of `nodeUsage` (sharing).
    enum { SHARED, SHARED_STEP, NOT_SHARED_STEP, NOT_SHARED, SLICE_NOT_SHARED };

    Step();
    // Leaves its job's step list.
    ~Step() override;
    int sub_type() const override { return KIND_STEP; }
    static const FieldTable<Step>& fields();
    // A step decoded again (in place) takes its lists as sent, not added
    // to the ones it had.
    int decode(ZV_Specification spec, ZvStream& s) override;
    // The table's fields, then 40125 only when the suspendable setting is
    // not its default 1 (a suspendable step sends what it always sent).
    int encode(ZvStream& s) override;
    int verify_content() override;

    // The step's lock. With a stream whose route flag is 0x27000000 the
    // calls do nothing. Traced under D_LOCK with the caller and line.
    void contextLock(ZvStream* s, const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE()) {
        writeLock(this, s, caller, line);
    }
    void contextReadLock(ZvStream* s, const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE()) {
        readLock(this, s, caller, line);
    }
    void contextUnLock(ZvStream* s, const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE()) {
        unlock(this, s, caller, line);
    }
    // The same for a step that may be null (which only logs).
    static void writeLock(Step* st, ZvStream* s, const char* caller, int line);
    static void readLock(Step* st, ZvStream* s, const char* caller, int line);
    static void unlock(Step* st, ZvStream* s, const char* caller, int line);
    // Without a stream (the lists that route their members): the stream of
    // the request the thread runs, if any.
    void contextLock() override { contextLock(requestStream(), "virtual void Step::contextLock()", 0); }
    void contextReadLock() override {
        contextReadLock(requestStream(), "virtual void Step::contextReadLock()", 0);
    }
    void contextUnLock() override { contextUnLock(requestStream(), "virtual void Step::contextUnLock()", 0); }
    static ZvStream* requestStream();
    Semaphore& stepLock() { return stepLock_; }
    // A job's step list sends the step when the request the thread runs
    // lets it through (TransAction::enableRouteOf).
    int enableRoute() override;

    // A text of the step for dumps: its id, state, priorities, dates and
    // shape, one "name: value" item per line.
    string to_string();

    // Names and classes of states.
    static const char* stateName(int state);
    const char* stateName() const { return stateName(state); }
    static int isIdleLike(int state);
    static int isRunningLike(int state);
    int isIdleLike() const { return isIdleLike(state); }
    int isRunningLike() const { return isRunningLike(state); }
    // Completed, Removed, Canceled or Not Run.
    static bool isFinished(int state);
    // Logs "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)" and moves
    // the states along; nothing when the step already is in `s`.
    void changeState(int s);

    static const char* jobTypeName(int v);
    static const char* nodeUsageName(int v);

    // Messages, estimated start time and considered-at time, under the
    // messages lock.
    string& getMessages(string& out);
    string messagesCopy();
    void setMessages(const char* text);
    void messages(const char* text);
    void clearMessages();
    void estimatedStartTime(int64_t t);
    int64_t estimatedStartTime();
    void consideredAt(int64_t t);
    int64_t consideredAt();

    // A single step seen as a step collection.
    Step* getFirstJobStep(void*& cursor) {
        cursor = this;
        return this;
    }
    Step* getNextJobStep(void*&) { return nullptr; }
    int size() const { return 1; }

    // Appends a node (the list takes a reference) and links it.
    void addNode(Node* n);
    void addSucc(Step* s) { successors.insert_last(s); }
    void removeSucc(Step* s);

    // The size of the step's programs: the largest of its task variables'.
    int64_t execSize();
    // Tasks of all nodes (cached once computed; 0 recomputes).
    int totalTasks();
    // The step needs a network fabric: it has adapter requirements.
    bool requiresFabric() const { return adapterReqs.list().count() > 0; }
    // The step's first machine, "" when none.
    string getFirstMachine() const;
    // Back to the submitted shape for a new start: machines, statuses,
    // task assignments and dispatch data forgotten; with keepDispatch the
    // dispatch time stays.
    void restoreStepToIdle(bool keepDispatch);
    // Recomputes the data-staging exit codes from the completion code: a
    // staging step's own, and an inbound step's on the steps of its job
    // that use the staged data.
    void setExitCodeForDstgSteps();
    // Forgets every machine of every node.
    void removeMachines();

    // State.
    int state = STATE_IDLE;
    int previousState = STATE_IDLE;
    int pendingState = STATE_IDLE;
    int stateCopy = STATE_IDLE;
    int64_t stateChangeTime = 0;
    unsigned flags = 0;  // stepFlags
    int jobType = SERIAL;
    int nodeUsage = SHARED;

    // Priorities.
    int classPriority = 0;
    int groupPriority = 0;
    int userPriority = 0;
    int sysprio = 0;
    int previousSysprio = 0;
    int computedSysprio = 0;
    int qSysprio = 0;
    int prevQSysprio = 0;
    // After a reconfiguration: the computed and queue priorities are taken
    // afresh at the next recalculation (the previous ones kept). `sysprio`
    // orders the step in its queues and stays until then; a step whose
    // priority an administrator set (KEEP_SYSPRIO) keeps everything.
    void resetSysprio();
    // 1: the step may run only on provision_node=NONE machines.
    int provisionNoneDemand = 0;

    LeanString dependency;
    LeanString taskGeometry;
    // The host list: machine names in order (a node's hostlistIndex names
    // its entry).
    std::vector<string> hostList;

    // Times (seconds since 1970).
    int64_t dispatchTime = 0;
    int64_t eligibleTime = 0;
    int64_t completionDate = 0;
    int completionCode = 0;
    int dstgExitCode = 0;  // the completion code of the staging the step depends on
    int64_t startDate = 0;
    int64_t userHoldTime = 0;   // accumulated
    int64_t holdStartTime = 0;  // start of the running hold clock, 0 none
    int64_t preemptionTime = 0;
    int wallClockUsed = 0;
    int clockStopped = 0;
    int clockStopTime = 0;
    int dispatchCount = 0;
    // Set when a scheduler other than backfill started the step (not routed).
    int nonBackfillStart = 0;

    int jobKey = -1;
    uint64_t acctKey = 0;

    // Reservations.
    string reservationId;
    LeanString requestedResId;
    int reservationBinding = 0;  // 4 firm, 8 soft
    int softReservation = 0;

    // Preemption.
    LeanString preemptingStepId;
    LeanString preemptHistory;
    LeanString preemptDetail;
    int preemptable = 1;
    // 0: the step cannot be suspended (a suspending preemptor leaves it).
    int suspendable = 1;

    // Checkpoints.
    int ckptStartTime = 0;
    int goodCkptTime = 0;
    int failCkptTime = 0;
    int ckptElapseTime = 0;
    int ckptAccumTime = 0;

    // Resource usage of the starter and of the step.
    RusageWords starterRusage;
    RusageWords stepRusage;

    // Placement options.
    int bulkTransfer = 0;
    int cpusPerCore = 0;
    int parallelThreads = 0;
    int smtRequired = 0;
    int fanout = 0;
    int stripeMinNetworks = 0;
    int recurring = 0;
    std::vector<int> mcmAffinity;
    LeanString taskAffinity;
    LeanString pcellInfo;

    ContextList<Node> nodes;
    LazyContextList<AdapterReq> adapterReqs;
    NameList machines;  // machine names, first machine first
    LazyContextList<StepMachineStatus> machineStatus;
    LazyMember<UiList<Step>> successors;  // not owned, not routed

protected:
    const char* ref_kind() const override { return "STEP"; }
    string ref_id() const override { return id_; }

private:
    void messagesWriteLock(const char* caller);
    void messagesReadLock(const char* caller);
    void messagesUnlock(const char* caller);

    Semaphore stepLock_{lockrank::Step};
    [[no_unique_address]] PooledSemaphore<lockrank::StepMessages> messagesLock_;
    string messages_;
    int64_t estimatedStart_ = 0;
    int64_t consideredAt_ = 0;
    int totalTasks_ = 0;
};
