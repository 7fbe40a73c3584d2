// Letting steps held back by maxqueued and maxidle into the system queues:
// the queued-and-idle test of a user, group or class-user record and the
// three admission loops.
#include <cstdint>
#include <ctime>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepOrder.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

namespace {
// Decides whether held-back steps still fit under the maxqueued and maxidle limits of their
// owners, and moves them on one at a time while there is room. The user and group loops share one
// template that picks the best candidate across the owner's class sub-records, while the
// class-user loop takes the first fitting step of its own list. Each chosen step goes through
// admit, and the tests then run again because the counts may have changed. A failed test leads to
// an at-limit mark, which a loop clears for its own record only at its end.
constexpr unsigned NOT_QUEUED_MARKS = cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP |
                                      cmStep::FLAG_NOT_QUEUED_CLASS_USER;

int dependent_bit(const cmStep* s) { return (s->flags & Step::HAS_DEPENDENCY) ? 1 : 0; }
// One remaining mark is enough, which is why admit drops all three together when it counts a step
// in place.
bool candidate(const cmStep* s) { return (s->flags & NOT_QUEUED_MARKS) != 0; }

// The test's figures of a record: queued counts the dependent steps only
// for d = 1; idle (in the log) is always from the full count.
template <class Rec>
bool passes(const Rec& r, int d, int& idle_full) {
    // With 6 steps queued, 2 of them dependent, and maxqueued 5, d = 0 compares 4 and passes while
    // d = 1 compares 6 and fails.
    int queued = d == 1 ? r.steps_queued : r.steps_queued - r.dependent_steps_queued;
    int idle = queued - r.running_count - r.sys_preempted_steps_queued - r.user_preempted_steps_queued;
    idle_full = r.steps_queued - r.running_count - r.sys_preempted_steps_queued - r.user_preempted_steps_queued;
    // A negative limit means no limit. The comparison is strict because the step being tested is
    // not counted yet: a record at 5 of 5 has no room.
    return (r.maxqueued < 0 || queued < r.maxqueued) && (r.maxidle < 0 || idle < r.maxidle);
}
}  // namespace

// Only tests and logs; the caller has to set or clear AT_MAXQUEUED, unlike with the class-user
// test below.
bool test_maxqueued_user(UserRec* u, int d) {
    int idle = 0;
    bool ok = passes(*u, d, idle);
    // The queued figure logged is the full count even for d = 0, so subtract the dependent figure
    // to get what was compared.
    dprintfx(D_QUEUE, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n", d,
             u->name.c_str(), (u->limit_flags & UserRec::AT_MAXQUEUED) ? 1 : 0, u->steps_queued, u->maxqueued,
             u->dependent_steps_queued, idle, u->maxidle);
    return ok;
}

bool test_maxqueued_group(GroupRec* g, int d) {
    int idle = 0;
    bool ok = passes(*g, d, idle);
    dprintfx(D_QUEUE, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n", d,
             g->name.c_str(), (g->limit_flags & GroupRec::AT_MAXQUEUED) ? 1 : 0, g->steps_queued, g->maxqueued,
             g->dependent_steps_queued, idle, g->maxidle);
    return ok;
}

// A failure sets at_maxqueued as a side effect, also when the call comes from another owner's
// walk. A pass does not clear it; only the end of check_maxqueued does.
int AuxClassRec::test_maxqueued(int d) {
    int idle = 0;
    bool ok = passes(*this, d, idle);
    dprintfx(D_QUEUE,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n", d,
             className(), userName(), at_maxqueued, steps_queued, maxqueued, dependent_steps_queued, idle, maxidle);
    if (!ok) at_maxqueued = 1;
    return ok ? 1 : 0;
}

namespace {
// The last part of every loop: a step whose dependency cannot be decided
// yet is counted as queued and dependent in place; any other goes to the
// system queues.
void admit(cmStep* s, bool log_owner) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    if (!s->dependencyCanBeEvaluated(nullptr)) {
        dprintfx(D_FULLDEBUG, "Step %s dependency cannot be evaluated yet.\n", s->id().c_str());
        s->admissionCheckTime = static_cast<int32_t>(Clock::now());
        // Without the marks candidate() turns the step down, so the next round of the loop cannot
        // pick and count it again.
        s->flags &= ~NOT_QUEUED_MARKS;
        if (UserRec* u = s->userRec) {
            u->steps_queued++;
            // Raising both counts leaves the d = 0 figure as it was and raises the d = 1 figure by
            // one: 6 queued with 2 dependent becomes 7 with 3, still 4 without them.
            u->dependent_steps_queued++;
            if (log_owner) {
                dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", u->name.c_str(), u->steps_queued);
                dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", u->name.c_str(),
                         u->dependent_steps_queued);
            }
        }
        if (GroupRec* g = s->groupRec) {
            g->steps_queued++;
            g->dependent_steps_queued++;
            if (log_owner) {
                dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", g->name.c_str(), g->steps_queued);
                dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", g->name.c_str(),
                         g->dependent_steps_queued);
            }
        }
        if (AuxClassRec* a = s->userClassRec) {
            a->incrementStepsQueued();
            a->incrementDependentStepsQueued();
        }
        return;
    }
    // On this path the function itself changes neither marks nor counts. The loops pick again
    // right after it, so they end only if the step stops being a candidate or a test begins to
    // fail.
    step_subsystems().addmax_step(s);
}

void owner_summary(const char* kind, const string& name, int queued, int running, int maxq, int maxi, int sys,
                   int user) {
    dprintfx(D_FULLDEBUG, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", kind, name.c_str(), queued,
             running, maxq, maxi);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n", sys, user);
}

void set_user_mark(UserRec* u) { u->limit_flags |= UserRec::AT_MAXQUEUED; }
void set_group_mark(GroupRec* g) { g->limit_flags |= GroupRec::AT_MAXQUEUED; }

// One iteration's best step over an owner's class sub-records: each record
// offers its first step that passes the three tests.
template <class Owner, class FirstTest, class SecondTest>
cmStep* best_candidate(Owner* owner, FirstTest first, SecondTest second) {
    cmStep* best = nullptr;
    owner->classes.do_scan(
        [&](AuxClassRec* rec, void*, void*) {
            cmStep* found = nullptr;
            // List order decides within one record, as the walk stops at the first fit; priority
            // is compared only between the records' offers.
            for (cmStep* s = rec->not_queued_steps.first(); s && !found; s = rec->not_queued_steps.next()) {
                if (!candidate(s)) continue;
                int d = dependent_bit(s);
                // The tests may set marks, so their order matters: when the first owner refuses,
                // the second is neither tested nor marked for this step.
                if (!first(s, d) || !second(s, d)) continue;
                AuxClassRec* cu = s->userClassRec;
                if (cu && !cu->test_maxqueued(d)) continue;
                found = s;
            }
            if (!found) return;
            dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", found->id().c_str());
            // A positive result means the new offer goes ahead of the current best; on a tie the
            // record scanned earlier keeps its place.
            if (!best || step_prio_compare(best, found) > 0) best = found;
        },
        nullptr, nullptr);
    return best;
}
}  // namespace

namespace {
// Overloads that let one loop serve users and groups.
bool test_owner(UserRec* u, int d) { return test_maxqueued_user(u, d); }
bool test_owner(GroupRec* g, int d) { return test_maxqueued_group(g, d); }
void mark_owner(UserRec* u) { set_user_mark(u); }
void mark_owner(GroupRec* g) { set_group_mark(g); }
// The unnamed pointer only selects the overload and is never read, so a null one will do.
GroupRec* step_owner(GroupRec*, cmStep* s) { return s->groupRec; }
UserRec* step_owner(UserRec*, cmStep* s) { return s->userRec; }
const char* owner_kind(UserRec*) { return "User"; }
const char* owner_kind(GroupRec*) { return "Group"; }

// The user and the group loop: the owner tested first in the inner walk,
// then the step's other owner (the group of a user's step, the user of a
// group's step), then its class-user record.
template <class Owner, class Other>
void owner_loop(Owner* o, uint32_t mark) {
    // The d = 0 test is the more lenient one. If it fails there is no room even for a step without
    // a dependency, and the lists need no walk.
    if (!test_owner(o, 0)) {
        mark_owner(o);
        return;
    }
    owner_summary(owner_kind(o), o->name, o->steps_queued, o->running_count, o->maxqueued, o->maxidle,
                  o->sys_preempted_steps_queued, o->user_preempted_steps_queued);
    for (;;) {
        if (!test_owner(o, 0)) {
            mark_owner(o);
            return;
        }
        cmStep* best = best_candidate(
            o,
            [o](cmStep*, int d) {
                if (test_owner(o, d)) return true;
                mark_owner(o);
                return false;
            },
            [](cmStep* s, int d) {
                Other* x = step_owner(static_cast<Other*>(nullptr), s);
                if (!x || test_owner(x, d)) return true;
                mark_owner(x);
                return false;
            });
        if (!best) break;
        admit(best, true);
    }
    // The mark goes only if the full count fits as well. With 6 queued, 2 dependent and a maximum
    // of 5, independent steps could still enter, yet the mark stays.
    if (test_owner(o, 1)) o->limit_flags &= ~mark;
    else mark_owner(o);
}
}  // namespace

void UserRec::check_maxqueued_user() { owner_loop<UserRec, GroupRec>(this, AT_MAXQUEUED); }

void GroupRec::check_maxqueued_group() { owner_loop<GroupRec, UserRec>(this, AT_MAXQUEUED); }

void AuxClassRec::check_maxqueued() {
    for (;;) {
        // No mark is set here because the failing test has already set at_maxqueued.
        if (!test_maxqueued(0)) return;
        cmStep* chosen = nullptr;
        for (cmStep* s = not_queued_steps.first(); s && !chosen; s = not_queued_steps.next()) {
            if (!candidate(s)) continue;
            int d = dependent_bit(s);
            if (!test_maxqueued(d)) continue;
            UserRec* u = s->userRec;
            if (u && !test_maxqueued_user(u, d)) {
                set_user_mark(u);
                continue;
            }
            GroupRec* g = s->groupRec;
            if (g && !test_maxqueued_group(g, d)) {
                set_group_mark(g);
                continue;
            }
            chosen = s;
        }
        if (!chosen) break;
        admit(chosen, false);
    }
    // No else branch is needed, since a failure sets the mark inside the test.
    if (test_maxqueued(1)) at_maxqueued = 0;
}
