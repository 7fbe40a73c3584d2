#include "cm/scheduler/TrackerSteps.h"

#include <algorithm>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"

namespace tracker {

namespace {
template <class Next>
std::vector<cmStep*> coschedule_walk(cmStep* s, bool coschedule, Next walk) {
    if (!coschedule || !s->coscheduled()) return {s};
    Job* j = s->job();
    cmJob* cj = j ? dynamic_cast<cmJob*>(j) : nullptr;
    if (!cj) return {s};
    std::vector<cmStep*> out;
    walk(cj, out);
    return out;
}
}  // namespace

std::vector<cmStep*> visited_steps(cmStep* s, bool coschedule) {
    return coschedule_walk(s, coschedule, [](cmJob* j, std::vector<cmStep*>& out) {
        UiList<Step>::cursor_t c = nullptr;
        for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c))
            if (cmStep* cs = dynamic_cast<cmStep*>(x)) out.push_back(cs);
    });
}

std::vector<cmStep*> all_coschedule_steps(cmStep* s, bool coschedule) {
    return coschedule_walk(s, coschedule, [](cmJob* j, std::vector<cmStep*>& out) {
        UiList<Step>::cursor_t c = nullptr;
        for (Step* x = j->Job::getFirstCoscheduleStep(c); x; x = j->Job::getNextCoscheduleStep(c))
            if (cmStep* cs = dynamic_cast<cmStep*>(x)) out.push_back(cs);
    });
}

std::vector<cmMachine*> machines_by_number(std::vector<cmMachine*> ms) { return in_machine_number_order(std::move(ms)); }

std::vector<cmMachine*> machines_by_number(const std::vector<StepMachineTasks>& entries) {
    std::vector<cmMachine*> ms;
    ms.reserve(entries.size());
    for (const StepMachineTasks& mt : entries) ms.push_back(mt.machine);
    return machines_by_number(std::move(ms));
}

std::vector<StepVisit> visits(cmStep* s, bool coschedule) {
    std::vector<StepVisit> out;
    for (cmStep* st : visited_steps(s, coschedule)) out.push_back({st, step_machine_tasks(st)});
    return out;
}

std::vector<cmMachine*> machines_by_number(const std::vector<cmStep*>& steps) {
    if (steps.size() == 1) return machines_by_number(step_machine_tasks(steps.front()));
    std::vector<cmMachine*> ms;
    for (cmStep* s : steps)
        for (const StepMachineTasks& mt : step_machine_tasks(s)) ms.push_back(mt.machine);
    return machines_by_number(std::move(ms));
}

void lock_machine(cmMachine* m, const char* caller) { m->lock().p(caller, kMachineLock); }
void unlock_machine(cmMachine* m, const char* caller) { m->lock().v(caller, kMachineLock); }

void lock_step_machines(const std::vector<cmMachine*>& by_number) {
    for (cmMachine* m : by_number) lock_machine(m, kLockStep);
}
void unlock_step_machines(const std::vector<cmMachine*>& by_number) {
    for (cmMachine* m : by_number) unlock_machine(m, kUnlockStep);
}

bool exclusive(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

bool data_staging_class(const cmStep* s) { return s->classRec && s->classRec->is_data_stage; }

bool data_staging_step(cmStep* s) {
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

}  // namespace tracker
