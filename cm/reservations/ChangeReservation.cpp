/*
 * Carries one request to alter an existing reservation from its checks through to the altered
 * record. do_command runs the phases in a fixed order under two locks, and the first nonzero
 * reason code stops the rest. The checks put the planned window, host lists and flags into
 * members; the searches read these and fill selected_, added_, deleted_ and alternates_;
 * changeReservation then writes them to the record. For a change to one occurrence, r_ points at
 * that occurrence and parent_ keeps the recurring reservation until the end. Machines let go for
 * the search are noted in freed_ and held again on success and on refusal.
 */
#include "cm/reservations/ChangeReservation.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/MachineSelection.h"
#include "cm/reservations/MakeReservation.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Timer.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/StepVars.h"

namespace {
// CR and CRS differ by a single colon before checkRequest, so a search of the log for this phase
// has to allow for both spellings.
const char* const CR = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char* const CRS = "RES: ChangeReservationInboundTransaction:checkRequest: ";
const char* const CL = "RES: ChangeReservationInboundTransaction::checkLimits: ";
const char* const SM = "RES: ChangeReservationCmd: selectMachines: ";

bool listed(const std::vector<string>& list, const string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Replace (kind 11/14), add (12/15) or delete (13/16) names of a list.
void change_list(std::vector<string>& list, int how, const std::vector<string>& names) {
    // The value is the request kind less the first kind of its family. By the numbers above, kind
    // 15 for groups gives 15 - 14 = 1 and so adds.
    switch (how) {
    case 0: list = names; break;
    case 1:
        // The test runs against the growing list, so a name given twice in the request is still
        // added once.
        for (const string& n : names)
            if (!listed(list, n)) list.push_back(n);
        break;
    // Every value other than 0 and 1 lands here and deletes, so callers must pass only kinds of
    // the right family. Names that are not in the list are passed over without an error.
    default:
        for (const string& n : names) list.erase(std::remove(list.begin(), list.end(), n), list.end());
        break;
    }
}

// Adds up the minimum instances over the step's nodes: two nodes with 2 and 3 instances want 5
// machines. A step with no nodes, or a sum below 1, still wants one machine, so the search is not
// asked for zero.
int machines_wanted(cmStep* s) {
    int want = 0;
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* n = s->nodes.list().next(cur); n; n = s->nodes.list().next(cur)) want += n->minInstances;
    return want < 1 ? 1 : want;
}

// Moves one count of the reservation from one record to another.
template <class Rec>
void move_count(bool counted, Rec*& held, Rec* to) {
    // A reservation outside the totals changes its record pointer without touching either count.
    // Either record may be null, in which case its side of the move is skipped.
    if (counted) {
        if (held) held->cur_total_reservations--;
        if (to) to->cur_total_reservations++;
    }
    // held is a reference to the pointer inside the reservation, so this assignment is what makes
    // the reservation belong to the new record.
    held = to;
}

// The refusals of a change whose times come too close: its setup would
// begin in the past, or its start lies within the minimum advance.
int refuse_begin_past(int64_t now, int64_t begin) {
    // begin is the start of the setup, not of the reservation itself. With a start 200 seconds
    // ahead and a setup lead of 300, the change is refused although the start lies in the future.
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, "
             "begin_time = %lld\n",
             CR, (long long)now, (long long)begin);
    return RESERVATION_TOO_CLOSE;
}
// The refusal is decided by the caller; setup takes no part in the test and is passed in for the
// log line alone.
int refuse_within_advance(int64_t advance, int64_t setup, int64_t now, int64_t start) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, "
             "current_time = %lld, start_time = %lld\n",
             CR, (long long)advance, (long long)setup, (long long)now, (long long)start);
    return RESERVATION_TOO_CLOSE;
}
}  // namespace

// Asks the system's user and group databases. An unknown name, a failed lookup or an entry too
// large for the buffers gives false, so doubt leads to a refusal in checkRequest.
bool is_group_member(const string& user, const string& group) {
    if (user.empty() || group.empty()) return false;
    struct passwd pw, *res = nullptr;
    // The strings that the lookup result points to are stored in this buffer, so it has to live as
    // long as pw is read.
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    struct group gr, *gres = nullptr;
    char gbuf[8192];
    if (getgrnam_r(group.c_str(), &gr, gbuf, sizeof gbuf, &gres) != 0 || !gres) return false;
    // A user's primary group is recorded in the passwd entry and need not appear in the member
    // list, so the group ids are compared before the names.
    if (gres->gr_gid == pw.pw_gid) return true;
    // gr_mem ends with a null pointer, which is what stops the walk.
    for (char** m = gres->gr_mem; m && *m; ++m)
        if (user == *m) return true;
    return false;
}

ChangeReservation::ChangeReservation(Reservations& rs, const ZvChangeReservationParms& p, const string& requester,
                                     bool admin)
    : rs_(rs), requester_(requester), admin_(admin) {
    p_.reservation_id = p.reservation_id;
    p_.start_kind = p.start_kind;
    p_.start_value = p.start_value;
    p_.duration_kind = p.duration_kind;
    p_.duration_value = p.duration_value;
    p_.node_kind = p.node_kind;
    p_.number_of_nodes = p.number_of_nodes;
    p_.number_of_jx_cnodes = p.number_of_jx_cnodes;
    p_.node_list_input = p.node_list_input;
    p_.job_step = p.job_step;
    p_.shared = p.shared;
    p_.remove_on_idle = p.remove_on_idle;
    p_.user_kind = p.user_kind;
    p_.user_list = p.user_list;
    p_.group_kind = p.group_kind;
    p_.group_list = p.group_list;
    p_.group_owner_flag = p.group_owner_flag;
    p_.new_group_owner = p.new_group_owner;
    p_.owner_flag = p.owner_flag;
    p_.new_owner = p.new_owner;
    p_.binding_method = p.binding_method;
    p_.expiration = p.expiration;
    p_.single_occurrence = p.single_occurrence;
    p_.schedule = p.schedule;
    p_.schedule_start = p.schedule_start;
    // node_kind_ is the working copy of the kind. checkRequest may set it to -1 when the node
    // change turns out to be nothing, while p_.node_kind keeps what was asked; the search and the
    // apply phases read node_kind_.
    node_kind_ = p.node_kind;
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request "
             "to change reservation %s\n",
             p_.reservation_id.c_str());
}

// changed_ is set in the last lines of changeReservation, so a refused request leaves the host
// untouched here. Since the call sits in the destructor, it comes after whatever else is done with
// this object, after_answer included.
ChangeReservation::~ChangeReservation() {
    if (changed_ && rs_.host().tap) rs_.host().tap();
}

// Gives a job step that is not yet in the step path time to appear, for requests that take their
// nodes from a step. Nothing is returned: checkRequest looks the step up again and refuses if it
// is still absent. It takes none of do_command's locks, so it belongs before that call; waiting
// inside would hold up everyone who needs them.
void ChangeReservation::wait_for_step() {
    static const char* const fn = "ChangeReservationInboundTransaction::receiveRequestfromAPI";
    if (p_.node_kind != RESERVATION_BY_JOBSTEP || p_.job_step.empty() || !rs_.host().daemon) return;
    cm& c = rs_.host().daemon->core();
    // There is one lookup more than step_waits, and the delay comes before each repeat only. With
    // step_waits at 3, that is up to four lookups and three delays.
    for (int tries = 0; tries <= step_waits; ++tries) {
        if (tries > 0) Timer::selectDelay(1000);
        if (cmStep* s = c.paths.global_steppath.find_r(const_cast<char*>(p_.job_step.c_str()))) {
            dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n", fn, s->id().c_str(), tries);
            // find_r hands out a counted reference, and only the step's presence matters here, so
            // the count is given back at once.
            s->rel_ref(fn);
            return;
        }
    }
}

// Returns 0, or the reason code of the phase that refused. The order carries data: checkLimits
// needs duration_ from checkRequest, the search needs the window and node plan, and
// changeReservation needs the machines found. Moving a phase up would make it read members that
// are not filled yet.
int ChangeReservation::do_command() {
    static const char* const fn = "RES: ChangeReservationInboundTransaction::do_command";
    int rc;
    {
        // The server path lock is taken before the update queues lock, and both are released at
        // the end of this block, in the reverse order, before the code is returned.
        ReadGuard sp(serverpath_lock(), fn, "serverpath");
        dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", fn);
        UpdateQueuesLock uq(fn);
        dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", fn);
        rc = checkRequest();
        if (rc == 0) rc = checkLimits();
        if (rc == 0) rc = prepareResourceSpaceForSelectResources();
        if (rc == 0) rc = selectMachines();
        if (rc == 0) rc = selectNimbrelResources();
        if (rc == 0) rc = changeReservation();
        // changeReservation returns nothing but 0, so a nonzero code comes from a phase before the
        // record is written. Undoing therefore takes only two things: r_ points to the recurring
        // reservation again, and the machines lifted for the search are held again.
        if (rc != 0) {
            if (parent_) r_ = std::move(parent_);
            restore_freed();
            dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                     p_.reservation_id.c_str(), rc, reservation_rc(rc));
        }
        dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", fn);
    }
    return rc;
}

// Counterpart of prepareResourceSpaceForSelectResources: it sets the status back to 1 and lets the
// first occurrence count again. Resetting freed_ makes a second call do nothing, so the success
// path and the refusal path can both use it.
void ChangeReservation::restore_freed() {
    if (!freed_) return;
    rs_.change_reserved_machine_status(freed_.get(), 1);
    freed_->include_first_occurrence_ = true;
    freed_.reset();
}

// Returns a copy made under the read lock, so callers can walk the names after the lock is gone
// and while the record changes.
std::vector<string> ChangeReservation::reserved_hosts() const {
    ReadGuard g(r_->lock, "ChangeReservation::reserved_hosts");
    return r_->rec.reserved_nodes;
}

namespace {
// The host is in one (every = false) or in every (true) alternate host list
// of a recurring reservation; every is true when it has none.
bool in_alternates(const Reservation& r, const string& host, bool every) {
    for (size_t k = 0; k < r.alternate_host_lists.size(); ++k) {
        const std::vector<string> hosts = r.alternate_hosts(static_cast<int>(k));
        const bool in = std::find(hosts.begin(), hosts.end(), host) != hosts.end();
        // The first list that settles the question ends the loop. With every = false, a list that
        // has the host gives true; with every = true, a list that lacks it gives false.
        if (in != every) return !every;
    }
    return every;
}
}  // namespace

// Judges the request against the present reservation and fills the members that later phases use.
// The tests run in a fixed order, so a request with several faults gets the code of the first one
// met. Some requests are quietly turned into no change, by setting a flag or node_kind_ to -1,
// rather than refused.
int ChangeReservation::checkRequest() {
    const Reservations::Settings st = rs_.settings();
    // Read once, so that all the time tests in this phase compare with the same moment.
    const int64_t now = Clock::now();
    const int64_t advance = st.min_advance;
    int changes = 0;
    r_ = rs_.find(p_.reservation_id);
    if (!r_) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", CR, p_.reservation_id.c_str());
        return RESERVATION_NOT_EXIST;
    }
    const char* wrong = reservation_rc(RESERVATION_WRONG_STATE);
    // Cancelled and completed reservations are final. The test is shared because it is needed
    // twice: for the reservation named in the request and, for a single-occurrence change, for the
    // occurrence too.
    auto finished = [&](const Reservation& x) {
        if (x.state != RESERVATION_CANCEL && x.state != RESERVATION_COMPLETE) return false;
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n", CRS, wrong,
                 x.id.c_str(), reservation_state(x.state));
        return true;
    };
    if (finished(r_->snapshot())) return RESERVATION_WRONG_STATE;
    const bool single = p_.single_occurrence != 0;
    if (single) {
        // From here on the change is the current occurrence's.
        Ref<cmReservation> occ = r_->is_parent() ? r_->first_occurrence() : Ref<cmReservation>();
        if (!occ) {
            dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", CR,
                     p_.reservation_id.c_str());
            return RESERVATION_NOT_EXIST;
        }
        // From this swap on, r_ is the occurrence, and the later phases work on it without a
        // special case. parent_ must be given back to r_ at the end, which do_command does on
        // refusal and changeReservation on success.
        parent_ = std::move(r_);
        r_ = std::move(occ);
        if (finished(r_->snapshot())) return RESERVATION_WRONG_STATE;
    }
    // The tests below read this one copy, so the state, times and hosts they compare belong
    // together.
    const Reservation r = r_->snapshot();
    const bool recurring = r.reservation_type == 1;
    if (period_given() && r.state != RESERVATION_WAITING) {
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n", CRS, wrong,
                 r.id.c_str(), reservation_state(r.state));
        return RESERVATION_WRONG_STATE;
    }
    const char* bad = reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID);
    // An absolute start is refused here for a whole recurring reservation, and a relative one
    // further down. Its start can therefore move only through a new schedule.
    if (!single && p_.start_kind == 0 && recurring) {
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is recurring reservation. Could not change time as one time reservation.\n",
                 CRS, bad, r.id.c_str());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // Only the add and delete kinds can apply once the reservation has left the waiting state. A
    // negative number of nodes does not qualify: asking for -2 nodes is refused then, while
    // deleting two named hosts passes this test.
    const bool node_change_allowed_running =
        p_.node_kind == RESERVATION_ADD_HOSTS || p_.node_kind == RESERVATION_DEL_HOSTS ||
        (p_.node_kind == RESERVATION_ADD_NUM_NODE && p_.number_of_nodes > 0);
    if (r.state != RESERVATION_WAITING && p_.node_kind > 0 && !node_change_allowed_running) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is in the %s state. Can't change reserved nodes except to add/delete specified "
                 "nodes or to add a number of nodes.\n",
                 CRS, wrong, r.id.c_str(), reservation_state(r.state));
        return RESERVATION_WRONG_STATE;
    }
    {
        // ctime_r needs at least 26 bytes and ends its text with a newline, which is why the
        // message that prints it has none of its own.
        char when[64] = "";
        time_t t = static_cast<time_t>(r.start_time);
        ctime_r(&t, when);
        dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", CR, r.id.c_str(),
                 reservation_state(r.state), r.owner.c_str(), when);
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isZVadmin=%d, securityId=%s\n",
                 requester_.c_str(), admin_ ? 1 : 0, requester_.c_str());
    }
    // A requester who is not an administrator has to own the reservation. This comes before the
    // owner and group changes below, so their own permission tests only narrow what an owner may
    // do.
    if (!admin_ && requester_ != r.owner) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", CR,
                 requester_.c_str(), r.id.c_str());
        return RESERVATION_NO_PERMISSION;
    }
    if (p_.owner_flag > 0) {
        if (single) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n", CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        if (p_.new_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // The comparison comes before the administrator test, so an owner who names himself is not
        // refused.
        if (p_.new_owner == r.owner) {
            dprintfx(D_RESERVATION, "%snew owner is the same as the original owner. Owner will not be changed.\n", CR);
            // With the flag at -1 the later phases see no owner change. If it stayed positive,
            // checkLimits would test for one reservation more: an owner with a limit of 5 who has
            // 5 would be refused although nothing changes.
            p_.owner_flag = -1;
        } else if (!admin_) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a ZV "
                     "admin is allowed to do that.\n",
                     CR, requester_.c_str(), r.id.c_str());
            return RESERVATION_NO_PERMISSION;
        } else {
            changes++;
        }
    }
    if (p_.group_owner_flag > 0) {
        if (single) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n", CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        if (p_.new_group_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        if (p_.new_group_owner == r.group) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner will not be changed.\n", CR);
            // As for the owner, -1 keeps checkLimits from testing the group's count for a
            // reservation the group already has.
            p_.group_owner_flag = -1;
        } else if (!admin_ && !is_group_member(requester_, p_.new_group_owner)) {
            // Only an administrator or a member may hand a reservation to a
            // group.
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change the group owner of reservation %s "
                     "to %s: not a member of the group.\n",
                     CR, requester_.c_str(), r.id.c_str(), p_.new_group_owner.c_str());
            return RESERVATION_NO_PERMISSION;
        } else {
            changes++;
        }
    }
    // A negative value means that the mode is not to change; 0 and 1 switch it off and on in
    // changeReservation.
    if (p_.shared >= 0) {
        if (r.state == RESERVATION_ACTIVE_SHARED) {
            dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change shared mode.\n", CRS, wrong,
                     r.id.c_str(), reservation_state(r.state));
            return RESERVATION_WRONG_STATE;
        }
        changes++;
    }
    if (p_.remove_on_idle >= 0) changes++;
    if (p_.user_kind > 0) {
        // An empty list is refused for the replacing kind as well, which would otherwise wipe the
        // reservation's users. The list of groups is held to the same rule.
        if (p_.user_list.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", CR, 0);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        changes++;
    }
    if (p_.group_kind > 0) {
        if (p_.group_list.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", CR, 0);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        changes++;
    }
    // Together with the earlier refusal of an absolute start, this closes off both ways of moving
    // a whole recurring reservation by start time. A single occurrence can still be shifted by an
    // offset.
    if (!single && recurring && p_.start_kind == 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%lld to change Recurring reservation start time.\n",
                 CR, (long long)std::llabs(p_.start_value));
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (!p_.schedule.empty()) {
        if (single) {
            dprintfx(D_ALWAYS,
                     "%sCan NOT use crontab format to change recurring reservation's first occurrence's start time.\n",
                     CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // A schedule would be silently dropped by a one-time reservation.
        if (!recurring) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: A one time reservation can not take a recurring schedule.\n",
                     CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // A negative schedule_start is passed on as 0. The result stays in new_schedule_, where
        // check_recurring_times anchors it and set_schedule later writes it to the record.
        new_schedule_ = RecurringSchedule(p_.schedule, p_.schedule_start > 0 ? p_.schedule_start : 0);
        if (!new_schedule_.valid()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurring schedule \"%s\" is not valid.\n", CR,
                     p_.schedule.c_str());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        changes++;
    }
    // The new times, in 64 bits.
    start_ = r.start_time;
    // Kind 0 sets the start and kind 1 shifts it: a start of 10000 with a value of -600 becomes
    // 9400. Any other kind keeps the recorded start.
    if (p_.start_kind == 0) start_ = p_.start_value;
    else if (p_.start_kind == 1) start_ = r.start_time + p_.start_value;
    if (period_given()) changes++;
    duration_ = r.duration;
    // Kind 2 sets the duration and kind 3 shifts it: 3600 with a value of 1800 becomes 5400. The
    // cast makes the addition run in 64 bits, so a sum too large for an int shows up in the range
    // test below instead of wrapping round.
    if (p_.duration_kind == 2) duration_ = p_.duration_value;
    else if (p_.duration_kind == 3) duration_ = static_cast<int64_t>(r.duration) + p_.duration_value;
    if (duration_given()) changes++;
    // The record stores the duration as an int, so INT_MAX is the upper bound, and
    // changeReservation relies on this when it narrows the value. An offset that brings the start
    // or the duration to zero or less is refused here as well.
    if (start_ <= 0 || duration_ <= 0 || p_.expiration < 0 || start_ > RESERVATION_LATEST_START ||
        duration_ > INT_MAX) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld, expiration = %lld\n",
                 CR, (long long)start_, (long long)duration_, (long long)p_.expiration);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // A method of 0 means that none was asked for; any other value has to be one of the two known
    // methods.
    if (p_.binding_method != 0 && p_.binding_method != RESERVATION_FIRM && p_.binding_method != RESERVATION_SOFT) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: binding method = %d\n", CR, p_.binding_method);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (p_.binding_method != 0) changes++;
    if (single && p_.expiration > 0) {
        dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's expiration.\n", CR);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (single && p_.binding_method != 0) {
        dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's binding method.\n", CR);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // For a whole recurring reservation the expiration and the schedule count as a change of time
    // too. A later expiration brings in occurrences for which the machines have not been checked.
    if (recurring && !single) {
        change_time_period_ = period_given() || duration_given() || p_.expiration > 0 || !p_.schedule.empty();
    } else {
        change_time_period_ = period_given() || duration_given();
    }
    // With neither times nor nodes changing, the search is skipped and the machines stay held
    // throughout. An owner or user list change alone takes this way.
    if (!change_time_period_ && p_.node_kind <= 0) change_machine_resources_ = false;
    // A new search plans with the setup time configured now, while a change that leaves the
    // machines alone keeps the lead in the record. The choice must come before the window is
    // worked out below, since setup_begin_ is derived from it.
    setup_lead_ = change_machine_resources_ ? st.setup : r.setup_lead;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %lld, duration = %lld\n", CR,
             change_time_period_ ? 1 : 0, change_machine_resources_ ? 1 : 0, (long long)start_, (long long)duration_);
    if (recurring && !single) {
        const int rc = check_recurring_times(r, now, advance);
        if (rc != 0) return rc;
    } else {
        // With a new start of 10000 and a lead of 300, setup begins at 9700. When no start is
        // asked for, the recorded setup time is kept.
        setup_begin_ = p_.start_kind >= 0 ? start_ - setup_lead_ : r.setup_time;
        end_ = start_ + duration_;
        // Tested only when the start changes. A running reservation has its setup behind it and
        // must still be able to take, say, a longer duration.
        if (period_given() && setup_begin_ < now) return refuse_begin_past(now, setup_begin_);
        // Catches a duration cut so short that the reservation would already be over: with a start
        // of 1000 and a duration of 500, the end at 1500 is refused if it is 1600 now.
        if (end_ < now) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, end_time "
                     "= %lld\n",
                     CR, (long long)now, (long long)end_);
            return RESERVATION_TOO_CLOSE;
        }
        // The minimum advance is measured to the start, not to the setup. Administrators are
        // exempt, and so are changes that need no machine search.
        if (!admin_ && change_machine_resources_ && start_ < now + advance)
            return refuse_within_advance(advance, st.setup, now, start_);
        if (single) {
            // A negative time means that the schedule has no next occurrence, so nothing can be
            // overlapped. Ending exactly when the next one starts is allowed: with the next at
            // 90000, an end of 90000 passes and 90001 is refused.
            const int64_t next = parent_->snapshot().schedule().timeAtIndex(r.occurrence_id + 1);
            if (next >= 0 && end_ > next) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence "
                         "overlap with itself.\n",
                         CR);
                return RESERVATION_OCCURRENCE_OVERLAP;
            }
        }
    }
    const std::vector<string> reserved = r.reserved_nodes;
    const int reserved_count = static_cast<int>(reserved.size());
    new_count_ = reserved_count;
    if (p_.node_kind > 0) {
        changes++;
        switch (p_.node_kind) {
        case RESERVATION_BY_NODE:
            // The number is a new total rather than a difference, and it replaces the count of
            // reserved hosts set just above.
            new_count_ = p_.number_of_nodes;
            if (new_count_ <= 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n", CR,
                         p_.number_of_nodes);
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            break;
        case RESERVATION_ADD_NUM_NODE:
            // Adding zero nodes is treated as no node request at all. The count of changes is
            // taken back, and the search is dropped unless the times call for one.
            if (p_.number_of_nodes == 0) {
                dprintfx(D_RESERVATION,
                         "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", CR);
                changes--;
                node_kind_ = -1;
                if (!change_time_period_) change_machine_resources_ = false;
                break;
            }
            // With 4 reserved hosts and a value of -1, three remain and one is to go. A value of
            // -4 leaves none and is refused, as a reservation may not lose its last machine this
            // way.
            new_count_ = reserved_count + p_.number_of_nodes;
            to_delete_ = -p_.number_of_nodes;
            if (new_count_ <= 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, number "
                         "changed = %d\n",
                         CR, reserved_count, p_.number_of_nodes);
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            break;
        case RESERVATION_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS: {
            const std::vector<string>& in = p_.node_list_input;
            if (in.empty()) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", CR, 0);
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            // A host to add must be new to the reservation. For a whole recurring one it must also
            // be missing from each alternate list, since those hosts already serve some
            // occurrence.
            if (p_.node_kind == RESERVATION_ADD_HOSTS) {
                for (const string& h : in)
                    if (listed(reserved, h) || (recurring && !single && in_alternates(r, h, false))) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node "
                                 "already.\n",
                                 CR);
                        return RESERVATION_REQUEST_DATA_NOT_VALID;
                    }
                // The added hosts go in front, without repeats, and the reserved ones follow. With
                // a and b reserved and c, c, d given, the list is c, d, a, b and to_add_ is 2.
                // select_for_every_occurrence takes the first to_add_ entries as the new hosts, so
                // this order has to stay.
                new_hosts_.clear();
                for (const string& h : in)
                    if (!listed(new_hosts_, h)) new_hosts_.push_back(h);
                to_add_ = static_cast<int>(new_hosts_.size());
                for (const string& h : reserved) new_hosts_.push_back(h);
            } else if (p_.node_kind == RESERVATION_DEL_HOSTS) {
                // At least one host must remain. The raw length of the list is compared, so
                // repeated names count towards it.
                if (static_cast<int>(in.size()) >= reserved_count) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be "
                             "deleted is not less than the total number of reserved nodes(%d)\n",
                             CR, static_cast<int>(in.size()), reserved_count);
                    return RESERVATION_REQUEST_DATA_NOT_VALID;
                }
                new_hosts_ = reserved;
                for (const string& h : in) {
                    // Each host leaves new_hosts_ once it is handled, so a name given twice is
                    // refused at its second turn. For a whole recurring reservation the host must
                    // also be in every alternate list.
                    if (!listed(new_hosts_, h) || (recurring && !single && !in_alternates(r, h, true))) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved node of "
                                 "reservation %s already.\n",
                                 CR, h.c_str(), r.id.c_str());
                        return RESERVATION_REQUEST_DATA_NOT_VALID;
                    }
                    new_hosts_.erase(std::remove(new_hosts_.begin(), new_hosts_.end(), h), new_hosts_.end());
                }
                to_delete_ = static_cast<int>(in.size());
            } else {
                new_hosts_ = in;
                for (const string& h : in)
                    if (!listed(reserved, h)) {
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n", CR,
                                 h.c_str(), r.id.c_str());
                        to_add_++;
                    }
                // The reserved hosts not named in the new list. With a, b and c reserved and b, d
                // asked for, one is new, and 3 + 1 - 2 = 2 are to go, namely a and c.
                to_delete_ = reserved_count + to_add_ - static_cast<int>(in.size());
            }
            to_select_ = static_cast<int>(new_hosts_.size());
            dprintfx(D_RESERVATION, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n", CR,
                     r.id.c_str(), to_add_, to_delete_, to_select_);
            break;
        }
        case RESERVATION_BY_JOBSTEP: {
            if (p_.job_step.empty()) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                         CR, 0);
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            cm& c = rs_.host().daemon->core();
            cmStep* s = c.paths.global_steppath.find_r(const_cast<char*>(p_.job_step.c_str()));
            if (!s) return RESERVATION_JOBSTEP_NOT_EXIST;
            // adopt takes over the count that find_r gave, so no release is needed here. The
            // reference keeps the step alive through the search and up to the binding in
            // after_answer.
            step_ = Ref<cmStep>::adopt(s, "ChangeReservation::step");
            // The requester has to own the step as well as the reservation, unless he is an
            // administrator.
            if (!admin_ && Reservations::step_owner(s) != requester_) return RESERVATION_NO_PERMISSION;
            if (s->coscheduled()) return RESERVATION_COSCHEDULE_STEP;
            if (s->stepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS)) return RESERVATION_SCALE_ACROSS_STEP;
            // A step that is already bound to a reservation cannot serve a request that asks for
            // soft binding.
            if (!s->reservationId.empty() && p_.binding_method == RESERVATION_SOFT)
                return RESERVATION_RECURRING_STEP_SOFT_BIND;
            if (s->jobType == 4) {
                dprintfx(D_RESERVATION, "%s%s is a nimbrel job step.\n", CR, s->id().c_str());
                dprintfx(D_ALWAYS, "%sNimbrel is absent for a Nimbrel reservation request.\n", CR);
                return RESERVATION_NO_RESOURCE;
            }
            break;
        }
        case RESERVATION_BY_JX_CNODE:
            // This kind is refused either way; the count decides only which reason code the caller
            // gets.
            if (p_.number_of_jx_cnodes <= 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JX_CNODE: number_of_jx_cnodes = %d\n",
                         CR, p_.number_of_jx_cnodes);
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            dprintfx(D_ALWAYS, "%sNimbrel is absent for a Nimbrel reservation request.\n", CR);
            return RESERVATION_NO_RESOURCE;
        default:
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node kind = %d\n", CR, p_.node_kind);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
    }
    // A count of zero is logged but not refused. The later phases still run, and the reservation
    // still gets a new modification time and modifier.
    if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", CR);
    return 0;
}

// The times of a whole recurring reservation: the occurrence the change
// is planned on (the current one while it waits, else the next), the new
// expiration, and that an occurrence does not reach into the next one.
int ChangeReservation::check_recurring_times(const Reservation& r, int64_t now, int64_t advance) {
    // This is the schedule in the record, before the change. A new schedule, if one is given,
    // takes its place further down.
    const RecurringSchedule sched = r.schedule();
    const char* overlap =
        "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap with "
        "itself.\n";
    if (p_.expiration > 0) {
        if (p_.expiration <= now) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld, current_time = %lld\n", CR,
                     (long long)p_.expiration, (long long)now);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        expiration_changed_ = true;
    }
    // Without a new expiration the recorded one stays in force for the tests below; -1 stands for
    // none.
    expiration_ = p_.expiration > 0 ? p_.expiration : r.expiration;
    Ref<cmReservation> occ = r_->first_occurrence();
    if (!occ) zvexcept("Reservation %s no first occurrence.", r.id.c_str());
    const Reservation o = occ->snapshot();
    int n = o.occurrence_id < 0 ? 0 : o.occurrence_id;
    // The waiting occurrence is taken at its own recorded start rather than the schedule's time,
    // as a single-occurrence change may have moved it.
    if (o.state == RESERVATION_WAITING) {
        start_ = o.start_time;
        const int64_t following = sched.timeAtIndex(n + 1);
        // A new schedule is checked on its own occurrences below.
        if (duration_given() && p_.schedule.empty() && following >= 0 && start_ + duration_ > following) {
            dprintfx(D_ALWAYS, overlap, CR);
            return RESERVATION_OCCURRENCE_OVERLAP;
        }
    } else {
        // An occurrence that is already under way is left as it is, and the plan starts with the
        // one after it. With number 3 running, n becomes 4; with number 3 still waiting, it stays
        // 3.
        start_ = sched.timeAtIndex(++n);
    }
    // selectAltResourceForRecurringReservation starts its walk over the occurrences at this
    // number, so it has to match the occurrence that start_ belongs to.
    planned_index_ = n;
    int64_t next = sched.timeAtIndex(n + 1);
    setup_begin_ = start_ - setup_lead_;
    if (!p_.schedule.empty()) {
        const int64_t from = new_schedule_.nextOccurrence(now);
        if (from < 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurring schedule \"%s\" gives no start time.\n",
                     CR, p_.schedule.c_str());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        start_ = from;
        setup_begin_ = start_ - setup_lead_;
        recurrence_changed_ = true;
        // The running occurrence must be over before setup for the new first one begins. If it
        // started at 1000 for 600 seconds, it ends at 1600; a new start of 1800 with a lead of 300
        // begins setup at 1500 and is refused.
        if (o.state != RESERVATION_WAITING && o.start_time + o.duration > setup_begin_) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservati      on occurrence "
                     "overlap with pre-occurrence.\n",
                     CR);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // The occurrences go on numbered from the current one (the next
        // one when the current one has begun).
        anchor_number_ = n;
        // start_ is to carry the number anchor_number_ in the new schedule. set_schedule uses the
        // same number later to drop cancelled occurrences, so the two must stay in step.
        if (!new_schedule_.backOffFirst(start_, anchor_number_)) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: recurring schedule \"%s\" cannot be anchored.\n",
                     CR, p_.schedule.c_str());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // The self-overlap check below is on the new schedule's own
        // occurrences.
        next = start_;
    }
    end_ = start_ + duration_;
    // A reservation whose expiration lies before its planned start would have no occurrence left
    // to run. An expiration equal to the start passes.
    if (expiration_ > 0 && expiration_ < start_) {
        dprintfx(D_ALWAYS, "%sCan not modified in a way that would cause the reservation to immediately expire.\n", CR);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // start_ is negative when the schedule has no occurrence after the running one, so there is
    // nothing to plan the change on.
    if (start_ < 0 || setup_begin_ < now) return refuse_begin_past(now, setup_begin_);
    if (!admin_ && change_machine_resources_ && start_ < now + advance)
        return refuse_within_advance(advance, rs_.settings().setup, now, start_);
    if (change_time_period_ && next >= 0) {
        // Crontab times fall on whole minutes, so searching from 60 seconds after next finds the
        // occurrence behind it and not next itself.
        const int64_t t = (recurrence_changed_ ? new_schedule_ : sched).nextOccurrence(next + 60);
        // The gap between two starts, less the setup lead, must hold the whole duration. With
        // starts at 100000 and 186400 and a lead of 600, 85800 seconds fit and 85801 do not. An
        // occurrence beyond the expiration is ignored, as it will not run.
        if (t >= 0 && !(expiration_ != -1 && t > expiration_) && t - next - setup_lead_ < duration_) {
            dprintfx(D_ALWAYS, overlap, CR);
            return RESERVATION_OCCURRENCE_OVERLAP;
        }
    }
    return 0;
}

// Tests the planned owner, group, duration and expiration against the limits of the user and group
// records. Counts are tested only for a new owner or group, because the present ones already
// include this reservation. user_ and group_ stay set for changeReservation, which moves the
// counts between the records.
int ChangeReservation::checkLimits() {
    StepQueues& q = rs_.host().daemon->queues();
    const Reservation r = r_->snapshot();
    const bool new_owner = p_.owner_flag > 0, new_group = p_.group_owner_flag > 0;
    // Without a new owner, the record already tied to the reservation is preferred, and the lookup
    // by name serves one that has none.
    user_ = new_owner ? q.do_get_user(p_.new_owner.c_str()) : (r_->user_rec ? r_->user_rec : q.do_get_user(r.owner.c_str()));
    // The reservation would come on top of the present count, so reaching the limit is enough to
    // refuse: with a limit of 5, a count of 4 passes and 5 does not. A negative limit skips this
    // test, but see the joint test further down.
    if (new_owner && user_->max_reservations >= 0 && user_->max_reservations <= user_->cur_total_reservations) {
        dprintfx(D_ALWAYS, "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 CL, user_->name.c_str(), user_->max_reservations, user_->cur_total_reservations);
        return RESERVATION_USER_LIMIT_EXCEEDED;
    }
    // A new owner has to be allowed the duration even when it is not changing; duration_ then
    // holds the recorded one. A duration equal to the limit passes.
    if ((new_owner || duration_given()) && user_->max_reservation_duration >= 0 &&
        user_->max_reservation_duration < duration_) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for user %s\n",
                 CL, (long long)duration_, user_->max_reservation_duration, user_->name.c_str());
        return RESERVATION_TOO_LONG;
    }
    group_ = new_group ? q.do_get_group(p_.new_group_owner.c_str())
                       : (r_->group_rec ? r_->group_rec : q.do_get_group(r.group.c_str()));
    if (new_group && group_->max_reservations >= 0 && group_->max_reservations <= group_->cur_total_reservations) {
        dprintfx(D_ALWAYS, "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 CL, group_->name.c_str(), group_->max_reservations, group_->cur_total_reservations);
        return RESERVATION_GROUP_LIMIT_EXCEEDED;
    }
    // The group's limit applies on top of the user's, so the tighter of the two decides.
    if ((new_group || duration_given()) && group_->max_reservation_duration >= 0 &&
        group_->max_reservation_duration < duration_) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for group %s\n",
                 CL, (long long)duration_, group_->max_reservation_duration, group_->name.c_str());
        return RESERVATION_TOO_LONG;
    }
    // For the number of reservations a negative limit grants nothing by itself. A new pairing
    // needs at least one side with a limit of 0 or more; with the user at -1 and the group at 3,
    // the group's grant is enough.
    if ((new_owner || new_group) && user_->max_reservations < 0 && group_->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 CL, user_->name.c_str(), user_->max_reservations, group_->name.c_str(), group_->max_reservations);
        return RESERVATION_NO_PERMISSION;
    }
    if (p_.expiration > 0 && r_->is_parent()) {
        // -1 on either side means no limit.
        const int64_t ul = user_->max_reservation_expiration, gl = group_->max_reservation_expiration;
        const int64_t limit = (ul == -1 || gl == -1) ? -1 : std::min(ul, gl);
        // The span runs from occurrence 0 of the recorded schedule to the new expiration, not from
        // now. With a limit of 2592000 seconds, which the log shows as 30 days, an expiration
        // exactly that far from occurrence 0 passes.
        if (limit != -1 && p_.expiration - r.schedule().timeAtIndex(0) > limit) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%d "
                     "days) allowed\n",
                     CL, static_cast<int>(limit / 86400));
            return RESERVATION_EXPIRE_TOO_LONG;
        }
    }
    // node_kind_ is the kind after checkRequest has settled it.
    if (r.provision_flag && node_kind_ == RESERVATION_BY_JOBSTEP) {
        dprintfx(D_ALWAYS,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve "
                 "nodes by JCF or jobstep.\n",
                 "int ChangeReservationInboundTransaction::checkLimits()");
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    return 0;
}

int ChangeReservation::prepareResourceSpaceForSelectResources() {
    if (!change_machine_resources_) return 0;
    // A reservation that holds its machines now lets them go for the search,
    // so that its own hold does not count against it.
    Ref<cmReservation> holder = r_->is_parent() ? r_->first_occurrence() : r_;
    const int st = holder ? holder->rec.state : RESERVATION_WAITING;
    if (st == RESERVATION_SETUP || st == RESERVATION_ACTIVE) {
        rs_.change_reserved_machine_status(holder.get(), 0);
        // Cleared along with the status; restore_freed sets both back.
        holder->include_first_occurrence_ = false;
        // This reference is the only note that machines were let go. restore_freed acts on it, so
        // it must be set whenever the status was changed above.
        freed_ = holder;
    }
    // The window never starts before now.
    const int64_t now = Clock::now();
    // A reservation that is under way has its setup time in the past. Only the search window is
    // moved up; start_ and the times written to the record stay as planned.
    if (setup_begin_ < now) setup_begin_ = now;
    return 0;
}

// The searches hand out bare pointers. Taking a counted reference to each keeps the machines alive
// until changeReservation uses them. Earlier contents of out are dropped, so a repeated search
// does not add to an old result.
void ChangeReservation::keep(const std::vector<cmMachine*>& in, std::vector<Ref<cmMachine>>& out) {
    out.clear();
    for (cmMachine* m : in) out.emplace_back(m, "ChangeReservation::selection");
}

// The pointers carry no count of their own and are good only as long as the references in v exist.
std::vector<cmMachine*> ChangeReservation::raw(const std::vector<Ref<cmMachine>>& v) {
    std::vector<cmMachine*> out;
    for (const Ref<cmMachine>& m : v) out.push_back(m.get());
    return out;
}

// Returns the number of machines found; the machines themselves are read afterwards from
// ressel::gathered() or picked by a count. Callers must therefore pick before anything gathers
// again.
int ChangeReservation::gather() {
    const int who = admin_ ? RES_ADMIN_ONLY : RES_FREE;
    return ressel::gatherMachinesAvailableForReservation(setup_begin_, end_, r_.get(), who, nullptr,
                                                         r_->rec.machine_type);
}

ressel::RecurringRequest ChangeReservation::every_occurrence() const {
    ressel::RecurringRequest every;
    const Reservation rec = r_->snapshot();
    // Once check_recurring_times has accepted a new schedule, the occurrences are those of the new
    // one, though the record still holds the old.
    every.schedule = recurrence_changed_ ? new_schedule_ : rec.schedule();
    every.expiration = expiration_;
    every.duration = duration_;
    every.setup = setup_lead_;
    // 31622400 seconds are 366 days of 86400 seconds. An earlier expiration shortens the search;
    // -1 means that there is none and leaves the full span.
    every.search_end = start_ + 31622400;
    if (expiration_ != -1 && expiration_ < every.search_end) every.search_end = expiration_;
    return every;
}

// The first try wants the same machines at every occurrence. If none can be had, a whole recurring
// reservation may fall back on alternates for the occurrences that clash. Any other reason code,
// such as a host with bound steps, is final.
int ChangeReservation::selectMachines() {
    const int rc = select_for_every_occurrence();
    const int kind = node_kind_;
    // The fallback suits kinds that leave some freedom in the choice or extend the set. A fixed
    // host list is left out, and so is a pure removal, which needs no free machines.
    const bool alternates_kind = kind <= 0 || kind == RESERVATION_BY_NODE || kind == RESERVATION_BY_JOBSTEP ||
                                 kind == RESERVATION_ADD_HOSTS || (kind == RESERVATION_DEL_HOSTS && change_time_period_) ||
                                 (kind == RESERVATION_ADD_NUM_NODE && p_.number_of_nodes > 0);
    if (rc != RESERVATION_NO_RESOURCE || !change_machine_resources_ || !r_->is_parent() || !alternates_kind) return rc;
    return selectAltResourceForRecurringReservation();
}

// A whole recurring reservation whose machines are not free at every
// occurrence: the first occurrence's machines become its own, and each
// later occurrence where one of them is taken gets an alternate choice.
int ChangeReservation::selectAltResourceForRecurringReservation() {
    const int who = admin_ ? RES_ADMIN_ONLY : RES_FREE;
    const int kind = node_kind_;
    const std::vector<string> reserved = reserved_hosts();
    // The machines each window must provide: the step's need, the length of the planned host list,
    // the present count when nodes do not change, or the requested total.
    const int want = kind == RESERVATION_BY_JOBSTEP ? machines_wanted(step_.get())
                     : (kind == RESERVATION_ADD_HOSTS || kind == RESERVATION_DEL_HOSTS)
                         ? static_cast<int>(new_hosts_.size())
                         : kind <= 0 ? static_cast<int>(reserved.size()) : new_count_;
    // The first try may have left machines here, for instance the held ones when only the added
    // ones were not free. They must go, as selected_ will now be the complete set.
    selected_.clear();
    added_.clear();
    // The machines of one window: the first occurrence keeps the listed
    // hosts where a list names them; later ones take any free machines
    // but, for added hosts, the same ones.
    auto pick = [&](int64_t b, int64_t e, std::vector<cmMachine*>& out, bool first) {
        out.clear();
        // Only an unchanged set or a set with hosts removed names its hosts up front. Other kinds
        // get null and go through the gathering below, even for the first window.
        const std::vector<string>* hosts = kind <= 0 ? &reserved : kind == RESERVATION_DEL_HOSTS ? &new_hosts_ : nullptr;
        if (first && hosts) {
            int code = 0;
            return ressel::selectMachinesForReservation(*hosts, code, b, e, r_.get(), who, 0, nullptr, string(), out) &&
                   !out.empty();
        }
        ressel::gatherMachinesAvailableForReservation(b, e, r_.get(), who, nullptr, string());
        if (kind == RESERVATION_ADD_HOSTS) {
            const std::vector<cmMachine*> got = ressel::gathered();
            for (const string& h : new_hosts_) {
                auto it = std::find_if(got.begin(), got.end(), [&](cmMachine* m) { return m->name() == h; });
                // One listed host missing from the free machines fails the whole window, since the
                // added hosts have to be the same at each occurrence.
                if (it == got.end()) return false;
                out.push_back(*it);
            }
            return true;
        }
        if (kind == RESERVATION_DEL_HOSTS) {
            // The machines need not be the old ones, but the hosts being deleted must not come
            // back through an alternate. Fewer than want counts as a failure.
            for (cmMachine* m : ressel::gathered())
                if (static_cast<int>(out.size()) < want && !listed(p_.node_list_input, m->name())) out.push_back(m);
            return static_cast<int>(out.size()) == want;
        }
        return ressel::selectMachinesForReservation(want, out);
    };
    const ressel::RecurringRequest every = every_occurrence();
    std::vector<cmMachine*> chosen;
    {
        // A null request is what select_for_every_occurrence uses for a change that is not to a
        // whole recurring reservation, so this pick looks at one window alone. The block ends the
        // scope before the later occurrences are walked.
        ressel::RecurringScope alone(nullptr);
        if (!pick(setup_begin_, end_, chosen, true)) {
            dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", SM,
                     r_->rec.id.c_str(), RESERVATION_NO_RESOURCE, reservation_rc(RESERVATION_NO_RESOURCE));
            return RESERVATION_NO_RESOURCE;
        }
    }
    auto later = [&](int64_t b, int64_t e, std::vector<cmMachine*>& out) { return pick(b, e, out, false); };
    ressel::AlternateWalk walk;
    walk.schedule = every.schedule;
    walk.first = start_;
    // The number that belongs to start_, so that cancelled occurrences are matched by the right
    // number during the walk.
    walk.first_index = planned_index_;
    // Cancelled numbers of the old schedule name none of a new one's.
    if (!recurrence_changed_) walk.cancelled = r_->snapshot().skipped_occurrences;
    walk.setup = setup_lead_;
    walk.duration = duration_;
    walk.search_end = every.search_end;
    const int rc = ressel::alternate_occurrences(walk, r_.get(), who, chosen, later,
                                                 "ChangeReservationInboundTransaction", alternates_);
    if (rc != 0) return rc;
    keep(chosen, selected_);
    // Tells changeReservation that selected_ is the full machine list. It then replaces the list
    // whatever the node kind, instead of adding to or removing from it.
    alternates_found_ = true;
    dprintfx(D_RESERVATION, "%sReservation %s keeps %d machines with %d alternate occurrences: return code = %d(%s).\n",
             SM, r_->rec.id.c_str(), static_cast<int>(chosen.size()), static_cast<int>(alternates_.size()), 0,
             reservation_rc(0));
    return 0;
}

int ChangeReservation::select_for_every_occurrence() {
    const string& id = r_->rec.id;
    // Leaves selected_, added_ and deleted_ as they are, which is enough for changes such as a new
    // owner or user list.
    if (!change_machine_resources_) {
        dprintfx(D_RESERVATION,
                 "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n", SM,
                 id.c_str(), 0, reservation_rc(0));
        return 0;
    }
    // A whole recurring reservation wants its machines free at every
    // occurrence it can see: up to its expiration, at most a year and a day
    // ahead.
    const bool whole = r_->is_parent();
    ressel::RecurringRequest every;
    if (whole) every = every_occurrence();
    // The scope gets a pointer to every, which is declared first and so outlives it. For a
    // one-time reservation or a single occurrence the pointer is null.
    ressel::RecurringScope scope(whole ? &every : nullptr);
    const std::vector<string> reserved = reserved_hosts();
    const int kind = node_kind_;
    const int n = p_.number_of_nodes;
    std::vector<cmMachine*> got;
    int rc = 0;
    // Checks named hosts over the planned window and leaves the good ones in got. own passes this
    // reservation along, so that its own hold does not count against it; allowed is the number of
    // hosts that may fail. An empty result is a failure even if the search reports success.
    auto host_rc = [&](const std::vector<string>& hosts, bool own, int allowed) {
        int code = 0;
        const int who = admin_ ? RES_ADMIN_ONLY : RES_FREE;
        bool ok = ressel::selectMachinesForReservation(hosts, code, setup_begin_, end_, own ? r_.get() : nullptr, who,
                                                       allowed, nullptr, r_->rec.machine_type, got);
        if (!ok || got.empty()) {
            got.clear();
            return code != 0 ? code : RESERVATION_NO_RESOURCE;
        }
        return 0;
    };
    // The machines held now, over a new period.
    if (kind <= 0 || (change_time_period_ && (kind == RESERVATION_ADD_HOSTS || (kind == RESERVATION_ADD_NUM_NODE && n > 0)))) {
        dprintfx(D_RESERVATION, "%sCheck existing reserved nodes of reservation %s with time period change.\n", SM,
                 id.c_str());
        rc = host_rc(reserved, true, 0);
        if (rc == 0) keep(got, selected_);
        if (kind <= 0 || rc != 0) {
            if (rc == 0)
                dprintfx(D_RESERVATION, "%sOkay to change time period of reservation %s: return code = %d(%s).\n", SM,
                         id.c_str(), rc, reservation_rc(rc));
            else
                dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", SM,
                         id.c_str(), rc, reservation_rc(rc));
            return rc;
        }
        dprintfx(D_RESERVATION,
                 "%sChange time period of reservation %s and adding new nodes: Existing nodes are still good.\n", SM,
                 id.c_str());
    }
    switch (kind) {
    case RESERVATION_ADD_NUM_NODE:
        if (n > 0) {
            int found = gather();
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     found, n);
            std::vector<cmMachine*> add;
            // The gathering may return machines the reservation already has, so these are passed
            // over. With b reserved, n = 2 and a, b, c, d gathered, a and c are added.
            for (cmMachine* m : ressel::gathered())
                if (static_cast<int>(add.size()) < n && !listed(reserved, m->name())) add.push_back(m);
            if (static_cast<int>(add.size()) < n) {
                rc = RESERVATION_NO_RESOURCE;
                dprintfx(D_ALWAYS,
                         "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n", SM,
                         n, id.c_str(), rc, reservation_rc(rc));
                return rc;
            }
            keep(add, added_);
            return 0;
        } else {
            int d = -n;
            dprintfx(D_RESERVATION, "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
                     SM, d, id.c_str());
            if (!change_time_period_) {
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be "
                         "deleted.\n",
                         SM, static_cast<int>(reserved.size()), id.c_str(), d);
                // Hosts are given up from the end of the list. One with bound steps running is
                // passed over and the next is tried, so d drops only for hosts that can really go.
                for (auto it = reserved.rbegin(); it != reserved.rend() && d > 0; ++it) {
                    Machine* found = Machine::find_machine(it->c_str());
                    // Takes over the count from the lookup for this turn of the loop. deleted_
                    // takes its own count, so the machine outlives hold.
                    Ref<Machine> hold = Ref<Machine>::adopt(found, "ChangeReservation::selectMachines");
                    cmMachine* m = dynamic_cast<cmMachine*>(found);
                    if (!m) {
                        // A host without a cmMachine has no steps to ask about and no object to
                        // remove, so its name is kept and changeReservation erases it from the
                        // record by name.
                        deleted_names_.push_back(*it);
                        d--;
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d remain to "
                                 "be deleted.\n",
                                 SM, it->c_str(), d);
                    } else if (!m->runningBoundSteps(id)) {
                        deleted_.emplace_back(m, "ChangeReservation::deleted");
                        d--;
                        dprintfx(D_RESERVATION,
                                 "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to "
                                 "be deleted.\n",
                                 SM, m->name().c_str(), d);
                    }
                }
            } else {
                // As many hosts may fail the new period as are to be deleted anyway. With 5
                // reserved and 2 to go, 3 good ones are enough.
                rc = host_rc(reserved, true, d);
                if (rc != 0) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available "
                             "during the requested time period: return code = %d(%s).\n",
                             SM, id.c_str(), rc, reservation_rc(rc));
                    return rc;
                }
                // Hosts that failed the new period already count as deleted. With 4 of 5 still
                // good and 3 wanted, one more has to go; with 3 good, none.
                d = static_cast<int>(got.size()) - new_count_;
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d "
                         "remain to be deleted.\n",
                         SM, static_cast<int>(got.size()), id.c_str(), d);
                // Going from the end means that an erase does not shift the entries still to be
                // visited.
                for (int i = static_cast<int>(got.size()) - 1; i >= 0 && d > 0; --i)
                    if (!got[i]->runningBoundSteps(id)) {
                        got.erase(got.begin() + i);
                        d--;
                    }
                keep(got, selected_);
            }
            // Too many of the hosts are running bound steps. Nothing has been taken out of the
            // record yet, so the refusal needs no undoing here.
            if (d > 0) {
                rc = RESERVATION_NO_PERMISSION;
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't "
                         "find enough nodes with no bound steps running: return code = %d(%s).\n",
                         SM, -n, id.c_str(), rc, reservation_rc(rc));
                return rc;
            }
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return code = "
                     "%d(%s).\n",
                     SM, -n, id.c_str(), 0, reservation_rc(0));
            return 0;
        }
    case RESERVATION_BY_JOBSTEP: {
        cmStep* s = step_.get();
        // A step that is no longer idle-like needs no new reservation of machines, so the change
        // stops before the search.
        if (!s->isIdleLike()) return RESERVATION_JOBSTEP_NOT_IDLE;
        int found = gather();
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 found);
        if (!ressel::selectMachinesForReservation(machines_wanted(s), got)) rc = RESERVATION_NO_RESOURCE;
        else keep(got, selected_);
        dprintfx(D_RESERVATION,
                 "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n", SM,
                 s->id().c_str(), id.c_str(), rc, reservation_rc(rc));
        return rc;
    }
    case RESERVATION_BY_NODE: {
        int found = gather();
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                 "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 found, new_count_);
        if (!ressel::selectMachinesForReservation(new_count_, got)) rc = RESERVATION_NO_RESOURCE;
        else keep(got, selected_);
        dprintfx(D_RESERVATION, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n", SM,
                 new_count_, id.c_str(), rc, reservation_rc(rc));
        return rc;
    }
    case RESERVATION_BY_HOSTLIST:
        // The reservation is passed along, so hosts that it already has may appear in the new
        // list.
        rc = host_rc(new_hosts_, true, 0);
        if (rc == 0) keep(got, selected_);
        dprintfx(D_RESERVATION, "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                 SM, to_select_, id.c_str(), rc, reservation_rc(rc));
        return rc;
    case RESERVATION_ADD_HOSTS: {
        // The added hosts must be free of every reservation.
        std::vector<string> listed_hosts(new_hosts_.begin(), new_hosts_.begin() + to_add_);
        rc = host_rc(listed_hosts, false, 0);
        if (rc == 0) keep(got, added_);
        dprintfx(D_RESERVATION, "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                 SM, to_add_, id.c_str(), rc, reservation_rc(rc));
        return rc;
    }
    case RESERVATION_DEL_HOSTS: {
        // With a new period the remaining hosts have to be free for it. They become selected_, and
        // changeReservation replaces the whole list with them rather than removing the deleted
        // ones.
        if (change_time_period_) {
            rc = host_rc(new_hosts_, true, 0);
            dprintfx(D_RESERVATION,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes with new "
                     "time period: return code = %d(%s).\n",
                     SM, to_delete_, id.c_str(), rc, reservation_rc(rc));
            if (rc != 0) return rc;
            keep(got, selected_);
        }
        for (const string& h : p_.node_list_input) {
            Machine* found = Machine::find_machine(h.c_str());
            Ref<Machine> hold = Ref<Machine>::adopt(found, "ChangeReservation::selectMachines");
            cmMachine* m = dynamic_cast<cmMachine*>(found);
            if (!m) {
                deleted_names_.push_back(h);
                dprintfx(D_RESERVATION,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine object "
                         "in the CM.\n",
                         SM, to_delete_, id.c_str(), h.c_str());
                continue;
            }
            // One host with running bound steps refuses the whole request, unlike a removal by
            // number, which can turn to another host.
            if (m->runningBoundSteps(id)) {
                rc = RESERVATION_NO_PERMISSION;
                dprintfx(D_RESERVATION,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is running bound steps: "
                         "return code = %d(%s).\n",
                         SM, to_delete_, id.c_str(), h.c_str(), rc, reservation_rc(rc));
                return rc;
            }
            deleted_.emplace_back(m, "ChangeReservation::deleted");
        }
        dprintfx(D_RESERVATION, "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
                 SM, to_delete_, id.c_str(), 0, reservation_rc(0));
        return 0;
    }
    default: return 0;
    }
}

int ChangeReservation::selectNimbrelResources() {
    // No reservation holds a torus partition, and a request for one was
    // refused by the checks: nothing to select.
    return 0;
}

// Writes the accepted plan to the reservation. Order matters: the times come before the machines,
// the machines before the alternates and schedule, and the waiting occurrence is rebuilt last from
// the finished record. Nothing here refuses, so all doubts must be settled by the earlier phases.
int ChangeReservation::changeReservation() {
    cmReservation* r = r_.get();
    // Kept before the start is overwritten, because the occurrence's entry among the parent's
    // alternates is found by this old time.
    const int64_t old_start = r->rec.start_time;
    const int64_t now = Clock::now();
    const int kind = node_kind_;
    // Owner and owning group: the counts move with the records.
    if (p_.owner_flag > 0 || p_.group_owner_flag > 0) {
        WriteGuard w(r->lock, "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)");
        // Read once under the lock, so that the user's and the group's totals are both moved or
        // both left alone.
        const bool counted = r->counted();
        if (p_.owner_flag > 0) {
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed "
                     "from %s to %s.\n",
                     r->rec.id.c_str(), r->rec.owner.c_str(), p_.new_owner.c_str());
            move_count(counted, r->user_rec, user_);
            r->rec.owner = p_.new_owner;
        }
        if (p_.group_owner_flag > 0) {
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been "
                     "changed from %s to %s.\n",
                     r->rec.id.c_str(), r->rec.group.c_str(), p_.new_group_owner.c_str());
            move_count(counted, r->group_rec, group_);
            r->rec.group = p_.new_group_owner;
        }
    }
    if (period_given()) {
        // The reservation leaves the setup queue and drops its machines while its times change. It
        // gets machines and a place in the queue again once the new times are written.
        rs_.reservationsetupqueue.dequeue(r);
        r->removeAllMachines();
        {
            WriteGuard w(r->lock, "void Reservation::setReservationStartTime(time_t, int)");
            r->rec.reserved_nodes.clear();
            r->rec.start_time = start_;
            r->rec.setup_lead = setup_lead_;
            r->rec.setup_time = start_ - setup_lead_;
            cmReservation::note_window_change();
        }
        // With no node change the checked machines go straight back. For the other kinds the
        // machines are put in by the branches further down.
        if (kind <= 0) {
            std::vector<cmMachine*> m = raw(selected_);
            r->addMachines(&m);
        }
        rs_.reservationsetupqueue.enqueue(r);
    } else if (change_machine_resources_) {
        // The start does not move here, but the search planned with setup_lead_, so the record
        // must carry the same lead.
        WriteGuard w(r->lock, "void Reservation::setSetupLead(int)");
        r->rec.setup_lead = setup_lead_;
        cmReservation::note_window_change();
    }
    if (duration_given()) {
        // Remembers whether the reservation was in the end queue, so that the change of duration
        // does not put one there that had no place in it.
        const bool queued = rs_.reservationendqueue.dequeue(r) != 0;
        {
            WriteGuard w(r->lock, "void Reservation::setDuration(int)");
            // The narrowing loses nothing, as checkRequest refused durations above INT_MAX.
            r->rec.duration = static_cast<int>(duration_);
            cmReservation::note_window_change();
        }
        if (queued) rs_.reservationendqueue.enqueue(r);
    }
    if (p_.user_kind > 0 || p_.group_kind > 0) {
        WriteGuard w(r->lock, "void Reservation::changeUsers(int, SimpleVector<string>&)");
        // The subtraction turns the request kind into the 0, 1 or other that change_list expects.
        if (p_.user_kind > 0) change_list(r->rec.users, p_.user_kind - RESERVATION_USERLIST, p_.user_list);
        if (p_.group_kind > 0) change_list(r->rec.groups, p_.group_kind - RESERVATION_GROUPLIST, p_.group_list);
    }
    const char* rid = p_.reservation_id.c_str();
    if (p_.shared == 0 || p_.shared == 1) {
        dprintfx(D_RESERVATION, "RES:ChangeReservationInboundTransaction::checkRequest: Turn %s shared mode of reservation %s.\n",
                 p_.shared ? "on" : "off", rid);
        r->setModeShared(p_.shared == 1);
    }
    if (p_.remove_on_idle == 0 || p_.remove_on_idle == 1) {
        dprintfx(D_RESERVATION,
                 "RES:ChangeReservationInboundTransaction::checkRequest: Turn %s remove on idle mode of reservation %s.\n",
                 p_.remove_on_idle ? "on" : "off", rid);
        r->setModeRemoveOnIdle(p_.remove_on_idle == 1);
    }
    if (p_.binding_method > 0) {
        WriteGuard w(r->lock, "void Reservation::setBindingMethod(int)");
        const bool firm = (r->rec.mode & RESERVATION_FIRM) != 0;
        // Only a real switch is written. A reservation without the firm bit counts as soft, so a
        // request for soft on it leaves the mode as it is.
        if ((firm && p_.binding_method != RESERVATION_FIRM) || (!firm && p_.binding_method != RESERVATION_SOFT)) {
            r->rec.mode &= ~(firm ? RESERVATION_FIRM : RESERVATION_SOFT);
            r->rec.mode |= p_.binding_method;
        }
    }
    // The machines.
    if (alternates_found_) {
        std::vector<cmMachine*> s = raw(selected_);
        r->replaceMachines(&s);
    } else if (kind == RESERVATION_ADD_HOSTS || (kind == RESERVATION_ADD_NUM_NODE && p_.number_of_nodes > 0)) {
        // selected_ holds the kept machines when the time changes as well and is empty otherwise,
        // hence the test before the first addMachines.
        std::vector<cmMachine*> s = raw(selected_), a = raw(added_);
        if (!s.empty()) r->addMachines(&s);
        r->addMachines(&a);
    } else if (!change_time_period_ &&
               (kind == RESERVATION_DEL_HOSTS || (kind == RESERVATION_ADD_NUM_NODE && p_.number_of_nodes < 0))) {
        // Two ways out of the list: machines with an object are removed through it, and names
        // without one are erased from the record directly.
        std::vector<cmMachine*> d = raw(deleted_);
        r->removeMachines(&d);
        WriteGuard w(r->lock, "void Reservation::removeReservedNodes(SimpleVector<string>&)");
        for (const string& h : deleted_names_)
            r->rec.reserved_nodes.erase(std::remove(r->rec.reserved_nodes.begin(), r->rec.reserved_nodes.end(), h),
                                        r->rec.reserved_nodes.end());
    } else if (kind > 0) {
        // Here selected_ is the complete new set: a count, a step's need, a host list, or what
        // remains after a deletion with a new period.
        std::vector<cmMachine*> s = raw(selected_);
        r->replaceMachines(&s);
    }
    // Must run while parent_ is still set, since the alternates belong to the recurring
    // reservation and not to the occurrence.
    if (parent_ && change_machine_resources_) record_occurrence_alternate(old_start);
    if (r->is_parent()) {
        if (change_machine_resources_ && (!r->rec.alternate_start_times.empty() || !alternates_.empty())) {
            // The old alternates go; those the search found (none when its
            // machines are free at every occurrence) take their place.
            {
                WriteGuard w(r->lock, "void Reservation::clearAlternates()");
                r->rec.alternate_start_times.clear();
                r->rec.alternate_host_lists.clear();
                for (const auto& [t, names] : alternates_) r->rec.addAlternate(t, names);
            }
            std::vector<cmMachine*> own = r->own_machines();
            std::vector<Ref<cmMachine>> hold;
            // own holds bare pointers, so these references keep the machines alive while
            // replaceMachines swaps the list.
            keep(own, hold);
            r->replaceMachines(&own);
            r->registerAlternateMachines();
        }
        // Comes after the alternates and before the waiting occurrence is rebuilt, which has to
        // see the new schedule.
        if (recurrence_changed_) set_schedule(r);
        if (expiration_changed_) {
            WriteGuard w(r->lock, "void Reservation::setExpiration(time_t)");
            r->rec.expiration = expiration_;
        }
        Ref<cmReservation> occ = r->first_occurrence();
        if (!occ) zvexcept("Reservation %s no first occurrence.", r->rec.id.c_str());
        if (occ->rec.state == RESERVATION_WAITING) {
            // The waiting occurrence is made again from the changed
            // reservation; a running one keeps what it has.
            rs_.reservationsetupqueue.dequeue(occ.get());
            occ->removeAllMachines();
            rs_.processRecurringReservation(occ->rec.id, true);
        }
    }
    // The machines lifted for the search are held again.
    restore_freed();
    // The modifier and modification time below, and the work of after_answer, are for the
    // recurring reservation. The move drops a reference to the occurrence, so the bare pointer r
    // has to be set anew.
    if (parent_) {
        r_ = std::move(parent_);
        r = r_.get();
    }
    dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", r->rec.id.c_str(), requester_.c_str());
    r->reservationLastModifiedBy(requester_);
    // The modification time's setter raises the update count.
    r->setReservationModificationTime(now);
    step_subsystems().set_work_pending();
    // Set last, because the destructor and after_answer take it as proof that the whole change
    // went through.
    changed_ = true;
    return 0;
}

// The new recurrence: the reservation starts at its first occurrence after
// now while the current occurrence waits (else at the current one's start),
// and cancelled numbers from the re-anchored one on named occurrences of
// the old schedule.
void ChangeReservation::set_schedule(cmReservation* r) {
    Ref<cmReservation> occ = r->first_occurrence();
    // A missing occurrence counts as waiting, and start_ then stands in for its start.
    const bool waiting = !occ || occ->rec.state == RESERVATION_WAITING;
    const int64_t occ_start = occ ? occ->rec.start_time : start_;
    WriteGuard w(r->lock, "void Reservation::setRecurringSchedule(RecurringSchedule&)");
    Reservation& rec = r->rec;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: The schedule of reservation %s has been changed from \"%s\" to \"%s\".\n",
             rec.id.c_str(), rec.schedule_text.c_str(), new_schedule_.text().c_str());
    rec.schedule_text = new_schedule_.text();
    rec.schedule_anchor = new_schedule_.anchor();
    if (!period_given()) {
        rec.start_time = waiting ? start_ : occ_start;
        // rec.setup_lead is already the planned lead, as changeReservation writes it before it
        // calls this method.
        rec.setup_time = rec.start_time - rec.setup_lead;
        cmReservation::note_window_change();
    }
    std::vector<int>& skipped = rec.skipped_occurrences;
    // With cancelled numbers 2, 5 and 7 and an anchor number of 5, only 2 is kept.
    skipped.erase(std::remove_if(skipped.begin(), skipped.end(), [&](int k) { return k >= anchor_number_; }),
                  skipped.end());
}

// A single occurrence with re-selected machines: its old alternate entry
// goes; while it has not set up yet, a recurring reservation that keeps
// alternates records the occurrence's machines as one.
void ChangeReservation::record_occurrence_alternate(int64_t old_start) {
    cmReservation* p = parent_.get();
    // Taken after the change, so it has the new start and machines, while old_start still leads to
    // the old entry.
    const Reservation occ = r_->snapshot();
    bool alternates = false;
    {
        WriteGuard w(p->lock, "void Reservation::addAlternate(time_t, SimpleVector<string>&)");
        Reservation& rec = p->rec;
        // Read before the old entry is erased. If that was the only alternate, the occurrence must
        // still be recorded with its new machines.
        alternates = !rec.alternate_start_times.empty();
        const int k = rec.alternate_at(old_start);
        if (k >= 0) {
            rec.alternate_start_times.erase(rec.alternate_start_times.begin() + k);
            // The lists of times and hosts go by the same index. The host list may be shorter, so
            // its length is tested before the erase.
            if (k < static_cast<int>(rec.alternate_host_lists.size()))
                rec.alternate_host_lists.erase(rec.alternate_host_lists.begin() + k);
        }
        if (alternates && Clock::now() < occ.setup_time) rec.addAlternate(occ.start_time, occ.reserved_nodes);
    }
    // Called once the block has released the parent's lock. Without alternates nothing was changed
    // and nothing needs registering.
    if (alternates) p->registerAlternateMachines();
}

// The follow-up work of a successful change; a refused one returns at once. For a
// single-occurrence change, r_ is the recurring reservation again by now.
void ChangeReservation::after_answer() {
    if (!changed_ || !r_) return;
    rs_.sendReservationData(r_.get());
    if (node_kind_ == RESERVATION_BY_JOBSTEP && step_) {
        // The locks of do_command ended with it, so the binding takes the update queues lock for
        // itself.
        UpdateQueuesLock uq("ChangeReservationInboundTransaction::changeReservation");
        bind_requested_step();
    }
    string text;
    r_->to_string(text);
    dprintfx(D_RESERVATION, "%s", text.c_str());
}

// Binds the step that the nodes were chosen for, or the steps of its whole job. A step that
// neither asked for "MAKERES" nor is bound gets the binding alone. Must be called with step_ set
// and the update queues lock held.
void ChangeReservation::bind_requested_step() {
    cmReservation* r = r_.get();
    const string rid = r->rec.id;
    // Read from the record after the change, so a binding method set by the same request already
    // applies. Without the firm bit the binding is soft.
    const int method = (r->rec.mode & RESERVATION_FIRM) ? RESERVATION_FIRM : RESERVATION_SOFT;
    cmStep* s = step_.get();
    if (std::string(s->requestedResId.c_str()) != "MAKERES" && s->reservationId.empty()) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Bind step %s only to reservation %s\n", s->id().c_str(),
                 rid.c_str());
        rs_.rebind(s, [&](cmStep* st) {
            rs_.unbind_step(st);
            st->reservationId = rid;
            st->reservationBinding = method;
        });
        return;
    }
    // The "MAKERES" and bound steps of the step's job, in job order; a
    // reservation holds no torus partition, so torus steps stay.
    std::vector<Ref<cmStep>> walk;
    // The steps are gathered with references first and bound afterwards, so the job's list is not
    // being walked while bindings change. A step that the global path does not know is left out.
    if (Job* job = s->job()) {
        cm& c = rs_.host().daemon->core();
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* x = job->steps().list().next(cur); x; x = job->steps().list().next(cur))
            if (cmStep* found = c.paths.global_steppath.find_r(const_cast<char*>(x->id().c_str())))
                walk.push_back(Ref<cmStep>::adopt(found, "ChangeReservation::bind"));
    }
    for (Ref<cmStep>& ref : walk) {
        cmStep* st = ref.get();
        const bool makeres = std::string(st->requestedResId.c_str()) == "MAKERES";
        // With one step asking for "MAKERES", one already bound and one neither, the first two
        // move to this reservation and the third keeps waiting outside it.
        if (!makeres && st->reservationId.empty()) {
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is "
                     "not MAKERES\n",
                     st->id().c_str(), rid.c_str());
            continue;
        }
        if (st->jobType != 4) {
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Bind step %s to reservation %s\n", st->id().c_str(),
                     rid.c_str());
            rs_.rebind(st, [&](cmStep* b) {
                // The old binding is undone before the new id is written, since unbind_step needs
                // to find the step still tied to its former reservation.
                if (!b->reservationId.empty()) rs_.unbind_step(b);
                b->reservationId = rid;
                b->reservationBinding = method;
                b->requestedResId = LeanString("");
            });
            continue;
        }
        if (makeres) {
            string message = string::format(
                "The requested reservation ID of this job step is %s. This Nimbrel step cannot be bound to non-JX "
                "reservation %s.",
                "MAKERES", rid.c_str());
            s->setMessages(message.c_str());
            s->consideredAt(Clock::now());
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Step %s: %s\n", st->id().c_str(), message.c_str());
        }
    }
}
