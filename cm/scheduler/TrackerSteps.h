// Walks the tracker shares: the steps a coschedule flag visits, a step's
// machines in node order (a machine met once per node that names it) and
// each machine once, in machine-number order, for locking.
#pragma once

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"

namespace tracker {

// The steps of the step's coschedule set (the job's own enumeration, which
// passes over finished steps) when `coschedule` is set and the step is
// coscheduled; else the step alone.
std::vector<cmStep*> visited_steps(cmStep* s, bool coschedule);
// Every step of the set, finished ones included (the job's base
// enumeration), under the same rule.
std::vector<cmStep*> all_coschedule_steps(cmStep* s, bool coschedule);
// The distinct machines of the steps, in machine-number order.
std::vector<cmMachine*> machines_by_number(const std::vector<cmStep*>& steps);
// The same for a vector of machines (nulls left out).
std::vector<cmMachine*> machines_by_number(std::vector<cmMachine*> machines);

// The machine lock's name in the trace lines.
constexpr const char* kMachineLock = "cm_machine";
void lock_machine(cmMachine* m, const char* caller);
void unlock_machine(cmMachine* m, const char* caller);

// The step asks for machines of its own (node usage not_shared).
bool exclusive(const cmStep* s);
// The step's class is the data-staging class.
bool data_staging_class(const cmStep* s);
// The step is an inbound or outbound data-staging step.
bool data_staging_step(cmStep* s);

}  // namespace tracker
