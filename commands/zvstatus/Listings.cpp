/*
 * Defines the columns shared by the listings and prints the short, machine resource and MCM
 * listings. init_default_disp_recs fills dispRecs from a built-in table and picks some widths by
 * flags, so Set_ShortFormat_Flags has to see the records before it runs. The short and resource
 * listings take a kind: 8 measures a record, 1 prints the header and 4 prints a row, while 2
 * prints a separator line for resources. Measuring and printing share dispRecs, so records are to
 * be measured before the header goes out.
 */
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"

void init_default_disp_recs() {
    struct Row {
        const char* header;
        int number;
        int width;
        int wide;       // the width when its flag is set
        const int* flag;
    };
    // The order is fixed, because the display functions refer to rows by index: 0 to 9 for the
    // short listing, 15 and 16 for machine resources and 20 to 38 for the user-selected columns.
    const Row rows[DISP_RECS] = {
        {"Name", 213, 25, 0, nullptr},
        {"Schedd", 214, 6, 0, nullptr},
        {"InQ", 215, 4, 6, &ShortFormat_wide},
        {"Act", 216, 3, 6, &ShortFormat_wide},
        {"Startd", 217, 6, 0, nullptr},
        {"Run", 218, 3, 6, &ShortFormat_wide},
        {"LdAvg", 219, 5, 0, nullptr},
        {"Idle", 220, 4, 0, nullptr},
        {"Arch", 221, 9, 0, nullptr},
        {"OpSys", 222, 9, 0, nullptr},
        {"Name", 213, 12, 0, nullptr},
        {"Base Partitions", 223, 13, 0, nullptr},
        {"c-nodes", 224, 10, 0, nullptr},
        {"InQ", 215, 3, 0, nullptr},
        {"Run", 218, 3, 0, nullptr},
        {"Machine", 225, 30, 0, nullptr},
        {"Consumable Resource(Available, Total)", 226, -49, 0, nullptr},
        {"Floating Resource", 228, 30, 0, nullptr},
        {"Available", 229, 13, 20, &F_resource_larger},
        {"Total", 230, 13, 20, &F_resource_larger},
        {"Name", 56, 25, 0, nullptr},
        {"ScA", 57, 4, 0, nullptr},
        {"StA", 58, 4, 0, nullptr},
        {"Schedd", 59, 8, 0, nullptr},
        {"Startd", 60, 8, 0, nullptr},
        {"InQ", 61, 7, 0, nullptr},
        {"Act", 62, 7, 0, nullptr},
        {"Run", 63, 7, 0, nullptr},
        {"LdAvg", 64, 7, 11, &F_FORMAT_load_avg_large},
        {"Idle", 65, 5, 0, nullptr},
        {"OpSys", 66, 8, 0, nullptr},
        {"Arch", 67, 8, 0, nullptr},
        {"FreeVMemory", 68, 12, 20, &F_FORMAT_virt_mem_64},
        {"Memory", 69, 12, 20, &F_FORMAT_real_mem_64},
        {"FreeDisk", 70, 12, 20, &F_FORMAT_exe_disk_64},
        {"MaxT", 71, 5, 0, nullptr},
        {"Cpus", 72, 5, 0, nullptr},
        {"CustMetric", 73, 12, 0, nullptr},
        {"ClusterName", 149, 12, 0, nullptr},
    };
    for (int i = 0; i < DISP_RECS; ++i) {
        const Row& r = rows[i];
        // The flag is read at this call, so raising it later doesn't change the width chosen here.
        // With ShortFormat_wide set, the short listing's InQ is 6 wide instead of 4.
        set_disp_rec(&dispRecs[i], r.header, 15, r.number, r.flag && *r.flag ? r.wide : r.width);
    }
}

// The built-in header is the fallback that catgets returns when the catalogue has no such message.
const char* column_header(const DISPLAY_RECORD& r) { return catgets(catd, r.set, r.number, r.header); }

// The limits are the largest numbers that fit the narrow columns: 4 digits for InQ, 3 for Act and
// Run. An act of 1200 needs 4, so the flag is raised and all three columns become 6 wide. The scan
// stops at the first null entry.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (!recs || count <= 0 || !recs[0]) return;
    for (int i = 0; i < count && recs[i]; ++i)
        if (recs[i]->inq > 9999 || recs[i]->act > 999 || recs[i]->run > 999) ShortFormat_wide = 1;
}

// Case is ignored. The result points to static text, so callers must not free it; null and unknown
// states both give the question-mark form.
const char* ShortenState(const char* state) {
    static const char* const table[][2] = {
        {"Avail", "Avail"},   {"Running", "Run"}, {"Busy", "Busy"},         {"Suspend", "Suspnd"},
        {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},  {"Down", "Down"},
        {"None", "None"},     {"Flush", "Flush"}, {"Drained", "Drned"},     {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (!state) return "(?\?\?)";
    for (auto& row : table)
        if (strcasecmp(state, row[0]) == 0) return row[1];
    return "(?\?\?)";
}

const char* p_ndec(double x) {
    if (x < 99.99) return "%.2f";
    if (x < 999.9) return "%.1f";
    return "%.0f";
}

namespace {

// One header line of the given columns.
void header_line(const int* cols, int n) {
    string line;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD* r = &dispRecs[cols[i]];
        const char* h = column_header(*r);
        // A translated header may be longer than the built-in one, so the column is resized for it
        // before printing.
        resize_disp_rec(r, h);
        string cell;
        print_with_width(cell, r, h, 0);
        if (i) line += " ";
        line += cell;
    }
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

string format_double(const char* fmt, double v) {
    char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format arrives at run time and must hold exactly one double conversion; the compiler
    // can't check that here.
    std::snprintf(buf, sizeof buf, fmt, v);
#pragma GCC diagnostic pop
    return string(buf);
}

}  // namespace

void DisplayShortFormat(int kind, MACH_STATUS_SHORT* rec) {
    static const int cols[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (kind == 1) {
        header_line(cols, 10);
        return;
    }
    if (!rec) return;
    if (kind == 8) {
        resize_disp_rec(&dispRecs[0], rec->name ? rec->name : "");
        return;
    }
    if (kind != 4) return;
    string line;
    char num[32];
    auto cell = [&](int col, const char* v, int right) {
        string c;
        print_with_width(c, &dispRecs[col], v, right);
        if (col) line += " ";
        line += c;
    };
    cell(0, rec->name, 0);
    cell(1, ShortenState(rec->schedd_state), 0);
    std::snprintf(num, sizeof num, "%d", p_imax(rec->inq, 999999));
    cell(2, num, 1);
    std::snprintf(num, sizeof num, "%d", p_imax(rec->act, 999999));
    cell(3, num, 1);
    cell(4, ShortenState(rec->startd_state), 0);
    std::snprintf(num, sizeof num, "%d", p_imax(rec->run, 999999));
    cell(5, num, 1);
    cell(6, format_double(p_ndec(rec->ldavg), p_dmax(rec->ldavg, 99999.0)).c_str(), 0);
    std::snprintf(num, sizeof num, "%d", p_imax(rec->idle, 9999));
    cell(7, num, 1);
    cell(8, rec->arch, 0);
    cell(9, rec->opsys, 0);
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// Writes the name as shown in the Machine column, with "#" after it when startd is down. Without
// W_option the result is held to 30 characters, the column's initial width: a 35-character name
// becomes its first 29 plus "-", or its first 28 plus "-#" when down.
void machine_cell(const MACH_STATUS_SHORT* rec, char* cell, size_t size) {
    if (!cell || size == 0) return;
    const char* name = rec && rec->name ? rec->name : "";
    const size_t len = std::strlen(name);
    const bool down = rec && !rec->startd_avail;
    // Room for the name within the cell, with the marks after it.
    const size_t room = size - 1;
    std::string out;
    if (!down) {
        if (W_option || len <= 30) out.assign(name, len);
        else out = std::string(name, 29) + "-";
        if (out.size() > room) out = out.substr(0, room - 1) + "-";
    } else {
        if (W_option || len <= 29) out = std::string(name, len) + "#";
        else out = std::string(name, 28) + "-#";
        if (out.size() > room) out = out.substr(0, room - 2) + "-#";
    }
    std::memcpy(cell, out.data(), out.size());
    cell[out.size()] = '\0';
}

void DisplayMachineResourceFormat(int kind, MACH_STATUS_SHORT* rec) {
    static const int cols[] = {15, 16};
    if (kind == 1) {
        header_line(cols, 2);
        return;
    }
    if (kind == 2) {
        const char* dash = catgets(catd, 15, 212, "-");
        string a, b;
        print_separator(a, &dispRecs[15], dash);
        print_separator(b, &dispRecs[16], dash);
        dprintfx(0x83, 15, 6, "%1$s\n", (a + " " + b).c_str());
        return;
    }
    if (!rec || (kind != 4 && kind != 8)) return;
    char cell[MACHINE_CELL];
    machine_cell(rec, cell, sizeof cell);
    if (kind == 8) {
        // The marked and shortened cell is measured, not the bare name, because that is what the
        // row prints.
        resize_disp_rec(&dispRecs[15], cell);
        return;
    }
    string a, b;
    print_with_width(a, &dispRecs[15], cell, 0);
    print_with_width(b, &dispRecs[16], rec->resources ? rec->resources : "", 0);
    dprintfx(0x83, 15, 6, "%1$s\n", (a + " " + b).c_str());
}

void DisplayResourceFootnotes() {
    bool first = true;
    auto lead = [&] {
        // One blank line goes before the first note, and none is printed if no flag is set.
        if (first) NewLine();
        first = false;
    };
    if (schedule_by_resources_flag1) {
        lead();
        dprintfx(0x83, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    if (resources_from_startd) {
        lead();
        dprintfx(0x83, 15, 113,
                 "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    }
    if (resource_generated) {
        lead();
        dprintfx(0x83, 15, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    }
    if (some_startd_is_down) {
        lead();
        dprintfx(0x83, 15, 111, "Zorv_startd daemons of machines with \"#\" appended to their names are down.\n");
    }
}

// A null record asks for the heading; otherwise the name and the MCM text go on lines of their
// own.
void DisplayMCMFormat(MACH_STATUS_SHORT* rec) {
    if (!rec) {
        dprintfx(3, "Machine               MCM details \n");
        dprintfx(3, "%s %s\n", std::string(21, '-').c_str(), std::string(49, '-').c_str());
        return;
    }
    char cell[MACHINE_CELL];
    machine_cell(rec, cell, sizeof cell);
    dprintfx(3, "%s\n", cell);
    dprintfx(3, "%s\n", rec->mcm ? rec->mcm : "");
}
