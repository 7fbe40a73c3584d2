#include "commands/zvstatus/Pass.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvMachine.h"

void list_machines(const StatusOptions& o, ZvQueryMachines& q, const ZvClusterStatus* cluster,
                   const string& cluster_name) {
    const int mode = o.mode;
    const bool summary_wanted = (mode == 0 || mode == 2) && !o.host_list;
    MACH_STATUS_SUMMARY** summary = summary_wanted ? CreateMachStatusSummary(cluster) : nullptr;
    ARCH_OPSYS_SUMMARY** totals = nullptr;
    std::vector<string> not_listed;
    const int count = q.count();

    MACH_STATUS_SHORT** recs = nullptr;
    if (mode != 1 && mode != 4) {
        recs = static_cast<MACH_STATUS_SHORT**>(std::calloc((size_t)count + 1, sizeof *recs));
        if (!recs) OutOfMemory();
    }
    MACH_STATUS_LONG lrec;
    ADAPTER_STATUS_LONG arec;
    std::memset(&lrec, 0, sizeof lrec);
    std::memset(&arec, 0, sizeof arec);

    int n = 0;
    for (ZvMachine* m = q.firstObj(); m && n < count; m = q.nextObj(), ++n) {
        switch (mode) {
        case 0:
        case 2:
        case 3:
        case 5:
        case 6: {
            auto* r = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof(MACH_STATUS_SHORT)));
            if (!r) OutOfMemory();
            CreateMachStatusShort(m, r, cluster_name);
            recs[n] = r;
            if (summary_wanted) {
                UpdateMachStatusSummary(r, summary, not_listed);
                if (AppendToArchOpsysSummary(m, &totals) != 0) {
                    if (Cmd_Debug) dprintfx(3, "Error encountered in creating zvstatus summary table. Exiting\n");
                    InternalErrors();
                }
            }
            break;
        }
        case 1:
            DisplayLongFormat(nullptr);
            CreateMachStatusLong(m, &lrec, cluster_name, cluster);
            DisplayLongFormat(&lrec);
            break;
        case 4:
            DisplayAdapterLongFormat(nullptr);
            CreateAdapterStatusLong(m, &arec);
            DisplayAdapterLongFormat(&arec);
            break;
        default: InternalErrors();
        }
    }
    if (recs) std::qsort(recs, (size_t)n, sizeof *recs, Name_Comp);

    switch (mode) {
    case 0:
        Set_ShortFormat_Flags(recs, n);
        init_default_disp_recs();
        if (W_option)
            for (int i = 0; i < n; ++i) DisplayShortFormat(8, recs[i]);
        for (int i = 0; i < n; ++i) {
            if (i == 0) DisplayShortFormat(1, nullptr);
            DisplayShortFormat(4, recs[i]);
        }
        break;
    case 2:
        Set_F_FORMAT_Flags(recs, n);
        init_default_disp_recs();
        if (W_option)
            for (int i = 0; i < n; ++i) DisplayUser_F_Format(8, o.codes, o.ncodes, recs[i]);
        for (int i = 0; i < n; ++i) {
            if (i == 0) DisplayUser_F_Format(1, o.codes, o.ncodes, nullptr);
            DisplayUser_F_Format(4, o.codes, o.ncodes, recs[i]);
        }
        break;
    case 3:
        for (int i = 0; i < n; ++i) DisplayUser_R_Format(o.codes, o.ncodes, recs[i]);
        break;
    case 5: {
        init_default_disp_recs();
        bool any = false;
        for (int i = 0; i < n; ++i) any = any || (recs[i]->resources && *recs[i]->resources);
        if (!any) {
            dprintfx(0x83, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                     MyName, "consumable resources");
            break;
        }
        if (W_option)
            for (int i = 0; i < n; ++i) DisplayMachineResourceFormat(8, recs[i]);
        for (int i = 0; i < n; ++i) {
            if (i == 0) {
                DisplayMachineResourceFormat(1, nullptr);
                DisplayMachineResourceFormat(2, nullptr);
            }
            DisplayMachineResourceFormat(4, recs[i]);
            if (!recs[i]->startd_avail) some_startd_is_down = 1;
        }
        DisplayResourceFootnotes();
        break;
    }
    case 6: {
        bool any = false;
        for (int i = 0; i < n; ++i) any = any || (recs[i]->mcm && *recs[i]->mcm);
        if (!any) {
            dprintfx(0x83, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                     MyName, "MCMs");
            break;
        }
        DisplayMCMFormat(nullptr);
        for (int i = 0; i < n; ++i) DisplayMCMFormat(recs[i]);
        break;
    }
    default: break;
    }

    if (summary_wanted) {
        NewLine();
        DisplaySummary(summary, totals, not_listed, cluster_name, cluster);
    }

    for (int i = 0; recs && i < n; ++i) {
        FreeMachStatusShort(recs[i]);
        std::free(recs[i]);
    }
    std::free(recs);
    FreeMachStatusLong(&lrec);
    FreeAdapterStatusLong(&arec);
    FreeMachStatusSummary(summary);
    FreeArchOpsysSummary(totals);
    cur_len = 0;
    first_trip = 1;
}
