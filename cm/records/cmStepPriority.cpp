// A step entering the daemon: its links to its records and its job, the
// stanza priorities, the settled state, and its system priority (SYSPRIO)
// with the variables the expression reads.
#include <strings.h>
#include <sys/time.h>

#include <new>
#include <optional>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/policy/FairShare.h"

namespace {
// The SYSPRIO variables in the order they are compared.
struct SysprioVar {
    const char* name;
    // A pointer to member, so one table serves all steps and fetch reads the current value of the
    // step it is called on.
    int32_t cmStep::*field;
};
const SysprioVar sysprio_vars[] = {
    {"GroupQueuedJobs", &cmStep::GroupQueuedJobs},   {"GroupRunningJobs", &cmStep::GroupRunningJobs},
    {"GroupTotalJobs", &cmStep::GroupTotalJobs},     {"GroupTotalShares", &cmStep::GroupTotalShares},
    {"GroupUsedShares", &cmStep::GroupUsedShares},   {"GroupUsedJxShares", &cmStep::GroupUsedJxShares},
    {"UserQueuedJobs", &cmStep::UserQueuedJobs},     {"UserRunningJobs", &cmStep::UserRunningJobs},
    {"UserTotalJobs", &cmStep::UserTotalJobs},       {"UserTotalShares", &cmStep::UserTotalShares},
    {"UserUsedShares", &cmStep::UserUsedShares},     {"UserUsedJxShares", &cmStep::UserUsedJxShares},
    {"JobIsNimbrel", &cmStep::JobIsNimbrel},         {"QDate", &cmStep::QDate},
};

// The priority of a stanza of that name and type, the "default" one's when
// it has none; the label names the releasing function.
int stanza_priority(const string& name, int type, const char* what) {
    const char* const label = "void build_step_context(cmStep*)";
    // The stanza's reference is adopted and so released on return; the priority is copied out
    // before that.
    StanzaRef s = StanzaRef::adopt(ZvConfig::find_stanza(name, type), label);
    if (!s) s = StanzaRef::adopt(ZvConfig::find_stanza("default", type), label);
    if (!s) {
        // No stanza of the name and no "default" one: the built-in defaults
        // (the configuration's own fall-back) rather than a stop.
        dprintfx(D_ALWAYS, "cmStep::build_step_context: %s stanza is NULL.\n", what);
        s = StanzaRef::adopt(ZvConfig::get_stanza(name, type), label);
    }
    return s->priority();
}
}  // namespace

// Needs the user, group and class links and jobQueueDate set beforehand. A missing record leaves
// the matching priority as it was.
void build_step_context(cmStep* step) {
    // The qualified name calls the base class's function; the plain name is the field that stores
    // its result.
    step->execSize = step->Step::execSize();
    if (step->userRec) step->userPriority = stanza_priority(step->userRec->name, STANZA_USER, "User");
    if (step->groupRec) {
        step->groupPriority = stanza_priority(step->groupRec->name, STANZA_GROUP, "Group");
        dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", step->id().c_str(), step->groupPriority);
    }
    if (step->classRec) step->classPriority = stanza_priority(step->classRec->name, STANZA_CLASS, "Class");
    // Seconds from the daemon's start to the queue date, negative for a job queued earlier: 1000
    // with a start of 1600 gives -600. The subtraction is done in 64 bits and then clamped.
    step->QDate = clamp32(static_cast<int64_t>(step->jobQueueDate) - record_services().startTime());
}

// Links the step to its records, counts it, settles its state and works out its priority, in that
// order because the later parts read the earlier ones. The caller must hold the "Update Queues"
// lock for writing.
void cmStep::initialize() {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    static const char* const me = "void cmStep::initialize()";
    contextLock(nullptr, me, __LINE__);
    StepSubsystems& svc = step_subsystems();
    RecordServices& rs = record_services();
    Job* j = job();
    // Stays empty when the job or its credential is missing; the user look-up is still made.
    const string owner = j && j->credential() ? j->credential()->uname : string();

    const RefCounted* counted = nullptr;
    cmMachine* schedd = j ? svc.get_machine(j->scheddHost, counted) : nullptr;
    // Takes over the reference that get_machine handed back through counted, so it must not be
    // released here as well.
    scheddMachine.adopt(schedd, counted, me);
    userRec = svc.do_get_user(owner);
    groupRec = svc.do_get_group(stepVars()->group);
    {
        // The lock covers just the class look-up and is dropped before the per-user and per-group
        // class records are sought.
        WriteGuard g(rs.classPath().lock(), me, "classpath");
        classRec = rs.classPath().do_get(const_cast<char*>(stepVars()->jobClass.c_str()));
    }
    // Depends on both userRec and classRec, so it must follow their look-ups.
    userClassRec = userRec ? userRec->get_uclass(classRec) : nullptr;
    groupClassRec = groupRec ? groupRec->get_gclass(classRec) : nullptr;

    // The run machines come as the step is charged, not by what it asks.
    run_mach.clear();
    nodeMachineMaps.resize(nodes.count());
    // One empty slot per node.
    for (int i = 0; i < nodeMachineMaps.size(); ++i) nodeMachineMaps[i] = nullptr;

    int64_t qdate = j ? j->queueDate : 0;
    // The job's 64-bit date is clamped to fit these fields instead of being cut off.
    jobQueueDate = queueOrderDate = clamp32(qdate);
    // No earlier state is remembered yet; preempt_hold fills this in later.
    queuedState = -1;
    build_step_context(this);
    // A step without a job has no schedd machine either and also stops here, before it is counted
    // in its records.
    if (!scheddMachine) zvexcept("get_machine returned NULL for step %s", id().c_str());

    stepMarks |= MARK_INITIALIZED;
    queuedSince = {0, 0};
    assignedQueueTime = {0, 0};
    timeval tv = Clock::timeofday();
    // Microseconds since the daemon's start, as a double: 2 seconds and 500 microseconds give
    // 2000500.
    arrivalMicros = static_cast<double>(tv.tv_sec - rs.startTime()) * 1000000.0 + static_cast<double>(tv.tv_usec);

    {
        dprintfx(D_LOCK, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
        WriteGuard g(rs.jobPath().lock(), me, "jobpath");
        dprintfx(D_LOCK, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
        cmJob* held = j ? rs.jobPath().do_get(const_cast<char*>(j->name().c_str())) : nullptr;
        // Holds a reference to the job found by name. If there is none, jobRec stays empty and
        // job_new is not called.
        jobRec.adopt(held, held, me);
        if (jobRec) jobRec->job_new();
        dprintfx(D_LOCK, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
    }
    // Counted before calculate_sysprio runs, so UserTotalJobs and GroupTotalJobs already include
    // this step.
    if (userRec) userRec->step_count++;
    if (groupRec) groupRec->step_count++;
    stepSequence = ++GlobalStepCnt;

    // A negative answer means the state is already settled, and changeState is not called.
    if (int settled = settled_state(state); settled >= 0) changeState(settled);

    if (!dependency.empty()) {
        dprintfx(D_SCHED, "Step %s has dependency\n", id().c_str());
        flags |= HAS_DEPENDENCY;
    }
    if (!taskGeometry.empty()) {
        dprintfx(D_SCHED, "Step %s has task geometry %s\n", id().c_str(), taskGeometry.c_str());
        buildNodeOrder();
    }
    if (backfill_scheduler()) stepMarks |= MARK_JUST_ARRIVED;
    // Comes after the links, QDate and the counts, because the SYSPRIO expression can read them.
    int value = calculate_sysprio();
    computedSysprio = value;
    // previousSysprio moves only on a real change. A step with KEEP_SYSPRIO gets its own value
    // back and so passes by here.
    if (value != sysprio) {
        previousSysprio = sysprio;
        sysprio = value;
    }
    initializeScaleAcrossStepData();
    contextUnLock(nullptr, me, __LINE__);
}

// Maps a passing state to the one a newly entered step should hold. A step found in
// COMPLETE_PENDING goes back to RUNNING, while one in REMOVE_PENDING becomes REMOVED.
int cmStep::settled_state(int state) {
    switch (state) {
    case STATE_IDLE_15: return STATE_IDLE;
    case STATE_PENDING: return STATE_STARTING;
    case STATE_COMPLETE_PENDING: case STATE_REJECT_PENDING: return STATE_RUNNING;
    case STATE_REMOVE_PENDING: return STATE_REMOVED;
    default: return -1;
    }
}

// Orders the node indexes by falling initiator count, with the lower index first among equals.
// Counts of 2, 5, 5 give the order 1, 2, 0.
void cmStep::buildNodeOrder() {
    std::vector<int> counts;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = nodes.list().next(c); n; n = nodes.list().next(c)) counts.push_back(n->initiatorCount(0));
    nodeOrder.clear();
    for (size_t i = 0; i < counts.size(); ++i) {
        size_t best = 0;
        for (size_t k = 1; k < counts.size(); ++k)
            if (counts[k] > counts[best]) best = k;
        nodeOrder.insert(static_cast<int>(best));
        // Marks the node as taken: -1 is below a count of 0, so nodes without initiators still
        // find their place in a later pass.
        counts[best] = -1;
    }
    // The order is complete by now; what follows is only its log listing.
    if (!dprintf_flag_is_set(D_SCHED)) return;
    dprintfx(D_SCHED, "Ordering:\n");
    for (int i = 0; i < nodeOrder.size(); ++i) dprintfx(D_SCHED, "%d ", nodeOrder[i]);
    dprintfx(D_SCHED, "\n End ordering.\n");
}

namespace {
// The innermost SysprioScope open on this thread.
thread_local const cmStep::SysprioScope* open_scope = nullptr;
}  // namespace

// Pins the cluster configuration and reads the fair share setting once, so priorities worked out
// on this thread while the scope is open share both. The setting is read through pin_, so pin_
// must be initialised first.
cmStep::SysprioScope::SysprioScope()
    : pin_(std::make_unique<ClusterPin>(ZvConfig::this_cluster.get())),
      fair_share_on_((*pin_)->fair_share_on()),
      outer_(open_scope) {
    open_scope = this;
}

// Puts the enclosing scope back. Scopes must therefore close in reverse order, on the thread that
// opened them.
cmStep::SysprioScope::~SysprioScope() { open_scope = outer_; }

int cmStep::calculate_sysprio() {
    // A step with this flag keeps its stored priority, and its SYSPRIO variables are not
    // refreshed.
    if (flags & KEEP_SYSPRIO) return sysprio;
    // Copies the records' current counts into the step, where the expression's variables are read.
    // Without a record the old values remain.
    if (userRec) {
        UserRunningJobs = userRec->steps_running.getReal();
        UserQueuedJobs = userRec->steps_queued;
        UserTotalJobs = userRec->step_count;
    }
    if (groupRec) {
        GroupRunningJobs = groupRec->steps_running.getReal();
        GroupQueuedJobs = groupRec->steps_queued;
        GroupTotalJobs = groupRec->step_count;
    }
    if (jobType == NIMBREL) JobIsNimbrel = 1;
    // Must run before the expression is evaluated, which may use the share variables.
    get_fair_share_values();
    int result = 0;
    std::optional<ClusterPin> own;
    // Uses the open scope's pinned cluster, or else pins one for this call. The pin is held in
    // own, declared outside the expression, so the pointer stays good until the function returns.
    const ZvCluster* cluster = open_scope ? &**open_scope->pin_ : &*own.emplace(ZvConfig::this_cluster.get());
    ContextExprSource vars(this);
    if (evaluate_int(cluster->sysprio(), result, {&vars}) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().c_str());
        // A failed evaluation gives priority 0, whatever was left in result.
        result = 0;
    } else if (!dprintf_flag_is_set(D_FAIRSHARE | D_FULLDEBUG)) {
        // No line to write: the setting that picks it is not read.
    } else if (cluster->fair_share_on()) {
        dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().c_str(), result);
    } else {
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", id().c_str(), result);
    }
    return result;
}

void cmStep::get_fair_share_values() {
    // Cleared first, so the early returns below leave zeros rather than the shares of an earlier
    // call.
    UserTotalShares = UserUsedShares = UserUsedJxShares = 0;
    GroupTotalShares = GroupUsedShares = GroupUsedJxShares = 0;
    // The shares' own test first: it costs no look-up in the configuration.
    if (!(cmFairShare::cpu_per_share.load() > 0 || cmFairShare::cnode_seconds_per_share.load() > 0)) return;
    // Inside a scope the setting read at its opening is used, so a change in between does not
    // split one round of priorities.
    if (!(open_scope ? open_scope->fair_share_on_ : FairShare::isOn())) return;
    Job* j = job();
    string user_key = FairShare::formKey(j && j->credential() ? j->credential()->uname : string(), FairShare::USER);
    string group_key = FairShare::formKey(stepVars()->group, FairShare::GROUP);
    cmFairShareHashtable& t = cmFairShareHashtable::global();
    // Filled by each look-up and copied out before the next one overwrites it.
    int jx = 0;
    UserUsedShares = t.get_used_shares(user_key, jx);
    UserUsedJxShares = jx;
    GroupUsedShares = t.get_used_shares(group_key, jx);
    GroupUsedJxShares = jx;
    // The totals come from the user and group records, the used shares from the table. Without a
    // record the total stays 0.
    if (userRec) UserTotalShares = userRec->fair_shares;
    if (groupRec) GroupTotalShares = groupRec->fair_shares;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_jx_shares = %d; %s: total_shares = "
             "%d, used_shares = %d, used_jx_shares = %d\n",
             "void cmStep::get_fair_share_values()", id().c_str(), user_key.c_str(), UserTotalShares, UserUsedShares,
             UserUsedJxShares, group_key.c_str(), GroupTotalShares, GroupUsedShares, GroupUsedJxShares);
}

// Answers the SYSPRIO variables without regard to case, then UserHoldTime, and leaves other names
// and a null name to the base class. A variable added to the step must also be entered in
// sysprio_vars to be found here.
Element* cmStep::fetch(const char* name) {
    if (name) {
        // The names differ mostly in their first letter: it is compared first
        // (the names are ASCII letters: folded without a library call).
        auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; };
        // An empty name folds to the terminating zero, matches no first letter and falls through
        // to the base class.
        const int c = fold(name[0]);
        for (const SysprioVar& v : sysprio_vars)
            if (fold(v.name[0]) == c && strcasecmp(name, v.name) == 0)
                return Element::allocate_int(this->*v.field);
        if (strcasecmp(name, "UserHoldTime") == 0) return Element::allocate_int(clamp32(userHoldTime));
    }
    return Step::fetch(name);
}
