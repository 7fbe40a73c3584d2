/*
 * Turns a list of changes, or a set of removal filters, into one request and sends it to the
 * central manager. zv_change_reservation walks its entries in order and apply writes them into one
 * shared parameter object, so a later entry for the same field replaces an earlier one, and the
 * first bad entry ends the call before anything is sent. A new schedule must come directly before
 * its first occurrence's start, because schedule_start checks the time against the schedule stored
 * just before. Both requests end in send, which tells a lost request from a refused one.
 */
#include "zvapi/model/api/ZvReservationChange.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/reservation/RecurringSchedule.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {
int fail(ZvError** err, int rc, const char* text) {
    if (err) *err = new ZvError(text);
    return rc;
}

// The data must be an array of text pointers ending with null; null itself gives an empty list.
// The texts are copied, so the caller's memory is not needed later.
std::vector<string> texts(void* data) {
    std::vector<string> out;
    for (char** p = static_cast<char**>(data); p && *p; ++p) out.push_back(string(*p));
    return out;
}

// Null data reads as 0, which the on/off kinds 17 and 18 take as off.
int number(void* data) { return data ? *static_cast<int*>(data) : 0; }

// Turns null into an empty text, because building a std::string from a null pointer is undefined.
const char* text(void* data) { return data ? static_cast<const char*>(data) : ""; }

const char* local_host() { return OfficialHostname[0] ? OfficialHostname : ApiCommand::hostname(); }

// Copies the heap text of formFullRid into a string and frees it, so callers have nothing to
// release.
string full_rid(const char* id) {
    char* full = formFullRid(id, local_host());
    string out = full ? full : "";
    std::free(full);
    return out;
}

// Minutes to seconds in 64 bits, refused when the wire's int cannot hold
// them.
bool seconds_of(int minutes, int& out) {
    int64_t s = static_cast<int64_t>(minutes) * 60;
    // The limit is the same in both directions, since a duration change may be negative: 35791394
    // minutes fit and 35791395 do not. When it refuses, out keeps its old value.
    if (s > INT_MAX || s < -static_cast<int64_t>(INT_MAX)) return false;
    out = static_cast<int>(s);
    return true;
}

// Gives -5 with an error text when no answer came; otherwise the central manager's own code is
// returned and err stays null. parms still belongs to the caller.
int send(ZvError** err, const char* name, int number, CmdParms* parms) {
    ZvRequestCommand cmd(name, number);
    if (cmd.sendTransaction(parms, ZV_CM, nullptr) == 0)
        return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The central manager could not be reached or did not answer.\n");
    return cmd.answer();
}

// One change entry into the parameters; 0, or -18 with the error set.
int apply(ZvError** err, const ZV_change_res_entry& e, ZvChangeReservationParms& p) {
    const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
    // The kind decides how data is read and which fields are written, so an entry whose data does
    // not fit its kind cannot be noticed here.
    switch (e.kind) {
    case 0: {
        int64_t t = cvt_dateTime_to_utc(text(e.data));
        if (t < 0) return fail(err, bad, "The start time is not valid.\n");
        // start_kind says how to read start_value: an absolute time in seconds since the epoch
        // here, a shift in seconds for kind 1.
        p.start_kind = RESERVATION_START_TIME;
        p.start_value = t;
        return 0;
    }
    case 1:
        p.start_kind = RESERVATION_ADD_START_TIME;
        // The widening comes before the multiplication, so a large number of minutes cannot
        // overflow an int; 30 gives 1800.
        p.start_value = static_cast<int64_t>(number(e.data)) * 60;
        return 0;
    case 2:
    case 3:
        // The conversion runs first, so a refused duration leaves duration_kind unset.
        if (!seconds_of(number(e.data), p.duration_value)) return fail(err, bad, "The duration is not valid.\n");
        p.duration_kind = e.kind == 2 ? RESERVATION_DURATION : RESERVATION_ADD_DURATION;
        return 0;
    case 4:
    case 5:
        // A request holds a single node_kind. Kinds 4 to 9, 21 and 22 all set it, so the last of
        // them in the list decides.
        p.node_kind = e.kind;
        p.number_of_nodes = number(e.data);
        return 0;
    case 6:
    case 7:
    case 8:
        p.node_kind = e.kind;
        p.node_list_input = texts(e.data);
        return 0;
    case 9: {
        // "[host.]jobid.stepid": the local host when none is given.
        std::string s = text(e.data);
        // A job and step without a host hold one dot: "12.3" becomes "nodea.12.3" on host nodea,
        // while a name with two or more dots is kept.
        if (std::count(s.begin(), s.end(), '.') < 2) s = std::string(local_host()) + "." + s;
        p.node_kind = RESERVATION_BY_JOBSTEP;
        p.job_step = s.c_str();
        return 0;
    }
    case 10:
        return fail(err, bad,
                    "Reserving by a job command file needs the job submission, which this interface does not do.\n");
    case 11:
    case 12:
    case 13:
        p.user_kind = e.kind;
        p.user_list = texts(e.data);
        return 0;
    case 14:
    case 15:
    case 16:
        p.group_kind = e.kind;
        p.group_list = texts(e.data);
        return 0;
    // Any nonzero number is stored as 1, so 5 and 1 mean the same.
    case 17: p.shared = number(e.data) ? 1 : 0; return 0;
    case 18: p.remove_on_idle = number(e.data) ? 1 : 0; return 0;
    case 19:
        p.owner_flag = 1;
        p.new_owner = text(e.data);
        return 0;
    case 20:
        p.group_owner_flag = 1;
        p.new_group_owner = text(e.data);
        return 0;
    case 21:
        p.node_kind = RESERVATION_BY_JX_CNODE;
        p.number_of_jx_cnodes = number(e.data);
        return 0;
    case 22: {
        std::ifstream in(text(e.data));
        if (!in) return fail(err, bad, "The host file cannot be read.\n");
        p.node_kind = RESERVATION_BY_HOSTLIST;
        // The names are appended one by one below, so hosts left by an earlier entry must be
        // dropped first. Kinds 6 to 8 do not need this because they assign the whole list.
        p.node_list_input.clear();
        std::string word;
        while (in >> word) {
            // As a '#' at the start of a word hides the rest of its line, a file of comments alone
            // gives no names and is refused below.
            if (word[0] == '#') {
                std::string rest;
                std::getline(in, rest);
                continue;
            }
            p.node_list_input.push_back(string(word.c_str()));
        }
        if (p.node_list_input.empty()) return fail(err, bad, "The host file names no host.\n");
        return 0;
    }
    case 23: p.binding_method = number(e.data); return 0;
    case 24: {
        int64_t t = cvt_dateTime_to_utc(text(e.data));
        if (t < 0) return fail(err, bad, "The expiration time is not valid.\n");
        p.expiration = t;
        return 0;
    }
    case 25: {
        RecurringSchedule sched(string(text(e.data)), 0);
        if (!sched.valid()) return fail(err, bad, "The recurring schedule is not valid.\n");
        // Stores the schedule's own text, which schedule_start reads when the next entry is a
        // start time.
        p.schedule = sched.text();
        return 0;
    }
    // The entry's presence is the whole message; its data is not read.
    case 26: p.single_occurrence = 1; return 0;
    default: return fail(err, bad, "The change list holds an unknown kind of change.\n");
    }
}
// The first occurrence's start of a new schedule: a time it gives.
int schedule_start(ZvError** err, const ZV_change_res_entry& e, ZvChangeReservationParms& p) {
    // Needs p.schedule to be set already by the entry before. A time that parses but does not
    // match is refused with the same text as one that does not parse, and the result goes to
    // schedule_start, not to start_value.
    const int64_t t = cvt_dateTime_to_utc(text(e.data));
    if (t < 0 || !RecurringSchedule(p.schedule, 0).matches(t))
        return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                    "The first occurrence's start time is not a time the schedule gives.\n");
    p.schedule_start = t;
    return 0;
}
}  // namespace

// id points to one identifier, which is completed with the local host and ".r" as needed. changes
// must end with a null pointer, since the walk below stops there.
int zv_change_reservation(int version, ZvError** err, char** id, ZV_change_res_entry** changes) {
    if (err) *err = nullptr;
    const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
    if (version != ZV_API_VERSION) return fail(err, bad, "The request interface version is not supported.\n");
    if (!id || !*id || !**id) return fail(err, bad, "No reservation was named.\n");
    if (!changes || !changes[0]) return fail(err, bad, "No change was given.\n");
    if (!ZvNetProcess::theConfig) return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The configuration could not be read.\n");
    auto parms = Ref<ZvChangeReservationParms>::make("zv_change_reservation", 0);
    parms->reservation_id = full_rid(*id);
    for (int i = 0; changes[i]; ++i) {
        // i counts from 0, so 255 entries pass and the 256th is refused.
        if (i >= ZV_CHANGE_RES_MAX_ENTRIES) return fail(err, bad, "The change list holds too many changes.\n");
        // A start time right after a schedule is its first occurrence's.
        if (changes[i]->kind == 0 && i > 0 && changes[i - 1]->kind == 25) {
            // Only the entry directly before counts: kinds 25, 0 give a first occurrence, while in
            // 25, 17, 0 the start time goes to apply as an ordinary change of start.
            if (int rc = schedule_start(err, *changes[i], *parms)) return rc;
            // Skips apply, which would otherwise also record this time as a change of the
            // reservation's own start.
            continue;
        }
        if (int rc = apply(err, *changes[i], *parms)) return rc;
    }
    return send(err, "zv_change_reservation", 124, parms.get());
}

// Has no error object to fill, so the code is the only report. The record is overwritten without
// freeing what its pointers held, so this call belongs before they are set.
int zv_init_remove_reservation_param(int version, ZV_remove_reservation_param* param) {
    if (version != ZV_API_VERSION || !param) return RESERVATION_REQUEST_DATA_NOT_VALID;
    *param = ZV_remove_reservation_param();
    return 0;
}

// Lists left null in the record travel as empty lists, and every check is made before the request
// is sent.
int zv_remove_reservation_xtnd(int version, ZvError** err, ZV_remove_reservation_param* param) {
    if (err) *err = nullptr;
    const int bad = RESERVATION_REQUEST_DATA_NOT_VALID;
    if (version != ZV_API_VERSION) return fail(err, bad, "The request interface version is not supported.\n");
    if (!param) return fail(err, bad, "No remove parameters were given.\n");
    if (!ZvNetProcess::theConfig) return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The configuration could not be read.\n");
    auto parms = Ref<ZvRemoveReservationParms>::make("zv_remove_reservation", 0);
    // "all" must pass unchanged, because full_rid would make it an ordinary identifier such as
    // "nodea.all.r".
    for (char** s = param->ID; s && *s; ++s)
        parms->ids.push_back(std::string(*s) == "all" ? string("all") : full_rid(*s));
    parms->users = texts(param->user_list);
    parms->groups = texts(param->group_list);
    parms->hosts = texts(param->host_list);
    parms->base_partitions = texts(param->bg_bp_list);
    // The first round handles the begin time and the second the end time. A null or empty text
    // leaves that bound at its default, while a text that is no time fails the whole request.
    for (int which = 0; which < 2; ++which) {
        const char* t = which == 0 ? param->begin_time : param->end_time;
        if (!t || !*t) continue;
        int64_t v = cvt_dateTime_to_utc(t);
        if (v < 0) return fail(err, bad, "The time is not valid.\n");
        (which == 0 ? parms->begin : parms->end) = v;
    }
    return send(err, "zv_remove_reservation", 125, parms.get());
}
