// The zvqres listings: the standard table, the long blocks and the raw
// lines.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "commands/zvqres/Zvqres.h"
#include "util/SimpleVector.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Time.h"

namespace {

// One row of the standard table.
struct RES_STD_RECORD {
    string id;
    string owner;
    // Points to one of the fixed strings of reservation_state_string, so the row neither owns nor
    // frees it.
    const char* state = "";
    string start_text;
    int duration = 0;  // minutes
    int node_count = 0;
};

// The rows are shared between collect, which appends, and DisplayStandardList, which prints and
// clears them. Being a local static, the vector is built on first use.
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
    // tm_mon counts from 0, hence the + 1. March 5 at 9:07 gives " 3/5  09:07", 11 characters,
    // which is the width init_default_disp_recs sets for this column.
    snprintf(b, sizeof b, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return string(b);
}

string time_text(int64_t t) {
    char b[128];
    return string(NLS_Time_r(b, static_cast<time_t>(t)));
}

// Rounds toward zero: 119 seconds show as 1 minute. expected_end relies on the same rounding.
int minutes(int seconds) { return seconds / 60; }

// The occurrence a reservation's record shows by default: a recurring
// reservation's current occurrence, else the reservation itself.
const Reservation& occurrence_of(const Reservation& r) { return r.first_occurrence ? *r.first_occurrence : r; }

// The callers read -1 as "the identifier names no occurrence", so n has to start at that value.
int occurrence_number(const string& id) {
    int n = -1;
    cut_occurrence_id(id, n);
    return n;
}

// Cuts an occurrence number already present before adding the new one, so the result carries one
// number: base "b" with n = 5 gives "b.5".
string occurrence_id(const string& id, int n) {
    int ignored = -1;
    string out = cut_occurrence_id(id, ignored);
    out += ".";
    out += string(std::to_string(n).c_str());
    return out;
}

// The window of -b and -e for the standard table: a one-time reservation
// (or occurrence) ending at or before the begin, a recurring one expiring
// then, or one starting at or after the end, is left out.
bool outside_window(const Reservation& r) {
    const Reservation& o = occurrence_of(r);
    if (b_option) {
        if (r.recurring()) {
            // An expiration of -1 means the reservation does not expire, so the begin of the
            // window cannot exclude it.
            if (r.expiration != -1 && r.expiration <= begin_time_int) return true;
        } else if (o.start_time + static_cast<int64_t>(r.duration) <= begin_time_int) {
            return true;
        }
    }
    // For a recurring reservation this looks at the current occurrence's start, not at later
    // occurrences.
    if (e_option && o.start_time >= end_time_int) return true;
    return false;
}

// With -R: the reservations are shown for their requested entries, the
// same one again for a second entry that names it; the listing ends once
// every entry was used.
template <class Show>
void walk(Reservation* first, ReservationCursor* rest, Show show) {
    // Reservations are taken in the order of the answer, the first one passed separately from the
    // cursor. A null cursor means that there is just that one.
    for (Reservation* r = first; r;) {
        if (!R_option) {
            show(*r, r->id);
            r = rest ? rest->next() : nullptr;
            continue;
        }
        // take_requested_entry removes what it returns, so each call yields a further entry for
        // the same reservation until "" comes back. Requests for occurrences 1 and 3 of one
        // reservation therefore show it twice. A reservation without an entry is shown once under
        // its own identifier.
        string entry = take_requested_entry(r->id);
        show(*r, entry.empty() ? r->id : entry);
        while (!(entry = take_requested_entry(r->id)).empty()) show(*r, entry);
        // Once the last request is used up, the rest of the answer is left unread.
        if (reservationlist_with_oid.empty()) break;
        r = rest ? rest->next() : nullptr;
    }
}

// Appends to the shared rows without clearing them, so calling it twice before printing would list
// the reservations twice.
void collect(Reservation* first, ReservationCursor* rest) {
    walk(first, rest, [](const Reservation& r, const string& entry) {
        if (outside_window(r)) return;
        const Reservation& o = occurrence_of(r);
        RES_STD_RECORD row;
        row.id = r.id;
        row.state = reservation_state_string(o.state, true);
        row.start_text = start_text(o.start_time);
        row.duration = minutes(o.duration);
        if (R_option && r.recurring()) {
            const int q = occurrence_number(entry), c = occurrence_number(o.id);
            // A request that names an occurrence puts that number in the ID column, even where the
            // other columns keep the current occurrence's values.
            if (q != -1) row.id = occurrence_id(r.id, q);
            // The requested occurrence differs from the current one, so its start is computed from
            // the schedule and state and duration come from the reservation itself. For a request
            // of 5 while 3 is current, the row gets index 5's start.
            if (q != -1 && c != -1 && q != c) {
                const int64_t start = r.schedule().timeAtIndex(q);
                // Returning here drops the row: the schedule has no such occurrence, or it would
                // start after the expiration.
                if (start < 0 || (r.expiration != -1 && start > r.expiration)) return;
                row.state = reservation_state_string(r.state, true);
                row.start_text = start_text(start);
                row.duration = minutes(r.duration);
            }
        }
        row.owner = r.owner;
        row.node_count = static_cast<int>(r.reserved_nodes.size());
        // With -W the ID and owner columns are fitted to the data. That works only if the rows are
        // collected before the header is printed, which is what mode 8 of DisplayStandardList is
        // for.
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
    // Each name is copied because chop_domain edits in place and the list must stay as it is.
    // Kinds 1 and 2, used for users and groups, pass through it unchanged.
    for (string name : list) {
        if (s_option) chop_domain(name, kind);
        dprintfx(0x83, 52, 28, "                   %1$s\n", name.c_str());
    }
}

void print_list_rawFormat(const std::vector<string>& list, int kind) {
    for (size_t i = 0; i < list.size(); ++i) {
        string name = list[i];
        if (s_option) chop_domain(name, kind);
        // The comma goes before every name but the first, so an empty list prints nothing and
        // leaves its raw field empty.
        if (i) dprintfx(0x83, 1, 115, ",");
        dprintfx(0x83, 14, 408, "%1$s", name.c_str());
    }
}

// The future-occurrence section's step names: shortened always.
void print_jobstep_longFormat(const std::vector<string>& steps) {
    for (string name : steps) {
        chop_domain(name, 8);
        dprintfx(0x83, 52, 28, "                   %1$s\n", name.c_str());
    }
}

void raw_text(const char* t) { dprintfx(0x83, 14, 408, "%1$s", t); }
void raw_number(long v) { dprintfx(0x83, 14, 633, "%1$ld", v); }
void raw_bang() { dprintfx(0x83, 14, 634, "!"); }

// What one long block or raw line shows: the displayed occurrence D of a
// reservation R, and for the recurring display its future occurrences.
struct Displayed {
    string id;
    int64_t start = 0;
    int duration = 0;  // seconds
    int mode = 0;
    int state = 0;
    string modifier;
    int64_t modification_time = 0;
    std::vector<string> users, groups, nodes, steps;
    bool future = false;  // the recurring display, with its section
    // Meaningful only when future is true; last may then also be -2 for "no last occurrence".
    int first = 0;
    int last = 0;
};

// The canceled occurrence numbers, each followed by a blank; bounded.
string canceled_text(const Reservation& r) {
    constexpr size_t MOST = 8191;
    if (r.skipped_occurrences.empty()) return string("(none)");
    std::string out;
    for (int k : r.skipped_occurrences) {
        std::string w = std::to_string(k) + " ";
        // Stops at a whole number, so the text is cut between entries and not inside one.
        // Occurrences 3 and 12 give "3 12 ".
        if (out.size() + w.size() > MOST) break;
        out += w;
    }
    return string(out.c_str());
}

// D for a reservation and its requested entry; false when nothing is shown.
bool choose(const Reservation& r, const string& entry, Displayed& d) {
    const Reservation& o = occurrence_of(r);
    auto from = [&d](const Reservation& x) {
        d.id = x.id;
        d.start = x.start_time;
        d.duration = x.duration;
        d.mode = x.mode;
        d.state = x.state;
        d.modifier = x.last_modified_by;
        d.modification_time = x.modification_time;
        d.users = x.users;
        d.groups = x.groups;
        d.nodes = x.reserved_nodes;
    };
    from(o);
    // The bound steps are kept on the reservation, not on its occurrence; the recurring display
    // narrows them further down.
    d.steps = r.bound_step_ids;
    if (!r.recurring()) {
        if (b_option && o.start_time + static_cast<int64_t>(r.duration) <= begin_time_int) return false;
        if (e_option && o.start_time >= end_time_int) return false;
        return true;
    }
    const RecurringSchedule sched = r.schedule();
    const int c = occurrence_number(o.id);
    // A request for one occurrence is answered by itself, without the future section. With -e this
    // is skipped, and even a numbered request gets the recurring display.
    if (R_option && !e_option) {
        const int q = occurrence_number(entry);
        // The occurrence already copied is the requested one, or there is no current number to
        // compare with, so d stands as it is.
        if (q == c || (q != -1 && c == -1)) return true;
        if (q != -1) {
            // Another occurrence was asked for, so the current one's users, nodes and state are
            // replaced by the reservation's own before the identifier and start are set for q.
            from(r);
            d.id = occurrence_id(o.id, q);
            d.start = sched.timeAtIndex(q);
            if (r.skipped(q)) d.state = RESERVATION_CANCEL;
            // A later occurrence with alternate machines runs on them.
            std::vector<string> alternate = r.alternate_hosts(r.alternate_at(d.start));
            if (!alternate.empty()) d.nodes = alternate;
            // A negative start means that the schedule has no occurrence q; one that would start
            // past the expiration is not shown either.
            return d.start >= 0 && !(r.expiration != -1 && d.start > r.expiration);
        }
    }
    // The recurring display.
    int first = -1, last = -1;
    // A bound that was not given is passed as null, meaning open. Both numbers start at -1 because
    // a refused window leaves them untouched, and the next test then hides the reservation.
    CalculateOid(&r, b_option ? &begin_time_int : nullptr, e_option ? &end_time_int : nullptr, first, last);
    if (first == -1) return false;
    // Without a begin, the display does not go back before the current occurrence.
    if (!b_option) first = std::max(first, c);
    // Cancellation is tested first and overrides the position. With c = 4, first = 6 shows as
    // waiting and first = 2 as complete, while first = 4 keeps the state copied from the
    // occurrence.
    if (r.skipped(first)) d.state = RESERVATION_CANCEL;
    else if (first > c) d.state = RESERVATION_WAITING;
    else if (first < c) d.state = RESERVATION_COMPLETE;
    if (b_option) {
        d.id = occurrence_id(o.id, first);
        d.start = sched.timeAtIndex(first);
    }
    // Uses d.start after the adjustment for -b, so the alternate machines belong to the occurrence
    // being shown.
    const int k = r.alternate_at(d.start);
    std::vector<string> alternate = r.alternate_hosts(k);
    if (!alternate.empty()) d.nodes = alternate;
    const int shown = occurrence_number(d.id);
    d.steps.clear();
    for (size_t i = 0; i < r.bound_step_ids.size(); ++i) {
        // A step without a recorded occurrence number gets -1 and so passes the test below. With
        // occurrence 3 shown, steps bound to 1 and 3 are listed and one bound to 5 is not.
        const int bound = i < r.bound_step_occurrences.size() ? r.bound_step_occurrences[i] : -1;
        if (bound <= shown) d.steps.push_back(r.bound_step_ids[i]);
    }
    d.future = true;
    d.first = first;
    d.last = last;
    return true;
}

// The lines of the recurrence description.
std::vector<string> recurrence_lines(const RecurringSchedule& s) {
    std::vector<string> lines;
    const int period = s.period();
    string times = s.timesOfTheDay();
    if (period == 0) {
        if (!times.empty()) times += " of";
        return {times, string("every day")};
    }
    lines.push_back(times);
    string week = s.daysOfTheWeek();
    if (!week.empty()) week += " of each week";
    lines.push_back(week);
    if (period == 1) {
        lines.push_back(string("Every month"));
        return lines;
    }
    string month_days = s.daysOfTheMonth();
    if (!month_days.empty()) {
        month_days += " of";
        // The lead word depends on whether a weekday line comes before it: "And day" continues
        // that line, "day" starts the description.
        string front(week.empty() ? "day " : "And day ");
        front += month_days;
        month_days = front;
    }
    lines.push_back(month_days);
    lines.push_back(period == 2 ? string("every month") : s.months());
    return lines;
}

void show_future(const Reservation& r, const Displayed& d) {
    const RecurringSchedule sched = r.schedule();
    // The schedule as its text describes it.
    const RecurringSchedule text(r.schedule_text, r.schedule_anchor);
    dprintfx(0x83, 52, 45, "--------------------------- Future Occurrences ---------------------------\n");
    dprintfx(0x83, 52, 46, "       Expiration: %1$s\n",
             r.expiration == -1 ? "none" : time_text(r.expiration).c_str());
    dprintfx(0x83, 52, 47, "       Recurrence: %1$s\n", r.schedule_text.c_str());
    for (const string& line : recurrence_lines(text))
        if (!line.empty()) dprintfx(0x83, 52, 48, "                   %1$s\n", line.c_str());
    // An endless reservation lists the occurrences of one period. Otherwise both ends count: first
    // 3 and last 6 give 4. The max turns a last before first, such as -1 with first 0, into an
    // empty list.
    const int count = d.last == -2 ? sched.occurrencesInOnePeriod(d.start) : std::max(0, d.last + 1 - d.first);
    bool any = false;
    for (int k = d.first; k < d.first + count; ++k) {
        // A canceled occurrence still uses up its place in the count, so the list gets shorter and
        // does not reach further ahead.
        if (r.skipped(k)) continue;
        const int64_t at = k == d.first ? d.start : sched.timeAtIndex(k);
        // The label goes with the first line printed, not with the first number, since that
        // occurrence may be canceled. The two calls make up one output line.
        if (!any) {
            dprintfx(0x83, 52, 50, "       Start Time:");
            dprintfx(0x83, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(k), time_text(at).c_str());
        } else {
            dprintfx(0x83, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(k), time_text(at).c_str());
        }
        any = true;
    }
    if (!any) dprintfx(0x83, 52, 49, "       Start Time: (none)\n");
    dprintfx(0x83, 52, 53, "    Canceled OIDs: %1$s\n", canceled_text(r).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(minutes(r.duration)));
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes_no(r.mode & RESERVATION_SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r.mode & RESERVATION_REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(d.users.size()));
    print_list_longFormat(d.users, 1);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(d.groups.size()));
    print_list_longFormat(d.groups, 2);
    // Counts the steps bound to any occurrence, whereas the block above counts those selected for
    // the displayed one, so the two figures can differ.
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.bound_step_ids.size()));
    if (!r.bound_step_ids.empty() && !r.bound_step_occurrences.empty()) print_jobstep_longFormat(r.bound_step_ids);
}

// Adds whole minutes so that the end agrees with the printed duration: start 1000 with 119 seconds
// gives 1060, matching "1 minutes".
int64_t expected_end(const Displayed& d) { return d.start + 60 * static_cast<int64_t>(minutes(d.duration)); }

void show_long(const Reservation& r, const Displayed& d) {
    // An identifier cut to its own length (-s) is unchanged.
    const string& id = d.id;
    dprintfx(0x83, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
    dprintfx(0x83, 52, 12, "               ID: %1$s\n", id.c_str());
    dprintfx(0x83, 52, 13, "    Creation Time: %1$s\n", time_text(r.creation_time).c_str());
    dprintfx(0x83, 52, 14, "            Owner: %1$s\n", r.owner.c_str());
    dprintfx(0x83, 52, 15, "            Group: %1$s\n", r.group.c_str());
    dprintfx(0x83, 52, 16, "       Start Time: %1$s\n", time_text(d.start).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(minutes(d.duration)));
    dprintfx(0x83, 52, 18, "Expected End Time: %1$s\n", time_text(expected_end(d)).c_str());
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes_no(d.mode & RESERVATION_SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(d.mode & RESERVATION_REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 54, "   Binding Method: %1$s\n", binding_method_text(r.mode));
    dprintfx(0x83, 52, 21, "           Status: %1$s\n", reservation_state_string(d.state, false));
    dprintfx(0x83, 52, 22, "      Modified By: %1$s\n", d.modifier.c_str());
    dprintfx(0x83, 52, 23, "Modification Time: %1$s\n", time_text(d.modification_time).c_str());
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(d.users.size()));
    print_list_longFormat(d.users, 1);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(d.groups.size()));
    print_list_longFormat(d.groups, 2);
    // The line appears only when the flag is set; there is no "no" form.
    if (r.provision_flag) dprintfx(0x83, 52, 55, "   Provision Flag: %1$s\n", "yes");
    dprintfx(0x83, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(d.nodes.size()));
    print_list_longFormat(d.nodes, 4);
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(d.steps.size()));
    print_list_longFormat(d.steps, 8);
    if (d.future) show_future(r, d);
}

// Readers find a value by its position: 20 fields with 19 "!" between them and none at the end. An
// empty value or list still keeps its separators, so a change in the order or number of calls
// shifts what follows.
void show_raw(const Reservation& r, const Displayed& d) {
    raw_text(d.id.c_str());
    raw_bang();
    raw_text(time_text(r.creation_time).c_str());
    raw_bang();
    raw_text(r.owner.c_str());
    raw_bang();
    raw_text(r.group.c_str());
    raw_bang();
    raw_text(time_text(d.start).c_str());
    raw_bang();
    raw_number(minutes(r.duration));
    raw_bang();
    raw_text(time_text(expected_end(d)).c_str());
    raw_bang();
    raw_text(yes_no(d.mode & RESERVATION_REMOVE_ON_IDLE));
    raw_bang();
    raw_text(yes_no(r.mode & RESERVATION_SHARED));
    raw_bang();
    raw_text(reservation_state_string(d.state, false));
    raw_bang();
    raw_text(d.modifier.c_str());
    raw_bang();
    raw_text(time_text(d.modification_time).c_str());
    raw_bang();
    raw_number(static_cast<long>(d.users.size()));
    raw_bang();
    print_list_rawFormat(d.users, 1);
    raw_bang();
    raw_number(static_cast<long>(d.groups.size()));
    raw_bang();
    print_list_rawFormat(d.groups, 2);
    raw_bang();
    raw_number(static_cast<long>(d.nodes.size()));
    raw_bang();
    print_list_rawFormat(d.nodes, 4);
    raw_bang();
    // Takes the bound steps of the whole reservation, not the selection in d.steps that the long
    // block prints.
    raw_number(static_cast<long>(r.bound_step_ids.size()));
    raw_bang();
    print_list_rawFormat(r.bound_step_ids, 8);
    dprintfx(3, "\n");
}

}  // namespace

const char* reservation_state_string(int state, bool short_form) {
    static const char* const full[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char* const brief[] = {"W", "S", "A", "AS", "CA", "C"};
    // Checked before indexing: the arrays hold six names, placed by state code, and must stay in
    // step with each other. State 2 gives "A" or "ACTIVE", state 6 gives "U" or "UNDEFINED".
    if (state < 0 || state > 5) return short_form ? "U" : "UNDEFINED";
    return short_form ? brief[state] : full[state];
}

const char* binding_method_text(int mode) {
    // Firm is tested first, so it wins if both bits are set.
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
    // Leaving when the last dot is at position 0 keeps last - 1 below from wrapping around.
    if (last == std::string::npos || last == 0) return;
    size_t mid = s.rfind('.', last - 1);
    if (mid == std::string::npos) return;
    std::string host = s.substr(0, mid);
    // For "n1.x.y.12.0" the part before the last two numbers is "n1.x.y", which is cut to "n1",
    // giving "n1.12.0".
    host = host.substr(0, host.find('.'));
    name = string((host + s.substr(mid)).c_str());
}

// The order here fixes the column indexes: collect resizes 0 and 1, and DisplayStandardList fills
// its values array in the same order.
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
                // The header text comes from the message catalog and may be longer than the
                // default, so the column is resized here. The separator and rows reuse the record,
                // which is why mode 1 has to run before modes 2 and 4.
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
    // With -W or -R the rows were already gathered by a mode 8 call, and collecting again would
    // double them.
    if (!W_option && !R_option) collect(first, rest);
    for (RES_STD_RECORD& row : res_std_recs()) {
        line = string();
        char duration[16], nodes[16];
        snprintf(duration, sizeof duration, "%d", row.duration);
        snprintf(nodes, sizeof nodes, "%d", row.node_count);
        // These pointers borrow from the row and the two local buffers, and are used up before the
        // next row begins.
        const char* values[] = {row.id.c_str(), row.owner.c_str(), row.state, row.start_text.c_str(), duration, nodes};
        for (int i = 0; i < ZVQRES_COLUMNS; ++i) {
            if (i) line += " ";
            string cell;
            // The last argument is 1 for the two numeric columns, Duration and #Nodes.
            print_with_width(cell, &dispRecs[i], values[i], i >= 4);
            line += cell;
        }
        print_line(line);
    }
    // The count is saved before the rows are cleared, so it remains available after printing.
    res_rec_size = static_cast<int>(res_std_recs().size());
    res_std_recs().clear();
}

void DisplayLongList(Reservation* first, ReservationCursor* rest) {
    display_record_number = 0;
    walk(first, rest, [](const Reservation& r, const string& entry) {
        Displayed d;
        // Hidden reservations are not counted, so display_record_number ends up as the number of
        // blocks or lines printed.
        if (!choose(r, entry, d)) return;
        if (query_mode == 4) show_raw(r, d);
        else show_long(r, d);
        display_record_number++;
    });
}

int CalculateOid(const Reservation* r, const int64_t* begin, const int64_t* end, int& first_out, int& last_out) {
    if (!r || (begin && *begin < 1) || (end && *end < 1) || (begin && end && *begin > *end)) return -1;
    if (!r->recurring()) {
        first_out = last_out = 0;
        return 0;
    }
    const RecurringSchedule sched = r->schedule();
    const int64_t S = r->start_time, D = r->duration, X = r->expiration;
    // The occurrence running at t, else the next one; negative when none.
    auto active_at = [&](int64_t t) {
        // With starts 1000, 2000 and 3000 and a duration of 300, t = 2200 finds 3000 at index 2;
        // occurrence 1 ends at 2300, so the answer is 1. At t = 2500 it has ended and the answer
        // is 2. Index 0 has no predecessor to check.
        const int n = sched.indexAtTime(sched.nextOccurrence(t));
        if (n <= 0) return n;
        return sched.timeAtIndex(n - 1) + D >= t ? n - 1 : n;
    };
    int first;
    if (!begin && !end) {
        first = active_at(static_cast<int64_t>(Clock::now()));
    } else if (begin && !end) {
        // If the reservation starts inside the window, its occurrence 0 is the first one.
        // Otherwise an expiration before the begin leaves nothing, and the schedule is searched in
        // the remaining case.
        if (S >= *begin) first = 0;
        else if (X != -1 && X < *begin) first = -1;
        else first = active_at(*begin);
    } else if (!begin) {
        if (S > *end) first = -1;
        else first = r->first_occurrence ? std::max(0, occurrence_number(r->first_occurrence->id)) : 0;
    } else {
        if (S > *end) first = -1;
        else if (S >= *begin) first = 0;
        else if (X != -1 && X < *begin) first = -1;
        else first = active_at(*begin);
    }
    // Reduces every negative index to -1, the one value that choose compares with.
    if (first < 0) first = -1;
    // The occurrence before the first start after t.
    auto before = [&](int64_t t) {
        // With the same starts, t = 2500 finds index 2 and gives 1. Index 0 or a negative index
        // gives -1: nothing started earlier.
        const int n = sched.indexAtTime(sched.nextOccurrence(t));
        return n < 1 ? -1 : n - 1;
    };
    int last;
    if (!end) {
        if (X == -1) {
            last = -2;
        } else {
            const int64_t d = sched.nextOccurrence(X);
            // If an occurrence starts exactly at the expiration it still counts as the last;
            // otherwise the one before it is taken.
            last = d >= 0 && d <= X ? sched.indexAtTime(d) : before(X);
        }
    } else {
        // The earlier of expiration and window end sets the limit: X = 5000 with an end of 4000
        // searches from 4000.
        last = before(X != -1 && X <= *end ? X : *end);
    }
    first_out = first;
    last_out = last;
    return first;
}
