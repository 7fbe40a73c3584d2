/*
 * Turns one request for an advance reservation into a filed reservation, or into a reason code
 * that says why not. do_command runs four steps under the server path and update queue locks, and
 * the first nonzero code stops the run. The steps hand their results on through members:
 * checkRequest finds the job step, checkLimits the user and group records and the expiration,
 * selectMachines the machines and any alternates, and makeReservation reads them all. The order is
 * therefore fixed, and a later step run alone would meet null records or an empty machine list.
 */
#include "cm/reservations/MakeReservation.h"

#include <algorithm>
#include <ctime>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/MachineSelection.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

namespace {
// Prefix of checkRequest's log lines, passed as the first %s of each format.
const char* const CR = "RES: MakeReservationInboundTransaction::checkRequest: ";
}

// The parameters are kept by reference, so they must outlive this object. A schedule text that is
// not empty makes the request recurring for good. The id joins host, number and suffix: host "n1"
// and number 12 give "n1.12.r".
MakeReservation::MakeReservation(Reservations& rs, const ZvMakeReservationParms& p, const string& requester, bool admin)
    : rs_(rs), p_(p), requester_(requester), admin_(admin), recurring_(!p.schedule.empty()) {
    id_ = p.schedd_host;
    id_ += ".";
    id_ += string(std::to_string(p.reservation_number).c_str());
    id_ += ".r";
    dprintfx(D_RESERVATION,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to "
             "make reservation %s\n",
             id_.c_str());
}

// The host's tap, when one is set, is called as the request object goes away, whether a
// reservation was made, refused or found to be a repeat.
MakeReservation::~MakeReservation() {
    if (rs_.host().tap) rs_.host().tap();
}

// A mode with neither the firm nor the soft bit counts as firm, and the other bits pass through.
// same_request and makeReservation both use this word, so a repeat sent without either bit still
// equals the stored mode.
int MakeReservation::mode_word() const {
    int mode = p_.mode;
    if (!(mode & (RESERVATION_FIRM | RESERVATION_SOFT))) mode |= RESERVATION_FIRM;
    return mode;
}

// Compares the stored reservation with this request field by field, then by what was asked for: a
// count of machines, or the named hosts.
bool MakeReservation::same_request(cmReservation* r) const {
    Reservation c = r->snapshot();
    if (c.owner != requester_ || c.start_time != p_.start_time || c.duration != p_.duration ||
        c.mode != mode_word() || c.submit_host != p_.submit_host || c.schedule_text != p_.schedule)
        return false;
    if (p_.data_type == RESERVATION_BY_NODE) return static_cast<int>(c.reserved_nodes.size()) == p_.number_of_nodes;
    // "all" or "free" alone names no particular machines, so there is nothing to compare with the
    // stored names and the fields above decide.
    if (p_.data_type == RESERVATION_BY_HOSTLIST && !(p_.host_list.size() == 1 &&
                                                     (p_.host_list[0] == "all" || p_.host_list[0] == "free"))) {
        // Order and repeats in the request's list do not matter: "n2 n1 n2" becomes "n1 n2" before
        // the comparison. Both lists are copies, so sorting leaves the request and the reservation
        // as they were.
        std::vector<string> a = c.reserved_nodes, b = p_.host_list;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        return a == b;
    }
    return true;
}

// The scheduler test needs no lock and comes first. The code returned is 0 both for a new
// reservation and for a repeat of one already made; duplicate() tells the two apart.
int MakeReservation::do_command() {
    static const char* const fn = "MakeReservationInboundTransaction::do_command";
    dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    Reservations::Settings st = rs_.settings();
    if (!st.backfill) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), "configured");
        return RESERVATION_SCHEDULER_NOT_SUPPORTED;
    }
    int rc;
    {
        // The server path lock is taken before the update queues lock, and both are held over all
        // four steps. Machines judged free in selectMachines are thus taken in makeReservation
        // under the same hold. The block ends before the result is logged.
        ReadGuard sp(serverpath_lock(), fn, "serverpath");
        UpdateQueuesLock uq(fn);
        rc = checkRequest();
        if (rc == 0) rc = checkLimits();
        if (rc == 0) rc = selectMachines();
        if (rc == 0) rc = makeReservation();
    }
    if (rc != 0) {
        // checkRequest reports a used id with a nonzero code even for a repeat, which keeps the
        // later steps from running. Here that code becomes 0 if the request matched the stored
        // one.
        if (duplicate_) {
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n", id_.c_str());
            return 0;
        }
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                 id_.c_str(), rc, reservation_rc(rc));
    }
    return rc;
}

// Checks the request's own data before any limit is counted or machine judged. On success a
// request by job step leaves its step in step_.
int MakeReservation::checkRequest() {
    const Reservations::Settings st = rs_.settings();
    // This test stands ahead of the time checks, so a repeat that arrives after the reservation's
    // setup has begun is still answered as a repeat and not as too close.
    if (Ref<cmReservation> old = rs_.find(id_)) {
        char when[64] = "";
        time_t t = static_cast<time_t>(old->rec.start_time);
        ctime_r(&t, when);
        // The format has no newline of its own because the text from ctime_r ends with one.
        dprintfx(D_ALWAYS, "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s",
                 CR, id_.c_str(), old->rec.owner.c_str(), when);
        // A repeat of the same request is taken as done; another request
        // under a used id is refused.
        duplicate_ = same_request(old.get());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // The upper bound on the start keeps the sums made later, such as start plus duration and the
    // recurring search end, within 64 bits.
    if (p_.start_time <= 0 || p_.duration <= 0 || p_.start_time > RESERVATION_LATEST_START) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n", CR,
                 (long long)p_.start_time, p_.duration);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (recurring_) {
        // Zero is let through: it means that no expiration was given, and checkRecurringLimits
        // then derives one. Only a negative value is refused.
        if (p_.expiration < 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld\n", CR, (long long)p_.expiration);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // The first start must be a start the schedule gives.
        const RecurringSchedule sched(p_.schedule, p_.start_time);
        if (!sched.valid() || !sched.matches(p_.start_time)) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: schedule = \"%s\", start_time = %lld\n", CR,
                     p_.schedule.c_str(), (long long)p_.start_time);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
    }
    // Modes 0 to 15 pass, so nothing above the four lowest bits can be set.
    if (p_.mode >= 16 || p_.mode < 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", CR, p_.mode);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (requester_.empty() || p_.schedd_host.empty() || p_.submit_host.empty() || p_.reservation_number <= 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s zv_group:%s schedd_host:%s submit_host:%s\n",
                 CR, requester_.c_str(), p_.group.c_str(), p_.schedd_host.c_str(), p_.submit_host.c_str());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    switch (p_.data_type) {
    case RESERVATION_BY_HOSTLIST:
        if (p_.host_list.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", CR,
                     static_cast<int>(p_.host_list.size()));
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        for (const string& h : p_.host_list)
            if (h.empty()) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", CR,
                         static_cast<int>(p_.host_list.size()));
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
        break;
    case RESERVATION_BY_NODE:
        if (p_.number_of_nodes < 1) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", CR, p_.number_of_nodes);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        break;
    case RESERVATION_BY_JOBSTEP: {
        if (p_.job_step.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", CR, 0);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        cm& c = rs_.host().daemon->core();
        cmStep* s = c.paths.global_steppath.find_r(const_cast<char*>(p_.job_step.c_str()));
        if (!s) return RESERVATION_JOBSTEP_NOT_EXIST;
        // The step is kept because selectMachines sums its nodes and makeReservation binds it to
        // the new reservation.
        step_ = Ref<cmStep>::adopt(s, "MakeReservation::step");
        // An administrator may reserve for another user's step; other requesters must own it.
        if (!admin_ && Reservations::step_owner(s) != requester_) return RESERVATION_NO_PERMISSION;
        if (s->coscheduled()) return RESERVATION_COSCHEDULE_STEP;
        if (s->jobType == 4) {
            dprintfx(D_RESERVATION, "%s%s is a nimbrel job step.\n", CR, s->id().c_str());
            dprintfx(D_ALWAYS, "%sNimbrel is absent for a Nimbrel reservation request.\n", CR);
            return RESERVATION_NO_RESOURCE;
        }
        break;
    }
    // A request of this kind ends here either way: a count below 1 is bad data, and a good count
    // finds no resource. selectMachines therefore has no case for it.
    case RESERVATION_BY_JX_CNODE:
        if (p_.number_of_jx_cnodes < 1) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_jx_cnodes = %d\n", CR,
                     p_.number_of_jx_cnodes);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        dprintfx(D_ALWAYS, "%sNimbrel is absent for a Nimbrel reservation request.\n", CR);
        return RESERVATION_NO_RESOURCE;
    default:
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: data type = %d\n", CR, p_.data_type);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // Times in 64 bits: the start must lie the minimum advance ahead, and
    // its setup must not have begun.
    const int64_t now = Clock::now();
    // Both conditions are needed, since setup may be longer than the minimum advance. With now
    // 1000000, advance 300 and setup 600, a start at 1000500 is far enough ahead, but its setup
    // would have begun at 999900, so it is refused; 1000600 is the earliest start that passes.
    if (p_.start_time < now + st.min_advance || p_.start_time - st.setup < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, "
                 "current_time = %lld, start_time = %lld\n",
                 CR, (long long)st.min_advance, (long long)st.setup, (long long)now, (long long)p_.start_time);
        return RESERVATION_TOO_CLOSE;
    }
    return 0;
}

// Tests the total count first, then the user's and group's counts, then the durations. A negative
// limit skips its own test. A limit equal to the current count refuses: with a limit of 10, the
// tenth reservation passes and the eleventh does not, and a limit of 0 refuses the first.
int MakeReservation::checkLimits() {
    static const char* const CL = "RES: MakeReservationInboundTransaction::checkLimits: ";
    const Reservations::Settings st = rs_.settings();
    const int total = cmReservation::cur_total_reservations.load();
    if (st.max_reservations >= 0 && st.max_reservations <= total) {
        dprintfx(D_ALWAYS, "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n", CL,
                 st.max_reservations, total);
        return RESERVATION_LIMIT_EXCEEDED;
    }
    StepQueues& q = rs_.host().daemon->queues();
    user_ = q.do_get_user(requester_.c_str());
    // A request without a group is counted under "No_Group"; makeReservation puts the same name in
    // the record, so the two agree.
    string group = p_.group;
    if (group.empty()) group = "No_Group";
    group_ = q.do_get_group(group.c_str());
    if (user_->max_reservations >= 0 && user_->max_reservations <= user_->cur_total_reservations) {
        dprintfx(D_ALWAYS, "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 CL, user_->name.c_str(), user_->max_reservations, user_->cur_total_reservations);
        return RESERVATION_USER_LIMIT_EXCEEDED;
    }
    if (group_->max_reservations >= 0 && group_->max_reservations <= group_->cur_total_reservations) {
        dprintfx(D_ALWAYS, "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 CL, group_->name.c_str(), group_->max_reservations, group_->cur_total_reservations);
        return RESERVATION_GROUP_LIMIT_EXCEEDED;
    }
    if (user_->max_reservation_duration >= 0 && user_->max_reservation_duration < p_.duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for user %s\n",
                 CL, p_.duration, user_->max_reservation_duration, user_->name.c_str());
        return RESERVATION_TOO_LONG;
    }
    if (group_->max_reservation_duration >= 0 && group_->max_reservation_duration < p_.duration) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for group %s\n",
                 CL, p_.duration, group_->max_reservation_duration, group_->name.c_str());
        return RESERVATION_TOO_LONG;
    }
    // Runs after user_ and group_ are set, because the expiration limits are read from them. For a
    // one-time request expiration_ stays -1.
    if (recurring_) {
        if (int rc = checkRecurringLimits(); rc != 0) return rc;
    }
    // A negative count limit passes the tests above, but the user or the group must have one of 0
    // or more. User -1 with group 5 may reserve while the group's count is below 5; -1 for both is
    // refused.
    if (user_->max_reservations < 0 && group_->max_reservations < 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 CL, user_->name.c_str(), user_->max_reservations, group_->name.c_str(), group_->max_reservations);
        return RESERVATION_NO_PERMISSION;
    }
    if (p_.data_type == RESERVATION_BY_JOBSTEP && p_.provision_flag) {
        dprintfx(D_ALWAYS,
                 "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve "
                 "nodes by JCF or jobstep.\n",
                 "int MakeReservationInboundTransaction::checkLimits()");
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    return 0;
}

// Settles expiration_, which selectMachines and makeReservation read later, then makes sure that
// consecutive occurrences leave room for setup.
int MakeReservation::checkRecurringLimits() {
    static const char* const CL = "RES: MakeReservationInboundTransaction::checkLimits: ";
    const Reservations::Settings st = rs_.settings();
    const int64_t first = p_.start_time;
    if (p_.expiration == 0) {
        // Not given: the smaller limit of the owner's and the group's.
        const int64_t lim = std::min(user_->max_reservation_expiration, group_->max_reservation_expiration);
        expiration_ = lim < 0 ? -1 : first + lim;
    } else {
        // The limits are in seconds and apply to the span from the first start, not from now. With
        // a limit of 2592000 an expiration exactly 30 days after the first start passes and one
        // second more is refused. The division by 86400 only gives days for the log.
        expiration_ = p_.expiration;
        const int64_t span = expiration_ - first;
        if (user_->max_reservation_expiration >= 0 && user_->max_reservation_expiration < span) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%d "
                     "days) allowed for user %s\n",
                     CL, static_cast<int>(user_->max_reservation_expiration / 86400), user_->name.c_str());
            return RESERVATION_EXPIRE_TOO_LONG;
        }
        if (group_->max_reservation_expiration >= 0 && group_->max_reservation_expiration < span) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%d "
                     "days) allowed for group %s\n",
                     CL, static_cast<int>(group_->max_reservation_expiration / 86400), group_->name.c_str());
            return RESERVATION_EXPIRE_TOO_LONG;
        }
    }
    // The next occurrence's setup must not begin before this one ends.
    const int64_t next = RecurringSchedule(p_.schedule, first).nextOccurrence(first + 60);
    // With no further occurrence, or with one that falls after the expiration, there is nothing to
    // overlap. An occurrence exactly at the expiration still counts.
    const bool past_expiration = next < 0 || (expiration_ != -1 && expiration_ < next);
    // For a daily schedule with setup 1200 the gap is 86400 - 1200 = 85200 seconds: a duration of
    // 85200 passes and 85201 overlaps.
    if (!past_expiration && next - first - st.setup < static_cast<int64_t>(p_.duration)) {
        dprintfx(D_ALWAYS, "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n", CL);
        return RESERVATION_OCCURRENCE_OVERLAP;
    }
    return 0;
}

// Picks machines by the request's kind and leaves them in selected_. Each path ends with machines
// chosen or with a nonzero code.
int MakeReservation::selectMachines() {
    const Reservations::Settings st = rs_.settings();
    // A recurring request wants machines free at every occurrence it can
    // see: up to its expiration, at most a year and a day ahead.
    ressel::RecurringRequest every;
    if (recurring_) {
        every.schedule = RecurringSchedule(p_.schedule, p_.start_time);
        every.expiration = expiration_;
        every.duration = p_.duration;
        every.setup = st.setup;
        every.search_end = p_.start_time + 31622400;
        if (expiration_ != -1 && expiration_ < every.search_end) every.search_end = expiration_;
        search_end_ = every.search_end;
    }
    // The scope must stay open while machines are gathered and selected below, since it is what
    // makes them judged at every occurrence. The request it points to is declared before it and so
    // outlives it. A one-time request passes null.
    ressel::RecurringScope scope(recurring_ ? &every : nullptr);
    const int who = admin_ ? RES_ADMIN_ONLY : RES_FREE;
    // The window includes setup: start 10000, setup 600 and duration 3600 give [9400, 13600).
    const int64_t begin = p_.start_time - st.setup;
    const int64_t end = p_.start_time + static_cast<int64_t>(p_.duration);
    int rc = 0;
    std::vector<cmMachine*> chosen;
    switch (p_.data_type) {
    case RESERVATION_BY_HOSTLIST:
        // No missing name is allowed, so one failing host fails the whole list. The result is read
        // from rc and chosen, and a recurring host list gets no alternates.
        ressel::selectMachinesForReservation(p_.host_list, rc, begin, end, nullptr, who, 0, nullptr, p_.machine_type,
                                             chosen);
        break;
    case RESERVATION_BY_NODE: {
        int n = ressel::gatherMachinesAvailableForReservation(begin, end, nullptr, who, nullptr, p_.machine_type);
        dprintfx(D_RESERVATION,
                 "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 n);
        // Alternates are tried only for a recurring request, when too few machines are free at
        // every occurrence. For a one-time request chosen stays empty and the test after the
        // switch sets the code.
        if (!ressel::selectMachinesForReservation(p_.number_of_nodes, chosen) && recurring_)
            rc = selectAltResourceForRecurringReservation(who, p_.number_of_nodes, chosen);
        break;
    }
    case RESERVATION_BY_JOBSTEP: {
        cmStep* s = step_.get();
        if (!s->isIdleLike()) {
            rc = RESERVATION_JOBSTEP_NOT_IDLE;
            break;
        }
        // The step's machines: as many free machines as its nodes ask for.
        int want = 0;
        // The walk starts from a null cursor. Nodes asking for 2 and 3 instances make 5 machines,
        // and a sum below 1 is raised to 1.
        UiList<Node>::cursor_t cur = nullptr;
        for (Node* n = s->nodes.list().next(cur); n; n = s->nodes.list().next(cur)) want += n->minInstances;
        if (want < 1) want = 1;
        ressel::gatherMachinesAvailableForReservation(begin, end, nullptr, who, nullptr, p_.machine_type);
        if (!ressel::selectMachinesForReservation(want, chosen) && recurring_)
            rc = selectAltResourceForRecurringReservation(who, want, chosen);
        if (chosen.empty()) {
            // The reason is also left on the step itself, since the reason code goes only to the
            // requester.
            s->setMessages("Not enough resources to make a reservation to run this step.\n");
            s->consideredAt(Clock::now());
        }
        break;
    }
    default: break;
    }
    // The chosen machines are held by reference from here until makeReservation adds them to the
    // reservation.
    for (cmMachine* m : chosen) selected_.emplace_back(m, "MakeReservation::selected");
    if (chosen.empty() && rc == 0) rc = RESERVATION_NO_RESOURCE;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc, reservation_rc(rc));
    return rc;
}

// Settles for machines that are free at the first occurrence and has the walk find substitutes for
// the later ones where these are taken. Needs search_end_ from selectMachines.
int MakeReservation::selectAltResourceForRecurringReservation(int who, int want, std::vector<cmMachine*>& chosen) {
    const Reservations::Settings st = rs_.settings();
    const RecurringSchedule sched(p_.schedule, p_.start_time);
    const int64_t dur = p_.duration;
    alternates_.clear();
    {
        // The first occurrence by itself.
        ressel::RecurringScope alone(nullptr);
        ressel::gatherMachinesAvailableForReservation(p_.start_time - st.setup, p_.start_time + dur, nullptr, who,
                                                      nullptr, p_.machine_type);
        if (!ressel::selectMachinesForReservation(want, chosen)) return RESERVATION_NO_RESOURCE;
    }
    // Gathering must come before selecting on each call, because the selection takes the first
    // machines of whatever the last gathering filed.
    auto pick = [&](int64_t b, int64_t e, std::vector<cmMachine*>& alt) {
        ressel::gatherMachinesAvailableForReservation(b, e, nullptr, who, nullptr, p_.machine_type);
        return ressel::selectMachinesForReservation(want, alt);
    };
    // first_index and cancelled keep their defaults, as a reservation not yet made has no earlier
    // or cancelled occurrences.
    ressel::AlternateWalk walk;
    walk.schedule = sched;
    walk.first = p_.start_time;
    walk.setup = st.setup;
    walk.duration = dur;
    walk.search_end = search_end_;
    const int rc =
        ressel::alternate_occurrences(walk, nullptr, who, chosen, pick, "MakeReservationCmd", alternates_);
    // One occurrence without enough machines fails the whole request, so the first occurrence's
    // machines are given up too.
    if (rc != 0) chosen.clear();
    return rc;
}

// Builds the record first, then adds machines and alternates, then files it. The alternates must
// be in the record before registerAlternateMachines is called.
int MakeReservation::makeReservation() {
    const Reservations::Settings st = rs_.settings();
    Ref<cmReservation> r = Ref<cmReservation>::make("MakeReservation::makeReservation");
    if (!r) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = %d(%s).\n",
                 RESERVATION_NO_STORAGE, reservation_rc(RESERVATION_NO_STORAGE));
        return RESERVATION_NO_STORAGE;
    }
    string group = p_.group.empty() ? string("No_Group") : p_.group;
    r->rec.setReservationAttributes(p_.schedd_host, p_.reservation_number, p_.submit_host, requester_, group,
                                    p_.start_time, p_.duration, mode_word(), p_.users, p_.groups, RESERVATION_WAITING,
                                    recurring_ ? expiration_ : -1, recurring_ ? 1 : 0, p_.provision_flag != 0,
                                    p_.machine_type, st.setup, Clock::now());
    if (recurring_) {
        r->rec.schedule_text = p_.schedule;
        r->rec.schedule_anchor = p_.start_time;
        for (const auto& [t, names] : alternates_) r->rec.addAlternate(t, names);
    }
    r->reservationLastModifiedBy(requester_);
    std::vector<cmMachine*> machines;
    for (Ref<cmMachine>& m : selected_) machines.push_back(m.get());
    r->addMachines(&machines);
    r->registerAlternateMachines();
    r->initializeCM(user_, group_);
    rs_.enqueue_reservation(r.get(), false);
    // The enqueue returns no result, so looking the id up again shows whether this very object was
    // filed. If not, the machines already added and the count are undone by hand.
    if (rs_.find(id_).get() != r.get()) {
        // Not filed (no first occurrence could be made): nothing stays.
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = %d(%s).\n",
                 RESERVATION_NO_STORAGE, reservation_rc(RESERVATION_NO_STORAGE));
        r->removeAllMachines();
        r->uncount();
        return RESERVATION_NO_STORAGE;
    }
    step_subsystems().set_work_pending();
    // Set only after the filing is confirmed, so made() stays null after every failure.
    made_ = r;
    if (p_.data_type == RESERVATION_BY_JOBSTEP && step_) {
        cmStep* s = step_.get();
        dprintfx(D_RESERVATION, "RES: MakeReservationCmd: Bind step %s only to reservation %s\n", s->id().c_str(),
                 r->rec.id.c_str());
        const string rid = r->rec.id;
        // mode_word made sure that at least one of the two bits is set, so a mode that is not firm
        // is soft.
        const int method = (r->rec.mode & RESERVATION_FIRM) ? RESERVATION_FIRM : RESERVATION_SOFT;
        // The old binding is undone before the new id and method are written, so that unbind_step
        // works on the step's former reservation and not on this one.
        rs_.rebind(s, [&](cmStep* st2) {
            rs_.unbind_step(st2);
            st2->reservationId = rid;
            st2->reservationBinding = method;
        });
    }
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s", text.c_str());
    // Sent last, so nothing goes out for a request that failed and the step is already bound by
    // then.
    rs_.sendReservationData(r.get());
    return 0;
}
