#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"

namespace {

std::vector<string> owned_list;

struct CLUSTER_RES {
    char* name;
    uint64_t total;
    uint64_t available;
};

int Comp_CLUSTER_RES(const void* a, const void* b) {
    const CLUSTER_RES* x = *static_cast<CLUSTER_RES* const*>(a);
    const CLUSTER_RES* y = *static_cast<CLUSTER_RES* const*>(b);
    if (!x->name || !y->name) return 0;
    return std::strcmp(x->name, y->name);
}

}  // namespace

void GetScheduleByResourcesList(const ZvClusterStatus* cluster) {
    owned_list = cluster ? cluster->schedule_by_resources : std::vector<string>();
    schedule_by_resources_list = &owned_list;
}

void ProcessClusterSchedulerTypeInfo(const ZvClusterStatus* cluster) {
    const char* name = cluster ? cluster->scheduler_name.c_str() : "";
    if (cluster && cluster->nimbrel_enabled == 1)
        dprintfx(0x83, 15, 182, "The %1$s scheduler with Nimbrel support is in use\n\n", name);
    else
        dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", name);
}

void ProcessClusterResourceInfo(const ZvClusterStatus* cluster) {
    GetScheduleByResourcesList(cluster);
    const std::vector<string>& sbr = *schedule_by_resources_list;
    std::vector<CLUSTER_RES*> rows;
    bool footnote = false;
    if (cluster) {
        const size_t nf = cluster->floating_names.size();
        for (size_t i = 0; i < nf; ++i) {
            const string& fname = cluster->floating_names[i];
            const uint64_t total = i < cluster->floating_totals.size() ? (uint64_t)cluster->floating_totals[i] : 0;
            const uint64_t avail =
                i < cluster->floating_available.size() ? (uint64_t)cluster->floating_available[i] : 0;
            auto* r = static_cast<CLUSTER_RES*>(std::calloc(1, sizeof(CLUSTER_RES)));
            if (!r) OutOfMemory();
            std::string name = fname.str();
            const bool listed = std::any_of(sbr.begin(), sbr.end(),
                                            [&](const string& s) { return CmpNoCase(s, fname) == 0; });
            if (!listed) {
                footnote = true;
                if (name.size() < 30 || W_option) name += "*";
                else name = name.substr(0, 28) + "-*";
            } else if (name.size() > 30 && !W_option) {
                name = name.substr(0, 29) + "-";
            }
            r->name = zvs_strdup(name.c_str());
            r->total = total;
            r->available = avail;
            if (total > 10000000000000ULL) F_resource_larger = 1;
            rows.push_back(r);
        }
    }
    if (rows.empty()) {
        dprintfx(0x83, 15, 106, "%1$s: No floating consumable resource is defined in this Zorvane cluster.\n", MyName);
        return;
    }
    std::qsort(rows.data(), rows.size(), sizeof rows[0], Comp_CLUSTER_RES);
    init_default_disp_recs();
    if (W_option)
        for (CLUSTER_RES* r : rows) resize_disp_rec(&dispRecs[17], r->name);
    const int cols[] = {17, 18, 19};
    string line, rule;
    const char* dash = catgets(catd, 15, 212, "-");
    for (int i = 0; i < 3; ++i) {
        DISPLAY_RECORD* c = &dispRecs[cols[i]];
        const char* h = column_header(*c);
        resize_disp_rec(c, h);
        string cell;
        print_with_width(cell, c, h, 0);
        if (i) line += " ";
        line += cell;
    }
    for (int i = 0; i < 3; ++i) {
        string cell;
        print_separator(cell, &dispRecs[cols[i]], dash);
        if (i) rule += " ";
        rule += cell;
    }
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
    dprintfx(0x83, 15, 6, "%1$s\n", rule.c_str());
    for (CLUSTER_RES* r : rows) {
        string a, b, c;
        print_with_width(a, &dispRecs[17], r->name, 0);
        print_with_width(b, &dispRecs[18], string::format("%-llu", (unsigned long long)r->available).c_str(), 0);
        print_with_width(c, &dispRecs[19], string::format("%-llu", (unsigned long long)r->total).c_str(), 0);
        dprintfx(0x83, 15, 6, "%1$s\n", (a + " " + b + " " + c).c_str());
        std::free(r->name);
        std::free(r);
    }
    if (footnote) {
        NewLine();
        dprintfx(0x83, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
}
