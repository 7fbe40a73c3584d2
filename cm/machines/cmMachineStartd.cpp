// A startd's report of its machine: the machine-group instance that leads
// it, the machine read whole into a scratch object and then applied, the
// status and load average it changes, and the first report's charge of the
// steps re-learned after a restart.
#include "cm/machines/ReservationService.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/RecordServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/MachineServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/ZvStream.h"

namespace {
int now() { return (int)Clock::now(); }

// Whether `now` exceeds `before` by at least `amount` (no overflow for any
// two values).
bool grew_by(int64_t now, int64_t before, uint64_t amount) {
    // The subtraction is done unsigned, so a gap wider than INT64_MAX still comes out right once
    // now > before is known. The amount itself counts: with 5121, growth from 1000 to 6121 is
    // enough and growth to 6120 is not. A value that fell or stayed equal never counts.
    return now > before && (uint64_t)now - (uint64_t)before >= amount;
}

// a + b, or INT64_MAX where it would not fit (both at least 0).
int64_t add_capped(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// (count * size) >> 20 of the large pages, INT64_MAX where it would not fit.
int64_t large_page_megabytes(int64_t count, int64_t size) {
    if (count <= 0 || size <= 0) return 0;
    // The product of two positive 64-bit values can need up to 126 bits, so it is formed in 128
    // bits and compared with INT64_MAX only after the shift. The shift rounds down: 3 pages of
    // 16777216 give 50331648, which becomes 48.
    unsigned __int128 b = (unsigned __int128)count * (unsigned __int128)size;
    b >>= 20;
    return b > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)b;
}
}  // namespace

// ---------------------------------------------------------------- startd reports

// A switch adapter's windows before a report, to tell whether the report
// changed them.
struct cmMachine::ReportedAdapter {
    // The reference keeps the adapter alive while the report is applied, even if the report drops
    // it from the machine. check_startd_config compares its address with the current adapters, so
    // that address must not be reused by a new one.
    Ref<ZvSwitchAdapter> adapter;
    int windows;
    double connectivity;

    static constexpr const char* op = "Boolean cmMachine::startdInfo(ZvStream&)::AdapterState::changed(ZvSwitchAdapter*)";
    // Compares the adapter as it is now with the values saved before the report. The count is
    // looked at first, so when both differ only the count is logged. Connectivity is compared
    // exactly, without a tolerance.
    bool changed(const char* machine) const {
        int w = adapter->windowCount();
        if (w != windows) {
            dprintfx(D_SCHED, "%s: Adapter window count of %s on %s has changed from %d to %d\n", op,
                     adapter->adapterName().c_str(), machine, windows, w);
            return true;
        }
        double c = adapter->windowConnectivity();
        if (c != connectivity) {
            dprintfx(D_SCHED, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", op,
                     adapter->adapterName().c_str(), machine, connectivity, c);
            return true;
        }
        return false;
    }
};


// Decodes into a new object and leaves this machine untouched, so it needs no machine lock. An
// empty Ref means the decode failed; both callers then file nothing.
Ref<ZvMachineGroupInstance> cmMachine::read_machine_group_instance(ZvStream& s) {
    static const char* const fn = "int cmMachine::receive_machine_group_instance(ZvStream&)";
    auto fresh = Ref<ZvMachineGroupInstance>::make(fn);
    Element* e = fresh.get();
    if (Element::route_decode(s, e)) return fresh;
    dprintf_limited(name_.c_str(), D_ALWAYS, "Cannot receive ZvMachineGroupInstance update info from startd at %s\n",
                    name_.c_str());
    return {};
}

// Decides which instance the machine belongs to and sets it, with the machine lock held by the
// caller. The membership lists of the instances are not changed here: the decision is written to
// `move`, which the caller must pass to move_machine_group_instance once the lock is given back.
void cmMachine::file_machine_group_instance(const Ref<ZvMachineGroupInstance>& fresh, InstanceMove& move) {
    static const char* const fn = "int cmMachine::receive_machine_group_instance(ZvStream&)";
    Ref<ZvMachineGroupInstance> cur = get_machine_group_instance();
    Ref<ZvMachineGroup> group = get_machine_group();
    if (!group) zvexcept("Machine %s has a NULL machine group.\n", name_.c_str());
    if (cur) {
        // The values the report left out are those of the current instance.
        ReadGuard g(cur->lock(), fn);
        fresh->keep_unreceived(*cur);
    }
    // Swap space is the machine's own: it does not keep instances apart.
    if (fresh->swap_space > 0) {
        // Done before the comparison below, so new swap space takes effect even when the machine
        // stays in its current instance. A value of 0 or less leaves the machine's swap space as
        // it is.
        set_swap_space(fresh->swap_space);
        fresh->swap_space = -1;
    }
    if (cur) {
        ReadGuard g(cur->lock(), fn);
        // Returning here leaves move.group empty, which makes the later
        // move_machine_group_instance call do nothing.
        if (cur->similar_machine_group_instance(*fresh)) return;
    }
    Ref<ZvMachineGroupInstance> similar = group->find_similar_machine_group_instance(*fresh);
    move.group = group;
    // Numbers the filings in the order they happen under the machine lock. The moves run after
    // that lock is released and can overtake each other; this number lets
    // move_machine_group_instance tell which one is the latest.
    move.filing = ++instance_filings_;
    if (cur) {
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: removing machine %s from cur_mgi %s.\n", fn, name_.c_str(), cur->name.c_str());
        set_machine_group_instance(nullptr);
    }
    if (similar) {
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: adding machine %s to similar_mgi %s.\n", fn, name_.c_str(), similar->name.c_str());
        set_machine_group_instance(similar.get());
        move.join = similar;
    } else {
        // No instance in the group matches, so the received one becomes a group instance itself
        // and the machine is its first member once the move is made.
        group->add_machine_group_instance(fresh.get());
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: adding machine %s to new_mgi %s.\n", fn, name_.c_str(), fresh->name.c_str());
        set_machine_group_instance(fresh.get());
        move.join = fresh;
    }
}

// Brings the instances' membership in line with what file_machine_group_instance decided.
// instance_members_lock_ guards member_of_, member_group_ and filing_applied_, so moves from
// concurrent reports are made one at a time, whatever order they arrive in.
void cmMachine::move_machine_group_instance(InstanceMove& move) {
    if (!move.group) return;
    std::lock_guard<std::mutex> g(instance_members_lock_);
    if (move.filing < filing_applied_) {
        // A later filing was followed first: only an instance this one
        // filed and nobody joined goes.
        if (move.join != member_of_) move.group->leave(move.join.get(), this);
    } else {
        filing_applied_ = move.filing;
        // Joining the instance the machine is already in would be a leave followed by a join, and
        // the leave could take away its last member; only the filing number is advanced then.
        if (move.join != member_of_) {
            // The old instance is left through the group it was joined in, which is why
            // member_group_ is kept beside member_of_: the machine's group may differ by now.
            if (member_of_) member_group_->leave(member_of_.get(), this);
            // An instance whose last member left before this machine joined
            // it is filed again.
            if (!move.group->join(move.join.get(), this)) {
                move.group->add_machine_group_instance(move.join.get());
                move.join->add_machine(this);
            }
            member_group_ = move.group;
            member_of_ = move.join;
        }
    }
    // Drops the references held by the move and empties its group, so passing the same object
    // again has no effect.
    move = InstanceMove{};
}

// Handles an instance that arrives without a machine record: read without a lock, filed under the
// machine lock, moved after it. Returns 0 when the instance could not be decoded, otherwise 1,
// also when nothing changed.
int cmMachine::receive_machine_group_instance(ZvStream& s) {
    Ref<ZvMachineGroupInstance> fresh = read_machine_group_instance(s);
    if (!fresh) return 0;
    InstanceMove move;
    {
        MachineLock ml(this, "int cmMachine::receive_machine_group_instance(ZvStream&)");
        file_machine_group_instance(fresh, move);
    }
    move_machine_group_instance(move);
    return 1;
}

// Returns 1 only when both the instance and the machine record were read. The work runs in three
// stages: reading without locks, applying under the server path and machine locks, then the
// follow-up that must not run under the machine lock. name_reservations and recovered carry
// results from the second stage to the later work.
int cmMachine::startdInfo(ZvStream& s) {
    static const char* const fn = "int cmMachine::startdInfo(ZvStream&)";
    dprintfx(D_REQUEST | D_FULLDEBUG, "STARTD update for \"%s\"\n", name_.c_str());
    int result = 0;
    bool name_reservations = false;
    std::vector<Ref<cmStep>> recovered;
    // The report starts with the machine-group instance of the startd, then
    // the machine. Both are read before any lock is taken, the instance on
    // its own and the machine into a scratch object; they change this
    // machine only when the whole record was read, and only under its lock.
    Ref<ZvMachineGroupInstance> instance = read_machine_group_instance(s);
    Ref<ZvMachine> scratch;
    int read = 0;
    // The machine record follows the instance in the stream, so it is not attempted when the
    // instance failed. `read` then stays 0.
    if (instance) scratch = ZvMachine::read_report(s, name_, fn, read);
    InstanceMove move;
    {
        // The lines of the locked part are written once its locks are given
        // back.
        DeferredLines lines;
        // Declared after `lines`, so it is destroyed first: the server path lock is gone by the
        // time the deferred lines are written. Keep this order of declarations.
        ReadGuard sp(serverpath_lock(), fn, "serverpath");
        if (instance) {
            MachineLock ml(this, fn);
            // Runs even if the machine record could not be read. It must come before the report is
            // applied, because it tests whether the startd was still unavailable, and applying the
            // report marks it available.
            note_startd_report(fn);
            // Taken before apply_startd_report, which copies the new values into the machine;
            // afterwards the old window counts would be lost. The same holds for smt_before.
            std::vector<ReportedAdapter> before = switch_adapters_before();
            int smt_before = smt_state_;
            if (!read) {
                dprintf_limited(name_.c_str(), D_ALWAYS, "Cannot receive machine update info from startd at %s\n",
                                name_.c_str());
            } else {
                file_machine_group_instance(instance, move);
                apply_startd_report(*scratch, before, name_reservations, recovered, fn);
                result = 1;
            }
            // Also runs after a failed read, then working from the values the machine already
            // holds.
            size_consumables();
            if (smt_state_ != smt_before) {
                dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", name_.c_str());
                running_scheduler().inform_changes(this);
            }
            // Released by hand before the end of the scope, because the loop below takes step
            // locks. The server path read lock is still held through that loop.
            ml.release();
            // A step's lock comes before the machine's: the recovered steps'
            // windows are counted after the machine's lock is given back.
            for (Ref<cmStep>& st : recovered) {
                st->contextLock(nullptr, fn);
                st->recoveryStepWindowResourcesOnMachine(this);
                st->contextUnLock(nullptr, fn);
            }
        }
    }
    move_machine_group_instance(move);
    // Set by the first report that accounts the machine's resources, so the reservations that name
    // this machine are not gone through again on every report.
    if (name_reservations)
        for (void* r : service<ReservationService>().reservations_naming(name_))
            service<ReservationService>().add_machine_to_reservation(r, this, fn);
    if (backfill_scheduler()) running_scheduler().group_machine(this);
    return result;
}

// Called with the machine lock held; the group's write lock is taken inside it and given back
// before the flags are looked at.
void cmMachine::note_startd_report(const char* fn) {
    if (machine_group) {
        dprintfx(D_LOCK, "%s: Requesting lock for machine group %p.\n", fn, (void*)machine_group.get());
        WriteGuard gg(machine_group->lock(), fn);
        dprintfx(D_LOCK, "%s: Acquired lock for machine group %p.\n", fn, (void*)machine_group.get());
        machine_group->setPending(this);
        gg.unlock();
        dprintfx(D_LOCK, "%s: Released lock for machine group %p.\n", fn, (void*)machine_group.get());
    }
    // The job check is queued once: the needed flag is exchanged for the sent flag, so a second
    // report does not queue it again. The sent flag later makes apply_startd_report call
    // check_initiators.
    if (!(flags & startd_available) && (flags & verify_jobs_needed)) {
        machine_hooks().queue_verify_jobs(this);
        flags &= ~verify_jobs_needed;
        flags |= verify_jobs_sent;
    }
}

std::vector<cmMachine::ReportedAdapter> cmMachine::switch_adapters_before() {
    static const char* const fn = "int cmMachine::startdInfo(ZvStream&)";
    std::vector<ReportedAdapter> v;
    for (ZvAdapter* a : adapters()) {
        // The type test is what makes the static_cast below valid; other adapters have no windows
        // to compare.
        if (!a->isType(ZvAdapter::KIND_SWITCH)) continue;
        auto* sw = static_cast<ZvSwitchAdapter*>(a);
        v.push_back({Ref<ZvSwitchAdapter>(sw, fn), sw->windowCount(), sw->windowConnectivity()});
    }
    return v;
}

namespace {
// Names already logged as unknown, by machine; bounded (beyond, the line
// goes through the rate limiter).
struct UnknownNames {
    static constexpr size_t MOST = 4096;
    std::mutex m;
    std::set<std::pair<std::string, std::string>> seen;
    // True the first time a machine and name pair is seen. Once 4096 pairs are stored it returns
    // false even for a new pair, and the caller falls back to the rate-limited line, so the set
    // stops growing.
    bool first(const string& machine, const string& name) {
        std::lock_guard<std::mutex> g(m);
        if (seen.size() >= MOST) return false;
        return seen.insert({machine.str(), name.str()}).second;
    }
};
UnknownNames& unknown_names() {
    static UnknownNames* u = new UnknownNames;
    return *u;
}

// What a log line quotes of a name from a peer.
std::string quoted(const string& s) {
    // A name of 64 characters is quoted whole; one of 70 is cut to its first 64 followed by three
    // dots.
    constexpr size_t MOST = 64;
    if (s.length() <= static_cast<int>(MOST)) return s.str();
    return s.str().substr(0, MOST) + "...";
}
}  // namespace

// Removes from the report the resources that must not reach the machine: names its configuration
// lacks, amounts out of range and entries past the limit. It changes the report, not the machine,
// and so has to run before copy_reported_from.
void cmMachine::screen_reported_resources(ZvMachine& report) {
    if (!report.received(ZV_MachineResourceList)) return;
    ZvResourceList keep;
    keep.get_ref("cmMachine::screen_reported_resources");
    int cursor = 0, listed = 0, unknown = 0, wild = 0;
    for (ZvResource* r = report.resources().getFirstResource(cursor); r;
         r = report.resources().getNextResource(cursor)) {
        // Entries past the limit are skipped but still counted, so that the line logged at the end
        // gives the full number.
        if (++listed > MAX_REPORTED_RESOURCES) continue;
        if (!resources().find(r->name().c_str())) {
            unknown++;
            if (unknown_names().first(name_, r->name()))
                dprintfx(D_ALWAYS, "Machine %s reports resource %s, which its configuration does not name; it is "
                         "skipped.\n", name_.c_str(), quoted(r->name()).c_str());
            else
                dprintf_limited(name_.c_str(), D_ALWAYS,
                                "Machine %s reports resources its configuration does not name; they are skipped.\n",
                                name_.c_str());
            continue;
        }
        if (r->initial_value() < 0 || r->initial_value() > MAX_REPORTED_AMOUNT) {
            wild++;
            dprintf_limited(name_.c_str(), D_ALWAYS,
                            "Machine %s reports %lld of resource %s, outside 0..%lld; the amount is skipped.\n",
                            name_.c_str(), static_cast<long long>(r->initial_value()), r->name().c_str(),
                            static_cast<long long>(MAX_REPORTED_AMOUNT));
            continue;
        }
        keep.add(r);
    }
    if (listed > MAX_REPORTED_RESOURCES)
        dprintf_limited(name_.c_str(), D_ALWAYS,
                        "Machine %s reports %d resources; only the first %d are read.\n", name_.c_str(), listed,
                        MAX_REPORTED_RESOURCES);
    // The list is replaced only when something was dropped; otherwise the report keeps its own.
    if (unknown || wild || listed > MAX_REPORTED_RESOURCES) report.resources().replace_from(keep);
    keep.clear();
}

// Applies a fully read report with the machine lock held. The order matters: the list is screened,
// then copied, and the steps after that work from the values now in the machine.
void cmMachine::apply_startd_report(ZvMachine& r, const std::vector<ReportedAdapter>& before,
                                    bool& name_reservations, std::vector<Ref<cmStep>>& recovered,
                                    const char* fn) {
    cmMachineHooks& hooks = machine_hooks();
    screen_reported_resources(r);
    copy_reported_from(r);
    time_stamp = now();
    scrubAdapterList();
    if (evalMachineStatus()) running_scheduler().inform_changes(this);
    bool became_available = mark_startd_available();
    int force = check_startd_config(before);
    if (flags & (initiators_unverified | verify_jobs_sent)) check_initiators();
    bool changed = false;
    if (update_from_context(force)) {
        for (RunClassRec* rc : runclass_records()) rc->clearScan();
        changed = true;
    }
    update_serverpath();
    // A dispatch cycle is worth asking for when the startd came up or its figures changed, but not
    // while a server path update is pending. The log line appears even if the negotiator interval
    // is 0, in which case nothing is posted.
    if ((became_available || changed) && !(flags & serverpath_update_pending)) {
        dprintfx(D_SCHED, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
        if (ZvConfig::this_cluster->negotiator_interval() > 0) hooks.post_dispatch();
    }
    // The resources_accounted flag limits this to one report until it is cleared again. Without it
    // each report would charge the recovered steps and add the machine's CPUs to the fair share
    // totals once more.
    if (!(flags & resources_accounted)) {
        name_reservations = true;
        account_recovered_steps(fn, recovered);
        flags |= resources_accounted;
        cmFairShare::addProcessors(cpus_, name_.c_str(), fn);
    }
}

// Returns true only if this call made the startd available. The adjusted load starts from the
// reported one, so the load comparison in update_from_context finds no difference to report for
// it.
bool cmMachine::mark_startd_available() {
    if (flags & startd_available) return false;
    adjusted_loadavg = (float)load_avg_;
    flags |= startd_available;
    down_count = 0;
    loadavg_adjustments = 0;
    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name_.c_str());
    return true;
}

// Returns 1 for a configuration not seen before, which apply_startd_report passes on as `force` so
// that the update counts as a change. Seconds and microseconds must both match for it to be the
// same configuration.
int cmMachine::check_startd_config(const std::vector<ReportedAdapter>& before) {
    // A startd time of 0 never matches: the seen time is put back to -1 on each such report, so
    // every one of them is handled as a new configuration.
    if (startd_configtime_ == 0) {
        startd_configtime_seen = -1;
        startd_microsec_seen = -1;
    }
    if (startd_configtime_seen == startd_configtime_ && startd_microsec_seen == startd_microsec_) {
        // The same configuration: only changed adapter windows are news.
        for (const ReportedAdapter& st : before) {
            bool still_here = false;
            // Adapters the report removed are passed over; only those still on the machine are
            // compared.
            for (ZvAdapter* a : adapters()) still_here = still_here || a == st.adapter.get();
            if (!still_here) continue;
            if (st.changed(name_.c_str())) {
                running_scheduler().inform_changes(this);
                // One changed adapter is enough, as the scheduler is informed about the machine
                // and not about the adapter.
                break;
            }
        }
        return 0;
    }
    startd_configtime_seen = startd_configtime_;
    startd_microsec_seen = startd_microsec_;
    set_initiators();
    running_scheduler().inform_changes(this);
    return 1;
}

namespace {
// Lowers a consumable's initial value to what the startd reported.
void lower_to_reported(ZvResource* r, int64_t limit, const char* why) {
    if (r->initial_value() <= limit) return;
    dprintfx(D_FULLDEBUG, why, (long long)r->initial_value(), (long long)limit);
    r->initial(limit);
    r->mark_changed();
}
}  // namespace

void cmMachine::size_consumables() {
    cmMachineHooks& hooks = machine_hooks();
    // Consumable CPUs sized by ALL, and the enforced consumables.
    ZvResource* cpus_res = resources().find("ConsumableCpus");
    if (cpus_sized_by_all && cpus_res && cpus_res->sized_by_all()) {
        dprintfx(D_FULLDEBUG,
                 "PGV(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 cpus_);
        dprintfx(D_FULLDEBUG, "PGV(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 (int)cpus_res->initial_value(), cpus_);
        // Compared before the value is overwritten, so the scheduler hears only of a real
        // difference. initial_consumable_cpus follows below, so the enforcement step does not cut
        // the new value back to an older count.
        if (cpus_res->initial_value() != cpus_) running_scheduler().inform_changes(this);
        cpus_res->initial(cpus_);
        cpus_res->mark_changed();
        initial_consumable_cpus = cpus_;
    }
    // Enforcement needs both the cluster's setting and the machine's own; the ALL sizing above
    // happens regardless.
    if (!ZvConfig::this_cluster->enforce_resources() || !enforce_resources) return;
    if (ZvConfig::this_cluster->enforces("ConsumableCpus") && cpus_res) {
        // The smaller of the configured and the reported count: 8 configured on 16 CPUs gives 8,
        // 32 configured gives 16. As the comparison is unsigned, a negative configured count
        // becomes very large and the reported one is taken. Unlike the memory limits below, this
        // can also raise a value that was lowered earlier.
        unsigned allowed =
            (unsigned)initial_consumable_cpus < (unsigned)cpus_ ? (unsigned)initial_consumable_cpus : (unsigned)cpus_;
        if (cpus_res->initial_value() != (int64_t)allowed) {
            dprintfx(D_FULLDEBUG,
                     "PGV(startdInfo): ConsumableCpus current value %d is different with the actual available "
                     "value Startd reported. Resetting to %d.\n",
                     (int)cpus_res->initial_value(), (int)allowed);
            running_scheduler().inform_changes(this);
            cpus_res->initial((int64_t)allowed);
            cpus_res->mark_changed();
        }
    }
    ZvResource* mem = resources().find("ConsumableMemory");
    if (ZvConfig::this_cluster->enforces("ConsumableMemory") && mem) {
        int64_t limit = hooks.consumable_memory_is_total() ? total_real_memory_ : real_memory_;
        lower_to_reported(mem, limit,
                          "PGV(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported "
                          "value. Resetting to %lld.\n");
    }
    ZvResource* vmem = resources().find("ConsumableVirtualMemory");
    if (ZvConfig::this_cluster->enforces("ConsumableVirtualMemory") && vmem) {
        int64_t limit;
        if (swap_ < 1) {
            limit = total_real_memory_;
            dprintfx(D_FULLDEBUG, "PGV(startdInfo): total real memory+large page(%lld)\n", (long long)limit);
        } else {
            // Swap is divided by 1024 to match the memory figure, rounding down: 8192 of memory
            // with swap_ at 2097152 gives 8192 + 2048 = 10240. The capped sum keeps huge reported
            // figures from wrapping to a negative limit.
            limit = add_capped(total_real_memory_, swap_ / 1024);
            dprintfx(D_FULLDEBUG, "PGV(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     (long long)total_real_memory_, (long long)swap_);
        }
        dprintfx(D_FULLDEBUG, "PGV(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 (long long)vmem->initial_value(), (long long)limit);
        lower_to_reported(vmem, limit,
                          "PGV(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd "
                          "reported value.  Resetting to %lld.\n");
    }
    ZvResource* lp = resources().find("ConsumableLargePageMemory");
    if (ZvConfig::this_cluster->enforces("ConsumableLargePageMemory") && lp) {
        // The limit is 0 when the page count or page size is not positive, which lowers the
        // consumable to 0.
        int64_t limit = large_page_megabytes(large_page_count_, large_page_size_);
        dprintfx(D_FULLDEBUG,
                 "PGV(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                 (long long)lp->initial_value(), (long long)limit);
        lower_to_reported(lp, limit,
                          "PGV(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                          "reported value.  Resetting to %lld.\n");
    }
}

// Turns the heartbeat status into the startd_available flag and returns what changed. Only a
// transition counts, so a second HB_UP in a row gives no availability change; an unknown or
// undefined status leaves the flag alone.
StateChangeType_t cmMachine::evalMachineStatus() {
    static const char* const fn = "StateChangeType_t cmMachine::evalMachineStatus()";
    StateChangeType_t kind = STATE_NO_CHANGE;
    int hb = heartbeat_status_;
    switch (hb) {
    case HB_UP:
        if (!(flags & startd_available)) {
            dprintfx(D_HEARTBEAT | D_FULLDEBUG, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n", fn,
                     name_.c_str(), startd_state_.c_str());
            flags |= startd_available;
            kind = STATE_AVAILABILITY_CHANGE;
        }
        break;
    case HB_DOWN:
        if (flags & startd_available) {
            dprintfx(D_HEARTBEAT | D_FULLDEBUG, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n", fn,
                     name_.c_str(), startd_state_.c_str());
            flags &= ~startd_available;
            kind = STATE_AVAILABILITY_CHANGE;
        }
        break;
    case HB_UNKNOWN:
        dprintfx(D_HEARTBEAT, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", fn);
        break;
    default:
        dprintf_limited(name_.c_str(), D_ALWAYS, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", fn, hb);
        break;
    }
    if (adapter_state_changed == 1) {
        dprintfx(D_ALWAYS, "%s: Adapter state changed. Reset of machine %s needed.\n", fn, name_.c_str());
        // Cleared as it is read, so one adapter change is returned by one call only.
        adapter_state_changed = 0;
        // Both reactions when the availability changed too.
        kind |= STATE_ADAPTER_CHANGE;
    }
    return kind;
}

// Returns nonzero when the machine's figures moved enough to matter, or when `force` is set.
int cmMachine::update_from_context(int force) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name_.c_str());
    int changed = force;
    // Growth is measured from the values stored at the last counted change, so small steps add up:
    // two rises of 3000 count at the second, as 6000 passes 5121. Shrinking swap or disk does not
    // count by itself.
    if (grew_by(swap_, prev_swap, 5121) || grew_by(disk_, prev_disk, 5121)) changed = 1;
    double L = load_avg_;
    double A = adjusted_loadavg;
    double I = ZvConfig::this_cluster->loadavg_increment();
    // A rise beyond the increment counts at once, a fall only when no adjustments are outstanding.
    // With an increment of 0.5, a reported 1.0 against an adjusted 2.0 is ignored while
    // loadavg_adjustments is 2; each report lowers it by one, so the third such report counts.
    if (L - A > I || (A - L > I && loadavg_adjustments == 0)) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n", name_.c_str(), L, A,
                 I);
        changed = 1;
        adjusted_loadavg = (float)L;
    } else {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name_.c_str(), L, A, I);
    }
    if (changed) {
        prev_swap = (long)swap_;
        prev_disk = (long)disk_;
        // A change found for another reason also brings the adjusted load up to date, unless
        // adjustments are still outstanding.
        if (loadavg_adjustments == 0) adjusted_loadavg = (float)L;
    }
    if (loadavg_adjustments > 0) --loadavg_adjustments;
    return changed;
}

// Takes over just these status values through the setters; the startd state, adapters and resource
// list of `o` are not copied here.
void cmMachine::update_status_from_startd(const ZvMachine& o) {
    set_cpus(o.get_cpus());
    set_disk(o.get_disk());
    set_load_average(o.get_load_average());
    set_real_memory(o.get_real_memory());
    set_swap_space(o.get_swap_space());
    set_keyboard_idle(o.get_keyboard_idle());
    set_tmp(o.get_tmp());
    set_startd_configtime(o.get_startd_configtime());
    set_startd_enteredstate(o.get_startd_enteredstate());
    set_startd_running(o.get_startd_running());
}

// Marks both daemons of the machine as gone. Each half is guarded by its own flag, so a repeated
// call does not report the startd down again. With startd_available cleared, a later report can
// mark the startd available afresh.
void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name_.c_str());
    set_connected(0);
    schedd_state_ = SCHEDD_DOWN;
    time_stamp = now();
    if (flags & startd_available) {
        flags &= ~startd_available;
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name_.c_str());
        update_serverpath();
    }
    if (flags & schedd_up) schedd_down();
}

// Charges this machine with the steps it was running before a restart. It runs under the machine
// lock, so it cannot take the steps' own locks; each charged step is put in `windows` for
// startdInfo to finish after that lock is released.
void cmMachine::account_recovered_steps(const char* fn, std::vector<Ref<cmStep>>& windows) {
    int preemption = ZvConfig::this_cluster->preemption_support();
    auto charge = [&](cmStep* st) {
        // A preempted step's network is charged only where preemption keeps it.
        bool network = !(st->state == STATE_PREEMPTED && preemption != 3);
        for (const StepMachineTasks& mt : step_machine_tasks(st)) {
            // A step can span several machines; only its share on this one is charged here.
            if (mt.machine != this) continue;
            take_cpus(this, mt.usage, st->pcoreReq);
            if (!network) continue;
            for (ZvNetworkUsage* u : st->networkUsages)
                for (ZvAdapter* a : usage_adapters_of(this, u)) a->charge_usage(u->windows_per_task(), mt.tasks);
        }
        // What is charged here is given back when the step ends.
        if (network && !st->networkUsages.empty()) st->windowsCharged = 1;
        windows.emplace_back(st, fn);
    };
    std::vector<Ref<cmStep>> steps;
    // The swap empties the member list in one go while the local list keeps the steps referenced
    // during the loop.
    steps.swap(unaccounted_recovery_steps_list);
    // A step is listed once per node it has here and its charge covers all
    // of them: it is charged at its first entry only.
    std::vector<cmStep*> charged;
    for (Ref<cmStep>& held : steps) {
        cmStep* st = held.get();
        // A step listed three times is charged once, but each of its entries still goes through
        // the removal from the preemption list below, which takes out one match per entry.
        if (std::find(charged.begin(), charged.end(), st) == charged.end()) {
            charged.push_back(st);
            charge(st);
        }
        auto it = std::find(preemption_recovery_steps_list.begin(), preemption_recovery_steps_list.end(), held);
        if (it != preemption_recovery_steps_list.end()) {
            dprintfx(D_FULLDEBUG, "Removing step %s from preemption_recovery_steps_list.\n", st->id().c_str());
            preemption_recovery_steps_list.erase(it);
        }
        dprintfx(D_ALWAYS, "Removing step %s from unaccounted_recovery_steps_list.\n", st->id().c_str());
        // Done last, since `st` is a plain pointer used up to the line above. The step itself
        // lives on through the reference stored in `windows`.
        held.reset();
    }
}
