// The zvqres listings: the standard table, the long blocks and the raw
// lines.
#include <cstdio>
#include <ctime>

#include "commands/zvqres/Zvqres.h"
#include "util/SimpleVector.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Time.h"

namespace {

// One row of the standard table.
struct RES_STD_RECORD {
    string id;
    string owner;
    const char* state = "";
    string start_text;
    int duration = 0;  // minutes
    int node_count = 0;
};

std::vector<RES_STD_RECORD>& res_std_recs() {
    static std::vector<RES_STD_RECORD> rows;
    return rows;
}

// "%2d/%-2d %02d:%02d" of the local time: month, day, hour, minute.
string start_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv)) return string();
    char b[32];
    snprintf(b, sizeof b, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return string(b);
}

string time_text(int64_t t) {
    char b[128];
    return string(NLS_Time_r(b, static_cast<time_t>(t)));
}

int minutes(int seconds) { return seconds / 60; }

// The window of -b and -e: a reservation ending at or before the begin, or
// starting at or after the end, is left out.
bool outside_window(const Reservation& r) {
    const int64_t end = r.start_time + static_cast<int64_t>(r.duration);
    if (b_option && end <= begin_time_int) return true;
    if (e_option && r.start_time >= end_time_int) return true;
    return false;
}

// With -R: the reservations are shown for their requested entries, the
// same one again for a second entry that names it; the listing ends once
// every entry was used.
template <class Show>
void walk(Reservation* first, ReservationCursor* rest, Show show) {
    for (Reservation* r = first; r;) {
        if (!R_option) {
            show(*r, r->id);
            r = rest ? rest->next() : nullptr;
            continue;
        }
        string entry = take_requested_entry(r->id);
        show(*r, entry.empty() ? r->id : entry);
        while (!(entry = take_requested_entry(r->id)).empty()) show(*r, entry);
        if (reservationlist_with_oid.empty()) break;
        r = rest ? rest->next() : nullptr;
    }
}

void collect(Reservation* first, ReservationCursor* rest) {
    walk(first, rest, [](const Reservation& r, const string&) {
        if (outside_window(r)) return;
        RES_STD_RECORD row;
        row.id = r.id;
        row.owner = r.owner;
        row.state = reservation_state_string(r.state, true);
        row.start_text = start_text(r.start_time);
        row.duration = minutes(r.duration);
        row.node_count = static_cast<int>(r.reserved_nodes.size());
        if (W_option) {
            resize_disp_rec(&dispRecs[0], row.id.c_str());
            resize_disp_rec(&dispRecs[1], row.owner.c_str());
        }
        res_std_recs().push_back(row);
    });
    res_rec_size = static_cast<int>(res_std_recs().size());
}

void print_line(const string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

const char* yes_no(bool v) { return v ? "yes" : "no"; }

void print_list_longFormat(const std::vector<string>& list, int kind) {
    for (string name : list) {
        if (s_option) chop_domain(name, kind);
        dprintfx(0x83, 52, 28, "                   %1$s\n", name.c_str());
    }
}

void print_list_rawFormat(const std::vector<string>& list, int kind) {
    for (size_t i = 0; i < list.size(); ++i) {
        string name = list[i];
        if (s_option) chop_domain(name, kind);
        if (i) dprintfx(0x83, 1, 115, ",");
        dprintfx(0x83, 14, 408, "%1$s", name.c_str());
    }
}

void raw_text(const char* t) { dprintfx(0x83, 14, 408, "%1$s", t); }
void raw_number(long v) { dprintfx(0x83, 14, 633, "%1$ld", v); }
void raw_bang() { dprintfx(0x83, 14, 634, "!"); }

void show_long(const Reservation& r, const string& id) {
    const int64_t end = r.start_time + 60 * static_cast<int64_t>(minutes(r.duration));
    dprintfx(0x83, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
    dprintfx(0x83, 52, 12, "               ID: %1$s\n", id.c_str());
    dprintfx(0x83, 52, 13, "    Creation Time: %1$s\n", time_text(r.creation_time).c_str());
    dprintfx(0x83, 52, 14, "            Owner: %1$s\n", r.owner.c_str());
    dprintfx(0x83, 52, 15, "            Group: %1$s\n", r.group.c_str());
    dprintfx(0x83, 52, 16, "       Start Time: %1$s\n", time_text(r.start_time).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(minutes(r.duration)));
    dprintfx(0x83, 52, 18, "Expected End Time: %1$s\n", time_text(end).c_str());
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes_no(r.mode & RESERVATION_SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r.mode & RESERVATION_REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 54, "   Binding Method: %1$s\n", binding_method_text(r.mode));
    dprintfx(0x83, 52, 21, "           Status: %1$s\n", reservation_state_string(r.state, false));
    dprintfx(0x83, 52, 22, "      Modified By: %1$s\n", r.last_modified_by.c_str());
    dprintfx(0x83, 52, 23, "Modification Time: %1$s\n", time_text(r.modification_time).c_str());
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(r.users.size()));
    print_list_longFormat(r.users, 1);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(r.groups.size()));
    print_list_longFormat(r.groups, 2);
    if (r.provision_flag) dprintfx(0x83, 52, 55, "   Provision Flag: %1$s\n", "yes");
    dprintfx(0x83, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(r.reserved_nodes.size()));
    print_list_longFormat(r.reserved_nodes, 4);
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.bound_step_ids.size()));
    print_list_longFormat(r.bound_step_ids, 8);
}

void show_raw(const Reservation& r, const string& id) {
    const int64_t end = r.start_time + 60 * static_cast<int64_t>(minutes(r.duration));
    raw_text(id.c_str());
    raw_bang();
    raw_text(time_text(r.creation_time).c_str());
    raw_bang();
    raw_text(r.owner.c_str());
    raw_bang();
    raw_text(r.group.c_str());
    raw_bang();
    raw_text(time_text(r.start_time).c_str());
    raw_bang();
    raw_number(minutes(r.duration));
    raw_bang();
    raw_text(time_text(end).c_str());
    raw_bang();
    raw_text(yes_no(r.mode & RESERVATION_REMOVE_ON_IDLE));
    raw_bang();
    raw_text(yes_no(r.mode & RESERVATION_SHARED));
    raw_bang();
    raw_text(reservation_state_string(r.state, false));
    raw_bang();
    raw_text(r.last_modified_by.c_str());
    raw_bang();
    raw_text(time_text(r.modification_time).c_str());
    raw_bang();
    raw_number(static_cast<long>(r.users.size()));
    raw_bang();
    print_list_rawFormat(r.users, 1);
    raw_bang();
    raw_number(static_cast<long>(r.groups.size()));
    raw_bang();
    print_list_rawFormat(r.groups, 2);
    raw_bang();
    raw_number(static_cast<long>(r.reserved_nodes.size()));
    raw_bang();
    print_list_rawFormat(r.reserved_nodes, 4);
    raw_bang();
    raw_number(static_cast<long>(r.bound_step_ids.size()));
    raw_bang();
    print_list_rawFormat(r.bound_step_ids, 8);
    dprintfx(3, "\n");
}

}  // namespace

const char* reservation_state_string(int state, bool short_form) {
    static const char* const full[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char* const brief[] = {"W", "S", "A", "AS", "CA", "C"};
    if (state < 0 || state > 5) return short_form ? "U" : "UNDEFINED";
    return short_form ? brief[state] : full[state];
}

const char* binding_method_text(int mode) {
    if (mode & RESERVATION_FIRM) return "firm";
    if (mode & RESERVATION_SOFT) return "soft";
    return "firm (by default)";
}

void chop_domain(string& name, int kind) {
    std::string s = name.str();
    if (kind == 4) {
        size_t dot = s.find('.');
        if (dot != std::string::npos) name = string(s.substr(0, dot).c_str());
        return;
    }
    if (kind != 8) return;
    size_t last = s.rfind('.');
    if (last == std::string::npos || last == 0) return;
    size_t mid = s.rfind('.', last - 1);
    if (mid == std::string::npos) return;
    std::string host = s.substr(0, mid);
    host = host.substr(0, host.find('.'));
    name = string((host + s.substr(mid)).c_str());
}

void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "ID", 52, 36, 24);
    set_disp_rec(&dispRecs[1], "Owner", 52, 37, 10);
    set_disp_rec(&dispRecs[2], "ST", 52, 38, 2);
    set_disp_rec(&dispRecs[3], "Start Time", 52, 39, 11);
    set_disp_rec(&dispRecs[4], "Duration", 52, 40, 8);
    set_disp_rec(&dispRecs[5], "#Nodes", 52, 41, 6);
}

void DisplayStandardList(int mode, Reservation* first, ReservationCursor* rest) {
    if (mode == 8) {
        collect(first, rest);
        return;
    }
    string line;
    if (mode == 1 || mode == 2) {
        const char* piece = catgets(catd, 52, 43, "-");
        for (int i = 0; i < ZVQRES_COLUMNS; ++i) {
            DISPLAY_RECORD* d = &dispRecs[i];
            if (i) line += " ";
            string cell;
            if (mode == 1) {
                const char* header = catgets(catd, d->set, d->number, d->header);
                resize_disp_rec(d, header);
                print_with_width(cell, d, header, 0);
            } else {
                print_separator(cell, d, piece);
            }
            line += cell;
        }
        print_line(line);
        return;
    }
    if (mode != 4) return;
    if (!W_option && !R_option) collect(first, rest);
    for (RES_STD_RECORD& row : res_std_recs()) {
        line = string();
        char duration[16], nodes[16];
        snprintf(duration, sizeof duration, "%d", row.duration);
        snprintf(nodes, sizeof nodes, "%d", row.node_count);
        const char* values[] = {row.id.c_str(), row.owner.c_str(), row.state, row.start_text.c_str(), duration, nodes};
        for (int i = 0; i < ZVQRES_COLUMNS; ++i) {
            if (i) line += " ";
            string cell;
            print_with_width(cell, &dispRecs[i], values[i], i >= 4);
            line += cell;
        }
        print_line(line);
    }
    res_rec_size = static_cast<int>(res_std_recs().size());
    res_std_recs().clear();
}

void DisplayLongList(Reservation* first, ReservationCursor* rest) {
    display_record_number = 0;
    walk(first, rest, [](const Reservation& r, const string&) {
        if (outside_window(r)) return;
        if (query_mode == 4) show_raw(r, r.id);
        else show_long(r, r.id);
        display_record_number++;
    });
}
