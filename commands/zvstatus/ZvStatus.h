// zvstatus: the machine status record, its listings (standard, -R, -M, -f,
// -r, -l, -a), the summaries and the cluster views, shared by the program's
// main and its tests.
#pragma once

#include <nl_types.h>

#include <cstdint>
#include <vector>

#include "commands/lib/DisplayRecord.h"
#include "util/SimpleVector.h"
#include "zvapi/core/String.h"
#include "zvapi/model/api/ZvQueryMachines.h"

class ZvMachine;

// ---- the flat record of one machine
struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int inq;
    int act;
    char* startd_state;
    int run;
    double ldavg;
    int idle;
    char* arch;
    char* opsys;
    int64_t free_vmemory;
    int64_t memory;
    int64_t disk;
    int maxt;
    int cpus;
    int custom_metric;
    char* resources;
    char* cluster_name;
    char* mcm;
};

// ---- one machine_list entry of the summary
struct MACH_STATUS_SUMMARY {
    char* name;
    int schedd_avail;
    int startd_avail;
    int submit_only;
    int jobs;
    int running;
    int present;
};

// ---- the Arch/OpSys totals
struct ARCH_OPSYS_SUMMARY {
    char* key;
    int machines;
    int jobs;
    int running;
};

// ---- the long record (-l) and the adapter record (-a)
struct MACH_STATUS_LONG {
    char* name;
    int running_tasks;
    int schedd_avail;
    int startd_avail;
    char* state;
    char* opsys;
    char* arch;
    char* machine;
    char* start;
    char* suspend;
    char* cont;
    char* vacate;
    char* kill;
    char* machine_mode;
    char* machprio;
    char* sysprio;
    int64_t virtual_memory;
    int64_t entered_state;
    int64_t disk;
    int keyboard_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed, pages_scanned, pages_paged_in, pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t free_large_page_count;
    int64_t total_memory;
    char* configured_classes;
    char* available_classes;
    char* draining_classes;
    char* drained_classes;
    char* pool;
    char* fabric_connectivity;
    char* adapter;
    char* feature;
    char* consumable_resources;
    char* mcms;
    char* pcell_support_type;
    int64_t memory;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    int64_t config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_priority;
    int custom_metric;
    int schedd_running, pending, starting, idle, unexpanded, held, removed, removed_pending, completed;
    int total_jobs;
    char* schedd_state;
    int64_t time_stamp;
    char* running_steps;
    char* reservations;
    int reservation_permitted;
    char* smt;
    char* provision_node;
};

struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapter;
};

struct ZVSTATUS_MACH_CONN {
    uint64_t network_id;
    int32_t connected;
};

// ---- globals of the command
extern int Cmd_Debug;
extern int W_option;
extern int negotiatorIntervalDisabled;
extern std::vector<string>* schedule_by_resources_list;
extern int schedule_by_resources_flag1, resources_from_startd, resource_generated, some_startd_is_down;
extern int cluster_is_remote;
extern int ShortFormat_wide, F_FORMAT_virt_mem_64, F_FORMAT_real_mem_64, F_FORMAT_exe_disk_64,
    F_FORMAT_load_avg_large, F_resource_larger;
extern int cur_len, max_len, first_trip;
constexpr int DISP_RECS = 39;
extern DISPLAY_RECORD dispRecs[DISP_RECS];
extern string CentralManager;
extern char* activeCM;
extern nl_catd catd;

// Puts every global back to its value at start (tests run several
// listings in one process).
void reset_zvstatus_globals();

// ---- the record (MachStatus.cpp)
void CreateMachStatusShort(const ZvMachine* m, MACH_STATUS_SHORT* rec, string cluster_name);
void FreeMachStatusShort(MACH_STATUS_SHORT* rec);
int Name_Comp(const void* a, const void* b);
int MachineHasAggregateAdapter(const ZvMachine* m);
int isMachineHasIBswitchAdapters(const ZvMachine* m);
// The consumable-resource texts of a machine, each once, with the footnote
// marks; sets the global marks.
std::vector<string> MachineResourceTexts(const ZvMachine* m);
// The machine's MCMs, one line each.
string MachineMcmText(const ZvMachine* m);
char* VectorStringToChar3(const std::vector<string>* v, int flag);
// Joins with `sep`; a nonzero `limit` bounds the text below `limit`
// characters, cutting at a whole element.
char* VectorStringToChar4(const std::vector<string>& v, const char* sep, int limit);
int CmpNoCase(const string& a, const string& b);
// A heap copy of the text (never null); OutOfMemory when memory runs out.
char* zvs_strdup(const char* s);
// Replaces *field with a heap copy of `s`.
void zvs_set(char** field, const char* s);
const char* schedd_state_name(int code);

// ---- the fixed tables (Listings.cpp)
void init_default_disp_recs();
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count);
const char* ShortenState(const char* state);
const char* p_ndec(double x);
void DisplayShortFormat(int kind, MACH_STATUS_SHORT* rec);
void DisplayMachineResourceFormat(int kind, MACH_STATUS_SHORT* rec);
void DisplayMCMFormat(MACH_STATUS_SHORT* rec);
void DisplayResourceFootnotes();
// The -R and -M machine cell: at most `size` - 1 characters.
constexpr int MACHINE_CELL = 128;
void machine_cell(const MACH_STATUS_SHORT* rec, char* cell, size_t size);
// Header text of a column through the catalogue.
const char* column_header(const DISPLAY_RECORD& r);

// ---- -f and -r (Formats.cpp)
constexpr int FORMAT_CODES = 32;
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayUser_F_Format(int kind, int* codes, int count, MACH_STATUS_SHORT* rec);
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* rec);
int64_t z_imax64(int64_t a, int64_t b);

// ---- summaries (Summary.cpp)
MACH_STATUS_SUMMARY** CreateMachStatusSummary(const ZvClusterStatus* cluster);
void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** summary, std::vector<string>& not_listed);
int AppendToArchOpsysSummary(const ZvMachine* m, ARCH_OPSYS_SUMMARY*** totals);
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** totals, const std::vector<string>& not_listed,
                    const string& cluster_name, const ZvClusterStatus* cluster);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary);
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** totals);

// ---- long and adapter listings (LongListing.cpp)
void CreateMachStatusLong(const ZvMachine* m, MACH_STATUS_LONG* rec, const string& cluster_name,
                          const ZvClusterStatus* cluster);
void FreeMachStatusLong(MACH_STATUS_LONG* rec);
void DisplayLongFormat(MACH_STATUS_LONG* rec);
void CreateAdapterStatusLong(const ZvMachine* m, ADAPTER_STATUS_LONG* rec);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec);
void MachineConnectivityInfo(const ZvMachine* m, string& out);
// The abbreviated size of a byte count ("0", "16K", "2.0G" ...).
string AbbreviatedByteFormat2(int64_t bytes);

// ---- cluster views (ClusterInfo.cpp)
void GetScheduleByResourcesList(const ZvClusterStatus* cluster);
void ProcessClusterResourceInfo(const ZvClusterStatus* cluster);
void ProcessClusterSchedulerTypeInfo(const ZvClusterStatus* cluster);
