/*
 * Fills user records and their per-class sub-records with limits from the configuration stanzas,
 * and keeps the sub-records' queued counts. A user record reads its limits while it is
 * constructed. A sub-record is made at the first get_uclass for its class, linked to the user,
 * given its limits and then indexed by class name; it lives until the owner record is destroyed.
 * Reconfiguration reads the owner's limits again and then walks the sub-records.
 */
#include "cm/records/UserRec.h"

#include <new>

#include "cm/records/ClassRec.h"
#include "cm/records/OwnerLimits.h"
#include "cm/records/StepOrder.h"
#include "zvapi/core/zvexcept.h"

namespace {
// Matched to the members of OwnerTexts by position, so the order of the entries matters.
const OwnerTexts user_texts = {
    STANZA_USER,
    "UserRec: User stanza is NULL.\n",
    "UserRec::UserRec for user %s, max_total_tasks = %d\n",
    "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d "
    "seconds\n",
    "FAIRSHARE: UserRec %s: fair_shares = %d\n",
    "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
};
}  // namespace

// ---- AuxClassRec

AuxClassRec::AuxClassRec(ClassRec* cls, StepIndex::Order order)
    : steps_running(AMOUNT_IN_USE),
      cur_total_tasks(AMOUNT_IN_USE),
      class_rec(cls),
      queued_steps(order),
      not_queued_steps(order) {}

// An empty text stands in for a missing link, so strcmp and the trace formats never get a null
// pointer.
const char* AuxClassRec::className() const { return class_rec ? class_rec->name.c_str() : ""; }
const char* AuxClassRec::userName() const { return user ? user->name.c_str() : ""; }

void AuxClassRec::initialize(UserRec* u) {
    // The link comes first because take_limits looks up the sub-stanza by userName(), which is
    // empty until the user is set.
    user = u;
    take_limits("void AuxClassRec::initialize(UserRec*)");
}

void AuxClassRec::reconfig() {
    take_limits("void AuxClassRec::reconfig()");
    dprintfx(D_ALWAYS,
             "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
             "max_steps_running=%d, max_total_tasks=%d\n",
             userName(), className(), maxqueued, maxidle, maxjobs, max_total_tasks);
}

void AuxClassRec::take_limits(const char* caller) {
    StanzaRef cls =
        record_stanza(className(), STANZA_CLASS, "Cannot find the class stanza in AuxClassRec::initialize.\n", caller);
    StanzaRef sub =
        record_substanza(cls.get(), userName(), "Cannot find the user substanza in AuxClassRec::initialize.\n", caller);
    if (sub) {
        maxqueued = sub->maxqueued();
        maxidle = sub->maxidle();
        maxjobs = sub->maxjobs();
        max_total_tasks = sub->max_total_tasks();
    } else {
        // All four limits are overwritten here too, so a sub-stanza that has gone since the last
        // reading leaves no old limit behind.
        maxqueued = maxidle = maxjobs = max_total_tasks = -1;
    }
}

void AuxClassRec::incrementStepsQueued() {
    ++steps_queued;
    dprintfx(D_QUEUE, "class-user %s-%s steps_queued incremented to %d.\n", className(), userName(), steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
    --steps_queued;
    dprintfx(D_QUEUE, "class-user %s-%s steps_queued decremented to %d.\n", className(), userName(), steps_queued);
}

void AuxClassRec::incrementDependentStepsQueued() {
    ++dependent_steps_queued;
    dprintfx(D_QUEUE, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className(), userName(),
             dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
    --dependent_steps_queued;
    dprintfx(D_QUEUE, "class-user %s-%s dependent_steps_queued decremented to %d.\n", className(), userName(),
             dependent_steps_queued);
}

int auxclass_name_compare(const void* stored, const void* name) {
    return strcmp(static_cast<const AuxClassRec*>(stored)->className(), static_cast<const char*>(name));
}

void delete_subrecords(BTreeManager<AuxClassRec, char>& index) {
    // The pointers are gathered first because the index does not count its members: emptying it
    // frees no record, and deleting during the scan would leave the tree pointing at freed ones.
    std::vector<AuxClassRec*> subs;
    index.do_scan([&](AuxClassRec* a, int, int) { subs.push_back(a); }, 0, 0);
    index.do_destroy();
    for (AuxClassRec* a : subs) delete a;
}

// ---- OwnerRec

OwnerRec::OwnerRec(const char* owner_name)
    : name(owner_name),
      steps_running(AMOUNT_IN_USE),
      cur_total_tasks(AMOUNT_IN_USE),
      classes(auxclass_name_compare) {}

OwnerRec::~OwnerRec() { delete_subrecords(classes); }

// ---- UserRec

UserRec::UserRec(const char* user_name) : OwnerRec(user_name) {
    take_limits("UserRec::UserRec(const char*)", false);
}

void UserRec::take_limits(const char* caller, bool reconfiguring) {
    take_owner_limits(*this, user_texts, caller, reconfiguring);
}

AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    char* key = const_cast<char*>(cls->name.c_str());
    if (AuxClassRec* a = classes.do_find(key)) return a;
    AuxClassRec* a = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
    if (!a) zvexcept("No storage for a uclass.");
    // Limits are in place before the record can be found in the index. Its place there is compared
    // through class_rec->name, so the class record must outlive it.
    a->initialize(this);
    classes.do_enqueue(a, key);
    return a;
}

void UserRec::reconfig() {
    take_limits("void UserRec::reconfig()", true);
    // Sub-records retake only their limits; their queued and running counts carry on unchanged.
    classes.do_scan([](AuxClassRec* a, int, int) { a->reconfig(); }, 0, 0);
}
