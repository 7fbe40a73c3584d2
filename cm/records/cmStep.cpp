/*
 * Implements a step's state change, queue order, reservation binding, held schedule result and
 * tear-down. State changes require the Update Queues lock and are reported to an optional
 * observer. Tear-down gives back the job key, leaves the job's step list and only then drops the
 * links to other records.
 */
#include "cm/records/cmStep.h"

#include "cm/records/DecisionResult.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

int32_t cmStep::GlobalStepCnt = 0;

cmMachine*& RunMachines::operator[](int i) {
    if (i < 0) zvexcept("Run machine slot %d of a step.", i);
    // Writing slot 3 of a one-entry array makes four entries, with 1 and 2 null. Growth may move
    // the array, so a reference returned earlier must not be kept.
    if (i >= size()) v_.resize((size_t)i + 1, nullptr);
    return v_[(size_t)i];
}

// Fields the constructor leaves alone (execSize, maxTasksOnCluster, ...)
// are given no initialiser on purpose: their writers set them before use.
void cmStep::changeState(int s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    Step::changeState(s);
    // Loaded once into a local, so clearing the observer between test and call cannot cause a null
    // call. It runs after the base change and sees the new state.
    if (auto* told = state_observer.load(std::memory_order_relaxed)) told(this);
}

std::atomic<void (*)(cmStep*)> cmStep::state_observer{nullptr};

cmStep::cmStep() : nodeMachineMaps(0, 5) {}

cmStep::~cmStep() {
    dprintfx(D_STEP | D_FULLDEBUG, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
             id().c_str());
    // Gives back a job key the step still holds.
    dispatched(0);
    for (int i = 0; i < nodeMachineMaps.size(); ++i) {
        delete nodeMachineMaps[i];
        nodeMachineMaps[i] = nullptr;
    }
    nodeMachineMaps.resize(0);
    // Done before jobRec is reset, as that reference may be what keeps the job and its list alive.
    if (Job* j = job()) {
        StepList& list = j->steps();
        dprintfx(D_LOCK, "%s: Attempting to lock Step list lock on Job %s for write, value = %d\n",
                 __PRETTY_FUNCTION__, j->name().c_str(), list.lock.value());
        list.lock.p(__PRETTY_FUNCTION__);
        dprintfx(D_LOCK, "%s: Got Job's Step list write lock, value = %d\n", __PRETTY_FUNCTION__, list.lock.value());
        list.removeStep(this);
        dprintfx(D_LOCK, "%s: Releasing Step list lock on Job %s , value = %d\n", __PRETTY_FUNCTION__,
                 j->name().c_str(), list.lock.value());
        list.lock.v(__PRETTY_FUNCTION__);
    }
    jobRec.reset("virtual cmStep::~cmStep()");
    scheddMachine.reset("virtual cmStep::~cmStep()");
    jxPartition.reset(nullptr);
    scaleAcrossData.reset();
    startAccumulator.reset("adjust accForJobStart");
    scheduleResult(nullptr);
    downMachineNames.clear();
    rejectedMachines.destroy();
    activeTransactions.destroy();
    clearNetworkUsages();
}

// Negative puts a first. Without favoured marks, sysprio 50 goes before 40 whatever the dates; two
// steps at 50 go by date, then by arrival number.
int cmStep::queueOrder(const cmStep* a, const cmStep* b) {
    bool fa = a->flags & FAVORED, fb = b->flags & FAVORED;
    if (fa != fb) return fa ? -1 : 1;
    // Steps of one user are alike here: its record is not read.
    if (a->userRec != b->userRec) {
        // A step without a user record counts as not favoured.
        bool ua = a->userRec && (a->userRec->limit_flags & UserRec::FAVORED_USER);
        bool ub = b->userRec && (b->userRec->limit_flags & UserRec::FAVORED_USER);
        if (ua != ub) return ua ? -1 : 1;
    }
    if (a->sysprio != b->sysprio) return a->sysprio > b->sysprio ? -1 : 1;
    if (a->queueOrderDate != b->queueOrderDate) return a->queueOrderDate < b->queueOrderDate ? -1 : 1;
    // Compared unsigned, so a number that has passed 2147483647 and reads as negative still sorts
    // after the smaller ones.
    uint32_t sa = static_cast<uint32_t>(a->stepSequence), sb = static_cast<uint32_t>(b->stepSequence);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

void cmStep::bindReservation(const string& id, int binding) {
    reservationId = id;
    reservationBinding = binding;
    vectorMapStale = 1;
}

Ref<DecisionResult> cmStep::scheduleResult() const { return Ref<DecisionResult>(scheduleResult_, "cmStep::scheduleResult"); }

void cmStep::scheduleResult(DecisionResult* r) {
    // The new reference is taken before the old one is released, so setting the same result again
    // cannot free it in between.
    if (r) r->get_ref("cmStep::scheduleResult");
    DecisionResult* old = std::exchange(scheduleResult_, r);
    if (old) old->rel_ref("cmStep::scheduleResult");
}
