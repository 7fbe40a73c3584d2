// Group records: the group stanza's limits and the group's counts, and its
// class-group sub-records (which keep no limits of their own).
#pragma once

#include <cstdint>

#include "cm/records/UserRec.h"

class GroupRec : public OwnerRec {
public:
    enum : uint32_t { AT_MAXQUEUED = 0x1 };

    explicit GroupRec(const char* group_name);

    // The class-group record of a class, made when missing.
    AuxClassRec* get_gclass(ClassRec* cls);
    // Admits the group's held-back steps, best first, while its limits allow.
    void check_maxqueued_group();
    // Takes the group's limits afresh.
    void reconfig();

private:
    void take_limits(const char* caller, bool reconfiguring);
};
