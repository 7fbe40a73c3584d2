// The column table, the standard, extended and torus listings, and the
// buffered lines of the standard listing.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

// Indexed by the fixed slot numbers in init_default_disp_recs. Widths are state shared by all
// listings: a resize made while measuring or printing a heading affects the lines printed later.
DISPLAY_RECORD dispRecs[60];
// Holds the finished lines of the standard and torus listings until DisplayQueryStatusLines sorts
// and prints them. It owns the entries, and FreeQueryStatusLines releases them.
SimpleVector<ZVQ_STATUS_LINE*> query_status_lines;

// Must run before a listing is printed, since the column widths and headings come from here.
void init_default_disp_recs() {
    struct Slot {
        int slot;
        const char* header;
        int number;
        int width;
    };
    // The slot is stated in each row because the numbering has a gap: 35 is not listed and stays
    // zeroed. The sign of a width matters: a positive one pads and cuts, a negative one pads but
    // never cuts. Slots 0-6, 12-19 and 20-27 serve the three listings of columns_of, so a moved
    // row must be changed there too.
    static const Slot slots[] = {
        {0, "Id", 757, 24},          {1, "Owner", 758, 10},        {2, "Submitted", 759, 11},
        {3, "ST", 760, 2},           {4, "PRI", 761, 3},           {5, "Class", 762, 12},
        {6, "Running On", 763, -11}, {7, "Event", 827, 5},         {8, "Time", 822, 11},
        {9, "Preemptor", 823, 64},   {10, "Preemptor End", 824, 14}, {11, "ST", 825, 2},
        {12, "Id", 757, 17},         {13, "Owner", 758, 9},        {14, "Submitted", 759, 11},
        {15, "ST", 760, 2},          {16, "PRI", 761, 3},          {17, "Class", 762, 8},
        {18, "Running On", 763, 10}, {19, "Job CPU", 764, 13},     {20, "Id", 757, 24},
        {21, "Owner", 758, 10},      {22, "Submitted", 759, 11},   {23, "ZV", 765, 2},
        {24, "JX", 766, 2},          {25, "PT", 767, 2},           {26, "Partition", 768, -16},
        {27, "Size", 769, -6},       {28, "Job Name", 147, 20},    {29, "Step Name", 148, 20},
        {30, "Step Id", 149, 24},    {31, "Owner", 150, 11},       {32, "ST", 151, 2},
        {33, "Queue Date", 152, 11}, {34, "Disp. Date", 153, 11},  {36, "Comp. Date", 154, 11},
        {37, "Hold Until", 155, 11}, {38, "CC", 156, 3},           {39, "PRI", 157, 3},
        {40, "Im.Size", 158, 11},    {41, "Type", 159, 4},         {42, "NM", 160, 4},
        {43, "NW", 161, 4},          {44, "Class", 162, 10},       {45, "ZV Group", 163, 10},
        {46, "Unix Group", 164, 10}, {47, "Account", 165, 8},      {48, "Running On", 166, 24},
        {49, "Reservation ID", 622, 24}, {50, "Scheduling Cluster", 657, 18},
        {51, "Submitting Cluster", 658, 18}, {52, "User Requested Cluster", 659, 24},
        {53, "Submitting User", 662, 18}, {54, "Sending Cluster", 681, 18}, {55, "Favored Job", 770, 11},
        {56, "JX", 766, 2},          {57, "PT", 767, 2},           {58, "Partition", 768, 16},
        {59, "Size", 769, -6},
    };
    memset(dispRecs, 0, sizeof dispRecs);
    for (const Slot& s : slots) set_disp_rec(&dispRecs[s.slot], s.header, 14, s.number, s.width);
}

// Ranks a state for sorting, where a higher key prints earlier. State 3 gets 15 and leads, state 8
// gets 1 and comes last, and states not named here share 6, between 19 (key 9) and 6 (key 3).
int status_line_key(int state) {
    switch (state) {
    case 3: return 15;
    case 2: return 14;
    case 1: return 13;
    case 0: return 12;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
    case 6: return 3;
    case 10: return 2;
    case 8: return 1;
    default: return 6;
    }
}

// qsort passes pointers to the array's elements, which are pointers themselves, hence the double
// indirection. Order is key descending, then q_sysprio descending, then queue_date ascending: of
// two lines equal in the first two, the job queued earlier is printed first. Lines equal in all
// three have no guaranteed order.
int Comp_QS_Lines(const void* a, const void* b) {
    const ZVQ_STATUS_LINE* x = *static_cast<ZVQ_STATUS_LINE* const*>(a);
    const ZVQ_STATUS_LINE* y = *static_cast<ZVQ_STATUS_LINE* const*>(b);
    if (x->key != y->key) return x->key > y->key ? -1 : 1;
    if (x->q_sysprio != y->q_sysprio) return x->q_sysprio > y->q_sysprio ? -1 : 1;
    if (x->queue_date != y->queue_date) return x->queue_date < y->queue_date ? -1 : 1;
    return 0;
}

namespace {

// A column's heading from the catalogue (the default text without one).
string header_of(DISPLAY_RECORD* r) {
    string h;
    dprintfToBuf(h, 0x83, r->set, r->number, "%s", r->header ? r->header : "");
    return h;
}

// The value in the column's width, as print_with_width writes it
// (left-justified; a positive width pads and cuts, a negative one pads).
void append_field(string& line, DISPLAY_RECORD* r, const char* value, bool first) {
    // At width 10, "alice" gets five blanks and a 12-character name loses its last two. At width
    // -11 a 20-character host is kept whole and pushes the rest of the line to the right. The
    // separating blank goes in front, so the first column passes true to avoid a leading one.
    if (!first) line += " ";
    const size_t len = strlen(value ? value : "");
    const int w = r->width;
    std::string& out = line.str();
    if (w > 0) {
        const size_t n = std::min(len, static_cast<size_t>(w));
        out.append(value, n);
        out.append(static_cast<size_t>(w) - n, ' ');
    } else {
        out.append(value ? value : "", len);
        if (w < 0 && len < static_cast<size_t>(-w)) out.append(static_cast<size_t>(-w) - len, ' ');
    }
}

// Describes one listing: its slots of dispRecs in print order, the message and default text of its
// separator, and the three lengths handed to CreateIdString.
struct ColumnSet {
    const int* slots;
    int n;
    int sep_number;
    const char* sep;
    int total, host, number;
};

const int kStandard[] = {0, 1, 2, 3, 4, 5, 6};
const int kExtended[] = {12, 13, 14, 15, 16, 17, 18, 19};
const int kTorus[] = {20, 21, 22, 23, 24, 25, 26, 27};

// A variant other than extended or torus gets the standard columns. The first length equals the
// default width of the listing's Id column (24, 17 and 24), so a change to one calls for the
// other.
ColumnSet columns_of(int variant) {
    if (variant == VARIANT_EXTENDED) return {kExtended, 8, 772, "-", 17, 12, 4};
    if (variant == VARIANT_TORUS) return {kTorus, 8, 773, "_", 24, 18, 5};
    return {kStandard, 7, 772, "-", 24, 18, 5};
}

// GetStepStatus is called here just for its two flags. A running-like step shows its first machine
// without the domain, an idle-like one that already has a machine shows "(alloc)", and others show
// nothing.
string running_on(const ZVQ_STEP* s) {
    int rl = 0, il = 0;
    GetStepStatus(s->state, s->flags, 0, &rl, &il, s->preempt_detail.c_str());
    // Tested before the machine list, so a scale_across step is labelled even when it has no
    // machines.
    if (strcasecmp(s->cluster_option.c_str(), "scale_across") == 0) return rl ? string("scale_across") : string();
    if (s->machines.empty() || !s->machines[0] || s->machines[0]->name.empty()) return string();
    if (rl) return trim_domain(s->machines[0]->name.c_str());
    if (il) return string("(alloc)");
    return string();
}

string submitted(int64_t t) {
    // Jobs of one answer share few queue dates in a row: the last one is
    // kept.
    static int64_t last = -1;
    static string text;
    if (t == last) return text;
    last = t;
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char b[32];
    // Always 11 characters for a valid date, the default width of the Submitted columns: March 5
    // at 09:07 gives " 3/5  09:07". The time is local.
    snprintf(b, sizeof b, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    text = b;
    return text;
}

// Adds two pairs of seconds and microseconds. The fractions are summed before the cut to whole
// seconds: 2 s 600000 plus 1 s 500000 is 4.1 and shows as 4 seconds, where cutting each first
// would give 3. The text is padded or cut to 13, the default width of its column.
string job_cpu(const ZVQ_STEP* s) {
    if (!s->step_usage) return string("none recorded");
    const int64_t* r = s->step_usage->step_rusage;
    const double secs = static_cast<double>(r[0]) + r[1] / 1e6 + static_cast<double>(r[2]) + r[3] / 1e6;
    char b[32];
    snprintf(b, sizeof b, "%-13.13s", format_time(static_cast<int64_t>(secs)).c_str());
    return string(b);
}

}  // namespace

// One entry point for four jobs chosen by mode: 1 prints the headings, 2 the separators, 8
// measures a step and 4 formats it. Measuring has to cover all steps before mode 1 runs, or
// headings and rows could differ in width. Other modes do nothing.
void DisplayStepStandard(int mode, ZVQ_STEP* step, int variant) {
    ColumnSet cs = columns_of(variant);
    if (mode == 1 || mode == 2) {
        string sep;
        if (mode == 2) dprintfToBuf(sep, 0x83, 14, cs.sep_number, "%s", cs.sep);
        string line;
        for (int i = 0; i < cs.n; i++) {
            DISPLAY_RECORD* r = &dispRecs[cs.slots[i]];
            string f;
            if (mode == 1) {
                string h = header_of(r);
                // The heading may come from the catalogue and be longer than the default, so the
                // column is fitted to it before anything is printed in it.
                resize_disp_rec(r, h.c_str());
                print_with_width(f, r, h.c_str(), 0);
            } else {
                print_separator(f, r, sep.c_str());
            }
            if (i) line += " ";
            line += f;
        }
        dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
        return;
    }
    // Comes after the heading modes, which need no step and may be called with null.
    if (!step || !step->job) return;
    if (variant == VARIANT_TORUS && step->step_type != 4) return;
    const ZVQ_JOB* job = step->job;
    string id = CreateIdString(step, cs.total, cs.host, cs.number);
    if (mode == 8) {
        resize_disp_rec(&dispRecs[cs.slots[0]], id.c_str());
        resize_disp_rec(&dispRecs[cs.slots[1]], job->owner.c_str());
        // The torus listing has other columns at positions 5 and 6, so class and machine must not
        // be measured there.
        if (variant == VARIANT_TORUS) return;
        resize_disp_rec(&dispRecs[cs.slots[5]], step->class_name.c_str());
        // Only the extended listing measures this column. In the standard one its default width is
        // negative, so a long name is not cut anyway.
        if (variant == VARIANT_EXTENDED) resize_disp_rec(&dispRecs[cs.slots[6]], running_on(step).c_str());
        return;
    }
    if (mode != 4) return;
    const char* st = GetStepStatus(step->state, step->flags, 0, nullptr, nullptr, step->preempt_detail.c_str());
    // GetStepStatus returns a static buffer, and running_on calls it again further down. The copy
    // keeps this step's state.
    string state = st;
    string line;
    append_field(line, &dispRecs[cs.slots[0]], id.c_str(), true);
    append_field(line, &dispRecs[cs.slots[1]], job->owner.c_str(), false);
    append_field(line, &dispRecs[cs.slots[2]], submitted(job->queue_date).c_str(), false);
    append_field(line, &dispRecs[cs.slots[3]], state.c_str(), false);
    if (variant == VARIANT_TORUS) {
        // No torus machine on this system: its four columns stay empty.
        for (int i = 4; i < 8; i++) append_field(line, &dispRecs[cs.slots[i]], "", false);
    } else {
        append_field(line, &dispRecs[cs.slots[4]], string(step->user_priority).c_str(), false);
        append_field(line, &dispRecs[cs.slots[5]], step->class_name.c_str(), false);
        append_field(line, &dispRecs[cs.slots[6]], running_on(step).c_str(), false);
        if (variant == VARIANT_EXTENDED) append_field(line, &dispRecs[cs.slots[7]], job_cpu(step).c_str(), false);
    }
    // Extended lines go out at once, in the order of the calls; standard and torus lines are
    // buffered for sorting.
    if (variant == VARIANT_EXTENDED) {
        dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
        return;
    }
    // malloc leaves the fields unset, so each one the comparison reads is filled in before the
    // line is inserted.
    ZVQ_STATUS_LINE* l = static_cast<ZVQ_STATUS_LINE*>(malloc(sizeof(ZVQ_STATUS_LINE)));
    if (!l) OutOfMemory();
    l->key = status_line_key(step->state);
    l->q_sysprio = step->q_sysprio;
    l->queue_date = job->queue_date;
    // Copied because line ends with this call, and with strdup because FreeQueryStatusLines uses
    // free().
    l->text = strdup(line.c_str());
    if (!l->text) OutOfMemory();
    query_status_lines.insert(l);
}

// Prints the buffered lines in sorted order and leaves them in the buffer, so FreeQueryStatusLines
// has to follow before another listing is collected.
void DisplayQueryStatusLines() {
    const int n = query_status_lines.size();
    if (n <= 0) return;
    ZVQ_STATUS_LINE** a = static_cast<ZVQ_STATUS_LINE**>(malloc(sizeof(ZVQ_STATUS_LINE*) * n));
    if (!a) OutOfMemory();
    // Only the pointers are copied and sorted. The texts still belong to query_status_lines, so
    // just the array is freed at the end.
    for (int i = 0; i < n; i++) a[i] = query_status_lines[i];
    qsort(a, n, sizeof *a, Comp_QS_Lines);
    // Each line as the message "%1$s\n" prints it: straight to the printer
    // when the catalogue's text is that one (it always is without one).
    auto printer = Ref<Printer>::adopt(Printer::getDefPrinter());
    const bool plain = printer && strcmp(printer->catFormat(15, 6, "%1$s\n"), "%1$s\n") == 0;
    std::string line;
    for (int i = 0; i < n; i++) {
        if (!plain) {
            dprintfx(0x83, 15, 6, "%1$s\n", a[i]->text);
            continue;
        }
        line.assign(a[i]->text);
        line += '\n';
        dprintfx_text(0x83, line.data(), line.size());
    }
    free(a);
}

// Frees each text before its line, then clears the vector so that no freed pointer is left for a
// later listing.
void FreeQueryStatusLines() {
    for (int i = 0; i < query_status_lines.size(); i++) {
        free(query_status_lines[i]->text);
        free(query_status_lines[i]);
    }
    query_status_lines.clear();
}
