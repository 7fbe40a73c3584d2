/*
 * Plans and starts the steps of jobs that stage data in before, or out after, their application
 * step. checkScheduleDstgStep decides by a step's role whether it is scheduled normally, started
 * or planned; scheduleDstgStep gives a planned step a SchedWindow and takes its machines in the
 * virtual spaces. Windows stay in windows_ between passes, under _schedWindowListLock and with a
 * count per step in listed_steps_, while their allocations belong to one pass. Separately,
 * checkDstgDependentSteps acts on a step's state by releasing or terminating the steps that depend
 * on it.
 */
#include "cm/scheduler/DstgSchedHelper.h"

#include <cctype>
#include <ctime>
#include <mutex>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/SchedulerService.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/WorkingRange.h"
#include "util/VirtualSpaces.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"

using stepq::queued;
using stepq::sid;

// ---------------------------------------------------------------- windows

SchedWindow::SchedWindow(cmStep* s) {
    initSchedWindow();
    assignStep(s);
}

SchedWindow::SchedWindow(cmStep* s, int64_t start) {
    initSchedWindow();
    assignStep(s);
    startTime = start;
    // The window lasts for the step's remaining wall clock; without a step it ends where it
    // starts.
    endTime = start + (s ? s->expectedWallClockRemaining() : 0);
}

SchedWindow::~SchedWindow() {
    // Clears the step's pointer back to this window, which would otherwise outlive it.
    unassignStep();
    accumulator_.reset("void SchedWindow::accumulator(Accumulator*)");
}

void SchedWindow::initSchedWindow() {
    int64_t now = Clock::now();
    name = "No Name";
    startTime = endTime = firstTimeStamp = creationTime = now;
}

// Links window and step both ways and returns 1 only if the step was taken. A null step, or a
// window that already has a step, gives 0 and changes nothing.
int SchedWindow::assignStep(cmStep* s) {
    if (!s) return 0;
    if (step_) {
        dprintfx(D_SCHED, "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this window.\n",
                 sid(s), name.c_str(), sid(step_.get()));
        return 0;
    }
    step_.set(s, "SchedWindow::assignStep");
    name = s->id();
    s->schedWindow = this;
    // A listed window has to pass a change of step on to the list's counts; one not yet listed is
    // counted when it is inserted.
    if (listed_) DstgSchedHelper::instance().restepped(this, nullptr, s);
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step_) return 0;
    name = "No Name";
    cmStep* was = step_.get();
    // The step may already point at another window, and that link must stay.
    if (was->schedWindow == this) was->schedWindow = nullptr;
    // Done while step_ still holds its reference, so that the old step is valid as the key to look
    // up.
    if (listed_) DstgSchedHelper::instance().restepped(this, was, nullptr);
    step_.reset("SchedWindow::unassignStep");
    return 1;
}

// ---------------------------------------------------------------- the helper

DstgSchedHelper* DstgSchedHelper::me = nullptr;

// Made at the first call, and once even if several threads make that call together.
DstgSchedHelper& DstgSchedHelper::instance() {
    static std::once_flag made;
    std::call_once(made, [] { me = new DstgSchedHelper(); });
    return *me;
}

StepQueues* DstgSchedHelper::queues() { return queues_; }

namespace {
// Gives null for a null step or one without StepVars, so the role tests built on it answer false
// in those cases.
StepVars* vars(cmStep* s) { return s && s->hasStepVars() ? s->stepVars() : nullptr; }
bool has(cmStep* s, unsigned bit) {
    StepVars* v = vars(s);
    return v && (v->flags & bit);
}
bool inbound(cmStep* s) { return has(s, StepVars::DSTG_INBOUND); }
bool outbound(cmStep* s) { return has(s, StepVars::DSTG_OUTBOUND); }
bool uses_staged_data(cmStep* s) { return has(s, StepVars::USES_STAGED_DATA); }
bool has_resources(cmStep* s) {
    StepVars* v = vars(s);
    return v && !v->dstgResources.empty();
}
// Unlike the tests above this has no null check: the caller must know that the step has StepVars.
string& dependencies(cmStep* s) { return s->stepVars()->dstgDependency; }
// A Preempted step is suspended, not ended: its data is not staged yet.
bool ended(int st) {
    return st == STATE_COMPLETED || st == STATE_CANCELED || st == STATE_TERMINATED || st == STATE_NOT_RUN ||
           st == STATE_REMOVED;
}
// States in which a resolved step is not queued again.
bool not_requeued(int st) {
    return st == STATE_CANCELED || st == STATE_PREEMPTED || st == STATE_TERMINATED || st == STATE_NOT_RUN ||
           st == STATE_REMOVED;
}
bool at_submit() { return ZvConfig::this_cluster->get_int("DSTG_TIME") != 0; }

template <class F>
void each_step_of_job(cmStep* any, F f) {
    // The walk ends when f returns false. A null step, or a step without a job, visits nothing.
    Job* j = any ? any->job() : nullptr;
    if (!j) return;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->steps().next(c); x; x = j->steps().next(c))
        if (!f(static_cast<cmStep*>(x))) return;
}
void into_not_queued(cmStep* s) {
    if (s->userClassRec) s->userClassRec->not_queued_steps.insert(s);
    if (s->groupClassRec) s->groupClassRec->not_queued_steps.insert(s);
}
// Tells whether a character can belong to an identifier; blanks, commas and semicolons separate
// them.
bool name_char(char c) { return c && !isspace((unsigned char)c) && c != ',' && c != ';'; }
}  // namespace

// Looks at the job's first step alone: an inbound step at any other place is not found.
cmStep* DstgSchedHelper::getDstgInStep(cmStep* any) {
    Job* j = any ? any->job() : nullptr;
    cmStep* first = j ? static_cast<cmStep*>(j->firstStep()) : nullptr;
    return first && inbound(first) ? first : nullptr;
}

// Takes the first outbound step in the job's order, wherever it stands.
cmStep* DstgSchedHelper::getDstgOutStep(cmStep* any) {
    cmStep* out = nullptr;
    each_step_of_job(any, [&](cmStep* x) {
        if (outbound(x)) out = x;
        return out == nullptr;
    });
    return out;
}

cmStep* DstgSchedHelper::getDstgAppStep(cmStep* any) {
    cmStep* app = nullptr;
    each_step_of_job(any, [&](cmStep* x) {
        // Only the step numbered 1 qualifies, and it needs staging resources as well as the flag;
        // other users of staged data are not the application step meant here.
        if (uses_staged_data(x) && has_resources(x) && x->number == 1) app = x;
        return app == nullptr;
    });
    return app;
}

// The caller must hold the list's lock. The counts answer quickly for a step without a listed
// window, which saves a walk over the list.
SchedWindow* DstgSchedHelper::listed_window_of(cmStep* s) {
    auto n = listed_steps_.find(s);
    if (n == listed_steps_.end()) return nullptr;
    SchedWindow* back = s->schedWindow;
    // With exactly one listed window, the step's own pointer can be used if that window is listed
    // and still holds the step. Otherwise the first match in list order is returned.
    if (n->second == 1 && back && back->listed_ && back->step() == s) return back;
    for (const Ref<SchedWindow>& w : windows_)
        if (w && w->step() == s) return w.get();
    return nullptr;
}

void DstgSchedHelper::restepped(SchedWindow* w, cmStep* was, cmStep* now) {
    ZV_WRITE_GUARD(g, _schedWindowListLock);
    // Tested again under the lock: the window may have left the list since the caller looked, and
    // its count went with it.
    if (!w->listed_) return;
    if (was) {
        auto n = listed_steps_.find(was);
        // A count that drops to 0 is erased, because listed_window_of takes a missing entry to
        // mean no window.
        if (n != listed_steps_.end() && --n->second <= 0) listed_steps_.erase(n);
    }
    if (now) ++listed_steps_[now];
}

SchedWindow* DstgSchedHelper::windowOf(cmStep* s) {
    ZV_READ_GUARD(g, _schedWindowListLock);
    return listed_window_of(s);
}

int DstgSchedHelper::findSchedWindowInList(cmStep* s) {
    ZV_READ_GUARD(g, _schedWindowListLock);
    SchedWindow* w = listed_window_of(s);
    if (!w) return -1;
    for (size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i].get() == w) return (int)i;
    return -1;
}

// Refuses a null window, and a step that already has a listed one. The step passed in serves just
// for that test; the count is kept for the window's own step, if it has one.
bool DstgSchedHelper::insertSchedWindowInList(SchedWindow* w, cmStep* s) {
    if (!w || windowOf(s)) return false;
    ZV_WRITE_GUARD(g, _schedWindowListLock);
    windows_.emplace_back(w, "DstgSchedHelper::insertSchedWindowInList");
    w->listed_ = true;
    if (cmStep* ws = w->step()) ++listed_steps_[ws];
    return true;
}

bool DstgSchedHelper::removeSchedWindowInList(cmStep* s) {
    int at = findSchedWindowInList(s);
    if (at < 0) return false;
    // The list's reference, given back once the list's lock is released.
    Ref<SchedWindow> w;
    {
        ZV_WRITE_GUARD(g, _schedWindowListLock);
        dprintfx(D_FULLDEBUG, "DSTG: Removing schedwindow for %s\n", sid(s));
        w = std::move(windows_[(size_t)at]);
        windows_.erase(windows_.begin() + at);
        // Cleared under the lock, so that a later unassignStep, for instance from the destructor,
        // does not lower the count a second time.
        w->listed_ = false;
        if (cmStep* ws = w->step()) {
            auto n = listed_steps_.find(ws);
            if (n != listed_steps_.end() && --n->second <= 0) listed_steps_.erase(n);
        }
    }
    return true;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* s) {
    // Allocations of a window live only within a scheduling pass.
    delete findSchedWindowAllocationInResourceList(s);
    // The pointer is just printed: by the time of the message the window may have been destroyed.
    SchedWindow* w = s->schedWindow;
    if (findSchedWindowInList(s) >= 0 && !removeSchedWindowInList(s))
        dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n", (void*)w);
}

int DstgSchedHelper::removeAllSchedWindows() {
    // A window's last release unassigns its step, so the list's references
    // are given back once its lock is released.
    std::vector<Ref<SchedWindow>> gone;
    {
        ZV_WRITE_GUARD(g, _schedWindowListLock);
        gone.swap(windows_);
        listed_steps_.clear();
        for (size_t i = 0; i < gone.size(); ++i) {
            SchedWindow* w = gone[i].get();
            // The counts were cleared as a whole, so no window from the old list may report to
            // them any more when it is released.
            if (w) w->listed_ = false;
            if (!w || !w->step()) continue;
            dprintfx(D_FULLDEBUG, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", (int)i, (void*)w, w->name.c_str(),
                     (int)w->startTime, (int)w->endTime);
        }
    }
    gone.clear();
    return countOfSchedWindows();
}

// ---------------------------------------------------------------- dependencies

bool DstgSchedHelper::dependenciesResolved(const string& deps) {
    string t(deps);
    t.strip();
    return t.empty();
}

// Erases id where it stands as a whole identifier and leaves the rest of the text. For id a.1 in
// "a.10, a.1" the first hit is followed by 0, a name character, and is passed over; the second is
// erased, which leaves "a.10, ".
bool DstgSchedHelper::removeIdentifier(string& deps, const string& id) {
    // An empty id would match at every position without moving on, and the loop would not end.
    if (id.empty()) return false;
    std::string& d = deps.str();
    bool found = false;
    size_t at = 0;
    while ((at = d.find(id.str(), at)) != std::string::npos) {
        size_t end = at + id.str().size();
        bool whole = (at == 0 || !name_char(d[at - 1])) && (end == d.size() || !name_char(d[end]));
        if (!whole) {
            at = end;
            continue;
        }
        // The position stays the same, since the text behind the erased part has moved up to it.
        d.erase(at, id.str().size());
        found = true;
    }
    return found;
}

// Returns 1 if the step may be queued. On 0 it has been entered among the not queued steps of its
// user and group records.
int DstgSchedHelper::evaluateDstgDependency(cmStep* s) {
    // A step without a part in data staging passes at once; beyond this point the step is known to
    // have StepVars, which dependencies() needs.
    if (!inbound(s) && !outbound(s) && (!uses_staged_data(s) || !has_resources(s))) return 1;
    // Run first, so that steps which have already ended do not hold this one back.
    verifyDstgDependencies(s);
    bool resolved = dependenciesResolved(dependencies(s));
    if (uses_staged_data(s) && has_resources(s) && !outbound(s)) {
        if (at_submit()) {
            if (resolved) return 1;
            // With staging at submit, a waiting step must not be in a queue yet; finding it there
            // is a broken state, not a case to handle.
            if (queued(s)) zvexcept("Unresolved dependent step %s was queued.", sid(s));
        } else if (resolved || s->number < 2) {
            // Steps numbered below 2 are queued even while their data is missing, because
            // checkScheduleDstgStep plans the application step behind its inbound step.
            return 1;
        }
        into_not_queued(s);
        return 0;
    }
    if (outbound(s) && !resolved) {
        into_not_queued(s);
        return 0;
    }
    return 1;
}

void DstgSchedHelper::verifyDstgDependencies(cmStep* s) {
    // The inbound step is left out: it waits for no other step of the job here.
    if (inbound(s)) return;
    each_step_of_job(s, [s](cmStep* x) {
        if (x == s || !ended(x->state)) return true;
        dprintfx(D_FULLDEBUG, "DSTG: removing %s from dstg dependencies of %s\n", sid(x), sid(s));
        removeIdentifier(dependencies(s), x->id());
        return true;
    });
}

int DstgSchedHelper::removeDstgDependency(cmStep* d, cmStep* f) {
    if (!d || !f || !d->hasStepVars()) return 0;
    // The identifier is taken out whether or not the step can be queued afterwards. The result is
    // 0 on every path, so it does not tell a caller what happened.
    if (!removeIdentifier(dependencies(d), f->id())) return 0;
    // The step goes on to the queues only once its last dependency is gone and its state still
    // allows it.
    if (!dependenciesResolved(dependencies(d)) || not_requeued(d->state)) return 0;
    StepQueues* q = queues();
    if (!q) return 0;
    // The step is taken out of every place that may list it, here and in the two branches below,
    // before it is added again; otherwise it could be listed twice.
    q->dequeue_step(d);
    if (!queued(d)) {
        stepq::out_of_not_queued(d);
        // These marks say why the step was kept out of the queues, and they no longer hold once it
        // is entered again.
        d->flags &= ~(cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER);
    } else {
        stepq::out_of_class_queues(d);
    }
    q->add_to_user(d);
    q->enqueue_step(d);
    return 0;
}

// Called with a step whose state may free or doom others. A completed inbound step releases its
// dependants, a failed one has them terminated, and any other step can release the outbound step.
// The result is 1 on every path.
int DstgSchedHelper::checkDstgDependentSteps(cmStep* s) {
    // No dependants are looked up for an outbound step, and its window is left alone here.
    if (outbound(s)) return 1;
    if (inbound(s)) {
        int st = s->state;
        if (st == STATE_COMPLETED) {
            each_step_of_job(s, [this, s](cmStep* x) {
                removeDstgDependency(x, s);
                return true;
            });
        } else if (st == STATE_CANCELED || st == STATE_REJECTED || st == STATE_TERMINATED || st == STATE_NOT_RUN ||
                   st == STATE_REMOVED) {
            // A Preempted inbound step is suspended and resumes: its
            // dependants wait for it.
            Job* j = s->job();
            string owner = j && j->credential() ? j->credential()->uname : string();
            // Collected in one walk and terminated in a second, so that no step is terminated
            // while the job's list is being walked.
            std::vector<cmStep*> dependants;
            each_step_of_job(s, [s, &dependants](cmStep* x) {
                if (x != s && x->hasStepVars()) {
                    // Works on a copy: this just asks whether x depends on s, and the real
                    // dependency text stays as it is.
                    string probe(dependencies(x));
                    if (removeIdentifier(probe, s->id())) dependants.push_back(x);
                }
                return true;
            });
            for (cmStep* x : dependants) x->terminate(owner, 0);
        }
    } else {
        int st = s->state;
        // In these states the outbound step keeps its dependency and the step keeps its window.
        if (st == STATE_REJECTED || st == STATE_VACATED || st == STATE_VACATE_PENDING || st == STATE_REJECT_PENDING ||
            st == STATE_IDLE || st == STATE_HOLD)
            return 1;
        dprintfx(D_FULLDEBUG, "DSTG: %s state is %s. Removing dependency of outbound step\n", sid(s), s->stateName());
        if (cmStep* out = getDstgOutStep(s)) removeDstgDependency(out, s);
    }
    if (s->schedWindow) removeSchedWindowForStep(s);
    return 1;
}

// ---------------------------------------------------------------- host lists

Task* DstgSchedHelper::masterTask(cmStep* s) {
    Node* n = s ? stepq::first_node(s) : nullptr;
    if (!n) return nullptr;
    // Looks at the step's first node alone. The first task stands in when none is marked as
    // master, and a node without tasks gives null.
    Task* first = nullptr;
    UiList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list().next(c); t; t = n->tasks.list().next(c)) {
        if (t->isMaster()) return t;
        if (!first) first = t;
    }
    return first;
}

void DstgSchedHelper::addHostList(cmStep* s, const string& name, int k) {
    if (k < 0) return;
    // Grows the list as far as needed: with 2 entries and k = 4 it becomes 5 long, and entries 2
    // and 3 stay empty. An entry already at k is replaced.
    if ((int)s->hostList.size() <= k) s->hostList.resize((size_t)k + 1);
    s->hostList[(size_t)k] = name;
}

namespace {
constexpr const char* kHostLists = "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";

std::vector<Node*> nodes_of(cmStep* s) {
    std::vector<Node*> out;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) out.push_back(n);
    return out;
}
int blocking_kind(cmStep* s) { return s->hasStepVars() ? s->stepVars()->blockingKind : 0; }
bool has_geometry(cmStep* s) { return !s->taskGeometry.empty(); }
// The host list spread over the nodes: each node names the first entry
// that was entered for it.
void expand_host_list(cmStep* s, const std::vector<int>& first_entry) {
    std::vector<Node*> nodes = nodes_of(s);
    // Nodes beyond the given entries share the last host; with an empty host list their index
    // becomes -1.
    for (size_t j = 0; j < nodes.size(); ++j)
        nodes[j]->hostlistIndex = j < first_entry.size() ? first_entry[j] : (int)s->hostList.size() - 1;
}
void new_run_machines(cmStep* s) {
    // One empty slot for each instance the nodes may have; earlier machine choices are dropped.
    int slots = 0;
    for (Node* n : nodes_of(s)) slots += n->maxInstances;
    s->run_mach.assign(std::vector<cmMachine*>((size_t)std::max(slots, 0), nullptr));
}
}  // namespace

// Carries the machines found for the application step over to its own host list and to those of
// the staging steps. The window has to be the application step's, since runlist[j] of its
// accumulator is matched with node j of that step. Without an application step, a staging step or
// an accumulator, nothing is changed.
void DstgSchedHelper::setHostListForStagingSteps(cmStep* s, SchedWindow* w) {
    cmStep* in = getDstgInStep(s);
    cmStep* out = getDstgOutStep(s);
    cmStep* app = getDstgAppStep(s);
    if (!app) {
        dprintfx(D_ALWAYS, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
        return;
    }
    if (!in && !out) {
        dprintfx(D_SCHED, "DSTG: ERROR Inbound and outbound staging steps for %s not found", sid(s));
        return;
    }
    Accumulator* acc = w ? w->accumulator() : nullptr;
    if (!acc) {
        dprintfx(D_SCHED, "DSTG: ERROR Accumulator for %s not found", w && w->step() ? sid(w->step()) : "");
        return;
    }
    // The machine pairs: name and the initiators of the node it serves.
    struct Pair {
        string name;
        int count;
        size_t node;
    };
    std::vector<Pair> pairs;
    std::vector<Node*> app_nodes = nodes_of(app);
    // False for an application step that has a blocking kind but neither a host list nor a task
    // geometry. No pairs are collected then, and the return below leaves the steps unchanged.
    const bool collect = !app->hostList.empty() || has_geometry(app) || blocking_kind(app) == 0;
    for (size_t j = 0; collect && j < app_nodes.size() && j < acc->runlist.size(); ++j) {
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        for (Machine_Allocation* a = acc->runlist[j].next(c); a; a = acc->runlist[j].next(c))
            if (a->machine) pairs.push_back({a->machine->name(), app_nodes[j]->initiatorCount(0), j});
    }
    if (pairs.empty()) return;
    // The first machine allocated to the first node that has any counts as the master machine.
    const string master = pairs.front().name;
    dprintfx(D_FULLDEBUG, "DSTG: Master machine name is %s\n", master.c_str());

    // The application step runs on exactly these machines.
    if (app->hostList.empty() && !has_geometry(app) && blocking_kind(app) == 0) {
        // Each machine is entered once per initiator. Machine A with 2 for node 0 and B with 1 for
        // node 1 give the list A, A, B, and the nodes start at entries 0 and 2.
        std::vector<int> first_entry(app_nodes.size(), -1);
        int k = 0;
        for (const Pair& p : pairs)
            for (int i = 0; i < p.count; ++i, ++k) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n", p.name.c_str(), sid(app),
                         k);
                addHostList(app, p.name, k);
                if (first_entry[p.node] < 0) first_entry[p.node] = k;
            }
        expand_host_list(app, first_entry);
    } else if (has_geometry(app)) {
        // The task geometry stays as it is; each node names its own entry.
        for (size_t p = 0; p < pairs.size(); ++p) {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n", pairs[p].name.c_str(),
                     sid(app), (int)p);
            addHostList(app, pairs[p].name, (int)p);
        }
        for (size_t k = 0; k < app_nodes.size(); ++k) {
            dprintfx(D_FULLDEBUG, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", sid(app), (int)k, (int)k);
            app_nodes[k]->hostlistIndex = (int)k;
        }
    }
    // Reached also by an application step that brought its own host list and no geometry: the list
    // stays, but the machine slots are renewed.
    new_run_machines(app);

    // The staging steps stage on the master machine or on all of them.
    for (cmStep* x : {in, out}) {
        if (!x) continue;
        // If the caller already holds this step for reading, that hold is raised to a write hold
        // and lowered again afterwards, so the caller finds its lock as it left it. The other
        // staging step is locked and unlocked here.
        const bool decided = x == s && x->stepLock().held_by_caller(Semaphore::Hold::Read);
        if (decided) x->stepLock().promote(kHostLists);
        else Step::writeLock(x, nullptr, kHostLists, __LINE__);
        Task* mt = masterTask(x);
        x->hostList.clear();
        // With dstgNode 1 the whole step runs on the master machine. Any other value, or no task
        // at all, spreads it over the application step's machines.
        if (mt && mt->dstgNode == 1) {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist to run master task of %s\n", master.c_str(),
                     sid(x));
            addHostList(x, master, 0);
            expand_host_list(x, {0});
        } else {
            std::vector<int> first_entry;
            for (size_t p = 0; p < pairs.size(); ++p) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s\n", pairs[p].name.c_str(), sid(x));
                addHostList(x, pairs[p].name, (int)p);
                // One entry per allocation, so a machine that serves two application nodes is
                // named twice.
                first_entry.push_back((int)p);
            }
            expand_host_list(x, first_entry);
        }
        new_run_machines(x);
        if (decided) x->stepLock().demote(kHostLists);
        else Step::unlock(x, nullptr, kHostLists, __LINE__);
    }
}

// ---------------------------------------------------------------- the pass's decisions

Hard* DstgSchedHelper::hard() {
    // A scheduler set in hard_ goes before the running one. The result is null if the running
    // scheduler is not a Hard, and callers have to test for that.
    if (hard_) return hard_;
    return dynamic_cast<Hard*>(&running_scheduler());
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* s) {
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i) {
        SchedWindowAllocation* a = list[i] ? list[i]->asSchedWindowAllocation() : nullptr;
        // An allocation counts only once it has a space above 0; one still without a space is not
        // found.
        if (a && a->space > 0 && a->window() && a->window()->step() == s) return a;
    }
    return nullptr;
}

// For the inbound step, or a job without one, this is now. For other steps it is the expected end
// of the inbound step, counted from its listed window's start if that lies ahead, else from now.
// An inbound step that has completed while still holding a window counts as now.
int64_t DstgSchedHelper::getEarliestStartTime(cmStep* s) {
    cmStep* in = getDstgInStep(s);
    const int64_t now = Clock::now();
    int64_t t;
    if (!in || s == in) {
        t = now;
    } else if (!in->schedWindow) {
        return in->expectedEndTimeAt(now);
    } else if (SchedWindow* w = windowOf(in); w && w->startTime > now) {
        t = in->expectedEndTimeAt(w->startTime);
    } else {
        t = in->state == STATE_COMPLETED ? now : in->expectedEndTimeAt(now);
    }
    dprintfx(D_FULLDEBUG, "DSTG: (%s)Earliest Start Time=%d\n", sid(s), (int)t);
    return t;
}

void DstgSchedHelper::setQueryReport(cmStep* s) {
    Hard* h = hard();
    if (!h) return;
    cmStep* app = getDstgAppStep(s);
    string first, second;
    if (app) {
        SchedWindow* w = windowOf(s);
        if (w) {
            int64_t at = w->creationTime;
            h->setConsideredAt(s, at);
        }
        if (inbound(s))
            first = string::format("This step is an inbound data staging step. It can only be scheduled after (%s) "
                                   "can be scheduled.\n",
                                   sid(app));
        else if (!outbound(s) && uses_staged_data(s) && s->number <= 1)
            first = string::format("This application step is dependent on completion of the inbound data staging step "
                                   "%s.\n",
                                   getDstgInStep(s) ? sid(getDstgInStep(s)) : "");
        if (w) {
            // ctime_r ends its text with a line break, so the message below adds none. Without a
            // window the second message stays empty.
            char when[64] = {0};
            time_t t = (time_t)w->startTime;
            ctime_r(&t, when);
            second = string::format("This step has been scheduled to start at %s", when);
        }
    } else {
        first = "No data-staging dependent application step was found in this job.\n";
        second = "This step cannot be scheduled. Cancel and check for error in job command file before re-submission.\n";
    }
    h->setQueryMessage(s, first, true);
    h->setQueryMessage(s, second, false);
}

// Plans a step for the earliest time its data can be there and returns the allocation, or null if
// no start was found. The caller must hold the step's lock. An existing window is used again and
// just moved; its old allocation from this pass is replaced.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* s) {
    Hard* h = hard();
    if (!h) return nullptr;
    planning::SearchingStep searching(s);  // its lock is held here
    dprintfx(D_SCHED, "DSTG: Attempting to schedule %s\n", sid(s));
    const int64_t t = getEarliestStartTime(s);
    SchedWindowAllocation* a = nullptr;
    SchedWindow* w = windowOf(s);
    if (!w) {
        dprintfx(D_FULLDEBUG, "DSTG: Creating SchedWindow for %s with start time=%d.\n", sid(s), (int)t);
        Ref<SchedWindow> made = Ref<SchedWindow>::adopt(new SchedWindow(s, t), "DstgSchedHelper::scheduleDstgStep");
        if (!insertSchedWindowInList(made.get(), s)) {
            // A window that is not in the list is not used: it goes.
            dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n", (void*)made.get());
            made.reset();
            setQueryReport(s);
            return nullptr;
        }
        // The list holds its own reference by now, so the window outlives made, which is released
        // at the end of this block.
        w = made.get();
        a = new SchedWindowAllocation(w);
    } else {
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(s)) {
            dprintfx(D_FULLDEBUG, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n",
                     sid(s), (int)w->startTime, (int)t);
            delete old;
        } else {
            dprintfx(D_FULLDEBUG,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %d; New "
                     "Start time %d\n",
                     sid(s), (int)w->startTime, (int)t);
        }
        a = new SchedWindowAllocation(w);
        // Keeps windows from starting too close together. With an interval of 300 and a wanted
        // start of 1000, a window at 800 moves the start to 1100, and one at 1200 draws it to
        // 1200. Windows at exactly 700, 1000 or 1300 have no effect. The first near window in the
        // list decides.
        const int64_t interval = ZvConfig::this_cluster->get_int("DSTG_MIN_SCHEDULING_INTERVAL");
        dprintfx(D_FULLDEBUG, "DSTG: dstg_min_scheduling_interval = %d\n", (int)interval);
        bool matched = false;
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size() && !matched; ++i) {
            SchedWindowAllocation* other = list[i] ? list[i]->asSchedWindowAllocation() : nullptr;
            if (!other || !other->window()) continue;
            const int64_t ws = other->window()->startTime;
            dprintfx(D_FULLDEBUG, "DSTG: Found existing SchedWindowAllocation at = %d\n", (int)ws);
            if (t - interval < ws && ws < t) {
                w->setStartTime(ws + interval);
                dprintfx(D_SCHED, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                         w->name.c_str(), (int)t, (int)(ws + interval));
                matched = true;
            } else if (t < ws && ws < t + interval) {
                w->setStartTime(ws);
                dprintfx(D_SCHED, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                         w->name.c_str(), (int)t, (int)ws);
                matched = true;
            }
        }
        if (!matched) {
            w->setStartTime(t);
            dprintfx(D_SCHED, "DSTG: Start time for new SchedWindowAllocation: %d\n", (int)t);
        }
    }
    SchedWindowAllocation* result = nullptr;
    if (a->computeNewStartTime(*h)) {
        // The step's machines are taken in the window's spaces, as a top
        // dog's are, so that backfilled steps leave them free.
        Accumulator* acc = w->accumulator();
        {
            WorkingRange range;
            VirtualSpaces& vs = virtual_spaces();
            // Covers the spaces from the window's own up to the last one before the step's
            // expected end, so the machines are taken for just that time.
            vs.setRange(a->space, ResourceUpdatingContainer::lastSpaceBefore(a->expectedEndTime()));
            h->virtual_assign_step(s, acc);
            a->recordUsage();
            // The pass holds the step's lock here.
            PreemptResourcesTracker::decreaseVirtualResourcesOfHeldStepBy(s, PreemptResourcesTracker::TERMINATE);
        }
        result = a;
    } else {
        // Just the allocation goes; the window stays listed and is tried again when the step is
        // next planned.
        delete a;
    }
    setQueryReport(s);
    return result;
}

void DstgSchedHelper::startDstgStep(cmStep* s, Accumulator* acc) {
    dprintfx(D_SCHED, "DSTG: Attempting to start %s\n", sid(s));
    if (Hard* h = hard()) h->virtual_assign_step(s, acc);
    // Setting is skipped when the step already holds this very accumulator.
    if (acc != s->startAccumulator.get()) s->startAccumulator.set(acc, "adjust accForJobStart", "adjust accForJobStart");
    service<PreemptionService>().addStartingCMStep(s);
    // A started step needs no planned window. The accumulator stays alive without it through
    // startAccumulator.
    removeSchedWindowForStep(s);
}

// Opens a virtual space for each listed window that starts between the two times and has no
// allocation in this pass yet, so that its usage is recorded there.
void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep* s, int64_t from, int64_t to) {
    (void)s;
    Hard* h = hard();
    if (!h) return;
    // References are copied under the lock, so the windows stay alive while the spaces are added
    // without it.
    std::vector<Ref<SchedWindow>> windows;
    {
        ZV_READ_GUARD(g, _schedWindowListLock);
        // Both ends are excluded: for 100 to 200, a window at 100 or at 200 is left out.
        for (const Ref<SchedWindow>& w : windows_)
            if (w && w->startTime > from && w->startTime < to) windows.emplace_back(w.get(), "insertSchedWindowVirtualSpaces");
    }
    for (const Ref<SchedWindow>& w : windows) {
        cmStep* ws = w->step();
        if (!ws || findSchedWindowAllocationInResourceList(ws)) continue;
        auto* a = new SchedWindowAllocation(w.get());
        const int sp = h->addVirtualSpace(w->startTime);
        // Without a space above 0 the usage has no place to be recorded, and the allocation is
        // dropped.
        if (sp > 0) {
            a->space = sp;
            a->recordUsage();
        } else {
            delete a;
        }
    }
}

// Tells the pass what became of a step: left to normal scheduling, started, planned, or nothing to
// do now. The inbound branch may release and retake the lock on s, so a caller must not rely on
// what it read from s before the call.
int DstgSchedHelper::checkScheduleDstgStep(cmStep* s) {
    static const char* const fn = "DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep*)";
    if (at_submit()) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s) dstg_time is AT_SUBMIT\n", sid(s));
        return DSTG_SCHEDULE_NORMALLY;
    }
    Hard* h = hard();
    if (!h) return DSTG_SCHEDULE_NORMALLY;
    dprintfx(D_FULLDEBUG, "DSTG: checkScheduleDstgStep() is looking at %s\n", sid(s));
    planning::PlanningState& ps = planning::state();
    const bool held = s->stepLock().held_by_caller(Semaphore::Hold::Read);

    if (inbound(s)) {
        dprintfx(D_FULLDEBUG, "DSTG: %s is a inbound dstg step\n", sid(s));
        cmStep* app = getDstgAppStep(s);
        if (!app) {
            dprintfx(D_ALWAYS, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
            setQueryReport(s);
            return DSTG_NOTHING;
        }
        SchedWindowAllocation* planned = nullptr;
        {
            // The two steps' locks are not held together here: s is released before app is locked
            // and taken again after app is unlocked. This avoids a deadlock with a thread that
            // takes them in the other order.
            if (held) Step::unlock(s, nullptr, fn, __LINE__);
            app->stepLock().pr_promote(fn);
            // The application step's machines are not the inbound step's
            // decision: nothing of its planning is recorded in that result.
            StepScheduleResult* recording = StepScheduleResult::setCurrent(nullptr);
            planned = scheduleDstgStep(app);
            // Put back before s is scheduled, so that the inbound step's own decision is recorded
            // again.
            StepScheduleResult::setCurrent(recording);
            Step::unlock(app, nullptr, fn, __LINE__);
            if (held) s->stepLock().pr_promote(fn);
        }
        // If the application step cannot be placed, there is no point in staging its data yet.
        if (!planned) return DSTG_NOTHING;
        Task* mt = masterTask(s);
        const int node = mt ? mt->dstgNode : 0;
        dprintfx(D_SCHED, "DSTG: %s dstgNode is %d\n", sid(s), node);
        // The inbound step can be tied to machines only now that the application step's are known.
        // A host list it already has is kept.
        if ((node == 1 || node == 2) && s->hostList.empty()) setHostListForStagingSteps(s, planned->window());
        Accumulator* placed = nullptr;
        h->schedule_step(s, placed, 0);
        Ref<Accumulator> acc = Ref<Accumulator>::adopt(placed, "dstg started");
        // Checked before the placement is used: on an interrupt the accumulator is given up and
        // the step is not started.
        if (planning::fastpath_interrupt()) {
            acc.reset();
            ps.dispatch_interrupted = true;
            dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, before "
                              "scheduleDstgStep/startDstgStep, for Dstg job.)\n");
            return DSTG_NOTHING;
        }
        if (acc) {
            startDstgStep(s, acc.get());
            return DSTG_STARTED;
        }
        // Reached when the step cannot start at once; it is then planned for later, like the
        // application step.
        if (!scheduleDstgStep(s)) {
            dprintfx(D_SCHED, "DSTG: Data staging step %s could not be scheduled in the future\n", sid(s));
            // The application step was planned to follow this inbound step, so its allocation is
            // given up too and no longer takes part in this pass.
            delete planned;
        } else {
            SchedWindow* w = windowOf(s);
            dprintfx(D_SCHED, "DSTG: Data staging step %s was scheduled in the future at %d\n", sid(s),
                     w ? (int)w->startTime : 0);
        }
        return DSTG_NOTHING;
    }

    if (!outbound(s) && uses_staged_data(s) && s->number <= 1) {
        dprintfx(D_SCHED, "DSTG: %s is an application step\n", sid(s));
        cmStep* in = getDstgInStep(s);
        if (!in) {
            dprintfx(D_FULLDEBUG, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n",
                     sid(s));
            return DSTG_SCHEDULE_NORMALLY;
        }
        SchedWindow* own = windowOf(s);
        // No listed window means that the inbound step has already started or has not been
        // planned. Completed: the data is there and normal scheduling takes over. Not running: the
        // step has to wait. Running: the step is planned against the expected end.
        if (!windowOf(in)) {
            dprintfx(D_FULLDEBUG, "DSTG: Current state of dstgIn Step %s is %s.\n", sid(in), in->stateName());
            if (in->state == STATE_COMPLETED) {
                removeSchedWindowForStep(s);
                return DSTG_SCHEDULE_NORMALLY;
            }
            if (in->state != STATE_RUNNING) {
                dprintfx(D_FULLDEBUG, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n", sid(in),
                         in->stateName());
                removeSchedWindowForStep(s);
                return DSTG_NOTHING;
            }
            if (own) {
                // Already planned in this pass; a second plan would replace the first.
                if (findSchedWindowAllocationInResourceList(s)) return DSTG_NOTHING;
                scheduleDstgStep(s);
                return DSTG_PLANNED;
            }
        }
        // The plan stands if it has machines and does not start before the data is expected: with
        // data due at 900 a window at 1000 is kept, with data due at 1100 the step is planned
        // again.
        if (own && own->accumulator() && getEarliestStartTime(s) <= own->startTime) {
            dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep has already been scheduled at %d.\n", sid(s), (int)own->startTime);
            return DSTG_PLANNED;
        }
        dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep will be scheduled in the future.\n", sid(s));
        scheduleDstgStep(s);
        return DSTG_PLANNED;
    }

    if (outbound(s)) {
        dprintfx(D_SCHED, "DSTG: %s is an outbound data staging step\n", sid(s));
        Accumulator* placed = nullptr;
        h->schedule_step(s, placed, 0);
        Ref<Accumulator> acc = Ref<Accumulator>::adopt(placed, "start dstg step");
        if (planning::fastpath_interrupt()) {
            acc.reset();
            ps.dispatch_interrupted = true;
            dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, "
                              "before startDstgStep, for Dstg job.)\n");
            return DSTG_NOTHING;
        }
        // An outbound step is not given a window here: if it cannot start now, it is simply tried
        // again at a later call.
        if (!acc) return DSTG_NOTHING;
        startDstgStep(s, acc.get());
        return DSTG_STARTED;
    }

    dprintfx(D_FULLDEBUG, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", sid(s),
             s->classRec ? s->classRec->name.c_str() : (s->hasStepVars() ? s->stepVars()->jobClass.c_str() : ""));
    // Left over are steps that are neither inbound nor outbound and that do not use staged data or
    // are numbered 2 or higher.
    return DSTG_SCHEDULE_NORMALLY;
}
