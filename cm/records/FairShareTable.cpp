/*
 * Merges the usage reported by the schedds into one record per user or group and turns it into
 * used shares. A received table goes through receiveNewData and updateOneRecord, which either
 * makes a merged record or swaps the schedd's earlier contribution for the new one, so that a
 * record's usage stays the sum of its contributions. Shares are usage over a divisor kept in an
 * atomic and derived from the processor or c-node count. The table's lock is taken before a
 * record's lock, and the divisors are read without either.
 */
#include "cm/records/FairShareTable.h"

#include <cfloat>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "cm/records/FairShareServices.h"
#include "cm/records/FoundMachine.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/policy/FairShare.h"

// ---- divisors

std::atomic<int> cmFairShare::number_of_processors{0};
std::atomic<int> cmFairShare::number_of_JX_cnodes{0};
// With the largest double as divisor, ordinary usage truncates to 0 shares until a real divisor
// has been computed.
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};

namespace {
// The divisor of `units` (processors or c-nodes) and the effective total
// it comes from. The interval is in hours; the factor 1200.0 is the one
// the stored tables and the schedds rely on.
void per_share(int units, double& divisor, double& effective) {
    // Without configured shares there is nothing to divide by; the largest double then stands in,
    // which makes used shares 0 and avoids a division by zero.
    int total = FairShare::fair_share_total_shares();
    if (total != 0) {
        // Multiplied as doubles, so large counts can't overflow an int. 10 units over 24 hours
        // give 288000, and with 100 total shares the divisor is 2880.
        effective = static_cast<double>(units) * static_cast<double>(FairShare::fair_share_interval()) * 1200.0;
        divisor = effective / static_cast<double>(total);
    } else {
        effective = 0.0;
        divisor = DBL_MAX;
    }
}
}  // namespace

namespace {
// Recomputes one divisor from its unit count; logs a change.
void recompute(const std::atomic<int>& units, std::atomic<double>& divisor, const char* fmt, const char* caller) {
    double d = 0, e = 0;
    per_share(units.load(), d, e);
    // exchange returns the very value it replaced, so the comparison below holds even if another
    // thread recomputes at the same time.
    double old = divisor.exchange(d);
    if (old != d) dprintfx(D_FAIRSHARE, fmt, caller, old, d, e);
}
}  // namespace

void cmFairShare::calculateCpuPerShare(const char* caller) {
    recompute(number_of_processors, cpu_per_share,
              "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu = "
              "%.9g seconds.\n",
              caller ? caller : __PRETTY_FUNCTION__);
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* caller) {
    recompute(number_of_JX_cnodes, cnode_seconds_per_share,
              "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
              "total_effective_cnode_seconds = %.9g seconds.\n",
              caller ? caller : __PRETTY_FUNCTION__);
}

// Adds to the count rather than setting it, so a machine's processors must be passed once, and a
// later change as the difference.
void cmFairShare::addProcessors(int n, const char* machine, const char* caller) {
    int old = number_of_processors.fetch_add(n);
    // The count is kept even while fair share is off, so that reconfigure finds the right one when
    // it is switched on.
    if (!FairShare::isOn()) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             caller ? caller : __PRETTY_FUNCTION__, old, old + n, machine ? machine : "", n);
    calculateCpuPerShare();
}

void cmFairShare::setNumberOfJxCnodes(int n, const char* caller) {
    int old = number_of_JX_cnodes.load();
    if (old == n) return;
    // Stored before the test of the switch, for the same reason as the processor count: the
    // divisor can be made from it later.
    number_of_JX_cnodes.store(n);
    if (!FairShare::isOn()) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_JX_cnodes has been changed from %d to %d.\n",
             caller ? caller : __PRETTY_FUNCTION__, old, n);
    calculateCnodeSecondsPerShare();
}

// The total shares and the interval go into both divisors, so both are recomputed after a
// configuration change, before the values are logged. While fair share is off the divisors keep
// their last values.
void cmFairShare::reconfigure(const char* caller) {
    if (!FairShare::isOn()) return;
    calculateCpuPerShare(caller);
    calculateCnodeSecondsPerShare(caller);
    FairShare::printData(caller);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", caller,
             number_of_processors.load(), cpu_per_share.load());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_JX_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", caller,
             number_of_JX_cnodes.load(), cnode_seconds_per_share.load());
}

// Back to the state at process start: no units, and divisors under which usage counts as no
// shares.
void cmFairShare::reset() {
    number_of_processors = 0;
    number_of_JX_cnodes = 0;
    cpu_per_share = DBL_MAX;
    cnode_seconds_per_share = DBL_MAX;
}

// ---- merged records

namespace {
// Usage over a divisor, truncated toward zero to 32 bits (clamped).
int shares_of(double usage, double divisor) {
    double q = usage / divisor;
    // NaN is the one value not equal to itself. It must be caught here, as it would slip through
    // both range tests below.
    if (!(q == q)) return 0;
    // Converting a double outside the range of int is undefined in C++, so both ends are cut off
    // before the cast.
    if (q >= 2147483647.0) return 2147483647;
    if (q <= -2147483648.0) return -2147483647 - 1;
    // The fraction is dropped: 7200 over 2880 is 2.5 and counts as 2 shares.
    return static_cast<int>(q);
}
}  // namespace

// Makes the merged record of a name from the first schedd that reports it. The usage is copied
// from the received record, and that record itself, not a copy, is filed as the schedd's
// contribution; the sum over one contribution is thus right from the start.
cmFairShareData::cmFairShareData(const string& schedd, FairShareData* received) : FairShareData(*received) {
    // Gets a lock rank of its own, since it is worked on while the main table and this record are
    // locked.
    contributions =
        new FairShareHashtable((string("CM::HashtableFor") + fs_key).c_str(), lockrank::FairShareContributions);
    string label = string("Insert object ") + received->fs_label + " from " + schedd + " into " +
                   contributions->name() + " of object " + fs_label;
    contributions->insert(schedd, received, label.c_str());
}

cmFairShareData::~cmFairShareData() {
    if (contributions) {
        string label = contributions->name() + " Destructor";
        // Emptied before it is deleted, with a label that shows in the log why the contributions
        // went.
        contributions->clear(label.c_str());
        delete contributions;
        contributions = nullptr;
    }
}

// Returns the cpu shares; the c-node shares are left in used_jx_shares. A divisor that is not
// above 0 leaves the earlier value in place. The usage is taken as it stands, so a caller that
// needs it at the present time must update it first.
int cmFairShareData::calculate_used_shares() {
    double c = cmFairShare::cpu_per_share.load();
    if (c > 0) used_shares = shares_of(fs_cpu, c);
    double j = cmFairShare::cnode_seconds_per_share.load();
    if (j > 0) used_jx_shares = shares_of(fs_jxu, j);
    return used_shares;
}

// The order matters: update changes the usage from which the shares are then computed.
int cmFairShareData::update_shares(int64_t t) {
    update(t);
    return calculate_used_shares();
}

void cmFairShareData::printData(const char* caller) const {
    // Spares the formatting of the time when the messages would not be logged.
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    const char* who = caller ? caller : "void cmFairShareData::printData(const char*) const";
    char tbuf[NLS_TIME_BUFLEN];
    NLS_Time_r(tbuf, static_cast<time_t>(fs_time_stamp));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", who, fs_label.c_str(),
             fs_cpu, static_cast<int>(fs_time_stamp), tbuf, used_shares);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Jxu: %lf, Time Stamp: %d(%s), used_jx_shares: %d\n", who,
             fs_label.c_str(), fs_jxu, static_cast<int>(fs_time_stamp), tbuf, used_jx_shares);
}

// Replaces one schedd's part of the merged usage. With a total of 500, of which 200 came from this
// schedd, a new report of 260 gives 500 - 200 + 260 = 560, ageing left aside. Adding the report
// without the subtraction would count the schedd's usage twice.
void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* received, const char* caller) {
    static const char* const me = "void cmFairShareData::updateExistingRecord(const string&, FairShareData*, const char*)";
    FairShareDataLock g(*this, me);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller, fs_label.c_str(),
             received->fs_label.c_str(), schedd.c_str());
    printData("Existing Record");
    FairShareData* old = contributions->do_find(schedd);
    if (old) {
        string l = string("Remove Old Contribution From ") + schedd;
        old->FairShareData::printData(l.c_str());
        // Just a strictly older report is dropped, with the record left as it was; one with the
        // same time stamp still replaces the earlier contribution.
        if (old->fs_time_stamp > received->fs_time_stamp) {
            received->FairShareData::printData("Newly Received Data is Outdated");
            return;
        }
        // Must come before the insert below, after which `old` may no longer exist.
        minus(*old);
    }
    string l = string("Add New Contribution From ") + schedd;
    received->FairShareData::printData(l.c_str());
    // The earlier contribution may go with the replacement: plus reads the
    // new one only.
    contributions->insert(schedd, received, l.c_str());
    plus(*received);
    // The usage has changed, so the shares computed from it must follow before the record's lock
    // is released.
    update_shares(0);
}

// ---- the table

namespace {
std::atomic<cmFairShareHashtable*> installed_table{nullptr};
}  // namespace

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

// Gives the installed table, or else a fallback made at the first call that needs one and never
// deleted. Records already in the fallback do not move when a table is installed later.
cmFairShareHashtable& cmFairShareHashtable::global() {
    cmFairShareHashtable* t = installed_table.load();
    if (t) return *t;
    static cmFairShareHashtable* fallback = new cmFairShareHashtable("globalCMFairShareHashtable");
    return *fallback;
}

void cmFairShareHashtable::install(cmFairShareHashtable* t) { installed_table.store(t); }

// Takes over one schedd's report. The write lock is held over the whole report, so a reader sees
// it either entirely or not at all. The received table itself is not locked here, so no other
// thread may be using it.
void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller) {
    if (!received) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name_.c_str());
    FairShareTableLock g(*this, FairShareTableLock::WRITE, caller);
    // The time is our clock's at arrival, not one from the report; checkSchedds logs it as the
    // time the schedd last sent data.
    contributing_schedds.insert(schedd, static_cast<int>(Clock::now()));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", caller,
             schedd.c_str(), static_cast<int>(contributing_schedds.size()));
    // The pointers are gathered first, so that the walk over the received table has ended before
    // its records are filed elsewhere.
    std::vector<FairShareData*> recs;
    for (auto it = received->records().begin(); it != received->records().end(); ++it) recs.push_back(it.value());
    // A schedd's clock is not ours: its stamps are taken no later than now
    // (a stamp ahead would age every other schedd's usage away) and no
    // earlier than 1970.
    const int64_t now = static_cast<int64_t>(Clock::now());
    // With now at 1000, a stamp of 1500 becomes 1000 and one of -5 becomes 0. This comes before
    // the merge, which compares stamps to tell outdated reports.
    for (FairShareData* r : recs) {
        if (r->fs_time_stamp > now || r->fs_time_stamp < 0) {
            dprintf_limited(schedd.c_str(), D_ALWAYS,
                            "FAIRSHARE_WARNING: %s: time stamp %lld of %s from %s is taken as %lld.\n", caller,
                            static_cast<long long>(r->fs_time_stamp), r->fs_label.c_str(), schedd.c_str(),
                            static_cast<long long>(r->fs_time_stamp > now ? now : 0));
            r->fs_time_stamp = r->fs_time_stamp > now ? now : 0;
        }
    }
    for (FairShareData* r : recs) updateOneRecord(schedd, r, "cmFairShareHashtable::receiveNewData");
}

// Takes no table lock itself: it searches and changes the table under the write lock that
// receiveNewData holds, and another caller would have to hold it too.
void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* received, const char* caller) {
    static const char* const me = "cmFairShareHashtable::updateOneRecord";
    if (!received) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, name_.c_str(),
             received->fs_label.c_str(), schedd.c_str());
    // The cast relies on this table holding merged records only, never plain FairShareData ones.
    cmFairShareData* d = static_cast<cmFairShareData*>(do_find(received->fs_key));
    if (d) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", caller, received->fs_key.c_str(),
                 name_.c_str());
        d->updateExistingRecord(schedd, received, me);
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", caller,
                 received->fs_key.c_str(), name_.c_str());
        d = new cmFairShareData(schedd, received);
        // The new record is not in the table yet, so no other thread can reach it and its lock
        // isn't needed. Its shares are computed before it is filed, so that a reader never finds
        // them unset.
        d->calculate_used_shares();
        do_insert(d->fs_key, d, me);
    }
    d->printData(me);
}

// Brings the merged records and their contributions to one common time, read once before the loop,
// so that a contribution subtracted later has been aged like the total it belongs to. Used shares
// are not recomputed here; read_used does that when they are asked for.
void cmFairShareHashtable::update_ALL(const char* caller) {
    const char* who = caller ? caller : "void cmFairShareHashtable::update_ALL(const char*)";
    int64_t now = static_cast<int64_t>(Clock::now());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", who, name_.c_str());
    FairShareTableLock g(*this, FairShareTableLock::WRITE, who);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        cmFairShareData* d = static_cast<cmFairShareData*>(it.value());
        FairShareDataLock r(*d, who);
        d->update(now);
        d->printData(caller);
        d->contributions->update_all(who, now);
    }
}

// Returns the cpu shares and puts the c-node shares in used_jx, both read under the record's lock
// so that they match. The caller must hold the table's lock, which keeps the record from being
// removed meanwhile.
int cmFairShareHashtable::read_used(cmFairShareData* d, int& used_jx, const char* caller) {
    FairShareDataLock r(*d, caller);
    int64_t now = static_cast<int64_t>(Clock::now());
    // A record brought to now is still recomputed: the divisors may have
    // changed since its shares were last computed.
    if (now > d->fs_time_stamp) d->update_shares(0);
    else d->calculate_used_shares();
    int used = d->used_shares;
    used_jx = d->used_jx_shares;
    return used;
}

int cmFairShareHashtable::get_used_shares(const string& key, int& used_jx) {
    static const char* const me = "int cmFairShareHashtable::get_used_shares(const string&, int&)";
    FairShareTableLock g(*this, FairShareTableLock::WRITE, me);
    cmFairShareData* d = static_cast<cmFairShareData*>(do_find(key));
    // A name without a record has used nothing; no record is made for it.
    if (!d) {
        used_jx = 0;
        return 0;
    }
    return read_used(d, used_jx, me);
}

// Adds one row per requested name, users before groups, and returns the number of rows. The five
// output vectors grow in step, so the same index in each belongs to one name; a value left out of
// one would shift its later rows.
int cmFairShareHashtable::getQueryData(const Vector<string>& users, const Vector<string>& groups,
                                       Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
                                       Vector<int>& used, Vector<int>& used_jx) {
    static const char* const me = "cmFairShareHashtable::getQueryData";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", me);
    FairShareServices& svc = FairShareServices::get();
    int n = 0;
    // Reading is enough for the table, as no record is added or removed; read_used changes records
    // under their own locks.
    FairShareTableLock g(*this, FairShareTableLock::READ, me);
    for (int type = 0; type < 2; ++type) {
        const Vector<string>& list = type == 0 ? users : groups;
        for (int i = 0; i < list.size(); ++i) {
            const string& nm = list[i];
            string key = FairShare::formKey(nm, type);
            int u = 0, uj = 0;
            // A name without a record still gets its row, with 0 used shares beside its allotted
            // ones.
            if (cmFairShareData* d = static_cast<cmFairShareData*>(do_find(key))) u = read_used(d, uj, me);
            int total = svc.allotted_shares(nm, type);
            names.insert(nm);
            types.insert(type);
            allocated.insert(total);
            used.insert(u);
            used_jx.insert(uj);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_jx_shares: %d\n", me,
                     key.c_str(), total, u, uj);
            ++n;
        }
    }
    return n;
}

// The same rows for the names that have a record, in the table's own order. Someone with allotted
// shares but no reported usage does not appear here, unlike in the query by name.
int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
                                       Vector<int>& used, Vector<int>& used_jx) {
    static const char* const me = "cmFairShareHashtable::getQueryData";
    FairShareServices& svc = FairShareServices::get();
    int n = 0;
    FairShareTableLock g(*this, FairShareTableLock::READ, me);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        cmFairShareData* d = static_cast<cmFairShareData*>(it.value());
        int uj = 0;
        int u = read_used(d, uj, me);
        int total = svc.allotted_shares(d->fs_name, d->fs_type);
        names.insert(d->fs_name);
        types.insert(d->fs_type);
        allocated.insert(total);
        used.insert(u);
        used_jx.insert(uj);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_jx_shares: %d\n", me,
                 d->fs_key.c_str(), total, u, uj);
        ++n;
    }
    return n;
}

// Sorts the schedds that have sent data by whether they are up. The caller must give back the
// reference of each machine in `up`, while `down` holds plain names. The return value counts
// `down` alone; a schedd whose machine isn't found is logged and lands in neither list.
int cmFairShareHashtable::checkSchedds(SimpleVector<cmMachine*>& up, Vector<string>& down) {
    static const char* const me = "int cmFairShareHashtable::checkSchedds(SimpleVector<cmMachine*>&, Vector<string>&)";
    up.clear();
    down.clear();
    FairShareServices& svc = FairShareServices::get();
    // The names are copied under the table's lock; the machines are looked
    // up after it (a machine's lock ranks before the table's).
    std::vector<std::pair<string, int64_t>> schedds;
    {
        FairShareTableLock g(*this, FairShareTableLock::READ, me);
        for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it)
            schedds.emplace_back(it.key(), static_cast<int64_t>(it.value()));
    }
    for (const auto& [schedd, sent] : schedds) {
        char tbuf[NLS_TIME_BUFLEN];
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", me, schedd.c_str(),
                 NLS_Time_r(tbuf, static_cast<time_t>(sent)));
        // Holds the reference of the lookup and gives it back at the end of the pass, unless
        // release hands it on below.
        FoundMachine<FairShareServices> m(svc, schedd, me);
        if (!m) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", me, schedd.c_str());
            continue;
        }
        if (svc.schedd_up(m.get())) {
            up.insert(m.release());  // the list carries the reference
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", me, schedd.c_str());
        } else {
            down.insert(schedd);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", me, schedd.c_str());
        }
    }
    return down.size();
}
