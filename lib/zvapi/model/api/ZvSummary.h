// Job accounting: the history file's records (docs/history.md) and the
// accounting summary of zvsummary, which filters them, accumulates them by
// section (user, group, class, ...) and prints the report tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One history record: one ended job step.
struct HistoryRecord {
    std::string job, step, jobName, user, group, unixgroup, cls, account;
    int64_t queued = 0, started = 0, completed = 0;  // seconds since 1970; 0 unknown
    int code = 0;
    std::string state;
    int nodes = 0, tasks = 0;
    int64_t stepCpuUs = 0, starterCpuUs = 0;  // CPU microseconds
    std::vector<std::string> machines;
};

// Reads one record line (without its newline); false when it is not one.
bool parse_history_line(const char* line, size_t len, HistoryRecord& r);
// The record's line, ended by a newline.
std::string format_history_line(const HistoryRecord& r);

// Report flags and section flags of the summary.
enum : int { ZV_REPORT_NUMERIC = 1, ZV_REPORT_RESOURCE = 2, ZV_REPORT_AVG = 4, ZV_REPORT_MAX = 8, ZV_REPORT_MIN = 16 };
enum : int {
    ZV_SECTION_USER = 1,
    ZV_SECTION_GROUP = 2,
    ZV_SECTION_CLASS = 4,
    ZV_SECTION_ACCOUNT = 8,
    ZV_SECTION_UNIXGROUP = 16,
    ZV_SECTION_DAY = 32,
    ZV_SECTION_WEEK = 64,
    ZV_SECTION_MONTH = 128,
    ZV_SECTION_JOBID = 256,
    ZV_SECTION_JOBNAME = 512,
    ZV_SECTION_ALLOCATED = 1024,
};

// The long form's printer of one record (mode bit 1: extended).
typedef void (*ZvHistoryFormat)(const HistoryRecord& r, int mode);
void format(const HistoryRecord& r, int mode);

// Reads one history file ("": the configured HISTORY file) and adds the
// records that pass the filters (null: none) and the time windows (queue
// date from/to, completion date from/to; 0 no bound) to the tables; with
// `long_form` each record goes to `fmt` instead. 0, or -1 when the file
// cannot be read (the reason printed).
int zvsummary(const char* file, ZvHistoryFormat fmt, int mode, const char* group, const char* unixgroup,
              const char* user, const char* cls, const char* allocated, const char* allocated_qualified,
              const char* job, int report_flags, int section_flags, const int64_t window[4], int version,
              int long_form);
// Prints the accumulated tables, then forgets them.
void display_lists();
// Forgets the accumulated tables (tests).
void zvsummary_reset();
// Records that were not history records in the files read so far.
long zvsummary_bad_lines();
