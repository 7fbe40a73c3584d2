/*
 * Elects which machine of an ordered candidate list runs a manager, with each family's numbers and
 * texts taken from a table row. init() fixes rank and role and has to come before set_timing(),
 * which derives the timer period from the role bits. After that tick() either takes a stand-by
 * master through check(), which may end in enter_active(), or has an active one send heartbeats to
 * the machines ranked after it. When a higher-ranked manager returns, heartbeat() or notify()
 * leads to exit_active(). Rank is the index in list_, and in stand-by watch_index_ marks the
 * machine whose silence counts next.
 */
#include "master/FailoverFamily.h"

#include <strings.h>

#include "zvapi/core/Log.h"

namespace {
// Indexed by FailoverKind and filled by position, so the rows must follow that enum and the values
// the field order of FailoverTexts. Most texts serve as printf formats: their conversions must
// match the arguments at the place of use. A null is allowed just for cannot_log, standby_err and
// recycle_log, which are tested before use.
const FailoverTexts kTexts[FAILOVER_FAMILIES] = {
    {
        0, CM_PRIMARY, CM_ALTERNATE, 67, 68, 69, 70, 66, "CMRTimer::IntervalAction()",
        "CentralManager = %s\n", "Primary CM machine is %s\n", "%s is an alternate CM machine \n",
        "Adding machine %s to cmr_list\n", "%s is unable to serve as alternate central manager\n",
        "%s is unable to serve as alternate Central Manager",
        "Machine is unable to serve as an alternate central manager", "Checking for heartbeat.\n",
        "NOT receiving heartbeat from central manager %s\n",
        "Alternate central manager %s will become an active central manager\n",
        "Alternate Central Manager %s will become an active Central Manager.", "Central manager recovery took place",
        "Alternate central manager %s will return to stand-by state\n",
        "Alternate Central Manager %s will return to stand-by state",
        "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
        "Alternate central manager returned to stand-by state", "Received CM_NOTIFY from machine = %s\n",
        "Received CM_retiring from machine = %s\n", "Recycling %s due to retiring alternate central manager %s\n",
        "Switching central manager to %s\n", "Received timeout on central manager \"%s\"\n",
        "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active central manager\n",
        "A local Zorvane daemon was unable to connect to the central manager on %s.\n",
        "Sending CM_REQUEST to %d potential central managers\n", "Sending central manager request to %s\n", true,
    },
    {
        5, RESD_PRIMARY, RESD_ALTERNATE, 193, 194, 195, 196, 192, "RESDRTimer::IntervalAction()",
        "ResourceManager = %s\n", "Primary RESD machine is %s\n", "%s is an alternate RESD machine \n",
        "Adding machine %s to resdr_list\n", "%s is unable to serve as alternate resource manager\n",
        "%s is unable to serve as alternate Resource Manager",
        "Machine is unable to serve as an alternate resource manager",
        "Checking for resource manager heartbeat.\n", "NOT receiving heartbeat from resource manager %s\n",
        "Alternate resource manager %s will become an active resource manager\n",
        "Alternate Resource Manager %s will become an active Resource Manager.",
        "Resource manager recovery took place", "Alternate resource manager %s will return to stand-by state\n",
        nullptr, "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
        "Alternate resource manager returned to stand-by state", "Received RESD_NOTIFY from machine = %s\n",
        "Received resd_retiring from machine = %s\n", nullptr, "Switching resource manager to %s\n",
        "Received timeout on resource manager \"%s\"\n",
        "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active resource manager\n",
        "A local Zorvane daemon was unable to connect to the resource manager on %s.\n",
        "Sending RESD_REQUEST to %d potential resource managers\n", "Sending resource manager request to %s\n",
        false,
    },
    {
        4, REGMGR_PRIMARY, REGMGR_ALTERNATE, 189, 198, 199, 200, 197, "RegMgrRTimer::IntervalAction()",
        "Primary region manager machine is %s\n", "Primary Region Manager machine is %s\n",
        "%s is an Alternate Region Manager machine \n", "Adding machine %s to regmgrr_list\n", nullptr,
        "%s is unable to serve as alternate Region Manager",
        "Machine is unable to serve as an alternate region manager", "Checking for heartbeat.\n",
        "NOT receiving heartbeat from region manager %s\n",
        "Alternate region manager %s will become an active region manager\n",
        "Alternate Region Manager %s will become an active Region Manager.", "Region manager recovery took place",
        "Alternate region manager %s will return to stand-by state\n", nullptr,
        "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
        "Alternate region manager returned to stand-by state", "Received REGMGR_NOTIFY from machine = %s\n",
        "Received REGMGR_retiring from machine = %s\n", "Recycling %s due to retiring alternate region manager %s\n",
        "Switching region manager to %s\n", "Received timeout on region manager \"%s\"\n",
        "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
        "This machine is an active region manager\n",
        "A local Zorvane daemon was unable to connect to the region manager on %s.\n",
        "Sending REGMGR_REQUEST to %d potential region managers\n", "Sending region manager request to %s\n",
        false,
    },
};

const char* const kProblem = "Zorvane Problem\n";
const char* const kInformation = "Zorvane Information\n";
}  // namespace

// k must be a real family: FAILOVER_FAMILIES itself would index past the table.
const FailoverTexts& failover_texts(FailoverKind k) { return kTexts[k]; }

// An empty name matches nothing, not even another empty name, so an unset host never passes for a
// candidate.
bool same_host(const string& a, const string& b) { return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0; }

bool FailoverHost::sameMachine(FailoverKind, const string& a, const string& b) const { return same_host(a, b); }

// role_ refers to one word owned by the caller, which several families can share because each row
// has its own bits. The word must outlive the family.
FailoverFamily::FailoverFamily(FailoverKind k, FailoverHost& host, int& role_flags)
    : kind_(k), t_(kTexts[k]), host_(host), role_(role_flags) {}

// The time of entry is kept with the state because retiring() measures from it how long this
// master has been active.
void FailoverFamily::set_state(RecoveryState s, int64_t now) {
    state_.store(s);
    state_time_ = now;
}

// Compares through the host, so a host that overrides sameMachine() decides what counts as equal.
// The result is also the rank: a smaller index takes precedence.
int FailoverFamily::index_of(const string& name) const {
    for (size_t i = 0; i < list_.size(); i++)
        if (host_.sameMachine(kind_, list_[i].machine_name, name)) return static_cast<int>(i);
    return -1;
}

// With NOT_CANDIDATE neither half of tick() runs. Role bits, manager name and state_time_ are left
// as they were.
void FailoverFamily::reset() {
    state_.store(NOT_CANDIDATE);
    watch_index_ = 0;
    my_index_ = 0;
}

// Expects both of the family's role bits clear on entry, as it adds bits but clears just the
// alternate's, after a failed validation. A stale alternate bit would put a primary into STANDBY
// further down.
void FailoverFamily::init(const std::vector<string>& candidates, int64_t now) {
    reset();
    const string me = host_.localHost();
    manager_name_ = candidates.empty() ? string() : candidates.front();
    dprintfx(D_ALWAYS, t_.manager_log, manager_name_.c_str());
    host_.removeRecord(kind_);
    is_primary_ = 0;
    if (!candidates.empty() && host_.sameMachine(kind_, candidates.front(), me)) {
        role_ |= t_.primary_bit;
        // The primary counts as active at once, without the startManager(), record() and mail that
        // a takeover through enter_active() brings.
        set_state(ACTIVE, now);
        is_primary_ = 1;
        dprintfx(D_FULLDEBUG, t_.primary_log, me.c_str());
    } else {
        for (const string& c : candidates)
            if (host_.sameMachine(kind_, c, me)) {
                role_ |= t_.alternate_bit;
                dprintfx(D_FULLDEBUG, t_.alternate_log, me.c_str());
                break;
            }
    }
    if (alternate()) {
        // An alternate that cannot run the daemon loses its role bit and stays NOT_CANDIDATE from
        // reset(). It still gets the list below, and notify() then treats it like any machine
        // outside the election.
        if (!host_.validateManager(t_.daemon_index)) {
            if (t_.cannot_log) dprintfx(D_ALWAYS, t_.cannot_log, me.c_str());
            host_.errorLog(string::format(t_.cannot_err, me.c_str()));
            host_.mail(kProblem, t_.cannot_mail, 5);
            role_ &= ~t_.alternate_bit;
        } else {
            set_state(STANDBY, now);
        }
    }
    list_.clear();
    for (size_t i = 0; i < candidates.size(); i++) {
        RecoveryEntry e;
        e.machine_name = candidates[i];
        e.alive = 1;
        // Counting every candidate as just heard gives each a full timeout before check() can call
        // it silent. With a timeout of 1800, a list built at 1000 yields no dead entry before
        // 2800.
        e.last_heartbeat = now;
        if (host_.sameMachine(kind_, candidates[i], me)) my_index_ = static_cast<int>(i);
        dprintfx(D_FULLDEBUG, t_.adding_log, candidates[i].c_str());
        list_.push_back(e);
    }
}

// Values below 1 are replaced, not rejected: 0 and 0 become 300 seconds and 6 retries, hence a
// timeout of 1800.
void FailoverFamily::set_timing(int heartbeat, int retries, const char* heartbeat_kw, const char* retries_kw) {
    if (heartbeat < 1) {
        dprintfx(D_ALWAYS, "WARNING: %s (%d) is below 1; %d is used.\n", heartbeat_kw, heartbeat, 300);
        heartbeat = 300;
    }
    if (retries < 1) {
        dprintfx(D_ALWAYS, "WARNING: %s (%d) is below 1; %d is used.\n", retries_kw, retries, 6);
        retries = 6;
    }
    heartbeat_ = heartbeat;
    // In 64 bits, clamped: a huge retry count must not wrap.
    const int64_t t = static_cast<int64_t>(retries) * heartbeat;
    // The ceiling is 2147483 seconds, the longest time that still fits an int in milliseconds. For
    // example, 100000 retries of 300 seconds give 30000000, which is cut to that.
    timeout_ = t > INT32_MAX / 1000 ? INT32_MAX / 1000 : static_cast<int>(t);
    // A stand-by master checks every heartbeat interval (not every
    // timeout), so that it takes over within the timeout and one interval
    // of the last heartbeat, not within twice the timeout.
    if (primary() || alternate()) timer_interval_ = heartbeat_;
    // Without a role the interval keeps its former value, 0 in a new family. The product is formed
    // only when it fits: 300 gives 300000 ms, while anything above 2147483 gives INT32_MAX.
    host_.setFailoverTimer(kind_, timer_interval_ > INT32_MAX / 1000 ? INT32_MAX : timer_interval_ * 1000);
}

void FailoverFamily::tick(int64_t now) {
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", t_.timer_name, static_cast<int>(now));
    if (state() == STANDBY) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n", static_cast<int>(last_check));
        // last_check starts at 0, so the first stand-by tick normally checks at once. Later, with
        // a heartbeat of 300 and a check at 1000, a tick at 1299 does nothing and one at 1300
        // checks.
        if (now - last_check >= heartbeat_) {
            dprintfx(D_FULLDEBUG, "%s", t_.check_log);
            last_check = now;
            check(now);
        }
    }
    // Deliberately not an else: check() may just have taken over, and the same tick then goes on
    // as active and starts the last_sent bookkeeping.
    if (state() == ACTIVE) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(last_sent));
        if (now - last_sent >= heartbeat_) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            last_sent = now;
            send_heartbeats();
        }
    }
}

// Marks silent machines ranked before this one, then moves the watch by at most one place per
// call. Ticks in stand-by send no heartbeats, so an alternate in between goes dead here even when
// it is up; the single step leaves it an interval to take over and announce itself. With my_index_
// 2, timeout 1800, heartbeat 300 and both others last heard at 0, the check at 1800 moves the
// watch from 0 to 1 and the one at 2100 takes over.
void FailoverFamily::check(int64_t now) {
    for (int i = 0; i < my_index_ && i < static_cast<int>(list_.size()); i++)
        if (now - list_[i].last_heartbeat >= timeout_) list_[i].alive = 0;
    // Covers an empty list, where index 0 is already out of range.
    if (watch_index_ < 0 || watch_index_ >= static_cast<int>(list_.size())) return;
    if (list_[watch_index_].alive) return;
    dprintfx(D_ALWAYS, t_.silent_log, list_[watch_index_].machine_name.c_str());
    // The watched machine is the last one ahead of this master, so nobody of higher rank is left
    // to wait for.
    if (watch_index_ + 1 == my_index_) enter_active(now);
    else watch_index_++;
}

void FailoverFamily::update_entry(int i, int64_t now) {
    if (i < 0 || i >= static_cast<int>(list_.size())) return;
    // Moving the watch is what sets this apart from the refresh in heartbeat(), which leaves
    // watch_index_ alone.
    watch_index_ = i;
    list_[i].alive = 1;
    list_[i].last_heartbeat = now;
}

void FailoverFamily::enter_active(int64_t now) {
    const string me = host_.localHost();
    dprintfx(D_ALWAYS, t_.become_log, me.c_str());
    host_.errorLog(string::format(t_.become_err, me.c_str()));
    host_.startManager(t_.daemon_index);
    record(me);
    // Puts the watch on this master itself. It stays there until exit_active() moves it back to
    // the machine that takes over.
    update_entry(my_index_, now);
    timer_interval_ = heartbeat_;
    host_.setFailoverTimer(kind_, timer_interval_ * 1000);
    // Machines ranked later that had marked this one dead treat the first heartbeat as a
    // notification and switch to it.
    send_heartbeats();
    set_state(ACTIVE, now);
    host_.mail(kProblem, t_.become_body, 20);
    if (t_.schedd_timer) host_.setScheddTimer(5000);
}

// Here i is the higher-ranked candidate that takes over. An index outside the list sends no
// retiring message and leaves the watch where it is. The manager name is not changed here;
// notify() records the new one afterwards.
void FailoverFamily::exit_active(int i, int64_t now) {
    const string me = host_.localHost();
    dprintfx(D_ALWAYS, t_.standby_log, me.c_str());
    if (t_.standby_err) host_.errorLog(string::format(t_.standby_err, me.c_str()));
    if (i >= 0 && i < static_cast<int>(list_.size())) {
        dprintfx(D_FULLDEBUG, t_.retiring_trace, list_[i].machine_name.c_str());
        host_.sendRetiring(kind_, list_[i].machine_name);
    }
    set_state(STANDBY, now);
    // Refreshes the successor's heartbeat as well as watching it. With the old time left in place,
    // the next check() could find it silent and start another takeover.
    update_entry(i, now);
    host_.stopManager(t_.daemon_index);
    timer_interval_ = heartbeat_;
    host_.setFailoverTimer(kind_, timer_interval_ * 1000);
    host_.mail(kInformation, t_.standby_body, 20);
    if (t_.schedd_timer) host_.setScheddTimer(0);
}

// Senders outside the list are ignored. From a machine believed alive this just renews the time;
// from one marked dead it is news of a manager's return and goes through notify().
void FailoverFamily::heartbeat(const string& from, int64_t now) {
    dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", from.c_str());
    int i = index_of(from);
    if (i < 0) return;
    const int was = list_[i].alive;
    list_[i].alive = 1;
    list_[i].last_heartbeat = now;
    if (!was) notify(from, now);
}

void FailoverFamily::notify(const string& name, int64_t now) {
    dprintfx(D_FULLDEBUG, t_.notify_log, name.c_str());
    // The primary yields to nobody, so a claim by another machine changes neither its state nor
    // its recorded name.
    if (primary()) return;
    if (alternate()) {
        int i = index_of(name);
        if (i >= 0) {
            // Claims from this machine or from lower ranks are dropped before anything is
            // recorded.
            if (i >= my_index_) return;
            if (state() == ACTIVE) exit_active(i, now);
            else if (i < watch_index_) update_entry(i, now);
        }
    }
    // Reached for a higher-ranked claimant, for a name outside the list, and for any name when
    // this machine has no role. A claimant ranked after the watched machine is recorded without
    // moving the watch: with my_index_ 2 and watch 0, a claim by 1 changes the name alone.
    record(name);
    host_.sendLocalNotifications(kind_);
}

void FailoverFamily::record(const string& name) {
    manager_name_ = name;
    dprintfx(D_ALWAYS, t_.switching_log, name.c_str());
    host_.recordManager(kind_, name);
}

void FailoverFamily::retiring(const string& from, int64_t now) {
    dprintfx(D_FULLDEBUG, t_.retiring_log, from.c_str());
    // A master that became active within the last heartbeat interval skips the restart. Active
    // since 1000 with a heartbeat of 300, it ignores the message at 1300 and recycles its manager
    // at 1301. The state stays ACTIVE throughout.
    if (state() != ACTIVE || now - state_time_ <= heartbeat_) return;
    if (t_.recycle_log)
        dprintfx(D_ALWAYS, t_.recycle_log, host_.managerProgram(t_.daemon_index).c_str(), from.c_str());
    host_.stopManager(t_.daemon_index);
    host_.startManager(t_.daemon_index);
}

void FailoverFamily::timeout(const string& name) {
    dprintfx(D_FULLDEBUG, t_.timeout_log, name.c_str());
    // The name is the one the daemon tried. If it differs from the current manager the daemon is
    // out of date, and telling the local daemons again is enough. The comparison is exact, so a
    // difference in case alone also ends up here.
    if (name != manager_name_) {
        dprintfx(D_FULLDEBUG, t_.mismatch_log, name.c_str(), manager_name_.c_str());
        host_.sendLocalNotifications(kind_);
    } else if (state() == ACTIVE) {
        dprintfx(D_FULLDEBUG, "%s", t_.active_log);
        // With a daemon in the slot the name is right and other masters have nothing to add, so
        // the problem is mailed and logged. With an empty slot they are asked, just as in
        // stand-by.
        if (host_.managerRunsHere(t_.daemon_index)) {
            const string body = string::format(t_.unreachable_body, host_.localHost().c_str());
            host_.mail(kProblem, body, 0);
            dprintfx(D_ALWAYS, "%s", body.c_str());
        } else {
            send_requests();
        }
    } else {
        send_requests();
    }
}

// Starts after this master's own rank, so the last candidate sends none. With four candidates and
// my_index_ 1, heartbeats go to 2 and 3.
void FailoverFamily::send_heartbeats() {
    for (size_t i = static_cast<size_t>(my_index_) + 1; i < list_.size(); i++)
        host_.sendHeartbeat(kind_, list_[i].machine_name);
}

// Goes to the whole list, this machine's own entry included, because any candidate may be the
// active one.
void FailoverFamily::send_requests() {
    dprintfx(D_FULLDEBUG, t_.requests_log, static_cast<int>(list_.size()));
    for (const RecoveryEntry& e : list_) {
        dprintfx(D_FULLDEBUG, t_.request_log, e.machine_name.c_str());
        host_.sendRequest(kind_, e.machine_name);
    }
}

// On false the argument is left untouched, so the caller must test the result before using the
// name.
bool FailoverFamily::answer_request(string& manager) const {
    if (state() != ACTIVE) return false;
    manager = manager_name_;
    return true;
}
