/*
 * Orders the steps of a data-staging job: the inbound step brings the data, the steps that use it
 * wait for that, and the outbound step waits for them. The waiting is kept as a text of step ids
 * in each step's StepVars. evaluateDstgDependency decides at queueing time whether a step must
 * wait; checkDstgDependentSteps takes a step's change of state, strikes its id from the waiting
 * steps and queues those whose text becomes empty. Schedule windows are kept beside this in a
 * locked list, and a window and its step point at each other while assigned.
 */
#include "cm/daemon/DstgSchedHelper.h"

#include <cctype>
#include <ctime>
#include <mutex>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/Reconfigure.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Credential.h"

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
    // A start of 1000 with 600 seconds remaining ends at 1600; without a step the window has no
    // length.
    endTime = start + (s ? s->expectedWallClockRemaining() : 0);
}

SchedWindow::~SchedWindow() {
    // Clears the step's pointer to this window, which would otherwise dangle.
    unassignStep();
    accumulator_.reset("void SchedWindow::accumulator(Accumulator*)");
}

void SchedWindow::initSchedWindow() {
    int64_t now = Clock::now();
    name = "No Name";
    startTime = endTime = firstTimeStamp = creationTime = now;
}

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
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step_) return 0;
    name = "No Name";
    // A later window may have taken the step over in assignStep; its pointer must then stay.
    if (step_->schedWindow == this) step_->schedWindow = nullptr;
    step_.reset("SchedWindow::unassignStep");
    return 1;
}

// ---------------------------------------------------------------- the helper

DstgSchedHelper* DstgSchedHelper::me = nullptr;

DstgSchedHelper& DstgSchedHelper::instance() {
    static std::once_flag made;
    std::call_once(made, [] { me = new DstgSchedHelper(); });
    return *me;
}

StepQueues* DstgSchedHelper::queues() { return queues_; }

namespace {
// A null step, or one without StepVars, has none of the roles tested below.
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
// Follows the pointer unchecked: the caller must know that the step has StepVars.
string& dependencies(cmStep* s) { return s->stepVars()->dstgDependency; }
bool ended(int st) {
    return st == STATE_COMPLETED || st == STATE_CANCELED || st == STATE_PREEMPTED || st == STATE_TERMINATED ||
           st == STATE_NOT_RUN || st == STATE_REMOVED;
}
// States in which a resolved step is not queued again.
bool not_requeued(int st) {
    return st == STATE_CANCELED || st == STATE_PREEMPTED || st == STATE_TERMINATED || st == STATE_NOT_RUN ||
           st == STATE_REMOVED;
}
bool at_submit() { return ZvConfig::this_cluster->get_int("DSTG_TIME") != 0; }

// Visits the job's steps in list order until f answers false; a null step or one without a job
// visits nothing.
template <class F>
void each_step_of_job(cmStep* any, F f) {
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
// Blanks, commas and semicolons separate the names in a dependency text.
bool name_char(char c) { return c && !isspace((unsigned char)c) && c != ',' && c != ';'; }
}  // namespace

cmStep* DstgSchedHelper::getDstgInStep(cmStep* any) {
    Job* j = any ? any->job() : nullptr;
    // Just the job's first step is looked at, so an inbound step in another position is not found.
    cmStep* first = j ? static_cast<cmStep*>(j->firstStep()) : nullptr;
    return first && inbound(first) ? first : nullptr;
}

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
        if (uses_staged_data(x) && has_resources(x) && x->number == 1) app = x;
        return app == nullptr;
    });
    return app;
}

int DstgSchedHelper::findSchedWindowInList(cmStep* s) {
    ZV_READ_GUARD(g, _schedWindowListLock);
    for (size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i] && windows_[i]->step() == s) return (int)i;
    return -1;
}

bool DstgSchedHelper::insertSchedWindowInList(SchedWindow* w, cmStep* s) {
    // The search locks the list itself, so it comes before the write lock is taken.
    if (!w || findSchedWindowInList(s) >= 0) return false;
    ZV_WRITE_GUARD(g, _schedWindowListLock);
    windows_.emplace_back(w, "DstgSchedHelper::insertSchedWindowInList");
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
    }
    return true;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* s) {
    // Allocations of a window live only within a scheduling pass.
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
        // The swap empties the list in one step; the log below then reads the windows while their
        // references are still held.
        gone.swap(windows_);
        for (size_t i = 0; i < gone.size(); ++i) {
            SchedWindow* w = gone[i].get();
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
    // Works on a stripped copy, so the blanks left behind by removeIdentifier count as resolved
    // and the caller's text is unchanged.
    string t(deps);
    t.strip();
    return t.empty();
}

bool DstgSchedHelper::removeIdentifier(string& deps, const string& id) {
    if (id.empty()) return false;
    std::string& d = deps.str();
    bool found = false;
    size_t at = 0;
    while ((at = d.find(id.str(), at)) != std::string::npos) {
        size_t end = at + id.str().size();
        // Looking for "a.2" in "a.20 a.2", the first hit is followed by the name character 0 and
        // is skipped; the second ends the text and is erased, leaving "a.20 ".
        bool whole = (at == 0 || !name_char(d[at - 1])) && (end == d.size() || !name_char(d[end]));
        if (!whole) {
            at = end;
            continue;
        }
        // The position stays where it is, as the rest of the text has moved up to it.
        d.erase(at, id.str().size());
        found = true;
    }
    return found;
}

int DstgSchedHelper::evaluateDstgDependency(cmStep* s) {
    // Steps with no part in staging are queued normally; past this line the step is known to have
    // StepVars.
    if (!inbound(s) && !outbound(s) && (!uses_staged_data(s) || !has_resources(s))) return 1;
    // Strikes steps that have already ended, for which no later change of state would release this
    // one.
    verifyDstgDependencies(s);
    bool resolved = dependenciesResolved(dependencies(s));
    if (uses_staged_data(s) && has_resources(s) && !outbound(s)) {
        if (at_submit()) {
            if (resolved) return 1;
            // With DSTG_TIME set, a step that still waits must not be in the queues at all, so
            // finding it there is raised as an exception.
            if (queued(s)) zvexcept("Unresolved dependent step %s was queued.", sid(s));
        } else if (resolved || s->number < 2) {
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
    // An inbound step is the one the others wait for, so its own text is left alone.
    if (inbound(s)) return;
    each_step_of_job(s, [s](cmStep* x) {
        // Any way of ending counts here, cancellation included, but a rejected step does not count
        // as ended.
        if (x == s || !ended(x->state)) return true;
        dprintfx(D_FULLDEBUG, "DSTG: removing %s from dstg dependencies of %s\n", sid(x), sid(s));
        removeIdentifier(dependencies(s), x->id());
        return true;
    });
}

int DstgSchedHelper::removeDstgDependency(cmStep* d, cmStep* f) {
    if (!d || !f || !d->hasStepVars()) return 0;
    // Answers 0 on every path; the effect is on the text and the queues. A step whose text does
    // not name the finished one stops here, so callers may offer all steps of a job without
    // re-queueing unrelated ones.
    if (!removeIdentifier(dependencies(d), f->id())) return 0;
    // Other names left in the text keep the step waiting, and a step that is itself over is not
    // queued again.
    if (!dependenciesResolved(dependencies(d)) || not_requeued(d->state)) return 0;
    StepQueues* q = queues();
    if (!q) return 0;
    // The step is first taken out of wherever it is filed, the not-queued or the class queues, and
    // only then filed afresh by add_to_user and enqueue_step; otherwise it could be listed twice.
    q->dequeue_step(d);
    if (!queued(d)) {
        stepq::out_of_not_queued(d);
        d->flags &= ~(cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER);
    } else {
        stepq::out_of_class_queues(d);
    }
    q->add_to_user(d);
    q->enqueue_step(d);
    return 0;
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* s) {
    if (outbound(s)) return 1;
    if (inbound(s)) {
        int st = s->state;
        if (st == STATE_COMPLETED) {
            each_step_of_job(s, [this, s](cmStep* x) {
                removeDstgDependency(x, s);
                return true;
            });
        } else if (st == STATE_CANCELED || st == STATE_PREEMPTED || st == STATE_REJECTED || st == STATE_TERMINATED ||
                   st == STATE_NOT_RUN || st == STATE_REMOVED) {
            Job* j = s->job();
            string owner = j && j->credential() ? j->credential()->uname : string();
            std::vector<cmStep*> dependants;
            each_step_of_job(s, [s, &dependants](cmStep* x) {
                if (x != s && x->hasStepVars()) {
                    // The test edits a copy, so the dependant's real text still names the failed
                    // step.
                    string probe(dependencies(x));
                    if (removeIdentifier(probe, s->id())) dependants.push_back(x);
                }
                return true;
            });
            // Terminated after the walk, so that ending a step cannot disturb the iteration over
            // the job's steps.
            for (cmStep* x : dependants) x->terminate(owner, 0);
        }
    } else {
        int st = s->state;
        // In these states the step returns early: the outbound step goes on waiting for it and its
        // window is kept.
        if (st == STATE_REJECTED || st == STATE_VACATED || st == STATE_VACATE_PENDING || st == STATE_REJECT_PENDING ||
            st == STATE_IDLE || st == STATE_HOLD)
            return 1;
        dprintfx(D_FULLDEBUG, "DSTG: %s state is %s. Removing dependency of outbound step\n", sid(s), s->stateName());
        if (cmStep* out = getDstgOutStep(s)) removeDstgDependency(out, s);
    }
    // Also reached by an inbound step in a state handled by neither branch above; it loses its
    // window, but no dependency changes.
    if (s->schedWindow) removeSchedWindowForStep(s);
    return 1;
}
