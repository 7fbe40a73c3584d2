/*
 * Copies one machine's state into flat records of C strings and numbers and prints them as
 * labelled listings. CreateMachStatusLong gathers run policy, class, adapter and resource data,
 * DisplayLongFormat prints it and FreeMachStatusLong releases it; a shorter trio does the same for
 * adapters. The records own their text, and the create functions free old text in several fields
 * before storing new, so a record must be zeroed before its first use. Both display functions
 * print a separator line when given null.
 */
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdMessages.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {

// As the largest int, this is neutral in std::min, so a missing limit needs no branch of its own.
constexpr int UNLIMITED = INT_MAX;

const char* txt(const char* s) { return s ? s : ""; }

// The one-line description of an adapter.
string adapter_line(const ZvAdapter* a) {
    string s = a->adapterName();
    s += "(";
    s += a->networkType();
    s += ")";
    return s;
}

// Without at_least_zero a negative size is printed as it is, for example "-1 kb"; with it the text
// is "0 kb".
string size_text(int64_t v, const char* unit, bool at_least_zero) {
    if (at_least_zero && v < 0) v = 0;
    return string::format("%lld %s", (long long)v, unit);
}

// A time in seconds since the epoch, 64-bit.
string time_text(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[64];
    // Either call can fail, and the text is then left blank. A time of 0 is not a failure: it
    // prints as the epoch in local time.
    if (!localtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) == 0) return "";
    return string(buf);
}

// Fills five text fields from the run policy's classes. Without a policy the strings stay empty
// but are still stored, so a refilled record doesn't show the classes of the previous machine.
void class_lists(const ZvMachine* m, MACH_STATUS_LONG* rec) {
    string configured, available, draining, drained, steps;
    std::vector<string> seen;
    const ZvRunpolicy* p = m->runpolicy;
    if (p) {
        int max_starters = p->max_starters() < 0 ? UNLIMITED : p->max_starters();
        const bool startd = m->get_startd_runs_here() != 0;
        // With no startd on the machine the limit is 0, which keeps a class that allows 3 starters
        // out of the configured list.
        const int startd_limit = startd ? UNLIMITED : 0;
        const string& st = m->startd_state();
        int free_starters = 0;
        // In these states, or with no startd here, free_starters stays 0 and the available list
        // comes out empty.
        if (startd && st != "Down" && st != "Suspend" && st != "Drain" && st != "Flush") {
            long long used = 0;
            for (const ZvRunclass* c : p->runclasses())
                if (c) used += c->starters_in_use();
            // The sum and the difference are 64-bit, so adding up many classes doesn't overflow an
            // int. More starters in use than allowed gives 0 rather than a negative count.
            long long f = (long long)max_starters - used;
            free_starters = f < 0 ? 0 : (int)f;
        }
        // Example: max_starters is 4, class A allows 3 with 1 in use, and class B allows 4 with 1
        // in use. free_starters is 4 - 2 = 2. Configured reads "A(3) B(4)" and available reads
        // "A(2) B(2)", as B's own 3 is cut to 2. The available counts draw on the same free
        // starters, so they must not be added up.
        for (const ZvRunclass* c : p->runclasses()) {
            if (!c) continue;
            int count = std::min({c->max_starters(), startd_limit, max_starters});
            if (count != 0) configured += string::format("%s(%d) ", c->name().c_str(), count);
            const bool is_draining = (c->flags() & ZvRunclass::FLAG_DRAINED) != 0;
            if (!is_draining) {
                int f = c->max_starters() - c->starters_in_use();
                if (f < 0) f = 0;
                if (f > free_starters) f = free_starters;
                if (f != 0) available += string::format("%s(%d) ", c->name().c_str(), f);
            }
            // The flag alone doesn't tell whether the class is empty: starters still in use put it
            // under draining, none under drained. On a machine that is Down it goes in neither
            // list.
            if (st != "Down" && is_draining) {
                if (c->starters_in_use() == 0) drained += c->name() + " ";
                else if (c->starters_in_use() > 0) draining += c->name() + " ";
            }
            // A step that turns up under more than one class is kept once, in first-seen order.
            for (const string& s : c->step_names())
                if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i) steps += " ";
        steps += seen[i];
    }
    zvs_set(&rec->configured_classes, configured.c_str());
    zvs_set(&rec->available_classes, available.c_str());
    zvs_set(&rec->draining_classes, draining.c_str());
    zvs_set(&rec->drained_classes, drained.c_str());
    zvs_set(&rec->running_steps, steps.c_str());
}

// Kind 0 is tied to other code: CreateMachStatusLong fills mcms only for it, and DisplayLongFormat
// compares against this exact name before printing them.
const char* pcell_name(int kind) {
    switch (kind) {
    case 0: return "PCELL_MCM_AFFINITY";
    case 1: return "PCELL_CPU_LIST";
    case 2: return "PCELL_NONE";
    default: return "PCELL_UNKNOWN";
    }
}

// Empty text becomes null, so an unset expression and an empty one look the same in the record;
// txt later prints both as blank.
char* opt_text(const string& s) { return s.empty() ? nullptr : zvs_strdup(s.c_str()); }

void set_opt(char** field, const string* s) {
    // The field must hold null or heap text here, since free is called on whatever it contains.
    std::free(*field);
    *field = s ? opt_text(*s) : nullptr;
}

}  // namespace

// Scales by 1024 until the value is below that or the unit is E, and shows one decimal only when
// the scaled result isn't whole: 1000 gives "1000", 1536 gives "1.5K" and 16777216 gives "16M".
// Negative input counts as 0.
string AbbreviatedByteFormat2(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    static const char* units[] = {"", "K", "M", "G", "T", "P", "E"};
    double v = (double)bytes;
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    if (u == 0) return string::format("%lld", (long long)bytes);
    if (v == (double)(long long)v) return string::format("%lld%s", (long long)v, units[u]);
    return string::format("%.1f%s", v, units[u]);
}

// Writes one "id:flag" pair per network id, separated by commas in first-seen order. The flag is 1
// if at least one chosen adapter on the network has port state 1: ports in states 0 and 1 on
// network 5 give "5:1". A null machine leaves out untouched, while a machine with no matching
// adapter sets it to empty text.
void MachineConnectivityInfo(const ZvMachine* m, string& out) {
    if (!m) return;
    std::vector<const ZvAdapter*> chosen;
    auto take = [&](const ZvAdapter* a) {
        if (a && a->isType(67) && !a->isType(70)) chosen.push_back(a);
    };
    // With an aggregate adapter present, only the adapters managed by aggregates are considered;
    // the others in the machine's own list are passed over.
    if (MachineHasAggregateAdapter(m)) {
        for (ZvAdapter* a : m->adapters())
            if (a && a->isType(ZvAdapter::KIND_AGGREGATE))
                if (auto* mgr = dynamic_cast<ZvAdapterManager*>(a))
                    for (ZvSwitchAdapter* s : mgr->managed()) take(s);
    } else {
        for (ZvAdapter* a : m->adapters()) take(a);
    }
    std::vector<ZVSTATUS_MACH_CONN*> conns;
    for (const ZvAdapter* a : chosen) {
        const uint64_t id = (uint64_t)a->networkId();
        const int connected = a->portState() == 1 ? 1 : 0;
        auto it = std::find_if(conns.begin(), conns.end(), [&](ZVSTATUS_MACH_CONN* c) { return c->network_id == id; });
        // A later adapter can turn the flag on but never off, so the flag doesn't depend on
        // adapter order.
        if (it != conns.end()) {
            if (connected) (*it)->connected = 1;
            continue;
        }
        auto* c = static_cast<ZVSTATUS_MACH_CONN*>(std::calloc(1, sizeof(ZVSTATUS_MACH_CONN)));
        if (!c) OutOfMemory();
        c->network_id = id;
        c->connected = connected;
        conns.push_back(c);
    }
    string text;
    for (size_t i = 0; i < conns.size(); ++i) {
        if (i) text += ",";
        text += string::format("%llu:%d", (unsigned long long)conns[i]->network_id, conns[i]->connected);
        // Each entry is freed once its text is written, so conns must not be used after this loop.
        std::free(conns[i]);
    }
    out = text;
}

// Some fields build on earlier ones, so their order matters: state needs running_tasks, and
// config_time_stamp needs startd_avail. Without a run policy or a cluster, the expression and
// priority texts taken from them become null.
void CreateMachStatusLong(const ZvMachine* m, MACH_STATUS_LONG* rec, const string& cluster_name,
                          const ZvClusterStatus* cluster) {
    (void)cluster_name;
    zvs_set(&rec->name, m->name().c_str());
    rec->running_tasks = m->running_task_count();
    rec->schedd_avail = m->schedd_state() == 7 ? 0 : 1;
    rec->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    const char* st = m->startd_state().c_str();
    // Drain is reported by what is still running: Draining while there are tasks, Drained once
    // there are none.
    if (m->startd_state() == "Drain") st = rec->running_tasks != 0 ? "Draining" : "Drained";
    zvs_set(&rec->state, st);
    zvs_set(&rec->opsys, m->get_opsys().c_str());
    zvs_set(&rec->arch, m->get_arch().c_str());
    zvs_set(&rec->machine, m->name().c_str());

    const ZvRunpolicy* p = m->runpolicy;
    set_opt(&rec->start, p ? &p->start_text() : nullptr);
    set_opt(&rec->suspend, p ? &p->expression_text(ZV_RunpolicySuspend) : nullptr);
    set_opt(&rec->cont, p ? &p->expression_text(ZV_RunpolicyContinue) : nullptr);
    set_opt(&rec->vacate, p ? &p->expression_text(ZV_RunpolicyVacate) : nullptr);
    set_opt(&rec->kill, p ? &p->expression_text(ZV_RunpolicyKill) : nullptr);
    set_opt(&rec->machine_mode, p ? &p->machine_mode() : nullptr);
    set_opt(&rec->machprio, cluster ? &cluster->machprio : nullptr);
    set_opt(&rec->sysprio, cluster ? &cluster->sysprio : nullptr);

    rec->virtual_memory = m->get_swap_space();
    rec->entered_state = m->get_startd_enteredstate();
    rec->disk = m->get_disk();
    // Idle times of 10000 and up are stored as 9999, so large values stay at four digits.
    rec->keyboard_idle = m->get_keyboard_idle() >= 10000 ? 9999 : m->get_keyboard_idle();
    rec->tmp = m->get_tmp();
    rec->load_avg = m->get_load_average() < 0 ? 0.0 : m->get_load_average();
    rec->free_real_memory = m->get_free_real_memory();
    rec->pages_freed = m->get_pages_freed();
    rec->pages_scanned = m->get_pages_scanned();
    rec->pages_paged_in = m->get_pages_paged_in();
    rec->pages_paged_out = m->get_pages_paged_out();
    rec->large_page_size = m->get_large_page_size();
    rec->large_page_count = m->get_large_page_count();
    rec->free_large_page_count = m->get_large_page_free();
    rec->total_memory = m->get_total_real_memory();

    class_lists(m, rec);

    string pools, features;
    for (int n : m->get_pool_list()) pools += string::format("%d ", n);
    for (const string& f : m->get_feature_list()) features += f + " ";
    zvs_set(&rec->pool, pools.c_str());
    zvs_set(&rec->feature, features.c_str());

    string conn;
    MachineConnectivityInfo(m, conn);
    zvs_set(&rec->fabric_connectivity, conn.c_str());

    std::vector<string> lines;
    for (const ZvAdapter* a : m->adapters()) {
        if (!a) continue;
        string l = adapter_line(a);
        // Adapters with the same name and type give the same line, which is kept once.
        if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
    }
    std::free(rec->adapter);
    rec->adapter = VectorStringToChar3(&lines, 1);

    std::vector<string> res = MachineResourceTexts(m);
    std::free(rec->consumable_resources);
    rec->consumable_resources = VectorStringToChar4(res, " ", 2048);

    std::free(rec->mcms);
    // The pointer is cleared because only type 0 stores a new one; otherwise text already freed
    // would be freed again later.
    rec->mcms = nullptr;
    if (m->pcell_support_type == 0) {
        string text = MachineMcmText(m);
        text.margin("                      ");
        text.strip();
        rec->mcms = zvs_strdup(text.c_str());
    }
    zvs_set(&rec->pcell_support_type, pcell_name(m->pcell_support_type));
    rec->memory = m->get_real_memory();
    // A missing policy gives -1 here but INT_MAX for max_dstg_starters, which also turns a
    // negative limit into INT_MAX.
    rec->max_starters = p ? p->max_starters() : -1;
    rec->max_dstg_starters = p ? (p->max_dstg_starters() < 0 ? INT_MAX : p->max_dstg_starters()) : INT_MAX;
    rec->prestarted_starters = p ? p->prestarted_starters() : 0;
    // A machine whose startd is down gets 0, which the listing prints as the epoch in local time
    // rather than as blank.
    rec->config_time_stamp = rec->startd_avail == 1 ? m->get_startd_configtime() : 0;
    rec->cpus = m->get_cpus();
    rec->speed = m->get_machine_speed();
    zvs_set(&rec->subnet, m->get_subnet().c_str());
    rec->master_mach_priority = m->get_master_node_exclusive() ? 1.0 : 0.0;
    rec->custom_metric = m->get_custom_metric();
    rec->schedd_running = m->schedd_running_jobs;
    rec->pending = m->pending_jobs;
    rec->starting = m->starting_jobs;
    rec->idle = m->idle_jobs;
    rec->unexpanded = m->unexpanded_jobs;
    rec->held = m->held_jobs;
    rec->removed = m->removed_jobs;
    rec->removed_pending = m->remove_pending_jobs;
    rec->completed = m->completed_jobs;
    rec->total_jobs = m->total_jobs;
    zvs_set(&rec->schedd_state, schedd_state_name(m->schedd_state()));
    rec->time_stamp = m->time_stamp;
    string resv;
    for (size_t i = 0; i < m->get_reservation_list().size(); ++i) {
        if (i) resv += " ";
        resv += m->get_reservation_list()[i];
    }
    zvs_set(&rec->reservations, resv.c_str());
    rec->reservation_permitted = m->get_reservation_permitted();
    const int smt = m->get_smt_state();
    zvs_set(&rec->smt, smt == 0 ? "Disabled" : (smt == 1 || smt == 3) ? "Enabled" : "Not Supported");
    const int pn = m->get_provision_node();
    zvs_set(&rec->provision_node, pn == 1 ? "FULL" : pn == 2 ? "SHARE" : "NONE");
}

// Frees the text but not the record itself. The list has to name every owned text field, as the
// memset drops the pointers and the text of one left out would leak. Zeroing also makes a second
// call harmless and the record ready to fill again.
void FreeMachStatusLong(MACH_STATUS_LONG* rec) {
    if (!rec) return;
    char** texts[] = {&rec->name, &rec->state, &rec->opsys, &rec->arch, &rec->machine, &rec->start, &rec->suspend,
                      &rec->cont, &rec->vacate, &rec->kill, &rec->machine_mode, &rec->machprio, &rec->sysprio,
                      &rec->configured_classes, &rec->available_classes, &rec->draining_classes,
                      &rec->drained_classes, &rec->pool, &rec->fabric_connectivity, &rec->adapter, &rec->feature,
                      &rec->consumable_resources, &rec->mcms, &rec->pcell_support_type, &rec->subnet,
                      &rec->schedd_state, &rec->running_steps, &rec->reservations, &rec->smt, &rec->provision_node};
    for (char** t : texts) std::free(*t);
    std::memset(rec, 0, sizeof *rec);
}

void DisplayLongFormat(MACH_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 15, 74, "%s\n", std::string(79, '=').c_str());
        return;
    }
    // These helpers pair a message number and a format with one argument type: S needs a string
    // conversion, D an int, F a double and L a long long. The format is a parameter, so the
    // compiler can't check it against the value, and each call has to pick the helper that
    // matches.
    auto S = [](int n, const char* fmt, const string& v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        dprintfx(0x83, 15, n, fmt, v.c_str());
#pragma GCC diagnostic pop
    };
    auto D = [](int n, const char* fmt, int v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        dprintfx(0x83, 15, n, fmt, v);
#pragma GCC diagnostic pop
    };
    auto F = [](int n, const char* fmt, double v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        dprintfx(0x83, 15, n, fmt, v);
#pragma GCC diagnostic pop
    };
    auto L = [](int n, const char* fmt, int64_t v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        dprintfx(0x83, 15, n, fmt, (long long)v);
#pragma GCC diagnostic pop
    };
    // Negative sizes or counts become 0. Four pages of 16777216 bytes make 67108864, printed as
    // "64M".
    auto pages = [](int64_t size, int64_t count) {
        if (size < 0) size = 0;
        if (count < 0) count = 0;
        return AbbreviatedByteFormat2(size * count);
    };
    S(8, "Name                = %1$s\n", txt(r->name));
    S(9, "Machine             = %1$s\n", txt(r->machine));
    S(10, "Arch                = %1$s\n", txt(r->arch));
    S(11, "OpSys               = %1$s\n", txt(r->opsys));
    S(12, "SYSPRIO             = %1$s\n", txt(r->sysprio));
    S(13, "MACHPRIO            = %1$s\n", txt(r->machprio));
    S(116, "VirtualMemory       = %1$s\n", size_text(r->virtual_memory, "kb", true));
    S(117, "Disk                = %1$s\n", size_text(r->disk, "kb", false));
    D(16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
    S(118, "Tmp                 = %1$s\n", size_text(r->tmp, "kb", false));
    F(18, "LoadAvg             = %1$f\n", r->load_avg);
    S(19, "ConfiguredClasses   = %1$s\n", txt(r->configured_classes));
    S(20, "AvailableClasses    = %1$s\n", txt(r->available_classes));
    S(21, "DrainingClasses     = %1$s\n", txt(r->draining_classes));
    S(22, "DrainedClasses      = %1$s\n", txt(r->drained_classes));
    S(23, "Pool                = %1$s\n", txt(r->pool));
    S(92, "FabricConnectivity  = %1$s\n", txt(r->fabric_connectivity));
    S(24, "Adapter             = %1$s\n", txt(r->adapter));
    S(25, "Feature             = %1$s\n", txt(r->feature));
    D(26, "Max_Starters        = %1$d\n", r->max_starters);
    D(245, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    D(131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    S(130, "Total Memory        = %1$s\n", size_text(r->total_memory, "mb", true));
    S(119, "Memory              = %1$s\n", size_text(r->memory, "mb", true));
    S(120, "FreeRealMemory      = %1$s\n", size_text(r->free_real_memory, "mb", false));
    // A page size of 0 or less prints "undefined" here, and the two memory lines that follow then
    // show 0.
    S(127, "LargePageSize       = %1$s\n",
      r->large_page_size <= 0 ? string("undefined") : AbbreviatedByteFormat2(r->large_page_size));
    S(128, "LargePageMemory     = %1$s\n", pages(r->large_page_size, r->large_page_count));
    S(129, "FreeLargePageMemory = %1$s\n", pages(r->large_page_size, r->free_large_page_count));
    L(121, "PagesFreed          = %1$lld\n", r->pages_freed);
    L(122, "PagesScanned        = %1$lld\n", r->pages_scanned);
    L(123, "PagesPagedIn        = %1$lld\n", r->pages_paged_in);
    L(124, "PagesPagedOut       = %1$lld\n", r->pages_paged_out);
    S(98, "ConsumableResources = %1$s\n", txt(r->consumable_resources));
    S(28, "ConfigTimeStamp     = %1$s\n", time_text(r->config_time_stamp));
    D(29, "Cpus                = %1$d\n", r->cpus);
    dprintfx(3, "PcellSupportType     = %s\n", txt(r->pcell_support_type));
    // The name is tested for null first, as strcmp can't take a null pointer.
    if (r->pcell_support_type && std::strcmp(r->pcell_support_type, "PCELL_MCM_AFFINITY") == 0) {
        dprintfx(3, "Mcms                = ");
        dprintfx(3, "%s\n", txt(r->mcms));
    }
    F(30, "Speed               = %1$f\n", r->speed);
    S(31, "Subnet              = %1$s\n", txt(r->subnet));
    F(32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
    D(33, "CustomMetric        = %1$d\n", r->custom_metric);
    D(34, "StartdAvail         = %1$d\n", r->startd_avail);
    S(35, "State               = %1$s\n", txt(r->state));
    S(36, "EnteredCurrentState = %1$s\n", time_text(r->entered_state));
    S(37, "START               = %1$s\n", txt(r->start));
    S(38, "SUSPEND             = %1$s\n", txt(r->suspend));
    S(39, "CONTINUE            = %1$s\n", txt(r->cont));
    S(40, "VACATE              = %1$s\n", txt(r->vacate));
    S(41, "KILL                = %1$s\n", txt(r->kill));
    S(82, "Machine Mode        = %1$s\n", txt(r->machine_mode));
    D(231, "Running Tasks       = %1$d\n", r->running_tasks);
    D(43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    S(44, "ScheddState         = %1$s\n", txt(r->schedd_state));
    D(45, "ScheddRunning       = %1$d\n", r->schedd_running);
    D(46, "Pending             = %1$d\n", r->pending);
    D(47, "Starting            = %1$d\n", r->starting);
    D(48, "Idle                = %1$d\n", r->idle);
    D(49, "Unexpanded          = %1$d\n", r->unexpanded);
    D(50, "Held                = %1$d\n", r->held);
    D(51, "Removed             = %1$d\n", r->removed);
    D(52, "RemovedPending      = %1$d\n", r->removed_pending);
    D(53, "Completed           = %1$d\n", r->completed);
    D(54, "TotalJobs           = %1$d\n", r->total_jobs);
    S(132, "Running Steps       = %1$s\n", txt(r->running_steps));
    S(133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
    S(134, "Reservations        = %1$s\n", txt(r->reservations));
    S(211, "SMT                 = %1$s\n", txt(r->smt));
    S(253, "ProvisionNode       = %1$s\n", txt(r->provision_node));
    S(55, "TimeStamp           = %1$s\n", time_text(r->time_stamp));
}

// Builds one block per named adapter: its own line, then for an aggregate a line for each adapter
// it manages. Blocks are compared whole, so two aggregates whose managed adapters read differently
// both stay, and exact repeats are dropped.
void CreateAdapterStatusLong(const ZvMachine* m, ADAPTER_STATUS_LONG* rec) {
    zvs_set(&rec->name, m->name().c_str());
    std::vector<string> texts;
    for (const ZvAdapter* a : m->adapters()) {
        if (!a || a->adapterName().empty()) continue;
        string t = adapter_line(a) + "\n";
        if (a->isType(ZvAdapter::KIND_AGGREGATE))
            if (auto* mgr = dynamic_cast<const ZvAdapterManager*>(a))
                for (const ZvSwitchAdapter* s : mgr->managed()) t += adapter_line(s) + "\n";
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
    std::free(rec->adapter);
    rec->adapter = VectorStringToChar3(&texts, 0);
}

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec) {
    if (!rec) return;
    std::free(rec->name);
    std::free(rec->adapter);
    // Clearing both pointers lets the function run twice on a record without freeing the text
    // twice.
    rec->name = rec->adapter = nullptr;
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec) {
    if (!rec) {
        dprintfx(0x83, 15, 74, "%s\n", std::string(79, '=').c_str());
        return;
    }
    dprintfx(3, "%s\n", txt(rec->name));
    // Null and empty adapter text are treated alike, so a machine without named adapters gets the
    // notice instead of a blank line.
    if (rec->adapter && *rec->adapter) dprintfx(3, "%s\n", rec->adapter);
    else dprintfx(0x83, 15, 250, "No adapter found\n\n");
}
