/*
 * Ranks two steps for the sorted indexes, each comparison falling through to the next key on a
 * tie.
 */
#include "cm/records/StepOrder.h"

#include "cm/records/cmStep.h"
#include "zvapi/model/job/Job.h"

int step_prio_compare(const cmStep* a, const cmStep* b) { return cmStep::queueOrder(a, b); }

int step_uprio_compare(const cmStep* a, const cmStep* b) {
    bool fa = a->flags & Step::FAVORED, fb = b->flags & Step::FAVORED;
    if (fa != fb) return fa ? -1 : 1;
    cmStep* x = const_cast<cmStep*>(a);
    cmStep* y = const_cast<cmStep*>(b);
    // A step without variables counts as priority 0, ahead of a negative one.
    int pa = x->hasStepVars() ? x->stepVars()->userPriority : 0;
    int pb = y->hasStepVars() ? y->stepVars()->userPriority : 0;
    if (pa != pb) return pa > pb ? -1 : 1;
    if (a->sysprio != b->sysprio) return a->sysprio > b->sysprio ? -1 : 1;
    int64_t qa = a->job() ? a->job()->queueDate : 0;
    int64_t qb = b->job() ? b->job()->queueDate : 0;
    if (qa != qb) return qa < qb ? -1 : 1;
    // Text order puts an id ending in 10 before one ending in 9.
    int c = strcmp(a->id().c_str(), b->id().c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}
