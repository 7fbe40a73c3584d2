/*
 * Keeps the state of a job step and moves it over the wire: a field table routes most members, and
 * verify_content() refuses bad records and links the decoded nodes back to their step. Two locks
 * are at work. The step lock is taken and released by callers through static functions that can be
 * told by the stream to do nothing, while the messages lock is taken inside the accessors of the
 * message text and the two scheduling times. The total task count is cached, with 0 meaning not
 * counted, so code here that changes the nodes resets it.
 */
#include "zvapi/core/Clock.h"
#include "zvapi/model/job/Step.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvStream.h"

namespace {
// The position in this table is the state number, so a new state's name must go at its own index.
// Positions 0 and 15 both read "Idle", which is why to_string() prints the number beside the name.
const char* const state_names[STATE_COUNT] = {
    "Idle",           "Pending",        "Starting",         "Running",         "Complete Pending",
    "Reject Pending", "Remove Pending", "Vacate Pending",   "Completed",       "Rejected",
    "Removed",        "Vacated",        "Canceled",         "Not Run",         "Terminated",
    "Idle",           "Submission Error", "Hold",           "Deferred",        "Not Queued",
    "Preempted",      "Preempt Pending", "Resume Pending",
};

// Routing for a job query of the central manager's own steps: the step
// locks are not taken (the caller holds what it needs).
constexpr unsigned NO_LOCK_ROUTE_FLAG = 0x27000000;

// With a null stream the answer is false, so code running outside a request still takes the locks.
bool skip_lock(ZvStream* s) { return s && s->routeFlag() == NO_LOCK_ROUTE_FLAG; }
}  // namespace

// Null when the current thread of work has no transaction; the lock functions accept that and lock
// as usual.
ZvStream* Step::requestStream() {
    TransAction* t = TransAction::current();
    return t ? t->getStream() : nullptr;
}

// Outside a transaction there is nobody to ask, so routing is allowed.
int Step::enableRoute() {
    TransAction* t = TransAction::current();
    return t ? t->enableRouteOf(*this) : 1;
}

const char* step_state_name(int state) {
    // The range is checked because a state may come from a record that verify_content() has not
    // yet judged.
    if (state < 0 || state >= STATE_COUNT) return "Unknown";
    return state_names[state];
}

// ---- StepMachineStatus

const FieldTable<StepMachineStatus>& StepMachineStatus::fields() {
    static const FieldTable<StepMachineStatus> t = {
        {ZV_StepMachineStatusName, &StepMachineStatus::machineName},
        {ZV_StepMachineStatusState, &StepMachineStatus::state},
    };
    return t;
}

// ---- JobStep

const FieldTable<JobStep>& JobStep::fields() {
    static const FieldTable<JobStep> t = {
        {ZV_StepId, &JobStep::id_},
        {ZV_StepName, &JobStep::name},
        {ZV_StepNumber, &JobStep::number},
        {ZV_StepStepVars, &JobStep::stepVars_},
        {ZV_StepTaskVars, &JobStep::taskVars_},
    };
    return t;
}

void JobStep::createId() {
    // The id is the job's name, a dot and the step number: step 2 of job "host.17" becomes
    // "host.17.2". Without a job the id stays as it was, so the step must be in its job first, and
    // a later change of number or job name needs another call.
    if (job_) id_ = job_->name() + "." + string(number);
}

StepVars* JobStep::stepVars() {
    // Made on the first call, so merely asking changes the step. Code that only wants to look
    // tests stepVars_ or hasStepVars() first, as to_string() and setExitCodeForDstgSteps() do.
    if (!stepVars_) stepVars_ = Ref<StepVars>(new StepVars, "JobStep::stepVars");
    return stepVars_.get();
}

TaskVars* JobStep::taskVars() {
    if (!taskVars_) taskVars_ = Ref<TaskVars>(new TaskVars, "JobStep::taskVars");
    return taskVars_.get();
}

// Matches on the full id text, not on the step number; a null key or one that is not a string
// matches nothing.
int JobStep::matches(Element* key) {
    string k;
    return key && key->type() == ELEM_STRING && key->get_string(k) && k == id_;
}

// ---- Step

Step::AllocFcn Step::_allocFcn = nullptr;

// The hook lets a program have its own kind of step made wherever steps are allocated through
// here; without it a plain Step is made.
Step* Step::allocate() { return _allocFcn ? _allocFcn() : new Step; }

Step::Step() {
    nodes.deleteFlag = 1;
}

Step::~Step() {
    // The step takes itself out of its job's list, so the job is not left pointing at freed
    // memory.
    if (job_) job_->steps().removeStep(this);
    successors.destroy();
}

// A name list travels as an array of texts.
template <>
struct zvfield::Value<NameList> {
    static constexpr const char* expected = texts_expected;
    static void fill(StringArrayElement& e, const NameList& v) {
        v.for_each([&e](std::string_view n) { e.push_back(n); });
    }
    static Element* make(const NameList& v) {
        auto* e = new StringArrayElement;
        fill(*e, v);
        return e;
    }
    static int route(ZvStream& s, const NameList& v) {
        StringArrayElement e;
        fill(e, v);
        return e.route(s);
    }
    static bool take(const Element* e, NameList& v) {
        // A wrong element type is refused before `v` is touched, and the names are gathered in
        // `got` first, so the old list stays whole until the new one is ready.
        if (!is(e, ELEM_STRING, ELEM_FORM_ARRAY)) return false;
        NameList got;
        static_cast<const StringArrayElement*>(e)->for_each([&got](std::string_view n) { got.push_back(n); });
        v = std::move(got);
        return true;
    }
};

// The messages, the estimated start and the considered time go through accessors that take the
// messages lock, so a step must not be routed through this table while its caller holds that lock.
// The const_cast is there because those accessors lock and so are not const. The two usage word
// lists report a wrong length through the result of assign().
const FieldTable<Step>& Step::fields() {
    static const FieldTable<Step> t = {
        {ZV_StepState, &Step::state},
        {ZV_StepPreviousState, &Step::previousState},
        {ZV_StepPendingState, &Step::pendingState},
        {ZV_StepStateCopy, &Step::stateCopy},
        {ZV_StepStateChangeTime, &Step::stateChangeTime},
        {ZV_StepFlags, &Step::flags},
        {ZV_StepJobType, &Step::jobType},
        {ZV_StepNodeUsage, &Step::nodeUsage},
        {ZV_StepClassPriority, &Step::classPriority},
        {ZV_StepGroupPriority, &Step::groupPriority},
        {ZV_StepUserPriority, &Step::userPriority},
        {ZV_StepSysprio, &Step::sysprio},
        {ZV_StepPreviousSysprio, &Step::previousSysprio},
        {ZV_StepComputedSysprio, &Step::computedSysprio},
        {ZV_StepQSysprio, &Step::qSysprio},
        {ZV_StepPrevQSysprio, &Step::prevQSysprio},
        {ZV_StepDependency, &Step::dependency},
        {ZV_StepTaskGeometry, &Step::taskGeometry},
        {ZV_StepHostList, &Step::hostList},
        {ZV_StepProvisionNoneDemand, &Step::provisionNoneDemand},
        {ZV_StepDispatchTime, &Step::dispatchTime},
        {ZV_StepEligibleTime, &Step::eligibleTime},
        {ZV_StepCompletionDate, &Step::completionDate},
        {ZV_StepCompletionCode, &Step::completionCode},
        {ZV_StepStartDate, &Step::startDate},
        {ZV_StepUserHoldTime, &Step::userHoldTime},
        {ZV_StepHoldStartTime, &Step::holdStartTime},
        {ZV_StepPreemptionTime, &Step::preemptionTime},
        {ZV_StepWallClockUsed, &Step::wallClockUsed},
        {ZV_StepClockStopped, &Step::clockStopped},
        {ZV_StepClockStopTime, &Step::clockStopTime},
        {ZV_StepDispatchCount, &Step::dispatchCount},
        {ZV_StepJobKey, &Step::jobKey},
        {ZV_StepAcctKey, &Step::acctKey},
        {ZV_StepReservationId, &Step::reservationId},
        {ZV_StepRequestedResId, &Step::requestedResId},
        {ZV_StepReservationBinding, &Step::reservationBinding},
        {ZV_StepSoftReservation, &Step::softReservation},
        {ZV_StepMessages, [](const Step& s) { return const_cast<Step&>(s).messagesCopy(); },
         [](Step& s, string v) { s.setMessages(v.c_str()); }},
        {ZV_StepEstimatedStartTime, [](const Step& s) { return const_cast<Step&>(s).estimatedStartTime(); },
         [](Step& s, int64_t v) { s.estimatedStartTime(v); }},
        {ZV_StepConsideredAt, [](const Step& s) { return const_cast<Step&>(s).consideredAt(); },
         [](Step& s, int64_t v) { s.consideredAt(v); }},
        {ZV_StepPreemptingStepId, &Step::preemptingStepId},
        {ZV_StepPreemptHistory, &Step::preemptHistory},
        {ZV_StepPreemptDetail, &Step::preemptDetail},
        {ZV_StepPreemptable, &Step::preemptable},
        {ZV_StepSuspendable, &Step::suspendable, FIELD_NO_ENCODE},
        {ZV_StepCkptStartTime, &Step::ckptStartTime},
        {ZV_StepGoodCkptTime, &Step::goodCkptTime},
        {ZV_StepFailCkptTime, &Step::failCkptTime},
        {ZV_StepCkptElapseTime, &Step::ckptElapseTime},
        {ZV_StepCkptAccumTime, &Step::ckptAccumTime},
        {ZV_StepStarterRusage, [](const Step& s) { return s.starterRusage.words(); },
         [](Step& s, std::vector<int64_t> v) { return s.starterRusage.assign(v); }},
        {ZV_StepStepRusage, [](const Step& s) { return s.stepRusage.words(); },
         [](Step& s, std::vector<int64_t> v) { return s.stepRusage.assign(v); }},
        {ZV_StepBulkTransfer, &Step::bulkTransfer},
        {ZV_StepCpusPerCore, &Step::cpusPerCore},
        {ZV_StepParallelThreads, &Step::parallelThreads},
        {ZV_StepSmtRequired, &Step::smtRequired},
        {ZV_StepFanout, &Step::fanout},
        {ZV_StepStripeMinNetworks, &Step::stripeMinNetworks},
        {ZV_StepRecurring, &Step::recurring},
        {ZV_StepMcmAffinity, &Step::mcmAffinity},
        {ZV_StepTaskAffinity, &Step::taskAffinity},
        {ZV_StepPcellInfo, &Step::pcellInfo},
        {ZV_StepMachines, &Step::machines},
        {ZV_StepMachineStatus, &Step::machineStatus},
        {ZV_StepNodes, &Step::nodes},
        {ZV_StepAdapterReqs, &Step::adapterReqs},
    };
    return t;
}

int Step::encode(ZvStream& s) {
    if (!Routed::encode(s)) return 0;
    // The value 1 is left out of the record, and any other value is sent by hand after the table's
    // fields. The table marks this field as not encoded so that it is not written twice, but still
    // decodes it.
    if (suspendable == 1) return 1;
    int code = ZV_StepSuspendable;
    return s.route(code) && zvfield::Value<int>::route(s, suspendable);
}

int Step::decode(ZV_Specification spec, ZvStream& s) {
    // These lists are emptied before their new contents are read, so a step decoded a second time
    // does not keep members of the earlier record. The cached task total is not reset here;
    // verify_content() does that.
    if (spec == ZV_StepNodes) nodes.clearList();
    else if (spec == ZV_StepAdapterReqs) adapterReqs.clearList();
    else if (spec == ZV_StepMachineStatus) machineStatus.clearList();
    return Routed<Step, JobStep>::decode(spec, s);
}

void RusageWords::set(int i, int64_t v) {
    // An index out of range is ignored without a report.
    if (i < 0 || i >= WORDS) return;
    if (!w_) {
        // Storing 0 where nothing is stored changes nothing, since missing words read as 0. The
        // array is therefore made at the first nonzero word, and a step without usage never pays
        // for it.
        if (v == 0) return;
        w_ = std::make_unique<std::array<int64_t, WORDS>>();
        w_->fill(0);
    }
    (*w_)[i] = v;
}

std::vector<int64_t> RusageWords::words() const {
    // The result has WORDS entries even when no array was made, which is the one length assign()
    // accepts on the other side.
    std::vector<int64_t> v(WORDS, 0);
    if (w_) std::copy(w_->begin(), w_->end(), v.begin());
    return v;
}

bool RusageWords::assign(const std::vector<int64_t>& v) {
    // A list of another length is refused before anything is written, so the old words survive. A
    // list of zeros creates no array, but does overwrite one that exists.
    if (v.size() != WORDS) return false;
    for (int i = 0; i < WORDS; ++i) set(i, v[i]);
    return true;
}

int Step::verify_content() {
    // The state comes first because it later serves as an index and is compared throughout; a
    // value outside 0 to STATE_COUNT - 1 refuses the whole step.
    if (state < 0 || state >= STATE_COUNT) {
        dprintfx(D_ALWAYS, "%s: step %s refused: state %d is not a step state.\n", __PRETTY_FUNCTION__, id_.c_str(),
                 state);
        return 0;
    }
    // Summed in 64 bits, so many nodes with large maximums cannot wrap round to a small total and
    // slip under the limit.
    int64_t tasks = 0;
    UiList<Node>::cursor_t c = nullptr;
    while (Node* n = nodes.list().next(c)) {
        // Nodes read from the wire did not pass through addNode(), so their link back to the step
        // is set here.
        n->step = this;
        tasks += n->maxTasks();
    }
    if (tasks > ZV_MAX_STEP_TASKS) {
        dprintf_limited(nullptr, D_ALWAYS, "%s: step %s refused: %lld tasks at its nodes' maximum, more than %lld.\n",
                        __PRETTY_FUNCTION__, id_.c_str(), (long long)tasks, (long long)ZV_MAX_STEP_TASKS);
        return 0;
    }
    // The nodes may have just been replaced, so the cached total is dropped and counted again when
    // next asked for.
    totalTasks_ = 0;
    return 1;
}

void Step::resetSysprio() {
    // A step with this flag keeps its priorities through the reset.
    if (flags & KEEP_SYSPRIO) return;
    // The old value must be saved before the next line clears it. `sysprio` itself is left alone.
    prevQSysprio = qSysprio;
    qSysprio = 0;
    computedSysprio = 0;
}

void Step::addNode(Node* n) {
    if (!n) return;
    // The node needs its link to the step, and the cached total no longer holds once the list
    // grows. A null node is ignored.
    n->step = this;
    nodes.insert_last(n);
    totalTasks_ = 0;
}

// ---- locks

void Step::writeLock(Step* st, ZvStream* s, const char* caller, int line) {
    // Lock and unlock test the stream in the same way, so a caller must pass the same stream, with
    // the same route flag, to both. Otherwise a lock would be taken and never released, or
    // released without being held.
    if (skip_lock(s)) return;
    if (!st) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Step exclusive at line %d\n", caller, line);
        return;
    }
    DPRINTF_IF(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", caller, line, st->id_.c_str(),
               st->stepLock_.value());
    // p() takes the lock exclusively, while readLock() uses pr() to share it. `caller` names the
    // holder for the lock's own use.
    st->stepLock_.p(caller);
    DPRINTF_IF(D_LOCK, "%s: Got Step write lock, value = %d\n", caller, st->stepLock_.value());
}

// Follows writeLock() in skipping and in the handling of null, but takes the lock shared.
void Step::readLock(Step* st, ZvStream* s, const char* caller, int line) {
    if (skip_lock(s)) return;
    if (!st) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Step shared at line %d\n", caller, line);
        return;
    }
    DPRINTF_IF(D_LOCK, "%s-%d: Attempting to lock Step %s for read, value = %d\n", caller, line, st->id_.c_str(),
               st->stepLock_.value());
    st->stepLock_.pr(caller);
    DPRINTF_IF(D_LOCK, "%s: Got Step read lock, value = %d\n", caller, st->stepLock_.value());
}

// Releases either kind of hold. The id is logged before the release, while the caller still holds
// the step.
void Step::unlock(Step* st, ZvStream* s, const char* caller, int line) {
    if (skip_lock(s)) return;
    if (!st) {
        dprintfx(D_LOCK, "%s: Attempt to release lock on null Step at line %d\n", caller, line);
        return;
    }
    DPRINTF_IF(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", caller, line, st->id_.c_str(),
               st->stepLock_.value());
    st->stepLock_.v(caller);
}

// ---- states

int Step::isIdleLike(int st) {
    // Both idle states count, as do held, deferred and unqueued steps: none of these has been
    // started.
    switch (st) {
    case STATE_IDLE:
    case STATE_IDLE_15:
    case STATE_HOLD:
    case STATE_DEFERRED:
    case STATE_NOT_QUEUED:
        return 1;
    default:
        return 0;
    }
}

// Preempted steps and those being preempted or resumed count as running here, as do pending and
// starting ones. States such as Complete Pending belong neither here nor to isIdleLike(), so one
// being false does not make the other true.
int Step::isRunningLike(int st) {
    switch (st) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
        return 1;
    default:
        return 0;
    }
}

bool Step::isFinished(int st) {
    // Rejected, Vacated and Terminated are not among the finished states, so a caller that cares
    // about them must test for them itself.
    return st == STATE_COMPLETED || st == STATE_REMOVED || st == STATE_CANCELED || st == STATE_NOT_RUN;
}

const char* Step::stateName(int st) { return step_state_name(st); }

namespace {
// "ZV: Step <id>: state change <old>(old)-><cur>(cur)-><new>(new)", put
// together piece by piece: the line comes with every start of a step.
void log_state_change(const char* id, const char* old_state, const char* cur, const char* next) {
    const char* const parts[] = {"ZV: Step ", id, ": state change ", old_state, "(old)->", cur, "(cur)->", next, "(new)\n"};
    char line[256];
    size_t n = 0;
    for (const char* p : parts) {
        const size_t len = std::strlen(p);
        // `n` never exceeds the buffer size, so the subtraction cannot wrap. A line of exactly 256
        // characters still fits, because the text is passed with its length and needs no
        // terminator. A longer one, from a long id, is formatted by the logger instead.
        if (len > sizeof line - n) {
            dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id, old_state, cur, next);
            return;
        }
        std::memcpy(line + n, p, len);
        n += len;
    }
    dprintfx_text(D_ALWAYS, line, n);
}
}  // namespace

void Step::changeState(int s) {
    // Setting the same state again leaves the change time and the previous state as they were, and
    // logs nothing.
    if (state == s) return;
    // Logged before the members shift, so the line shows three states. A step that went from Idle
    // to Pending and now to Starting logs "Idle(old)->Pending(cur)->Starting(new)".
    log_state_change(id_.c_str(), stateName(previousState), stateName(state), stateName(s));
    // The current state must be saved before it is overwritten on the next line.
    previousState = state;
    state = s;
    stateChangeTime = Clock::now();
    stateCopy = s;
}

const char* Step::jobTypeName(int v) {
    static const char* const names[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "NIMBREL"};
    // The table follows the order of the job type values, with NIMBREL as the last; a number
    // outside it gives "UNKNOWN" rather than reading past the end.
    return v >= 0 && v <= NIMBREL ? names[v] : "UNKNOWN";
}

const char* Step::nodeUsageName(int v) {
    static const char* const names[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
    return v >= 0 && v <= SLICE_NOT_SHARED ? names[v] : "UNKNOWN";
}

// ---- messages

void Step::messagesWriteLock(const char* caller) {
    // This lock is separate from the step lock and guards the message text, the estimated start
    // and the considered time.
    DPRINTF_IF(D_LOCK, "%s: Attempting to get messages lock, value = %d\n", caller, messagesLock_.value());
    messagesLock_.p(caller);
    DPRINTF_IF(D_LOCK, "%s: Got messages lock, value = %d\n", caller, messagesLock_.value());
}

// Shared hold, used by the getters, so several readers can copy at once.
void Step::messagesReadLock(const char* caller) {
    DPRINTF_IF(D_LOCK, "%s: Getting read lock of messages lock, value = %d\n", caller, messagesLock_.value());
    messagesLock_.pr(caller);
    DPRINTF_IF(D_LOCK, "%s: Got messages lock for read, value = %d\n", caller, messagesLock_.value());
}

void Step::messagesUnlock(const char* caller) {
    DPRINTF_IF(D_LOCK, "%s: Releasing messages lock, value = %d\n", caller, messagesLock_.value());
    messagesLock_.v(caller);
}

string& Step::getMessages(string& out) {
    // The text is copied while the lock is held, since a writer may replace the string's storage.
    // The caller's copy stays valid after the release.
    messagesReadLock(__PRETTY_FUNCTION__);
    out = messages_;
    messagesUnlock(__PRETTY_FUNCTION__);
    return out;
}

string Step::messagesCopy() {
    string out;
    return getMessages(out);
}

namespace {
// Puts `text` after the first `keep` characters of `m`. A text that
// outgrows its block moves to one of its own length: a waiting step keeps
// its messages until the next pass, and a doubled block would be half
// empty.
void put_message(std::string& m, size_t keep, const char* text) {
    // A null text counts as empty. It then needs no more than the present capacity, so it takes
    // the branch below and never reaches append().
    const size_t len = text ? std::strlen(text) : 0;
    const size_t need = keep + len;
    // `keep` is 0 to replace the text and the current size to add to it. With 10 characters kept,
    // 8 added and a capacity of 15, 18 are needed, so a new block is reserved; with 5 added, the
    // old one is reused.
    if (need <= m.capacity()) {
        m.replace(keep, m.size() - keep, text ? text : "", len);
        return;
    }
    std::string grown;
    grown.reserve(need);
    grown.append(m, 0, keep).append(text, len);
    // The new text is complete before the swap, so `text` may even point into the old string; the
    // old block is freed on return.
    m.swap(grown);
}
}  // namespace

void Step::setMessages(const char* text) {
    messagesWriteLock(__PRETTY_FUNCTION__);
    put_message(messages_.str(), 0, text);
    messagesUnlock(__PRETTY_FUNCTION__);
}

void Step::messages(const char* text) {
    messagesWriteLock(__PRETTY_FUNCTION__);
    // The size is read inside the lock, so two callers adding text at once cannot overwrite each
    // other's part.
    put_message(messages_.str(), messages_.str().size(), text);
    messagesUnlock(__PRETTY_FUNCTION__);
}

// Empties the text but keeps its block, as an empty text fits any capacity.
void Step::clearMessages() { setMessages(""); }

void Step::estimatedStartTime(int64_t t) {
    // Uses the messages lock, not the step lock, so the time can be set by a caller without the
    // step's write lock.
    messagesWriteLock(__PRETTY_FUNCTION__);
    estimatedStart_ = t;
    messagesUnlock(__PRETTY_FUNCTION__);
}

int64_t Step::estimatedStartTime() {
    messagesReadLock(__PRETTY_FUNCTION__);
    // Copied out under the lock, as the value may be replaced right after the release.
    int64_t t = estimatedStart_;
    messagesUnlock(__PRETTY_FUNCTION__);
    return t;
}

void Step::consideredAt(int64_t t) {
    messagesWriteLock(__PRETTY_FUNCTION__);
    consideredAt_ = t;
    messagesUnlock(__PRETTY_FUNCTION__);
}

int64_t Step::consideredAt() {
    messagesReadLock(__PRETTY_FUNCTION__);
    int64_t t = consideredAt_;
    messagesUnlock(__PRETTY_FUNCTION__);
    return t;
}

// Calls messagesCopy(), which takes the messages lock, so the caller must not hold that lock for
// writing. The task count it prints may fill the cached total.
string Step::to_string() {
    string out = string::format("Step %s\n", id_.c_str());
    out += string::format("    name: %s\n    state: %s (%d)\n    previous state: %s\n", name.c_str(), stateName(),
                          state, stateName(previousState));
    out += string::format("    flags: 0x%x\n    sysprio: %d\n    user priority: %d\n", flags, sysprio,
                          userPriority);
    // Tests the member instead of calling stepVars(), which would create variables just to print
    // them.
    if (stepVars_)
        out += string::format("    class: %s\n    group: %s\n    account: %s\n", stepVars_->jobClass.c_str(),
                              stepVars_->group.c_str(), stepVars_->account.c_str());
    out += string::format("    dispatch time: %lld\n    job key: %d\n    nodes: %d\n    tasks: %d\n",
                          (long long)dispatchTime, jobKey, nodes.count(), totalTasks());
    out += "    machines:";
    machines.for_each([&out](std::string_view m) {
        out += " ";
        out += string(m);
    });
    out += "\n";
    if (!reservationId.empty()) out += string::format("    reservation: %s\n", reservationId.c_str());
    string msg = messagesCopy();
    if (!msg.empty()) out += string::format("    messages: %s\n", msg.c_str());
    return out;
}

// ---- collections and shape

void Step::removeSucc(Step* s) { successors.delete_elem(s); }

int64_t Step::execSize() {
    // The result is the largest single size, not a sum: a step value of 100 with tasks of 300 and
    // 200 gives 300. Missing variables count as 0 or are passed over.
    int64_t size = taskVars_ ? taskVars_->execSize : 0;
    UiList<Node>::cursor_t c = nullptr;
    while (Node* n = nodes.list().next(c)) {
        UiList<Task>::cursor_t ct = nullptr;
        while (Task* t = n->tasks.list().next(ct)) {
            const TaskVars* tv = t->taskVarsIfAny();  // none made for asking
            if (tv && tv->execSize > size) size = tv->execSize;
        }
    }
    return size;
}

int Step::totalTasks() {
    // 0 stands for not counted. Nodes of 4 and 2 tasks give 6, which later calls return directly;
    // a step with no tasks is simply counted anew at each call. Code that changes a node's task
    // numbers must set totalTasks_ to 0, or the old total stays.
    if (totalTasks_ == 0) {
        UiList<Node>::cursor_t c = nullptr;
        while (Node* n = nodes.list().next(c)) totalTasks_ += n->totalTasks();
    }
    return totalTasks_;
}

string Step::getFirstMachine() const { return machines.empty() ? string() : machines.front(); }

void Step::removeMachines() {
    // Clears what the nodes hold on their machines; the step's own list of machine names is a
    // separate record and stays.
    UiList<Node>::cursor_t c = nullptr;
    while (Node* n = nodes.list().next(c)) n->removeMachines();
}

void Step::setExitCodeForDstgSteps() {
    // hasStepVars() is asked first so that a step without variables does not get them made here;
    // it has no flags and leaves at the next test.
    unsigned f = hasStepVars() ? stepVars()->flags : 0;
    if (!(f & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND))) return;
    // completionCode must already be set when this is called, since it is copied and not followed
    // later.
    dstgExitCode = completionCode;
    // The result of an inbound step also matters to the steps that use its data. If inbound step 0
    // ends with code 5, it and application step 1 both get 5, while the outbound step is left
    // alone. An outbound step records just its own code.
    if (!(f & StepVars::DSTG_INBOUND) || !job_) return;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = job_->steps().next(c); s; s = job_->steps().next(c))
        if (s != this && s->hasStepVars() && (s->stepVars()->flags & StepVars::USES_STAGED_DATA))
            s->dstgExitCode = completionCode;
}

void Step::restoreStepToIdle(bool keepDispatch) {
    // Drops the traces of a run in the nodes as well as in the step's own lists. The state is not
    // changed here, so a caller wanting an idle step also calls changeState().
    removeMachines();
    machines.clear();
    machineStatus.clearList();
    // With keepDispatch the time of the last dispatch survives; the wall clock used is cleared
    // either way.
    if (!keepDispatch) dispatchTime = 0;
    wallClockUsed = 0;
    totalTasks_ = 0;
}
