// The server path: the order of the machines by MACHPRIO, the decision
// whether a machine belongs on it after a report, and the updater thread
// that applies the decisions.
#include "cm/machines/ReservationService.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/RecordServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/MachineServices.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <thread>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"

namespace {
std::atomic<int> outstanding_threads{0};
std::atomic<int> threads_started{0};

constexpr float MACHPRIO_FAILED = -1000000000.0f;
constexpr int kUpdateGatherMicroseconds = 1000;
}  // namespace

// ---------------------------------------------------------------- server paths

namespace {
// A priority as the order sees it: NaN counts as the lowest value (as
// -infinity), so that the order is total.
double ordered_prio(float p) { return std::isnan(p) ? -HUGE_VAL : p; }
}  // namespace

int machine_prio_compare(const void* a, const void* b) {
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    double px = ordered_prio(x->machprio), py = ordered_prio(y->machprio);
    if (py > px) return 1;
    if (px > py) return -1;
    // Names compared by their numbers where both have one (the same answer).
    const uint64_t ox = x->name_order(), oy = y->name_order();
    if (ox && oy) return ox < oy ? -1 : (ox > oy ? 1 : 0);
    int c = strcmpx(x->name().c_str(), y->name().c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int RESmachine_prio_compare(const void* a, const void* b) {
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    if (x->res_already_reserved != y->res_already_reserved) return x->res_already_reserved > y->res_already_reserved ? -1 : 1;
    if (x->res_prio != y->res_prio) return x->res_prio > y->res_prio ? -1 : 1;
    if (x->running_steps_endtime != y->running_steps_endtime)
        return x->running_steps_endtime < y->running_steps_endtime ? -1 : 1;
    return machine_prio_compare(a, b);
}

namespace {
// machine_prio_compare's order as a key kept in the server path's nodes:
// the priority (higher first, NaN last, -0 as 0) by its bits, then the name
// number; a machine without one leaves a tie of priorities to the names.
BTreeKey machine_prio_key(const void* m) {
    const cmMachine* x = static_cast<const cmMachine*>(m);
    double later = -ordered_prio(x->machprio);
    if (later == 0) later = 0;
    uint64_t bits;
    std::memcpy(&bits, &later, sizeof bits);
    bits = (bits & (uint64_t(1) << 63)) ? ~bits : bits | (uint64_t(1) << 63);
    return {bits, x->name_order()};
}
}  // namespace

MachinePath& serverpath() {
    static MachinePath* p = [] {
        auto* m = new MachinePath(&machine_prio_compare, lockrank::ServerPathIndex);
        // Lookups (two for every machine of every start) compare in the
        // nodes instead of reading machines.
        m->tree().set_key(&machine_prio_key);
        return m;
    }();
    return *p;
}

MachinePath& Cloudserverpath() {
    static MachinePath* p = new MachinePath(&machine_prio_compare, lockrank::CloudServerPath);
    return *p;
}

MachinePath& RESmachinepath() {
    static MachinePath* p = new MachinePath(&RESmachine_prio_compare, lockrank::ReservationMachinePath);
    return *p;
}

void BTreeMemberTraits<cmMachine>::print(cmMachine* m) {
    zvbtree::print_machine_line(m->name().c_str(), m->lock(), [m](double& prio, double& load) {
        prio = m->machprio;
        load = m->adjusted_loadavg;
    });
}

bool cmMachine::eval_machprio(double load, float& out) {
    ClusterPin c = ZvConfig::this_cluster.get();
    return eval_machprio(*c, load, out);
}

namespace {
// MACHPRIO is mostly a function of the load alone (the default is
// 0 - (LoadAvg)), and the raised loads of a pass repeat from machine to
// machine. An evaluation that asked the machine for LoadAvg and nothing else
// is kept by its load, per thread, for the expression of that text: the same
// load gives the same value and status again.
class LoadOnlyWatch : public ExprContext {
public:
    explicit LoadOnlyWatch(const ExprContext& machine) : machine_(machine) {}
    bool fetch(const string& name, ExprValue& out) const override {
        if (strcasecmp(name.c_str(), "LoadAvg") != 0) other_ = true;
        return machine_.fetch(name, out);
    }
    bool other() const { return other_; }

private:
    const ExprContext& machine_;
    mutable bool other_ = false;
};

class MachprioByLoad {
public:
    // The kept status and value of `e` at `load`; false when none is kept.
    bool find(const ExprStatement* e, double load, int& rc, float& value) {
        if (!same(e)) return false;
        const Entry& x = entries_[slot(load)];
        if (!x.used || x.load != bits(load)) return false;
        rc = x.rc;
        value = x.value;
        return true;
    }
    void keep(const ExprStatement* e, double load, int rc, float value) {
        if (!e || e->source.empty()) return;
        if (!same(e)) {
            expr_ = e;
            source_ = e->source.str();
            for (Entry& x : entries_) x.used = false;
        }
        entries_[slot(load)] = {bits(load), value, rc, true};
    }

private:
    struct Entry {
        uint64_t load = 0;
        float value = 0;
        int rc = 0;
        bool used = false;
    };
    static constexpr int kSlots = 128;
    static uint64_t bits(double d) {
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    }
    static size_t slot(double load) { return (size_t)((bits(load) * 0x9E3779B97F4A7C15ull) >> 57); }
    // A statement freed with its configuration may leave its address to
    // another: its text tells them apart.
    bool same(const ExprStatement* e) const { return e && e == expr_ && e->source.str() == source_; }

    const ExprStatement* expr_ = nullptr;
    std::string source_;
    Entry entries_[kSlots];
};
thread_local MachprioByLoad machprio_by_load;
}  // namespace

bool cmMachine::eval_machprio(const ZvCluster& cluster, double load, float& out) {
    const ExprStatement* e = cluster.machprio();
    float v = 0;
    int rc = 0;
    if (!machprio_by_load.find(e, load, rc, v)) {
        double saved = load_avg_;
        load_avg_ = load;
        MachineExprContext ctx(*this);
        LoadOnlyWatch watch(ctx);
        rc = evaluate_float(e, v, {&watch});
        load_avg_ = saved;
        if (!watch.other()) machprio_by_load.keep(e, load, rc, v);
    }
    if (rc < 0) return false;
    out = v;
    return true;
}

void cmMachine::adjust_loadavg(int n) {
    // One hold of the configuration for the increment and MACHPRIO.
    ClusterPin cluster = ZvConfig::this_cluster.get();
    adjust_loadavg(n, *cluster);
}

void cmMachine::adjust_loadavg(int n, const ZvCluster& cluster) {
    double L = load_avg_;
    double I = cluster.loadavg_increment();
    if (loadavg_adjustments <= 0) adjusted_loadavg = (float)(L + n * I);
    else adjusted_loadavg = (float)(adjusted_loadavg + n * I);
    ++loadavg_adjustments;
    // MACHPRIO at the raised load; the load stays as reported, its change
    // marked when the raise moves it (as setting it and setting it back do).
    const double raised = adjusted_loadavg;
    if (!(L == raised)) mark_changed(ZV_MachineLoadAverage);
    float p = 0;
    if (!eval_machprio(cluster, raised, p)) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name_.c_str());
        machprio = MACHPRIO_FAILED;
    } else {
        machprio = p;
        // Once per machine of every start: a machine-class line, not an
        // always line, so a pass at scale does not log per machine.
        DPRINTF_IF(D_MACHINE, "MACHPRIO for machine %s is %f\n", name_.c_str(), machprio);
    }
    new_machprio = machprio;
}

bool cmMachine::check_server_avail() {
    static const char* const fn = "bool_t cmMachine::check_server_avail()";
    if (max_initiators < 1 || (flags & initiators_unverified)) return false;
    int result = 1;
    const ExprStatement* start = runpolicy ? runpolicy->start_expr() : nullptr;
    MachineExprContext ctx(*this);
    if (start && evaluate_bool(start, result, {&ctx}) == EXPR_OK) {
        dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", fn, name_.c_str(), result ? "TRUE" : "FALSE");
        return result != 0;
    }
    dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name_.c_str());
    return false;
}

// ---------------------------------------------------------------- server path

int cmMachine::check_state_avail() const {
    string st = startd_state_;
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name_.c_str(), st.c_str());
    return (st == "Idle" || st == "Running" || st == "Busy") ? 1 : 0;
}

int cmMachine::outstanding_update_threads() { return outstanding_threads.load(); }
int cmMachine::update_threads_started() { return threads_started.load(); }

void cmMachine::update_serverpath() {
    bool cloud = false;
    if (provision_node_ == 2 && !(new_machprio == machprio)) {
        cloud = true;
        if (!Cloudserverpath().dequeue(this))
            dprintfx(D_MACHINE, "machine %s didn't on cloud server path.\n", name_.c_str());
    }
    bool available = (flags & startd_available) && check_state_avail();
    if (available) {
        float p = 0;
        if (!eval_machprio(adjusted_loadavg, p)) {
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name_.c_str());
            new_machprio = MACHPRIO_FAILED;
        } else {
            new_machprio = p;
            dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name_.c_str(), new_machprio);
        }
        available = check_server_avail();
    }
    bool act = true;
    if (flags & on_serverpath) {
        dprintfx(D_MACHINE, "machine %s previously on server path \n", name_.c_str());
        if (available) {
            flags &= ~serverpath_update_pending;
            if (new_machprio == machprio) act = false;
        } else {
            flags |= serverpath_update_pending;
        }
    } else {
        dprintfx(D_MACHINE, "machine %s previously not on server path \n", name_.c_str());
        machprio = new_machprio;
        if (available) {
            running_scheduler().inform_changes(this);
            flags |= serverpath_update_pending;
        } else {
            flags &= ~serverpath_update_pending;
            act = false;
        }
    }
    // A machine waits for at most one update: a later decision made before
    // it is applied is applied with it (the updater reads the flags under the
    // machine lock). One short-lived updater thread applies every waiting
    // update, in batches under one hold of the server path, and ends when
    // none is left.
    bool expected = false;
    if (act && update_thread_outstanding_.compare_exchange_strong(expected, true)) {
        dprintfx(D_MACHINE, "update server path thread with machine %s \n", name_.c_str());
        // The updater's reference, given back once the update is applied.
        queue_serverpath_update(Ref<cmMachine>(this, "cmMachine::start_update_serverpath"));
    }
    if (cloud) {
        if (Cloudserverpath().enqueue(this, nullptr))
            dprintfx(D_MACHINE, "machine %s update into cloud server path.\n", name_.c_str());
    }
}

namespace {
// Machines waiting for their server-path update (each with a reference),
// and whether an updater thread runs.
std::mutex updates_lock;
std::vector<Ref<cmMachine>> updates_waiting;
bool updater_running = false;
std::atomic<int> updates_max_waiting{0};
std::atomic<int> updates_queued{0};
}  // namespace

int cmMachine::serverpath_updates_queued() { return updates_queued.load(); }

void cmMachine::queue_serverpath_update(Ref<cmMachine> m) {
    bool start = false;
    {
        std::lock_guard<std::mutex> g(updates_lock);
        updates_waiting.push_back(std::move(m));
        updates_queued.fetch_add(1);
        int n = (int)updates_waiting.size();
        int seen = updates_max_waiting.load();
        while (n > seen && !updates_max_waiting.compare_exchange_weak(seen, n)) {}
        if (!updater_running) updater_running = start = true;
    }
    if (!start) return;
    outstanding_threads.fetch_add(1);
    threads_started.fetch_add(1);
    int rc = Thread::start(Thread::default_attrs, &cmMachine::drain_serverpath_updates, nullptr, 0,
                           "cmMachine::start_update_serverpath");
    if (rc < 0 && rc != Thread::QUEUED) zvexcept("Cannot start thread for start_update_serverpath. rc = %d", rc);
}

int cmMachine::waiting_serverpath_updates() {
    std::lock_guard<std::mutex> g(updates_lock);
    return (int)updates_waiting.size();
}

int cmMachine::most_waiting_serverpath_updates() { return updates_max_waiting.load(); }

void cmMachine::drain_serverpath_updates(void*) {
    static const char* const fn = "cmMachine::do_update_serverpath";
    for (;;) {
        // Gathers the updates of about a millisecond into one hold of the
        // server path, so that reports seldom wait behind the updater.
        std::this_thread::sleep_for(std::chrono::microseconds(kUpdateGatherMicroseconds));
        // Given back at the end of the round, outside the server path's lock.
        std::vector<Ref<cmMachine>> batch;
        {
            std::lock_guard<std::mutex> g(updates_lock);
            if (updates_waiting.empty()) {
                updater_running = false;
                outstanding_threads.fetch_sub(1);
                return;
            }
            batch.swap(updates_waiting);
        }
        MachinePath& sp = serverpath();
        std::vector<cmMachine*> off;
        {
            dprintfx(D_LOCK, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
            WriteGuard spg(serverpath_lock(), fn);
            dprintfx(D_LOCK, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
            for (const Ref<cmMachine>& m : batch)
                if (m->apply_serverpath_update(sp)) off.push_back(m.get());
            print_serverpath(sp);
            for (cmMachine* m : off) machine_hooks().release_assigned(m);
        }
        dprintfx(D_LOCK, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
    }
}

void cmMachine::start_update_serverpath(void* arg) {
    cmMachine* m = static_cast<cmMachine*>(arg);
    m->do_update_serverpath();
}

void cmMachine::print_serverpath(MachinePath& sp) {
    if (!(zvlog::enabled_mask.load() & D_MACHINE)) return;
    dprintfx(D_MACHINE, "\n");
    dprintfx(D_MACHINE, "Server list reordered\n");
    sp.do_scan(nullptr, 0, 0);
    dprintfx(D_MACHINE, "\n");
}

void cmMachine::do_update_serverpath() {
    static const char* const fn = "cmMachine::do_update_serverpath";
    MachinePath& sp = serverpath();
    dprintfx(D_LOCK, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
    WriteGuard spg(serverpath_lock(), fn);
    dprintfx(D_LOCK, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
    bool off = apply_serverpath_update(sp);
    print_serverpath(sp);
    if (off) machine_hooks().release_assigned(this);
    spg.unlock();
    dprintfx(D_LOCK, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

bool cmMachine::apply_serverpath_update(MachinePath& sp) {
    static const char* const fn = "cmMachine::do_update_serverpath";
    MachineLock ml(this, fn);
    // Decisions made from here on wait for an update of their own.
    update_thread_outstanding_.store(false);
    bool pending = flags & serverpath_update_pending;
    if (pending || !(new_machprio == machprio)) {
        bool removed = sp.do_dequeue(this) == 1;
        if (removed) {
            if (!(flags & on_serverpath)) zvexcept("Machine %s on serverpath and ON_SERVERPATH=OFF.", name_.c_str());
            flags &= ~on_serverpath;
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name_.c_str());
            machprio = new_machprio;
        } else if (!(new_machprio == machprio) && !(std::isnan(machprio) && std::isnan(new_machprio))) {
            zvexcept("Invalid state for machine %s, not on server list and %f != %f.", name_.c_str(), machprio,
                     new_machprio);
        }
        bool removal = pending && removed;
        bool nothing = !pending && !removed;
        if (!removal && !nothing) {
            if ((flags & on_serverpath) || !sp.do_enqueue(this, nullptr))
                zvexcept("Machine %s already in server list.", name_.c_str());
            flags |= on_serverpath;
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name_.c_str(), machprio);
            if (pending && !removed) {
                dprintfx(D_MACHINE, "set machine rescan in machine %s \n", name_.c_str());
                running_scheduler().inform_changes(this);
                for (RunClassRec* r : runclass_records()) r->clearScan();
                dprintfx(D_SCHED, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                if (ZvConfig::this_cluster->negotiator_interval() > 0) machine_hooks().post_dispatch();
            }
        }
        flags &= ~serverpath_update_pending;
    }
    return !(flags & on_serverpath);
}
