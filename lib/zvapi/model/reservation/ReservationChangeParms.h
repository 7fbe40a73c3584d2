// The parameter objects of the change (124) and remove (125) reservation
// requests. Each travels as one context element in the attribute form;
// docs/protocol.md lists the codes. The requester is never taken from
// here: the central manager takes it from authentication.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/model/reservation/Reservation.h"

// Change-reservation parameters.
ZV_SPECIFICATION(ChresId, 110601);
ZV_SPECIFICATION(ChresStartKind, 110602);
ZV_SPECIFICATION(ChresStartValue, 110603);
ZV_SPECIFICATION(ChresDurationKind, 110604);
ZV_SPECIFICATION(ChresDurationValue, 110605);
ZV_SPECIFICATION(ChresNodeKind, 110606);
ZV_SPECIFICATION(ChresNodes, 110607);
ZV_SPECIFICATION(ChresCnodes, 110608);
ZV_SPECIFICATION(ChresNodeList, 110609);
ZV_SPECIFICATION(ChresJobStep, 110610);
ZV_SPECIFICATION(ChresShared, 110611);
ZV_SPECIFICATION(ChresRemoveOnIdle, 110612);
ZV_SPECIFICATION(ChresUserKind, 110613);
ZV_SPECIFICATION(ChresUsers, 110614);
ZV_SPECIFICATION(ChresGroupKind, 110615);
ZV_SPECIFICATION(ChresGroups, 110616);
ZV_SPECIFICATION(ChresGroupOwnerFlag, 110617);
ZV_SPECIFICATION(ChresGroupOwner, 110618);
ZV_SPECIFICATION(ChresOwnerFlag, 110619);
ZV_SPECIFICATION(ChresOwner, 110620);
ZV_SPECIFICATION(ChresBinding, 110621);
ZV_SPECIFICATION(ChresExpiration, 110622);
ZV_SPECIFICATION(ChresSingleOccurrence, 110623);
ZV_SPECIFICATION(ChresSchedule, 110624);
ZV_SPECIFICATION(ChresScheduleStart, 110625);

// Remove-reservation parameters.
ZV_SPECIFICATION(RmresIds, 110701);
ZV_SPECIFICATION(RmresUsers, 110702);
ZV_SPECIFICATION(RmresGroups, 110703);
ZV_SPECIFICATION(RmresHosts, 110704);
ZV_SPECIFICATION(RmresBasePartitions, 110705);
ZV_SPECIFICATION(RmresBegin, 110706);
ZV_SPECIFICATION(RmresEnd, 110707);

constexpr int ZV_KIND_CHRES_PARMS = 176;
constexpr int ZV_KIND_RMRES_PARMS = 177;

// Node kinds of a change beyond the make request's data types.
constexpr int RESERVATION_ADD_NUM_NODE = 5;
constexpr int RESERVATION_ADD_HOSTS = 7;
constexpr int RESERVATION_DEL_HOSTS = 8;
// Kinds of the start, duration, user and group changes.
constexpr int RESERVATION_START_TIME = 0;
constexpr int RESERVATION_ADD_START_TIME = 1;
constexpr int RESERVATION_DURATION = 2;
constexpr int RESERVATION_ADD_DURATION = 3;
constexpr int RESERVATION_USERLIST = 11;
constexpr int RESERVATION_ADD_USERS = 12;
constexpr int RESERVATION_DEL_USERS = 13;
constexpr int RESERVATION_GROUPLIST = 14;
constexpr int RESERVATION_ADD_GROUPS = 15;
constexpr int RESERVATION_DEL_GROUPS = 16;

void register_reservation_change_records();

// Change parameters (124): a kind of -1 leaves its item as it is.
class ZvChangeReservationParms : public Routed<ZvChangeReservationParms, CmdParms> {
public:
    explicit ZvChangeReservationParms(int cmd_type = 0) : Routed(cmd_type) { register_reservation_change_records(); }
    int sub_type() const override;
    static const FieldTable<ZvChangeReservationParms>& fields();

    string reservation_id;
    int start_kind = -1;
    int64_t start_value = 0;
    int duration_kind = -1;
    int duration_value = 0;
    int node_kind = -1;
    int number_of_nodes = 0;
    int number_of_jx_cnodes = 0;
    std::vector<string> node_list_input;
    string job_step;
    int shared = -1;
    int remove_on_idle = -1;
    int user_kind = -1;
    std::vector<string> user_list;
    int group_kind = -1;
    std::vector<string> group_list;
    int group_owner_flag = -1;
    string new_group_owner;
    int owner_flag = -1;
    string new_owner;
    int binding_method = 0;
    int64_t expiration = 0;
    int single_occurrence = 0;
    // A new recurrence: its crontab ("" none) and the earliest first start
    // the requester gave (0 none: the first one after now).
    string schedule;
    int64_t schedule_start = 0;
};

// Remove parameters (125): identifiers ("all" alone: every one), or the
// owners, groups, hosts and base partitions that select reservations, and
// a window for the occurrences of recurring ones (0: not given).
class ZvRemoveReservationParms : public Routed<ZvRemoveReservationParms, CmdParms> {
public:
    explicit ZvRemoveReservationParms(int cmd_type = 0) : Routed(cmd_type) { register_reservation_change_records(); }
    int sub_type() const override;
    static const FieldTable<ZvRemoveReservationParms>& fields();

    std::vector<string> ids;
    std::vector<string> users;
    std::vector<string> groups;
    std::vector<string> hosts;
    std::vector<string> base_partitions;
    int64_t begin = 0;
    int64_t end = 0;
};

// Whether the reservation matches the selecting lists: every given list
// must name its owner, its group or one of its machines ("all" in the host
// or base-partition list matches any); empty lists select every one.
bool selectReservation(const Reservation& r, const std::vector<string>& users, const std::vector<string>& groups,
                       const std::vector<string>& hosts, const std::vector<string>& bps);
