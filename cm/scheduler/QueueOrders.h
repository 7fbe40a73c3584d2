// The orders of the daemon's sorted indexes and timed queues. Each compare
// answers below 0 when the first sorts before the second, 0 when equal,
// above 0 otherwise. step_prio_compare orders every waiting-step queue a
// pass walks: it is the scheduling priority of the whole system (a
// favoured job, then a favoured user, the higher queue priority, the
// earlier queue date, the smaller arrival number). The records, machines
// and daemon core define the orders their own indexes need; this header
// gathers them with the rest of the family.
#pragma once

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepOrder.h"

class cmJob;
class cmStep;

// The step id texts: -1, 0 or 1.
int step_compare(const cmStep* a, const cmStep* b);
// step_compare of the steps two pointers point to (qsort of step arrays).
int step_compare_qsort(const void* a, const void* b);
// The job id texts: -1, 0 or 1.
int job_compare(const cmJob* a, const cmJob* b);
// A job's id against an id key: -1, 0 or 1.
int job_id_compare(const void* stored_job, const void* id);
