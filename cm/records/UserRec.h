// User records and class-user (class-group) sub-records: the limits of the
// user stanza and of a class stanza's user sub-stanza, with the counts the
// daemon compares with them. All counts and indexes change on the thread
// that holds the daemon's "Update Queues" lock; the records carry no lock.
#pragma once

#include <cstdint>

#include "cm/records/StepIndex.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "zvapi/core/String.h"

class AuxClassRec;
class ClassRec;
class UserRec;

// Sub-records are owned by their user or group record: not counted.
template <>
struct BTreeMemberTraits<AuxClassRec> {
    static constexpr bool counted = false;
    static const char* type_name() { return "AuxClassRec"; }
};

// Empties an index of sub-records and deletes them.
void delete_subrecords(BTreeManager<AuxClassRec, char>& index);

class AuxClassRec {
public:
    AuxClassRec(ClassRec* cls, StepIndex::Order order);
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;

    // Links the user and takes the limits of the class stanza's user
    // sub-stanza.
    void initialize(UserRec* u);
    // Takes the four limits afresh (reconfiguration of a class-user record).
    void reconfig();

    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }
    // Class-user records only (the lines name the user).
    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();
    const char* className() const;
    // The queued-and-idle test with the dependent argument d (0 or 1): 1
    // passes; 0 fails and marks the record (at_maxqueued).
    int test_maxqueued(int d);
    // Admits held-back steps of the record, first passing first, while its
    // limits allow.
    void check_maxqueued();
    const char* userName() const;

    unsigned char at_maxqueued = 0;
    int maxqueued = -1;
    int maxidle = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    ClassRec* class_rec = nullptr;        // not owned
    UserRec* user = nullptr;              // 11; none for a class-group record
    StepIndex queued_steps;               // "user class queue" / "group class queue"
    StepIndex not_queued_steps;           // "... not queued queue"
    int running_count = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

private:
    void take_limits(const char* caller);
};

// What a user record and a group record share: the limits of their stanza,
// the counts compared with them and their class sub-records.
class OwnerRec {
public:
    OwnerRec(const OwnerRec&) = delete;
    OwnerRec& operator=(const OwnerRec&) = delete;

    string name;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int running_count = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int maxqueued = -1;
    int maxidle = -1;
    int step_count = 0;
    uint32_t limit_flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int64_t max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    BTreeManager<AuxClassRec, char> classes;

protected:
    explicit OwnerRec(const char* owner_name);
    // Frees the class sub-records with the index.
    ~OwnerRec();
};

class UserRec : public OwnerRec {
public:
    enum : uint32_t { FAVORED_USER = 0x1, AT_MAXQUEUED = 0x2 };

    explicit UserRec(const char* user_name);

    // The class-user record of a class, made when missing.
    AuxClassRec* get_uclass(ClassRec* cls);
    // Admits the user's held-back steps, best first, while its limits allow.
    void check_maxqueued_user();
    // Takes the user's limits afresh and those of every class-user record.
    void reconfig();

private:
    void take_limits(const char* caller, bool reconfiguring);
};
