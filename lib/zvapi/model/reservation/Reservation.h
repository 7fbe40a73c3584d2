// The advance reservation record that travels between the central manager,
// the schedd and the commands, with the texts of its codes, and the
// parameter objects of the make (123) and bind (126) requests. Each travels
// as one context element in the attribute form; docs/protocol.md lists the
// codes.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/model/reservation/RecurringSchedule.h"
#include "zvapi/net/Specification.h"

// Reservation record fields.
ZV_SPECIFICATION(ResId, 110001);
ZV_SPECIFICATION(ResReservedNodes, 110002);
ZV_SPECIFICATION(ResBoundStepIds, 110003);
ZV_SPECIFICATION(ResBoundStepOccurrences, 110004);
ZV_SPECIFICATION(ResScheddHost, 110005);
ZV_SPECIFICATION(ResOwner, 110006);
ZV_SPECIFICATION(ResGroup, 110007);
ZV_SPECIFICATION(ResStartTime, 110008);
ZV_SPECIFICATION(ResSetupTime, 110009);
ZV_SPECIFICATION(ResDuration, 110010);
ZV_SPECIFICATION(ResMode, 110011);
ZV_SPECIFICATION(ResState, 110012);
ZV_SPECIFICATION(ResCreationTime, 110013);
ZV_SPECIFICATION(ResLastModifiedBy, 110014);
ZV_SPECIFICATION(ResModificationTime, 110015);
ZV_SPECIFICATION(ResUpdateCount, 110016);
ZV_SPECIFICATION(ResActualStartTime, 110017);
ZV_SPECIFICATION(ResActualEndTime, 110018);
ZV_SPECIFICATION(ResOccurrenceId, 110019);
ZV_SPECIFICATION(ResSetupLead, 110020);
ZV_SPECIFICATION(ResExpiration, 110021);
ZV_SPECIFICATION(ResHistoryPending, 110022);
ZV_SPECIFICATION(ResType, 110023);
ZV_SPECIFICATION(ResProvision, 110024);
ZV_SPECIFICATION(ResMachineType, 110025);
ZV_SPECIFICATION(ResUsers, 110026);
ZV_SPECIFICATION(ResGroups, 110027);
ZV_SPECIFICATION(ResSubmitHost, 110028);
ZV_SPECIFICATION(ResNumber, 110029);
// Recurrence.
ZV_SPECIFICATION(ResSchedule, 110060);
ZV_SPECIFICATION(ResScheduleAnchor, 110061);
ZV_SPECIFICATION(ResSkipped, 110062);
ZV_SPECIFICATION(ResAltStartTimes, 110063);
ZV_SPECIFICATION(ResAltHostLists, 110064);
ZV_SPECIFICATION(ResFirstOccurrence, 110065);

// Make-reservation parameters.
ZV_SPECIFICATION(MkresStartTime, 110101);
ZV_SPECIFICATION(MkresDuration, 110102);
ZV_SPECIFICATION(MkresDataType, 110103);
ZV_SPECIFICATION(MkresNodes, 110104);
ZV_SPECIFICATION(MkresCnodes, 110105);
ZV_SPECIFICATION(MkresHostList, 110106);
ZV_SPECIFICATION(MkresJobStep, 110107);
ZV_SPECIFICATION(MkresMode, 110108);
ZV_SPECIFICATION(MkresUsers, 110109);
ZV_SPECIFICATION(MkresGroups, 110110);
ZV_SPECIFICATION(MkresGroup, 110111);
ZV_SPECIFICATION(MkresScheddHost, 110112);
ZV_SPECIFICATION(MkresSubmitHost, 110113);
ZV_SPECIFICATION(MkresNumber, 110114);
ZV_SPECIFICATION(MkresExpiration, 110115);
ZV_SPECIFICATION(MkresProvision, 110116);
ZV_SPECIFICATION(MkresMachineType, 110117);
ZV_SPECIFICATION(MkresSchedule, 110118);

// Bind parameters.
ZV_SPECIFICATION(BindJobList, 110201);
ZV_SPECIFICATION(BindStepList, 110202);
ZV_SPECIFICATION(BindReservationId, 110203);
ZV_SPECIFICATION(BindUnbind, 110204);
ZV_SPECIFICATION(BindMethod, 110205);

// Context kinds.
constexpr int ZV_KIND_RESERVATION = 100;
constexpr int ZV_KIND_MKRES_PARMS = 170;
constexpr int ZV_KIND_BIND_PARMS = 171;

void register_reservation_records();
inline void register_reservation_records_once() { register_reservation_records(); }

// reservation_state_code
enum reservation_state_code {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5,
};

// Mode bits.
constexpr int RESERVATION_SHARED = 1;
constexpr int RESERVATION_REMOVE_ON_IDLE = 2;
constexpr int RESERVATION_FIRM = 4;
constexpr int RESERVATION_SOFT = 8;

// Data types of the make request.
constexpr int RESERVATION_BY_NODE = 4;
constexpr int RESERVATION_BY_HOSTLIST = 6;
constexpr int RESERVATION_BY_JOBSTEP = 9;
constexpr int RESERVATION_BY_JCF = 10;
constexpr int RESERVATION_BY_JX_CNODE = 21;
constexpr int RESERVATION_BY_HOSTFILE = 22;

// Result codes.
enum reservation_result_code {
    RESERVATION_OK = 0,
    RESERVATION_LIMIT_EXCEEDED = -1,
    RESERVATION_TOO_CLOSE = -2,
    RESERVATION_NO_STORAGE = -3,
    RESERVATION_REQUEST_NOT_RECEIVED = -5,
    RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
    RESERVATION_USER_LIMIT_EXCEEDED = -7,
    RESERVATION_HOST_NOT_FOUND = -11,
    RESERVATION_HOST_NOT_PERMITTED = -12,
    RESERVATION_NO_RESOURCE = -13,
    RESERVATION_SCHEDULER_NOT_SUPPORTED = -14,
    RESERVATION_JOBSTEP_NOT_EXIST = -15,
    RESERVATION_JOBSTEP_NOT_IDLE = -16,
    RESERVATION_NOT_EXIST = -17,
    RESERVATION_REQUEST_DATA_NOT_VALID = -18,
    RESERVATION_NO_PERMISSION = -19,
    RESERVATION_TOO_LONG = -20,
    RESERVATION_WRONG_STATE = -21,
    RESERVATION_COSCHEDULE_STEP = -32,
    RESERVATION_EXPIRE_TOO_LONG = -37,
    RESERVATION_ALTERNATE_FAILED = -38,
    RESERVATION_OCCURRENCE_OVERLAP = -39,
    RESERVATION_RECURRING_STEP_SOFT_BIND = -40,
    RESERVATION_SCALE_ACROSS_STEP = -41,
};

// Texts of a state ("UNDEFINED" for an unknown code), of a mode word or
// binding method, and of a result code.
const char* reservation_state(int state);
string reservation_mode(int mode);
const char* reservation_rc(int rc);

// "[host.]rid[.r[.oid]]": the identifier without its occurrence part, and
// the occurrence number (-1 when there is none).
string cut_occurrence_id(const string& id, int& occurrence);
// Orders identifiers; an identifier with an occurrence part equals its
// base.
int reservation_id_compare(const string& a, const string& b);

class Reservation : public Routed<Reservation> {
public:
    Reservation();
    Reservation(const Reservation& o);
    int sub_type() const override;
    static const FieldTable<Reservation>& fields();

    // Copies another record's data (not its references).
    void setData(const Reservation& o);
    // Fills a new record at make time: the identifier is
    // "<schedd host>.<number>.r", setup = start - setup lead.
    void setReservationAttributes(const string& schedd_host, int number, const string& submit_host,
                                  const string& owner_name, const string& group_name, int64_t start, int dur,
                                  int mode_word, const std::vector<string>& user_list,
                                  const std::vector<string>& group_list, int state_code, int64_t expiry,
                                  int type, bool provision, const string& mtype, int64_t setup_lead_seconds,
                                  int64_t now);
    // The user (with the groups the password database gives) may use it:
    // the owner, a listed user or a member of a listed group.
    bool canUse(const string& user) const;
    void to_string(string& out) const;
    int64_t end_time() const;

    // ---- recurrence
    // The schedule (its anchor is the first occurrence's start); invalid
    // for a one-time reservation.
    RecurringSchedule schedule() const { return RecurringSchedule(schedule_text, schedule_anchor); }
    bool recurring() const { return !schedule_text.empty(); }
    bool skipped(int occurrence) const;
    // Appends an alternate: the start time and a copy of the host list.
    void addAlternate(int64_t start, const std::vector<string>& hosts);
    // The position of a start time among the alternates, -1 when none.
    int alternate_at(int64_t start) const;
    // The host list of alternate k (empty when it has none).
    std::vector<string> alternate_hosts(int k) const;

    string id;
    std::vector<string> reserved_nodes;
    // bound_steps as two parallel lists: step id, occurrence number.
    std::vector<string> bound_step_ids;
    std::vector<int> bound_step_occurrences;
    string schedd_host;
    string submit_host;
    int number = 0;
    string owner;
    string group;
    int64_t start_time = 0;
    int64_t setup_time = 0;
    int duration = 0;
    int mode = 0;
    int state = RESERVATION_WAITING;
    int64_t creation_time = 0;
    string last_modified_by;
    int64_t modification_time = 0;
    int update_count = 0;
    int64_t actual_start_time = 0;
    int64_t actual_end_time = 0;
    int occurrence_id = -1;
    bool occurrence_flag = false;
    int64_t setup_lead = 0;
    int64_t expiration = -1;
    std::vector<int> skipped_occurrences;
    std::vector<int> HistoryPendingOccurrences;
    int reservation_type = 0;  // 1 recurring, 0 one-time
    int provision_flag = 0;
    string machine_type;
    std::vector<string> users;
    std::vector<string> groups;
    // The crontab text ("" one-time) and the first occurrence's start.
    string schedule_text;
    int64_t schedule_anchor = 0;
    // Alternates, index for index: start times and host lists (each one
    // text, the names joined by blanks).
    std::vector<int64_t> alternate_start_times;
    std::vector<string> alternate_host_lists;
    // A recurring reservation's current occurrence as it travels to the
    // commands and the schedd (a copy; the central manager keeps its own
    // link). Null for a one-time reservation and for an occurrence.
    Ref<Reservation> first_occurrence;

protected:
    const char* ref_kind() const override { return "RES"; }
};

// Make-reservation parameters (123). The owner, and whether the requester
// is an administrator, are never taken from here: the central manager takes
// them from authentication.
class ZvMakeReservationParms : public Routed<ZvMakeReservationParms, CmdParms> {
public:
    explicit ZvMakeReservationParms(int cmd_type = 0) : Routed(cmd_type) { register_reservation_records_once(); }
    int sub_type() const override;
    static const FieldTable<ZvMakeReservationParms>& fields();

    int64_t start_time = 0;
    int duration = 0;  // seconds
    int data_type = 0;
    int number_of_nodes = 0;
    int number_of_jx_cnodes = 0;
    std::vector<string> host_list;
    string job_step;
    int mode = 0;
    std::vector<string> users;
    std::vector<string> groups;
    string group;
    string schedd_host;
    string submit_host;
    int reservation_number = 0;
    int64_t expiration = 0;
    int provision_flag = 0;
    string machine_type;
    // The crontab of a recurring reservation ("" one-time); start_time is
    // then its first occurrence's start.
    string schedule;
};

// Bind parameters (126).
class ZvBindParms : public Routed<ZvBindParms, CmdParms> {
public:
    explicit ZvBindParms(int cmd_type = 0) : Routed(cmd_type) { register_reservation_records_once(); }
    int sub_type() const override;
    static const FieldTable<ZvBindParms>& fields();

    std::vector<string> job_list;
    std::vector<string> step_list;
    string reservation_id;
    int unbind = 0;
    int binding_method = 0;
};

void register_reservation_records();
