// Group records: the group stanza's limits and the group's counts, and its
// class-group sub-records (which keep no limits of their own).
#pragma once

#include <cstdint>

#include "cm/records/UserRec.h"

class GroupRec {
public:
    enum : uint32_t { AT_MAXQUEUED = 0x1 };

    explicit GroupRec(const char* group_name);
    // Frees the class-group records with the index.
    ~GroupRec();
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;

    // The class-group record of a class, made when missing.
    AuxClassRec* get_gclass(ClassRec* cls);
    // Admits the group's held-back steps, best first, while its limits allow.
    void check_maxqueued_group();
    // Takes the group's limits afresh.
    void reconfig();

    string name;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int running_count = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int maxqueued = -1;
    int dependent_steps_queued = 0;
    int maxidle = -1;
    int step_count = 0;
    uint32_t limit_flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    int64_t max_reservation_expiration = -1;
    BTreeManager<AuxClassRec, char> classes;

private:
    void take_limits(const char* caller, bool reconfiguring);
};
