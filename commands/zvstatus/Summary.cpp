#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {

constexpr int SUMMARY_FIRST = 128;
constexpr int SUMMARY_GROWTH = 32;

// The machine_list entries by name, so that each answered machine finds
// its first entry without a walk: by the name without case, and by short
// name (entries with a domain, and entries without one).
struct SummaryIndex {
    MACH_STATUS_SUMMARY** array = nullptr;
    std::unordered_map<std::string, int> full, short_of_dotted, undotted;

    static std::string lower(const char* s, size_t n) {
        std::string t(s, n);
        for (char& c : t) c = (char)std::tolower((unsigned char)c);
        return t;
    }
    void build(MACH_STATUS_SUMMARY** arr) {
        array = arr;
        full.clear();
        short_of_dotted.clear();
        undotted.clear();
        for (int i = 0; arr && arr[i]; ++i) {
            const char* n = arr[i]->name;
            const char* dot = std::strchr(n, '.');
            full.emplace(lower(n, std::strlen(n)), i);
            if (dot) short_of_dotted.emplace(lower(n, (size_t)(dot - n)), i);
            else undotted.emplace(lower(n, std::strlen(n)), i);
        }
    }
    // The first entry that names the same machine as `name`, or -1.
    int find(const char* name) const {
        int best = -1;
        auto take = [&](const std::unordered_map<std::string, int>& m, const std::string& k) {
            auto it = m.find(k);
            if (it != m.end() && (best < 0 || it->second < best)) best = it->second;
        };
        const char* dot = std::strchr(name, '.');
        take(full, lower(name, std::strlen(name)));
        if (dot) take(undotted, lower(name, (size_t)(dot - name)));
        else take(short_of_dotted, lower(name, std::strlen(name)));
        return best;
    }
};
SummaryIndex summary_index;

void* zeroed(size_t n, size_t size) {
    void* p = std::calloc(n, size);
    if (!p) OutOfMemory();
    return p;
}

}  // namespace

MACH_STATUS_SUMMARY** CreateMachStatusSummary(const ZvClusterStatus* cluster) {
    int room = SUMMARY_FIRST;
    auto** arr = static_cast<MACH_STATUS_SUMMARY**>(zeroed((size_t)room + 1, sizeof(MACH_STATUS_SUMMARY*)));
    if (!cluster) return arr;
    int n = 0;
    for (const string& name : cluster->machine_list) {
        if (n == room) {
            int grown = room + SUMMARY_GROWTH;
            auto** p = static_cast<MACH_STATUS_SUMMARY**>(std::realloc(arr, ((size_t)grown + 1) * sizeof *arr));
            if (!p) OutOfMemory();
            std::memset(p + room + 1, 0, SUMMARY_GROWTH * sizeof *p);
            arr = p;
            room = grown;
        }
        auto* s = static_cast<MACH_STATUS_SUMMARY*>(zeroed(1, sizeof(MACH_STATUS_SUMMARY)));
        s->name = zvs_strdup(name.c_str());
        s->submit_only = std::find(cluster->submit_only.begin(), cluster->submit_only.end(), name) != cluster->submit_only.end() ? 1 : 0;
        arr[n++] = s;
    }
    summary_index.build(arr);
    return arr;
}

void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** summary, std::vector<string>& not_listed) {
    if (!rec) return;
    if (summary && summary_index.array != summary) summary_index.build(summary);
    const int at = summary && rec->name ? summary_index.find(rec->name) : -1;
    if (at >= 0) {
        MACH_STATUS_SUMMARY* s = summary[at];
        s->present = 1;
        s->schedd_avail = rec->schedd_avail;
        s->startd_avail = rec->startd_avail;
        s->jobs = rec->inq;
        s->running = rec->run;
        return;
    }
    not_listed.push_back(string(rec->name ? rec->name : ""));
}

int AppendToArchOpsysSummary(const ZvMachine* m, ARCH_OPSYS_SUMMARY*** totals) {
    string key;
    if (m->get_arch().empty() && m->get_opsys().empty()) key = "Unknown Arch";
    else key = m->get_arch() + "/" + m->get_opsys();

    ARCH_OPSYS_SUMMARY** arr = *totals;
    if (first_trip || !arr) {
        arr = static_cast<ARCH_OPSYS_SUMMARY**>(zeroed((size_t)max_len + 1, sizeof(ARCH_OPSYS_SUMMARY*)));
        auto* u = static_cast<ARCH_OPSYS_SUMMARY*>(zeroed(1, sizeof(ARCH_OPSYS_SUMMARY)));
        u->key = zvs_strdup("Unknown Arch");
        arr[0] = u;
        cur_len = 1;
        first_trip = 0;
    }
    const int jobs = m->total_jobs;
    const int running = m->running_task_count();
    for (int i = 0; i < cur_len && arr[i]; ++i) {
        if (std::strcmp(arr[i]->key, key.c_str()) != 0) continue;
        arr[i]->machines += 1;
        arr[i]->jobs += jobs;
        arr[i]->running += running;
        *totals = arr;
        return 0;
    }
    if (cur_len >= max_len) {
        const int old = max_len;
        max_len += 32;
        auto** p = static_cast<ARCH_OPSYS_SUMMARY**>(std::realloc(arr, ((size_t)max_len + 1) * sizeof *arr));
        if (!p) OutOfMemory();
        std::memset(p + old + 1, 0, 32 * sizeof *p);
        arr = p;
    }
    auto* e = static_cast<ARCH_OPSYS_SUMMARY*>(zeroed(1, sizeof(ARCH_OPSYS_SUMMARY)));
    e->key = zvs_strdup(key.c_str());
    e->machines = 1;
    e->jobs = jobs;
    e->running = running;
    arr[cur_len++] = e;
    *totals = arr;
    return 0;
}

void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** totals, const std::vector<string>& not_listed,
                    const string& cluster_name, const ZvClusterStatus* cluster) {
    long long machines = 0, jobs = 0, running = 0;
    for (int i = 0; totals && totals[i]; ++i) {
        const ARCH_OPSYS_SUMMARY* t = totals[i];
        if (t->machines == 0 && std::strcmp(t->key, "Unknown Arch") == 0) continue;
        dprintfx(0x83, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", t->key,
                 t->machines, t->jobs, t->running);
        machines += t->machines;
        jobs += t->jobs;
        running += t->running;
    }
    dprintfx(0x83, 15, 233, "Total Machines          %1$5lld machines  %2$5lld  jobs  %3$5lld  running tasks\n",
             machines, jobs, running);
    NewLine();

    const char* active = activeCM ? activeCM : "";
    if (std::strcmp(active, CentralManager.c_str()) != 0) {
        dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", CentralManager.c_str());
        dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", active);
        NewLine();
    } else {
        dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n", active);
        NewLine();
        ProcessClusterSchedulerTypeInfo(cluster);
    }
    if (negotiatorIntervalDisabled) dprintfx(0x83, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!cluster_name.empty()) {
        dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", cluster_name.c_str());
        NewLine();
    }
    if (cluster && cluster->nimbrel_enabled == 1) {
        if (cluster->nimbrel_active == 1) dprintfx(0x83, 15, 180, "Nimbrel is present\n");
        else dprintfx(0x83, 15, 181, "Nimbrel is absent\n");
    }

    int submit = 0, absent = 0;
    for (int i = 0; summary && summary[i]; ++i) {
        const MACH_STATUS_SUMMARY* s = summary[i];
        if (s->submit_only) ++submit;
        else if (!s->present && std::strcmp(s->name, active) != 0) ++absent;
    }
    if (submit > 0) {
        if (submit == 1) dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (int i = 0; summary[i]; ++i)
            if (summary[i]->submit_only) dprintfx(0x83, 15, 6, "%1$s\n", summary[i]->name);
        NewLine();
    }
    if (absent > 0) {
        if (absent == 1) dprintfx(0x83, 15, 80, "The following machine is absent\n");
        else dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n", absent);
        for (int i = 0; summary[i]; ++i) {
            const MACH_STATUS_SUMMARY* s = summary[i];
            if (!s->submit_only && !s->present && std::strcmp(s->name, active) != 0)
                dprintfx(0x83, 15, 6, "%1$s\n", s->name);
        }
        NewLine();
    } else {
        dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (!not_listed.empty()) {
        NewLine();
        if (not_listed.size() == 1)
            dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     (int)not_listed.size());
        for (const string& n : not_listed) dprintfx(0x83, 15, 6, "%1$s\n", n.c_str());
    }
}

void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary) {
    if (!summary) return;
    if (summary_index.array == summary) summary_index.build(nullptr);
    for (int i = 0; summary[i]; ++i) {
        std::free(summary[i]->name);
        std::free(summary[i]);
    }
    std::free(summary);
}

void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** totals) {
    if (!totals) return;
    for (int i = 0; totals[i]; ++i) {
        std::free(totals[i]->key);
        std::free(totals[i]);
    }
    std::free(totals);
}
