// Why a waiting step does not run, as the job query shows it: the step's
// messages, the time the pass last considered it and its why-not flags.
// For a coscheduled step each change is made on every step of its set, so
// the set explains itself alike; the caller's promotable read hold on the
// step is given up while the members are changed (no two step locks are
// held at once) and taken again.
#include <string>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/StepWrite.h"

namespace {

constexpr unsigned WHY_NOT_BITS = SchedulerChecks::USER_TOTAL_TASKS | SchedulerChecks::GROUP_TOTAL_TASKS |
                                  SchedulerChecks::CLASS_TOTAL_TASKS | SchedulerChecks::CLASS_USER_TOTAL_TASKS |
                                  SchedulerChecks::CLASS_USER_MAXJOBS | SchedulerChecks::CLASS_MAXJOBS |
                                  SchedulerChecks::USER_MAXJOBS | SchedulerChecks::GROUP_MAXJOBS;

template <class F>
void on_set(cmStep* s, const char* fn, F change) {
    if (!s->coscheduled() || !s->job()) {
        // Readers of the step (its schedd's reports, queries) share the
        // pass's promotable hold: the change is made under the write lock.
        StepWrite w(s, fn);
        change(s);
        return;
    }
    const bool held = s->stepLock().held_by_caller(Semaphore::Hold::Any);
    if (held) Step::unlock(s, nullptr, fn, __LINE__);
    for (cmStep* m : Hard::coschedule_members(s)) {
        Step::writeLock(m, nullptr, fn, __LINE__);
        change(m);
        Step::unlock(m, nullptr, fn, __LINE__);
    }
    if (held) s->stepLock().pr_promote(fn);
}

}  // namespace

std::vector<cmStep*> Hard::coschedule_members(cmStep* s) {
    cmJob* j = s->coscheduled() ? dynamic_cast<cmJob*>(s->job()) : nullptr;
    if (!j) return {s};
    std::vector<cmStep*> out;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c))
        if (cmStep* m = dynamic_cast<cmStep*>(x)) out.push_back(m);
    return out;
}

void Hard::clearQueryData(cmStep* s) {
    on_set(s, "void Hard::clearQueryData(cmStep*)", [](cmStep* m) { m->flags &= ~WHY_NOT_BITS; });
}

void Hard::addStaticReasons(cmStep* s) {
    on_set(s, "void Hard::addStaticReasons(cmStep*)", [](cmStep* m) { m->setMessages(m->scheduleReasons.c_str()); });
}

void Hard::setQueryMessage(cmStep* s, const string& text, bool clear_first) {
    on_set(s, "void Hard::setQueryMessage(cmStep*, string, bool)", [&](cmStep* m) {
        if (clear_first) m->clearMessages();
        m->messages(text.c_str());
    });
}

void Hard::setWhyNot(cmStep* s, std::initializer_list<const char*> texts, int64_t& t) {
    on_set(s, "void Hard::setWhyNot(cmStep*, texts, int64_t&)", [texts, t](cmStep* m) {
        // The whole text is made first and written in one block.
        thread_local std::string text;
        text.assign(m->scheduleReasons.c_str());
        for (const char* x : texts) text.append(x);
        m->setMessages(text.c_str());
        m->consideredAt(t);
    });
}

void Hard::setConsideredAt(cmStep* s, int64_t& t) {
    on_set(s, "void Hard::setConsideredAt(cmStep*, int64_t&)", [t](cmStep* m) { m->consideredAt(t); });
}
