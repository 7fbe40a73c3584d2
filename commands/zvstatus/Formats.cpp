/*
 * Builds the user-selected listings of machine records: an aligned table (-f) and raw fields
 * joined by "!" (-r). CheckUserFormat turns keywords into numeric codes, and both display
 * functions turn those codes into text through cell_of. Set_F_FORMAT_Flags has to scan the records
 * first, because init_default_disp_recs reads its flags to pick column widths, and the table cells
 * read them to pick a format. Widths live in the shared dispRecs, so names are to be measured
 * before the header is printed.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/UserFormat.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"

namespace {

struct Category {
    const char* keyword;
    int code;
    int column;   // row of the column table
};

// The column values index the rows of init_default_disp_recs, so "n" is row 20 and "X" is row 38;
// inserting a row there shifts them. The codes are repeated as literals in cell_of and
// DisplayUser_F_Format.
const Category categories[] = {
    {"n", 1, 20},        {"sca", 2, 21},       {"sta", 4, 22},       {"scs", 8, 23},     {"sts", 16, 24},
    {"inq", 32, 25},     {"act", 64, 26},      {"r", 128, 27},       {"l", 256, 28},     {"i", 512, 29},
    {"o", 1024, 30},     {"a", 2048, 31},      {"v", 8192, 32},      {"m", 16384, 33},   {"d", 32768, 34},
    {"mt", 65536, 35},   {"cpu", 131072, 36},  {"cm", 262144, 37},   {"X", 524288, 38},
};

const Category* by_code(int code) {
    for (const Category& c : categories)
        if (c.code == code) return &c;
    return nullptr;
}

string fmt_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string fmt_text(const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// A -f memory or disk cell.
string size_cell(int64_t v, int wide) {
    if (wide) return fmt_text("%lld", (long long)z_imax64(v, INT64_MAX));
    // The value is brought into int range before the cast, which would otherwise change it:
    // 3000000000 becomes 2147483647, and a negative value becomes -1.
    return fmt_text("%d", z_imax(v > INT32_MAX ? INT32_MAX : (int)(v < 0 ? -1 : v), 2147483647));
}

// The -f cell (`table`) or the -r field of a category.
string cell_of(int code, const MACH_STATUS_SHORT* r, bool table) {
    switch (code) {
    case 1: return text_or_empty(r->name);
    case 2: return fmt_text("%d", r->schedd_avail);
    case 4: return fmt_text("%d", r->startd_avail);
    case 8: return table ? ShortenState(r->schedd_state) : text_or_empty(r->schedd_state);
    case 16: return table ? ShortenState(r->startd_state) : text_or_empty(r->startd_state);
    case 32: return fmt_text("%d", table ? p_imax(r->inq, 999999) : r->inq);
    case 64: return fmt_text("%d", table ? p_imax(r->act, 999999) : r->act);
    case 128: return fmt_text("%d", table ? p_imax(r->run, 999999) : r->run);
    case 256:
        if (table) return fmt_text(F_FORMAT_load_avg_large && r->ldavg > 999.99 ? "%.2e" : "%.2f", r->ldavg);
        return fmt_text(r->ldavg > 999.99 ? "%.2e" : "%.2f", r->ldavg);
    case 512: return fmt_text("%d", table ? p_imax(r->idle, 9999) : r->idle);
    case 1024: return text_or_empty(r->opsys);
    case 2048: return text_or_empty(r->arch);
    case 8192: return table ? size_cell(r->free_vmemory, F_FORMAT_virt_mem_64) : fmt_text("%lld", (long long)r->free_vmemory);
    case 16384: return table ? size_cell(r->memory, F_FORMAT_real_mem_64) : fmt_text("%lld", (long long)r->memory);
    case 32768: return table ? size_cell(r->disk, F_FORMAT_exe_disk_64) : fmt_text("%lld", (long long)r->disk);
    case 65536: return fmt_text("%d", table ? z_imax(r->maxt, 9999) : r->maxt);
    case 131072: return fmt_text("%d", table ? z_imax(r->cpus, 9999) : r->cpus);
    case 262144: return fmt_text("%d", r->custom_metric);
    case 524288: return text_or_empty(r->cluster_name);
    default: return "";
    }
}

}  // namespace

// Returns 0 for a new keyword, -2 for one whose code is already among the first nchosen codes, and
// -1 for an unknown one. *code is set in each case, to -1 when unknown. Matching is
// case-sensitive.
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code) {
    for (const Category& c : categories) {
        if (std::strcmp(keyword, c.keyword) != 0) continue;
        *code = c.code;
        for (int i = 0; i < nchosen; ++i)
            if (codes[i] == c.code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

int64_t z_imax64(int64_t a, int64_t b) { return a < 0 ? -1 : (a < b ? a : b); }

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (count <= 0 || !recs || !recs[0]) return;
    for (int i = 0; i < count && recs[i]; ++i) {
        const MACH_STATUS_SHORT* r = recs[i];
        // 2147483648 is the first value beyond a signed 32-bit int. Flags are only raised here, so
        // one large record widens the column for the whole listing.
        if (r->free_vmemory >= 2147483648LL) F_FORMAT_virt_mem_64 = 1;
        if (r->memory >= 2147483648LL) F_FORMAT_real_mem_64 = 1;
        if (r->disk >= 2147483648LL) F_FORMAT_exe_disk_64 = 1;
        if (r->ldavg > 999.99 || r->ldavg < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

// Kind 8 measures one record, kind 1 prints the header and kind 4 prints one row. Run kind 8 over
// the records before kind 1, or the rows may be laid out with other widths than the header. Only
// kind 1 works without a record.
void DisplayUser_F_Format(int kind, int* codes, int count, MACH_STATUS_SHORT* rec) {
    if (kind == 8) {
        if (!rec) return;
        for (int i = 0; i < count; ++i) {
            if (codes[i] == 1) resize_disp_rec(&dispRecs[20], text_or_empty(rec->name));
            if (codes[i] == 524288) resize_disp_rec(&dispRecs[38], text_or_empty(rec->cluster_name));
        }
        return;
    }
    if (kind != 1 && kind != 4) return;
    if (kind == 4 && !rec) return;
    string line;
    for (int i = 0; i < count; ++i) {
        const Category* c = by_code(codes[i]);
        if (!c) continue;
        DISPLAY_RECORD* col = &dispRecs[c->column];
        string cell;
        if (kind == 1) {
            const char* h = column_header(*col);
            resize_disp_rec(col, h);
            print_with_width(cell, col, h, 0);
        } else {
            print_with_width(cell, col, cell_of(c->code, rec, true).c_str(), 0);
        }
        if (i) line += " ";
        line += cell;
    }
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* rec) {
    if (!rec || !codes || count <= 0) return;
    string line;
    for (int i = 0; i < count; ++i) {
        line += cell_of(codes[i], rec, false);
        line += "!";
    }
    // Only the final separator goes, so an empty last field stays visible: "m1" and "" build
    // "m1!!" and print as "m1!". An unknown code also yields an empty field, which keeps later
    // fields in position.
    if (line.ends_with("!")) line.strtrunc(line.length() - 1);
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}
