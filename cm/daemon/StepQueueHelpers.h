// Small operations on a step that the queue, admission and completion code
// share: its id for the log, its queued mark, and taking it out of its
// class-user and class-group queues.
#pragma once

#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/zvexcept.h"

namespace stepq {

inline const char* sid(cmStep* s) { return s->id().c_str(); }
inline bool queued(cmStep* s) { return s->stepMarks & cmStep::MARK_QUEUED; }

// Out of the queued steps of its class-user and class-group records; a step
// missing from either is our own broken bookkeeping.
inline void out_of_class_queues(cmStep* s) {
    if (!s->userClassRec || !s->userClassRec->queued_steps.remove(s))
        zvexcept("Step %s not in user class queue.", sid(s));
    if (!s->groupClassRec || !s->groupClassRec->queued_steps.remove(s))
        zvexcept("Step %s not in group class queue.", sid(s));
}
inline void out_of_not_queued(cmStep* s) {
    if (!s->userClassRec || !s->userClassRec->not_queued_steps.remove(s))
        zvexcept("Step %s not in user class not queued queue.", sid(s));
    if (!s->groupClassRec || !s->groupClassRec->not_queued_steps.remove(s))
        zvexcept("Step %s not in group class not queued queue.", sid(s));
}

}  // namespace stepq
