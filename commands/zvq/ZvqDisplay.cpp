// The listing dispatcher, the preemption listing, the custom column and raw
// listings, the host tree and the job command files of -d.
#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"

// Prints the listings of queried jobs. DisplayJobInfo collects the jobs of an answer and hands
// them to DisplayJobList, which builds a record per job, counts the steps by state and calls the
// printer for the chosen kind. Raw and long listings print during that first pass; standard and
// custom ones print in a second pass, so that under W_option the widths are known before the
// heading. The records live until the second pass is over. The globals here are shared with the
// printers and keep their values between listings.
int Cmd_Debug = 0;
int W_option = 0;
int X_option = 0;
int schedd_query = 0;
int query_all_jobs = 1;
int first_trip = 1;
int query_main = 0;
char* activeCM = nullptr;
char** Host_List = nullptr;
int Host_List_len = 0;
string cluster_name;
int32_t TotalJobSteps_zvqx = 0, WaitingJobSteps_zvqx = 0, PendingJobSteps_zvqx = 0, RunningJobSteps_zvqx = 0,
        HeldJobSteps_zvqx = 0, PreemptedJobSteps_zvqx = 0;
SimpleVector<ZVQ_MACH*> step_all_machines;
int32_t hic_fan_out = 0;

// ---- custom formats

namespace {

// A keyword's position fixes its code through code_of() and its column through slot_of(), and
// category_value() tests those codes as literals. Reordering the table would therefore put the
// wrong values under the headings.
const char* const kKeywords[31] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh", "cc", "p",
                                   "is", "jt", "nh", "nw", "c",  "gl", "gu", "a",  "h",  "R",  "X",
                                   "Xs", "Xk", "Xu", "Xf", "fj", "JX", "PT", "BB", "BS"};

// One bit per keyword, with bit 7 left out: "dd" at position 6 gives 0x40, "dc" at 7 gives 0x100,
// and "BS" at 30 gives bit 31. The shift is unsigned because of that last bit.
int code_of(int i) { return static_cast<int>(i < 7 ? (1u << i) : (1u << (i + 1))); }

// The slot of a code, -1 for a code outside the table.
int slot_of(int code) {
    unsigned c = static_cast<unsigned>(code);
    // Zero, several bits at once and the omitted bit 7 have no column; the zero test also keeps
    // __builtin_ctz from an argument for which it is undefined.
    if (c == 0 || (c & (c - 1)) != 0 || c == 128) return -1;
    // The custom columns begin at slot 28: 0x1 gives 28, 0x100 gives 36, and bit 31 gives 59, the
    // last of the 60 records. Slot 35, which bit 7 would have, is not returned.
    int b = __builtin_ctz(c);
    return 28 + b;
}

// States 9 and 13 get a completion date but, being absent from code_state(), no completion code.
bool finished_date_state(int s) { return s == 8 || s == 9 || s == 10 || s == 12 || s == 13 || s == 14; }
bool code_state(int s) { return s == 8 || s == 10 || s == 12 || s == 14; }

string date_value(int64_t t, int form) { return t > 0 ? string(CreateTimeString(&t, form)) : string(); }

// The value of one category; `raw` for -r. `widen` answers whether the
// column widens under -W.
string category_value(const ZVQ_STEP* s, int code, bool raw, bool* widen) {
    const ZVQ_JOB* j = s->job;
    char b[128];
    bool w = false;
    string v;
    int rl = 0, il = 0;
    // Called here for its two flags alone; the host column needs them to choose between a name,
    // "(alloc)" and blank.
    GetStepStatus(s->state, s->flags, 0, &rl, &il, s->preempt_detail.c_str());
    const int form = raw ? 1 : 0;
    switch (code) {
    case 0x1: v = j->job_name; w = true; break;
    case 0x2: v = s->step_name; w = true; break;
    case 0x4:
        // Raw gives the whole id, schedd_host followed by .12.0 for job 12, step 0; the column
        // takes an id shaped to the widths passed to CreateIdString.
        if (raw) {
            snprintf(b, sizeof b, ".%d.%d", s->job_number, s->step_number);
            v = s->schedd_host + b;
        } else {
            v = CreateIdString(s, 24, 18, 5);
        }
        w = true;
        break;
    case 0x8: v = j->owner; w = true; break;
    case 0x10: v = GetStepStatus(s->state, s->flags, 0, nullptr, nullptr, s->preempt_detail.c_str()); break;
    case 0x20: v = date_value(j->queue_date, form); break;
    case 0x40: v = date_value(s->dispatch_time, form); break;
    case 0x100: if (finished_date_state(s->state)) v = date_value(s->completion_date, form); break;
    case 0x200: v = date_value(s->hold_until, form); break;
    case 0x400:
        if (code_state(s->state)) {
            int c = s->completion_code;
            // The column shows three digits at most: 4096 becomes 999 and -7 becomes -1. The user
            // priority below is held to the same range.
            if (!raw) c = c < 0 ? -1 : (c > 999 ? 999 : c);
            v = string(c);
        }
        break;
    case 0x800: {
        int p = s->user_priority;
        if (!raw) p = p < 0 ? -1 : (p > 999 ? 999 : p);
        v = string(p);
        break;
    }
    case 0x1000:
        // From 100000000000 on, the column switches to exponent form, so 250000000000 prints as
        // 2.500e+11; raw keeps the digits.
        if (raw || s->image_size < 100000000000LL) snprintf(b, sizeof b, "%lld", static_cast<long long>(s->image_size));
        else snprintf(b, sizeof b, "%.3e", static_cast<double>(s->image_size));
        v = b;
        break;
    case 0x2000:
        if (s->step_type == 0) v = raw ? "Serial" : "SER";
        else if (s->step_type == 1) v = raw ? (s->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
        else if (s->step_type == 2) v = "PVM3";
        break;
    case 0x4000:
        if (raw) v = string(s->machine_count > 0 ? s->machine_count : 0);
        else v = string(s->machine_count > 9999 ? 9999 : s->machine_count);
        break;
    case 0x8000: v = string(raw ? s->user_space_windows : (s->user_space_windows > 9999 ? 9999 : s->user_space_windows)); break;
    case 0x10000: v = s->class_name; w = true; break;
    case 0x20000: v = s->group_name; w = true; break;
    case 0x40000: v = j->unix_group; w = true; break;
    case 0x80000: v = s->account; w = true; break;
    case 0x100000:
        // An empty list, a null entry or an unnamed machine leaves the host blank, whatever the
        // state.
        if (!s->machines.empty() && s->machines[0] && !s->machines[0]->name.empty()) {
            if (rl) v = raw ? s->machines[0]->name : trim_domain(s->machines[0]->name.c_str());
            else if (il) v = "(alloc)";
        }
        w = true;
        break;
    case 0x200000:
        // Cut to 24 characters unless the listing is raw or W_option is set, in which case the
        // column can widen to the full id.
        if (!s->reservation_id.empty()) v = (raw || W_option) ? s->reservation_id : s->reservation_id.substr(0, 24);
        w = true;
        break;
    case 0x400000: v = j->scheduling_cluster; w = true; break;
    case 0x800000: v = j->submitting_cluster; w = true; break;
    case 0x1000000: v = j->requested_cluster; w = true; break;
    case 0x2000000: v = j->submitting_user; w = true; break;
    case 0x4000000: v = j->sending_cluster; w = true; break;
    case 0x8000000: v = (s->flags & ZVQ_FAVORED) ? "Yes" : "No"; break;
    case 0x40000000: w = true; break;  // no torus partitions here
    default: break;
    }
    if (widen) *widen = w;
    return v;
}

}  // namespace

// Looks a keyword up by exact, case-sensitive match. Returns 0 for a new one, -2 when its code is
// already among the first `nchosen` entries of `codes`, and -1 for an unknown word, with *code set
// to -1. On -2 *code still holds the repeated keyword's code.
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code) {
    for (int i = 0; i < 31; i++) {
        if (strcmp(keyword, kKeywords[i]) != 0) continue;
        *code = code_of(i);
        for (int k = 0; k < nchosen; k++)
            if (codes[k] == *code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

// Handles one line of the custom listing by mode: 1 prints the headings, 2 the separator, 4 the
// values of `step`, and 8 prints nothing but widens columns to fit the values. Mode 8 has to be
// run over the steps before mode 1, or the heading would go out at the old widths. `step` is read
// in modes 4 and 8 and may be null in modes 1 and 2.
void Display_F_Format(int mode, ZVQ_STEP* step, const int* codes, int ncodes) {
    string line;
    string sep;
    if (mode == 2) dprintfToBuf(sep, 0x83, 14, 772, "%s", "-");
    for (int i = 0; i < ncodes; i++) {
        const int slot = slot_of(codes[i]);
        DISPLAY_RECORD* r = slot >= 0 ? &dispRecs[slot] : nullptr;
        string f;
        if (mode == 1) {
            if (r) {
                string h;
                dprintfToBuf(h, 0x83, r->set, r->number, "%s", r->header ? r->header : "");
                resize_disp_rec(r, h.c_str());
                print_with_width(f, r, h.c_str(), 0);
            }
        } else if (mode == 2) {
            if (r) print_separator(f, r, sep.c_str());
        } else if (step && step->job) {
            bool widen = false;
            string v = category_value(step, codes[i], false, &widen);
            if (mode == 8) {
                // Categories marked as widening grow here; dates, states and numbers keep their
                // column width.
                if (r && widen) resize_disp_rec(r, v.c_str());
                continue;
            }
            if (r) print_with_width(f, r, v.c_str(), 0);
        }
        if (i) line += " ";
        line += f;
    }
    // A measuring call, or a row without a step or job, has no values to show, and printing would
    // leave a blank line in the listing.
    if (mode == 8 || (mode == 4 && !(step && step->job))) return;
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// Prints one step as its raw values joined by '!'. An empty value keeps its place, so fields can
// be counted: a, nothing and c give a!!c.
void Display_R_Format(ZVQ_STEP* step, const int* codes, int ncodes) {
    if (!step || !step->job) return;
    string line;
    for (int i = 0; i < ncodes; i++) {
        line += category_value(step, codes[i], true, nullptr);
        line += "!";
    }
    // The loop puts '!' after each value, so the last one is cut; with no codes the line is empty
    // and there is nothing to cut.
    if (!line.empty()) line = line.substr(0, line.length() - 1);
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// ---- preemption history

void DisplayStepPmpt(int mode, ZVQ_STEP* step, int) {
    // The five preemption columns in dispRecs, in the order of the fields in a history line;
    // headings and rows both go through this table, which keeps them aligned.
    static const int slots[] = {7, 8, 9, 10, 11};
    string line;
    if (mode == 1 || mode == 2) {
        string sep;
        if (mode == 2) dprintfToBuf(sep, 0x83, 14, 772, "%s", "-");
        for (int i = 0; i < 5; i++) {
            DISPLAY_RECORD* r = &dispRecs[slots[i]];
            string f;
            if (mode == 1) {
                string h;
                dprintfToBuf(h, 0x83, r->set, r->number, "%s", r->header);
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
    if (mode != 4 || !step || !step->job) return;
    // A non-empty line of the history becomes one row, split at '#': "a#b" fills two fields and
    // leaves three empty, and text beyond the fifth field is dropped.
    std::string hist = step->preempt_history.str();
    size_t pos = 0;
    while (pos < hist.size()) {
        size_t nl = hist.find('\n', pos);
        std::string l = hist.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? hist.size() : nl + 1;
        if (l.empty()) continue;
        std::string fields[5];
        size_t p = 0;
        // p may equal l.size(): after a trailing '#' the next field is then an empty string, which
        // substr allows at that position.
        for (int k = 0; k < 5 && p <= l.size(); k++) {
            size_t h = l.find('#', p);
            if (h == std::string::npos) {
                fields[k] = l.substr(p);
                break;
            }
            fields[k] = l.substr(p, h - p);
            p = h + 1;
        }
        string out;
        for (int k = 0; k < 5; k++) {
            string f;
            print_with_width(f, &dispRecs[slots[k]], fields[k].c_str(), 0);
            if (k) out += " ";
            out += f;
        }
        dprintfx(0x83, 15, 6, "%1$s\n", out.c_str());
    }
    dprintfx(0x83, 15, 6, "%1$s\n", "");
}

// ---- host tree, job command files, totals

void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster) {
    // Ends the recursion over step_all_machines, which is read as a tree by index. A machine is
    // printed before its children, which sit at index + stride, index + 2 * stride and so on,
    // hic_fan_out of them, and get stride * hic_fan_out in turn. Started at 0 with stride 1 and
    // fan-out 2, machine 0 has children 1 and 2, machine 1 has 3 and 5, and machine 2 has 4 and 6,
    // so no machine is printed twice.
    if (index >= step_all_machines.size()) return;
    // The title belongs to the root; with a positive stride the children's indexes are greater
    // than 0.
    if (index == 0) {
        if (cluster) dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        else {
            dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
            dprintfx(0x83, 14, 775, "----------------------------------\n\n");
        }
    }
    ZVQ_MACH* m = step_all_machines[index];
    const char* st = m->state_name.empty() ? "" : (m->state_name == "SOME_RUNNING" ? "RUNNING" : m->state_name.c_str());
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", m->name.c_str(), st);
    index += stride;
    for (int k = 0; k < hic_fan_out; k++) {
        DisplayStepHTreePreorder(index, depth + 1, stride * hic_fan_out, cluster);
        index += stride;
    }
}

void DisplayUsersJCF(Job* job) {
    // A null job and an empty command file give the same message.
    if (job && *job->jobCommandFile.c_str()) {
        dprintfx(0x83, 14, 689, "================== Job %1$s ==================\n", job->id().c_str());
        dprintfx(0x83, 14, 408, "%1$s", job->jobCommandFile.c_str());
    } else {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    }
}

void PrintTotals(int total, int waiting, int pending, int running, int held, int preempted) {
    // Chooses the wording alone, "in queue" or "in query"; the numbers are printed alike.
    if (query_all_jobs)
        dprintfx(0x83, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
    else
        dprintfx(0x83, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
}

// ---- the dispatcher

void DisplayJobList(const std::vector<Job*>& jobs, const int* codes, int ncodes, int kind, int variant) {
    // The listing's lines reach the output in large writes, not one each.
    LogBatch batch;
    std::vector<ZVQ_JOB*> recs;
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    for (Job* j : jobs) {
        if (kind == KIND_JCF) {
            TotalJobSteps_zvqx++;
            DisplayUsersJCF(j);
            continue;
        }
        ZVQ_JOB* r = Create_ZVQ_JOB(j);
        if (!r) continue;
        recs.push_back(r);
        // A reference to the slot, so that clearing `s` below also clears the entry that the
        // second pass and Free_ZVQ_JOB will see.
        for (ZVQ_STEP*& s : r->steps) {
            if (!s) continue;
            if (first_trip) {
                first_trip = 0;
                if (kind == KIND_LONG) {
                    struct passwd pw, *res = nullptr;
                    char buf[1024];
                    // In a long listing, a failed lookup or a uid without a passwd entry ends the
                    // command before the first step is printed. It runs once, as this function
                    // does not set first_trip again for that kind.
                    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res) {
                        dprintfx(0x83, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                                 static_cast<int>(getuid()));
                        exit(1);
                    }
                }
            }
            if (s->state > 22 || s->state < 0) {
                if (Cmd_Debug)
                    dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                             s->schedd_host.c_str(), s->job_number, s->step_number, s->state);
                Free_ZVQ_STEP(s);
                s = nullptr;
                continue;
            }
            total++;
            switch (s->state) {
            case 0:
            case 15:
                if (s->flags & (ZVQ_USER_HOLD | ZVQ_SYSTEM_HOLD)) held++;
                else waiting++;
                break;
            case 1:
            case 2:
            case 21:
            case 22: pending++; break;
            case 3: running++; break;
            case 17:
            case 18:
            case 19: held++; break;
            case 20: preempted++; break;
            // Other states, such as 4 or 12, count in the total alone, so the five groups need not
            // add up to it.
            default: break;
            }
            // Raw and long listings print at once, without waiting for the other steps. Under
            // W_option the custom and standard kinds run in mode 8 here to widen their columns for
            // the second pass.
            if (kind == KIND_RAW) Display_R_Format(s, codes, ncodes);
            else if (kind == KIND_LONG) DisplayStepLong(4, s, variant, j);
            else if (kind == KIND_CUSTOM && W_option) Display_F_Format(8, s, codes, ncodes);
            else if (kind == KIND_STANDARD && W_option) DisplayStepStandard(8, s, variant);
        }
    }
    if (kind == KIND_STANDARD || kind == KIND_CUSTOM) {
        // Set again because the first pass cleared it at its first step; from here on it means
        // that the heading is still to be printed.
        first_trip = 1;
        for (ZVQ_JOB* r : recs) {
            for (ZVQ_STEP* s : r->steps) {
                if (!s) continue;
                // The preemption listing repeats its heading and separator for each step, so it
                // bypasses the shared heading below.
                if (variant == VARIANT_PREEMPT) {
                    dprintfx(3, "%s:\n", CreateIdString(s, 24, 18, 5));
                    DisplayStepPmpt(1, nullptr, 256);
                    DisplayStepPmpt(2, nullptr, 256);
                    DisplayStepPmpt(4, s, 256);
                    continue;
                }
                if (first_trip) {
                    first_trip = 0;
                    if (kind == KIND_CUSTOM) {
                        Display_F_Format(1, nullptr, codes, ncodes);
                        Display_F_Format(2, nullptr, codes, ncodes);
                    } else {
                        DisplayStepStandard(1, nullptr, variant);
                        DisplayStepStandard(2, nullptr, variant);
                    }
                }
                if (kind == KIND_CUSTOM) Display_F_Format(4, s, codes, ncodes);
                else DisplayStepStandard(4, s, variant);
            }
        }
    }
    for (ZVQ_JOB* r : recs) Free_ZVQ_JOB(r);
    if (query_status_lines.size() > 0) DisplayQueryStatusLines();
    TotalJobSteps_zvqx += total;
    WaitingJobSteps_zvqx += waiting;
    PendingJobSteps_zvqx += pending;
    RunningJobSteps_zvqx += running;
    HeldJobSteps_zvqx += held;
    PreemptedJobSteps_zvqx += preempted;
    // The global totals are already updated, but these listings end without a totals line.
    if (kind == KIND_RAW || variant == VARIANT_EXTENDED || kind == KIND_JCF) return;
    NewLine();
    PrintTotals(total, waiting, pending, running, held, preempted);
}

// Gathers the jobs before printing starts, so the Job objects have to stay valid while nextObj()
// goes on and until DisplayJobList returns. Without `q` the list is `first` alone; a null `first`
// or a `count` of 0 gives an empty list.
void DisplayJobInfo(ZvQueryJobs* q, Job* first, int count, const int* codes, int ncodes, int kind, int variant) {
    std::vector<Job*> jobs;
    for (Job* j = first; j && static_cast<int>(jobs.size()) < count; j = q ? q->nextObj() : nullptr) jobs.push_back(j);
    DisplayJobList(jobs, codes, ncodes, kind, variant);
}
