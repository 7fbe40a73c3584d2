/*
 * Reads a job history file of one text record per line, filters the records, and either hands each
 * match to a callback or adds it up into per-section tables for printing. zvsummary reads the file
 * in chunks, parses and filters each line, and in the short form feeds accumulate, which updates
 * the total row and one or more rows per selected section. The sums live in a single file-wide
 * summary, so several zvsummary calls add up until display_lists prints the tables and resets
 * them. format_history_line writes the same 19-field line that parse_history_line reads, so the
 * two must change together.
 */
#include "zvapi/model/api/ZvSummary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <unordered_map>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// First field of each record. The parser compares exactly four bytes, so a word of another length
// needs a change there too.
constexpr const char* MAGIC = "ZVH1";
constexpr int FIELDS = 19;  // the magic word and eighteen values

// The value of one hex digit in either case, or -1, which text_field takes as a malformed escape.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A text field: "-" is empty, %XX a byte.
bool text_field(const char* b, size_t n, std::string& out) {
    // The test for "-" looks at the raw text, so an escaped "%2D" still decodes to a real dash. A
    // field without '%' is copied in one go.
    out.clear();
    if (n == 1 && b[0] == '-') return true;
    if (!std::memchr(b, '%', n)) {
        out.assign(b, n);
        return true;
    }
    for (size_t i = 0; i < n; i++) {
        if (b[i] != '%') {
            out += b[i];
            continue;
        }
        // Both digits must lie inside this field: the bytes after it belong to the next one. "%4"
        // at the end of a field is refused, while "%41" gives "A".
        if (i + 2 >= n || hexval(b[i + 1]) < 0 || hexval(b[i + 2]) < 0) return false;
        out += static_cast<char>(hexval(b[i + 1]) * 16 + hexval(b[i + 2]));
        i += 2;
    }
    return true;
}

// A decimal integer field (a leading '-' allowed).
bool int_field(const char* b, size_t n, int64_t lo, int64_t hi, int64_t& out) {
    // Twenty characters hold a sign and the 19 digits of the largest 64-bit value. `out` is
    // written only on success.
    if (n == 0 || n > 20) return false;
    size_t i = 0;
    bool neg = false;
    if (b[0] == '-') {
        neg = true;
        i = 1;
        if (n == 1) return false;
    }
    int64_t v = 0;
    for (; i < n; i++) {
        if (b[i] < '0' || b[i] > '9') return false;
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a next digit 7 still fits and gives INT64_MAX, but for 8 the limit
        // drops to 922337203685477579 and the field is refused.
        if (v > (INT64_MAX - (b[i] - '0')) / 10) return false;
        v = v * 10 + (b[i] - '0');
    }
    if (neg) v = -v;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// The inverse of text_field. Spaces separate fields and '%' starts an escape, so both are written
// as hex: "a b%" becomes "a%20b%25". A value that is just "-" must be escaped too, or it would be
// read back as empty.
std::string escape(const std::string& v) {
    if (v.empty()) return "-";
    if (v == "-") return "%2D";
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up compare as large values and print as two hex
    // digits, not as sign-extended numbers.
    for (unsigned char c : v) {
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// What one row of a table adds up.
struct Acc {
    int64_t jobs = 0, steps = 0;
    int64_t stepCpu = 0, starterCpu = 0;  // microseconds
    int64_t ran = 0;                      // steps that ran
    int64_t queueSum = 0, realSum = 0, cpuSum = 0;
    // The extremes start at the opposite ends of the range so that the first step that ran
    // replaces them. They mean nothing while `ran` is 0, which print_table checks before using
    // them.
    int64_t queueMax = INT64_MIN, realMax = INT64_MIN, cpuMax = INT64_MIN;
    int64_t queueMin = INT64_MAX, realMin = INT64_MAX, cpuMin = INT64_MAX;
};

struct Section {
    int flag;
    const char* title;
};
// The position in this table is also the index into Summary::rows, and its order is the order in
// which the sections are printed. A new entry also needs a case in accumulate.
const Section sections[] = {{ZV_SECTION_USER, "User"},       {ZV_SECTION_UNIXGROUP, "UnixGroup"},
                            {ZV_SECTION_CLASS, "Class"},     {ZV_SECTION_GROUP, "Group"},
                            {ZV_SECTION_ACCOUNT, "Account"}, {ZV_SECTION_DAY, "Day"},
                            {ZV_SECTION_WEEK, "Week"},       {ZV_SECTION_MONTH, "Month"},
                            {ZV_SECTION_JOBID, "JobID"},     {ZV_SECTION_JOBNAME, "JobName"},
                            {ZV_SECTION_ALLOCATED, "Allocated"}};
constexpr int SECTIONS = sizeof sections / sizeof sections[0];

// A set of 64-bit hashes (never 0) in one open-addressed table.
class HashSet {
public:
    // True when the value was not in the set yet.
    bool insert(uint64_t v) {
        // 0 marks a free slot, so a hash of 0 is stored as 1.
        if (v == 0) v = 1;
        // Growing before the table is more than half full keeps free slots in it, without which
        // the probe loop below might never end. The first insert into the empty table also comes
        // through here.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        // The mask works as a modulo because the size is a power of two: 1024, then doubled each
        // time.
        size_t i = static_cast<size_t>(v * 0x9e3779b97f4a7c15ULL) & (slots_.size() - 1);
        while (slots_[i] != 0) {
            if (slots_[i] == v) return false;
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = v;
        count_++;
        return true;
    }

private:
    // Doubles the table and inserts the old values again, since their slots depend on the size.
    // insert counts them anew, hence the reset of count_; the doubled table has room for them, so
    // it does not grow again meanwhile.
    void grow() {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        count_ = 0;
        for (uint64_t v : old)
            if (v) insert(v);
    }
    std::vector<uint64_t> slots_;
    size_t count_ = 0;
};

// Everything gathered between two resets. `counted` identifies a row by its address in `rows`, so
// the two must be cleared together: a new row at a reused address would otherwise find its jobs
// already counted.
struct Summary {
    int reports = ZV_REPORT_RESOURCE;
    int sectionFlags = 0;
    std::unordered_map<std::string, Acc> rows[SECTIONS];
    Acc total;
    // Jobs already counted, by a hash of (section, key, job); the total's
    // by the job's alone.
    HashSet counted;
    // Kept apart from `counted` because a job counts once in the total, however many rows it
    // appears in.
    HashSet totalJobs;
    // The day, week and month texts of the last hour looked up.
    int64_t keyHour[3] = {-1, -1, -1};
    std::string keyText[3];
    long badLines = 0;
};
Summary summary;

// Joins a row's address and a job's hash into one value, so the same job gets a separate entry for
// each row.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h << 6) + (h >> 2); }

// Adds one step to a row. newJob is true only for the first step of a job seen in that row, so a
// job of three steps gives 1 job and 3 steps.
void add(Acc& a, const HistoryRecord& r, bool newJob) {
    if (newJob) a.jobs++;
    a.steps++;
    a.stepCpu += r.stepCpuUs;
    a.starterCpu += r.starterCpuUs;
    // A step that never started counts as a step and adds its CPU time, but stays out of the time
    // figures and of `ran`, the divisor of the averages.
    if (r.started > 0) {
        // Queued at 100, started at 160 and completed at 400 gives a wait of 60 and a run of 240
        // seconds. Times out of order count as 0 rather than pulling the sums down.
        const int64_t q = std::max<int64_t>(0, r.started - r.queued);
        const int64_t real = std::max<int64_t>(0, r.completed - r.started);
        const int64_t cpu = r.stepCpuUs + r.starterCpuUs;
        a.ran++;
        a.queueSum += q;
        a.realSum += real;
        a.cpuSum += cpu;
        a.queueMax = std::max(a.queueMax, q);
        a.realMax = std::max(a.realMax, real);
        a.cpuMax = std::max(a.cpuMax, cpu);
        a.queueMin = std::min(a.queueMin, q);
        a.realMin = std::min(a.realMin, real);
        a.cpuMin = std::min(a.cpuMin, cpu);
    }
}

// The row name for a queue time, in local time. Wednesday 11 June 2025 gives "06/11/2025" for the
// day, "06/08/2025" for the week and "06/2025" for the month.
std::string day_key(int64_t t, int kind) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // Fails when the year does not fit the tm structure, which a very large number in the file can
    // cause; such records share the row "-".
    if (!localtime_r(&tt, &tm)) return "-";
    if (kind == ZV_SECTION_WEEK) {
        // The Sunday that begins the week.
        tt -= static_cast<time_t>(tm.tm_wday) * 86400;
        localtime_r(&tt, &tm);
    }
    char b[32];
    if (kind == ZV_SECTION_MONTH) std::snprintf(b, sizeof b, "%02d/%04d", tm.tm_mon + 1, tm.tm_year + 1900);
    else std::snprintf(b, sizeof b, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    return b;
}

// Adds one record to the total once, then to its rows in each selected section. A step on two
// machines goes into two Allocated rows, so the rows of that section can add up to more than
// TOTAL.
void accumulate(const HistoryRecord& r) {
    const uint64_t jh = std::hash<std::string>()(r.job);
    const bool newTotal = summary.totalJobs.insert(jh);
    add(summary.total, r, newTotal);
    for (int s = 0; s < SECTIONS; s++) {
        if (!(summary.sectionFlags & sections[s].flag)) continue;
        auto row = [&](const std::string& key) {
            // References to unordered_map elements stay valid when the map grows, so the address
            // can stand for this section and key for as long as the row exists.
            Acc& a = summary.rows[s][key];
            add(a, r, summary.counted.insert(mix(reinterpret_cast<uintptr_t>(&a), jh)));
        };
        auto dated = [&](int which) {
            // Local time is looked up once an hour of queue dates.
            const int64_t hour = r.queued / 3600;
            if (summary.keyHour[which] != hour) {
                summary.keyHour[which] = hour;
                summary.keyText[which] = day_key(r.queued, sections[s].flag);
            }
            row(summary.keyText[which]);
        };
        switch (sections[s].flag) {
        case ZV_SECTION_USER: row(r.user); break;
        case ZV_SECTION_UNIXGROUP: row(r.unixgroup); break;
        case ZV_SECTION_CLASS: row(r.cls); break;
        case ZV_SECTION_GROUP: row(r.group); break;
        case ZV_SECTION_ACCOUNT: row(r.account); break;
        case ZV_SECTION_DAY: dated(0); break;
        case ZV_SECTION_WEEK: dated(1); break;
        case ZV_SECTION_MONTH: dated(2); break;
        case ZV_SECTION_JOBID: row(r.job); break;
        case ZV_SECTION_JOBNAME: row(r.jobName); break;
        case ZV_SECTION_ALLOCATED:
            for (const std::string& m : r.machines) row(m);
            break;
        }
    }
}

// Both ends are inclusive, and a bound of 0 leaves that side open: from 100 to 0 accepts every
// time from 100 on.
bool in_window(int64_t t, int64_t from, int64_t to) { return (from == 0 || t >= from) && (to == 0 || t <= to); }

// Hours are not carried into days: 3725 seconds give "01:02:05" and 360000 give "100:00:00".
std::string hms(int64_t seconds) {
    char b[48];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return b;
}

// Microseconds as decimal seconds or as a clock text: 1500000 is "1.5" when numeric, otherwise
// "00:00:01" with the fraction dropped.
std::string cpu_text(int64_t us, bool numeric) {
    if (numeric) {
        char b[48];
        std::snprintf(b, sizeof b, "%.1f", static_cast<double>(us) / 1e6);
        return b;
    }
    return hms(us / 1000000);
}

using SortedRows = std::vector<std::pair<const std::string*, const Acc*>>;

// Sorts pointers into the map instead of copying rows. They hold only while the map's elements
// exist, so display_lists must finish printing before it resets the summary.
SortedRows sorted_rows(const std::unordered_map<std::string, Acc>& rows) {
    SortedRows out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.emplace_back(&r.first, &r.second);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return out;
}

void print_table(const char* title, const SortedRows& sorted, int report, bool numeric) {
    char line[512];
    if (report == ZV_REPORT_RESOURCE) {
        std::snprintf(line, sizeof line, "%12s %6s %6s %14s %14s %12s\n", title, "Jobs", "Steps", "Job Cpu",
                      "Starter Cpu", "Leverage");
    } else {
        const char* k = report == ZV_REPORT_AVG ? "Avg" : report == ZV_REPORT_MAX ? "Max" : "Min";
        std::snprintf(line, sizeof line, "%12s %6s %6s %14s %14s %14s\n", title, "Jobs", "Steps",
                      (std::string(k) + "QueueTime").c_str(), (std::string(k) + "RealTime").c_str(),
                      (std::string(k) + "CPUTime").c_str());
    }
    // Lines go out in pieces of some kilobytes, not one by one.
    std::string out = line;
    auto flush = [&](bool last) {
        if (!out.empty() && (last || out.size() > 60000)) {
            dprintfx(1, "%s", out.c_str());
            out.clear();
        }
    };
    auto row = [&](const std::string& name, const Acc& a) {
        if (report == ZV_REPORT_RESOURCE) {
            // Leverage is step CPU per starter CPU: 90 seconds against 2 give "45.0". Without
            // starter CPU there is nothing to divide by.
            std::string lev = "(undefined)";
            if (a.starterCpu > 0) {
                char b[32];
                std::snprintf(b, sizeof b, "%.1f", static_cast<double>(a.stepCpu) / static_cast<double>(a.starterCpu));
                lev = b;
            }
            std::snprintf(line, sizeof line, "%12s %6lld %6lld %14s %14s %12s\n", name.c_str(),
                          static_cast<long long>(a.jobs), static_cast<long long>(a.steps),
                          cpu_text(a.stepCpu, numeric).c_str(), cpu_text(a.starterCpu, numeric).c_str(), lev.c_str());
        } else {
            int64_t q = 0, real = 0, cpu = 0;
            // A row in which no step ran shows zeros: this avoids dividing by zero and keeps the
            // starting values of the minimum and maximum out of the table.
            if (a.ran > 0) {
                if (report == ZV_REPORT_AVG) {
                    q = a.queueSum / a.ran;
                    real = a.realSum / a.ran;
                    cpu = a.cpuSum / a.ran;
                } else if (report == ZV_REPORT_MAX) {
                    q = a.queueMax;
                    real = a.realMax;
                    cpu = a.cpuMax;
                } else {
                    q = a.queueMin;
                    real = a.realMin;
                    cpu = a.cpuMin;
                }
            }
            std::snprintf(line, sizeof line, "%12s %6lld %6lld %14s %14s %14s\n", name.c_str(),
                          static_cast<long long>(a.jobs), static_cast<long long>(a.steps), hms(q).c_str(),
                          hms(real).c_str(), cpu_text(cpu, numeric).c_str());
        }
        out += line;
        flush(false);
    };
    // An empty key, such as a step without an account, is shown as "-".
    for (const auto& r : sorted) row(r.first->empty() ? std::string("-") : *r.first, *r.second);
    row("TOTAL", summary.total);
    out += "\n";
    flush(true);
}

}  // namespace

// Parses one line without its newline. A record counts as valid only as a whole, but a false
// return can leave `r` partly overwritten, so callers must not use it then.
bool parse_history_line(const char* line, size_t len, HistoryRecord& r) {
    const char* f[FIELDS];
    size_t n[FIELDS];
    int count = 0;
    size_t i = 0;
    // Cuts at each single space without copying. Two spaces in a row give a field of length 0,
    // which is refused below, because an empty value has to be written as "-".
    while (i < len && count < FIELDS) {
        size_t j = i;
        while (j < len && line[j] != ' ') j++;
        f[count] = line + i;
        n[count] = j - i;
        count++;
        i = j + 1;
        if (j == len) break;
    }
    // i < len means that text follows the nineteenth field, so a longer line is refused rather
    // than cut short.
    if (count != FIELDS || i < len || n[0] != 4 || std::memcmp(f[0], MAGIC, 4) != 0) return false;
    for (int k = 0; k < FIELDS; k++)
        if (n[k] == 0) return false;
    int64_t v[9];
    std::string machines;
    if (!text_field(f[1], n[1], r.job) || !text_field(f[2], n[2], r.step) || !text_field(f[3], n[3], r.jobName) ||
        !text_field(f[4], n[4], r.user) || !text_field(f[5], n[5], r.group) || !text_field(f[6], n[6], r.unixgroup) ||
        !text_field(f[7], n[7], r.cls) || !text_field(f[8], n[8], r.account) ||
        !int_field(f[9], n[9], 0, INT64_MAX, v[0]) || !int_field(f[10], n[10], 0, INT64_MAX, v[1]) ||
        !int_field(f[11], n[11], 0, INT64_MAX, v[2]) || !int_field(f[12], n[12], INT32_MIN, INT32_MAX, v[3]) ||
        !text_field(f[13], n[13], r.state) || !int_field(f[14], n[14], 0, INT32_MAX, v[4]) ||
        !int_field(f[15], n[15], 0, INT32_MAX, v[5]) || !int_field(f[16], n[16], 0, INT64_MAX, v[6]) ||
        !int_field(f[17], n[17], 0, INT64_MAX, v[7]) || !text_field(f[18], n[18], machines))
        return false;
    if (r.job.empty() || r.step.empty()) return false;
    r.queued = v[0];
    r.started = v[1];
    r.completed = v[2];
    r.code = static_cast<int>(v[3]);
    r.nodes = static_cast<int>(v[4]);
    r.tasks = static_cast<int>(v[5]);
    r.stepCpuUs = v[6];
    r.starterCpuUs = v[7];
    r.machines.clear();
    // "n1+n2" gives two names. An empty list skips the loop; otherwise it ends at the last name,
    // the one with no '+' after it.
    for (size_t a = 0; !machines.empty();) {
        size_t b = machines.find('+', a);
        r.machines.push_back(machines.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
    }
    return true;
}

// The field order must match the indexes in parse_history_line: eight texts, four numbers, the
// state, four numbers, the machines. The newline ends the record and is not part of what the
// parser takes.
std::string format_history_line(const HistoryRecord& r) {
    std::string machines;
    for (const std::string& m : r.machines) machines += (machines.empty() ? "" : "+") + m;
    char nums[256];
    std::snprintf(nums, sizeof nums, "%lld %lld %lld %d", static_cast<long long>(r.queued),
                  static_cast<long long>(r.started), static_cast<long long>(r.completed), r.code);
    char counts[128];
    std::snprintf(counts, sizeof counts, "%d %d %lld %lld", r.nodes, r.tasks, static_cast<long long>(r.stepCpuUs),
                  static_cast<long long>(r.starterCpuUs));
    return std::string(MAGIC) + " " + escape(r.job) + " " + escape(r.step) + " " + escape(r.jobName) + " " +
           escape(r.user) + " " + escape(r.group) + " " + escape(r.unixgroup) + " " + escape(r.cls) + " " +
           escape(r.account) + " " + nums + " " + escape(r.state) + " " + counts + " " + escape(machines) + "\n";
}

// Prints one record in the long form. Bit 1 of `mode` adds the nodes, tasks, starter CPU and
// machines. It can be called the way zvsummary calls its `fmt` argument.
void format(const HistoryRecord& r, int mode) {
    auto when = [](int64_t t) {
        // A time of 0 means that the event has not happened, as with the start of a step that
        // never ran.
        if (t <= 0) return std::string("-");
        time_t tt = static_cast<time_t>(t);
        char b[64];
        struct tm tm;
        if (!localtime_r(&tt, &tm) || !std::strftime(b, sizeof b, "%a %b %d %H:%M:%S %Y", &tm)) return std::string("-");
        return std::string(b);
    };
    dprintfx(1, "================== Step %s ==================\n", r.step.c_str());
    dprintfx(1, "           Job Id: %s\n", r.job.c_str());
    dprintfx(1, "         Job Name: %s\n", r.jobName.c_str());
    dprintfx(1, "            Owner: %s\n", r.user.c_str());
    dprintfx(1, "            Group: %s\n", r.group.c_str());
    dprintfx(1, "       Unix Group: %s\n", r.unixgroup.c_str());
    dprintfx(1, "            Class: %s\n", r.cls.c_str());
    dprintfx(1, "          Account: %s\n", r.account.c_str());
    dprintfx(1, "           Queued: %s\n", when(r.queued).c_str());
    dprintfx(1, "          Started: %s\n", when(r.started).c_str());
    dprintfx(1, "        Completed: %s\n", when(r.completed).c_str());
    dprintfx(1, "  Completion Code: %d\n", r.code);
    dprintfx(1, "            State: %s\n", r.state.c_str());
    dprintfx(1, "          Job Cpu: %s\n", cpu_text(r.stepCpuUs, false).c_str());
    if (mode & 1) {
        std::string machines;
        for (const std::string& m : r.machines) machines += (machines.empty() ? "" : " ") + m;
        dprintfx(1, "            Nodes: %d\n", r.nodes);
        dprintfx(1, "            Tasks: %d\n", r.tasks);
        dprintfx(1, "      Starter Cpu: %s\n", cpu_text(r.starterCpuUs, false).c_str());
        dprintfx(1, "        Allocated: %s\n", machines.c_str());
    }
    dprintfx(1, "\n");
}

// Returns 0 once the file is read to its end, even if some lines were skipped, and -1 when there
// is no path or the file cannot be opened or read. `window` holds the earliest and latest queue
// time, then the earliest and latest completion time.
int zvsummary(const char* file, ZvHistoryFormat fmt, int mode, const char* group, const char* unixgroup,
              const char* user, const char* cls, const char* allocated, const char* allocated_qualified,
              const char* job, int report_flags, int section_flags, const int64_t window[4], int, int long_form) {
    std::string path = file ? file : "";
    if (path.empty()) {
        try {
            ApiCommand::create(1);
        } catch (ZvError* e) {
            // The error is thrown as a pointer, so this handler has to delete it after reporting
            // it.
            e->explain(1);
            delete e;
            return -1;
        }
        if (ZvNetProcess::theConfig) path = ZvNetProcess::theConfig->cluster().get_string("HISTORY").c_str();
        if (path.empty()) {
            dprintfx(0x83, 16, 1, "%1$s: 2512-303 No history file is configured.\n", "zvsummary");
            return -1;
        }
    }
    summary.reports = report_flags;
    // Sections add up over calls while the report choice is replaced by the latest one. A section
    // first selected in a later call has no rows from the files read before.
    summary.sectionFlags |= section_flags;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(0x83, 16, 2, "%1$s: 2512-304 Unable to open the history file %2$s: %3$s.\n", "zvsummary",
                 path.c_str(), std::strerror(errno));
        return -1;
    }
    // A null filter accepts everything, but an empty text matches only records whose field is
    // empty. The machine filter differs: there an empty text also means no filter.
    auto eq = [](const char* want, const std::string& got) { return !want || got == want; };
    auto machine_ok = [&](const HistoryRecord& r) {
        if (!allocated || !*allocated) return true;
        for (const std::string& m : r.machines)
            if (m == allocated || (allocated_qualified && *allocated_qualified && m == allocated_qualified)) return true;
        return false;
    };
    // The count runs over all calls, so the message at the end subtracts this starting value to
    // report this file's lines alone.
    const long bad_before = summary.badLines;
    static constexpr size_t CHUNK = 1 << 20;
    std::vector<char> buf(CHUNK);
    // Holds the start of a line whose newline has not been read yet. A line cut by the end of a
    // chunk is joined here, over several chunks if need be.
    std::string carry;
    HistoryRecord r;
    bool failed = false;
    // Handles one line. Empty lines are passed over without counting as bad, and a malformed line
    // is counted before any filter applies.
    auto take = [&](const char* l, size_t n) {
        if (n == 0) return;
        if (!parse_history_line(l, n, r)) {
            summary.badLines++;
            return;
        }
        if (!eq(group, r.group) || !eq(unixgroup, r.unixgroup) || !eq(user, r.user) || !eq(cls, r.cls) ||
            !eq(job, r.job) || !machine_ok(r))
            return;
        if (!in_window(r.queued, window[0], window[1]) || !in_window(r.completed, window[2], window[3])) return;
        if (long_form) {
            if (fmt) fmt(r, mode);
        } else {
            accumulate(r);
        }
    };
    for (;;) {
        ssize_t got = read(fd, buf.data(), buf.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            dprintfx(0x83, 16, 3, "%1$s: 2512-305 Unable to read the history file %2$s: %3$s.\n", "zvsummary",
                     path.c_str(), std::strerror(errno));
            failed = true;
            break;
        }
        if (got == 0) break;
        const char* p = buf.data();
        const char* end = p + got;
        // The first newline of this chunk completes the carried line. It must be taken before the
        // rest of the chunk, which then starts on a line boundary.
        if (!carry.empty()) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                carry.append(p, static_cast<size_t>(end - p));
                continue;
            }
            carry.append(p, static_cast<size_t>(nl - p));
            take(carry.data(), carry.size());
            carry.clear();
            p = nl + 1;
        }
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                carry.assign(p, static_cast<size_t>(end - p));
                break;
            }
            take(p, static_cast<size_t>(nl - p));
            p = nl + 1;
        }
    }
    // The last line may lack a newline. After a read error the remainder may be a cut-off record,
    // so it is dropped, while lines already taken stay in the sums.
    if (!failed && !carry.empty()) take(carry.data(), carry.size());
    close(fd);
    if (summary.badLines > bad_before)
        dprintfx(0x83, 16, 9, "%1$s: 2512-306 %2$ld lines of %3$s are not history records and were skipped.\n",
                 "zvsummary", summary.badLines - bad_before, path.c_str());
    return failed ? -1 : 0;
}

// Prints each selected section once per selected report, in a fixed order, then clears the sums,
// so a second call without new input prints nothing.
void display_lists() {
    const bool numeric = summary.reports & ZV_REPORT_NUMERIC;
    for (int s = 0; s < SECTIONS; s++) {
        if (!(summary.sectionFlags & sections[s].flag)) continue;
        const SortedRows sorted = sorted_rows(summary.rows[s]);
        for (int report : {ZV_REPORT_RESOURCE, ZV_REPORT_AVG, ZV_REPORT_MAX, ZV_REPORT_MIN})
            if (summary.reports & report) print_table(sections[s].title, sorted, report, numeric);
    }
    zvsummary_reset();
}

// Clears rows, counted jobs and selections. The count of bad lines survives, so
// zvsummary_bad_lines still gives it after display_lists.
void zvsummary_reset() {
    const long bad = summary.badLines;
    summary = Summary();
    summary.badLines = bad;
}

long zvsummary_bad_lines() { return summary.badLines; }
