/*
 * Fills a group's limits from its stanza and makes its per-class sub-records on demand. The
 * constructor and reconfig() both end in take_owner_limits with the same texts; the flag they pass
 * only selects which log lines appear.
 */
#include "cm/records/GroupRec.h"

#include <new>

#include "cm/records/ClassRec.h"
#include "cm/records/OwnerLimits.h"
#include "cm/records/StepOrder.h"
#include "zvapi/core/zvexcept.h"

namespace {
const OwnerTexts group_texts = {
    STANZA_GROUP,
    "GroupRec: Group stanza is NULL.\n",
    "GroupRec::GroupRec for group %s, max_total_tasks = %d\n",
    "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d "
    "seconds\n",
    "FAIRSHARE: GroupRec %s, fair_shares = %d\n",
    "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
};
}  // namespace

GroupRec::GroupRec(const char* group_name) : OwnerRec(group_name) {
    take_owner_limits(*this, group_texts, "GroupRec::GroupRec(const char*)", false);
}

void GroupRec::take_limits(const char* caller, bool reconfiguring) {
    take_owner_limits(*this, group_texts, caller, reconfiguring);
}

// A miss files the new record under the class name, so a later call for that name finds it.
AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    char* key = const_cast<char*>(cls->name.c_str());
    if (AuxClassRec* a = classes.do_find(key)) return a;
    // With nothrow a failed allocation gives null, which the next line can report through
    // zvexcept.
    AuxClassRec* a = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (!a) zvexcept("No storage for creation of gclass.");
    classes.do_enqueue(a, key);
    return a;
}

void GroupRec::reconfig() { take_limits("void GroupRec::reconfig()", true); }
