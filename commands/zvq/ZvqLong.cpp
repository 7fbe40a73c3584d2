// The long listing (-l): one block of labelled lines per step.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Step.h"

namespace {

// Passing a null pointer for %s is undefined, so a missing value is printed as empty text and its
// label still appears.
void line(int number, const char* fmt, const char* v) { dprintfx(0x83, 14, number, fmt, v ? v : ""); }
void line(int number, const char* fmt, const string& v) { dprintfx(0x83, 14, number, fmt, v.c_str()); }
void iline(int number, const char* fmt, int v) { dprintfx(0x83, 14, number, fmt, v); }

string time_text(int64_t t) { return NLS_Time_r(t); }

// A negative limit stands for one that is not set. Other values are shown twice, formatted and as
// plain seconds, so 3600 ends in "(3600 seconds)".
string time_limit(int64_t v) {
    if (v < 0) return string("undefined");
    char b[96];
    snprintf(b, sizeof b, "%s (%lld seconds)", format_time(v).c_str(), static_cast<long long>(v));
    return string(b);
}
string byte_limit(int64_t v) {
    // This test has to come first, since AbbreviatedByteFormat3 would turn a negative value into
    // "0 b" and hide that no limit is set.
    if (v < 0) return string("undefined");
    return AbbreviatedByteFormat3(v);
}
string unit_limit(int64_t v) {
    if (v < 0) return string("undefined");
    return string(static_cast<long long>(v));
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

// Looks at the first node of the step and no further. With node_side set it lists that node's own
// requirements, otherwise those of one chosen task. A missing step, node or task gives an empty
// string.
string resources_of(Step* s, bool node_side) {
    string out;
    if (!s) return out;
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = s->nodes.list().next(nc);
    if (!n) return out;
    if (node_side) {
        UiList<ResourceReq>::cursor_t rc = nullptr;
        while (ResourceReq* r = n->resourceReqs.list().next(rc)) FormatResourceReq(r->name.c_str(), r->amount, out);
    } else {
        Task* pick = nullptr;
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc)) {
            // For jobType 1 the master task is passed over, so the requirements shown are those of
            // the first ordinary task. For other job types the first task is taken as it comes.
            if (s->jobType == 1 ? !t->isMaster() : true) {
                pick = t;
                break;
            }
        }
        if (pick) {
            UiList<ResourceReq>::cursor_t rc = nullptr;
            while (ResourceReq* r = pick->resourceReqs.list().next(rc))
                FormatResourceReq(r->name.c_str(), r->amount, out);
        }
    }
    return out.strip();
}

// The step itself must not be null, but an empty node list, a null first node or a node without
// tasks gives nullptr. Callers have to test the result before they read the executable or
// arguments from it.
const ZVQ_TASK* first_task(const ZVQ_STEP* s) {
    if (s->nodes.empty() || !s->nodes[0] || s->nodes[0]->tasks.empty()) return nullptr;
    return s->nodes[0]->tasks[0];
}

// Prints a hard and a soft line for each row of the table, in table order. Without limits the
// labels still appear with empty values, which differs from a negative limit, shown as
// "undefined". A new limit needs one row with its two message numbers, two formats, member and
// kind.
void limit_lines(const ZVQ_LIMITS* l) {
    struct Row {
        int hn, sn;
        const char *hf, *sf;
        const ZvqLimit* p;
        int kind;  // 0 time, 1 bytes, 2 units
    };
    // Stands in when l is null, so that the loop can read hard and soft through r.p without a
    // test. The values read from it are dropped by text.
    static const ZvqLimit none;
    auto P = [&](const ZvqLimit ZVQ_LIMITS::*m) { return l ? &(l->*m) : &none; };
    const Row rows[] = {
        {429, 431, "    Ckpt Hard Limit: %1$s\n", "    Ckpt Soft Limit: %1$s\n", P(&ZVQ_LIMITS::ckpt), 0},
        {53, 55, "     Cpu Hard Limit: %1$s\n", "     Cpu Soft Limit: %1$s\n", P(&ZVQ_LIMITS::cpu), 0},
        {57, 59, "    Data Hard Limit: %1$s\n", "    Data Soft Limit: %1$s\n", P(&ZVQ_LIMITS::data), 1},
        {779, 780, "      As Hard Limit: %1$s\n", "      As Soft Limit: %1$s\n", P(&ZVQ_LIMITS::as), 1},
        {781, 782, "   Nproc Hard Limit: %1$s\n", "   Nproc Soft Limit: %1$s\n", P(&ZVQ_LIMITS::nproc), 2},
        {783, 784, " Memlock Hard Limit: %1$s\n", " Memlock Soft Limit: %1$s\n", P(&ZVQ_LIMITS::memlock), 1},
        {785, 786, "   Locks Hard Limit: %1$s\n", "   Locks Soft Limit: %1$s\n", P(&ZVQ_LIMITS::locks), 2},
        {787, 788, "  Nofile Hard Limit: %1$s\n", "  Nofile Soft Limit: %1$s\n", P(&ZVQ_LIMITS::nofile), 2},
        {61, 63, "    Core Hard Limit: %1$s\n", "    Core Soft Limit: %1$s\n", P(&ZVQ_LIMITS::core), 1},
        {65, 67, "    File Hard Limit: %1$s\n", "    File Soft Limit: %1$s\n", P(&ZVQ_LIMITS::file), 1},
        {69, 71, "   Stack Hard Limit: %1$s\n", "   Stack Soft Limit: %1$s\n", P(&ZVQ_LIMITS::stack), 1},
        {73, 75, "     Rss Hard Limit: %1$s\n", "     Rss Soft Limit: %1$s\n", P(&ZVQ_LIMITS::rss), 1},
        {77, 79, "Step Cpu Hard Limit: %1$s\n", "Step Cpu Soft Limit: %1$s\n", P(&ZVQ_LIMITS::step_cpu), 0},
        {81, 83, "Wall Clk Hard Limit: %1$s\n", "Wall Clk Soft Limit: %1$s\n", P(&ZVQ_LIMITS::wall_clock), 0},
    };
    for (const Row& r : rows) {
        auto text = [&](int64_t v) {
            if (!l) return string();
            return r.kind == 0 ? time_limit(v) : r.kind == 1 ? byte_limit(v) : unit_limit(v);
        };
        line(r.hn, r.hf, text(r.p->hard));
        line(r.sn, r.sf, text(r.p->soft));
    }
}

// Prints the node section for step types 1 and 2 and, as a side effect, collects machines in
// step_all_machines for the host tree that DisplayStepLong draws afterwards. The opening rule is
// printed even without nodes, the closing one just when the list has entries.
void node_details(const ZVQ_STEP* s) {
    dprintfx(0x83, 14, 366, "%s\n", "--------------------------------------------------------------------------------");
    // "UNSPECIFIED" counts as no blocking. With blocking in force, n->max is printed as the total
    // number of tasks instead of the node maximum, and the minimum is left out.
    const bool blocking = !s->blocking.empty() && s->blocking != "UNSPECIFIED";
    for (const ZVQ_NODE* n : s->nodes) {
        if (!n) continue;
        dprintfx(0x83, 14, 129, "Node\n");
        dprintfx(0x83, 14, 130, "----\n");
        NewLine();
        line(131, "   Name            : %1$s\n", n->name);
        line(132, "   Requirements    : %1$s\n", n->requirements);
        line(133, "   Preferences     : %1$s\n", n->preferences);
        if (blocking) {
            line(363, "   Blocking        : %1$s\n", s->blocking);
            iline(364, "   Total Tasks     : %1$d\n", n->max);
        } else {
            iline(134, "   Node minimum    : %1$d\n", n->min);
            iline(135, "   Node maximum    : %1$d\n", n->max);
        }
        iline(136, "   Node actual     : %1$d\n", n->machine_count);
        if (n->machines.empty()) dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
        for (size_t i = 0; i < n->machines.size(); i++) {
            const ZVQ_MACH* m = n->machines[i];
            if (!m) continue;
            string host = m->name, third;
            // States are shown in schedd_query mode and left empty otherwise. SOME_RUNNING appears
            // as plain RUNNING.
            string st = schedd_query ? (m->state_name == "SOME_RUNNING" ? string("RUNNING") : m->state_name) : string();
            // Step type 2 has no cpu list here: the third field is a fixed "-1", and its machines
            // are not added to step_all_machines, so they do not enter the tree.
            if (s->step_type == 2) third = "-1";
            else {
                // host is a copy, so adding the VIP text changes this line of output and not the
                // machine's name.
                if (schedd_query && !m->vip.empty() && s->quarrex_job) host += "(VIP=" + m->vip + ")";
                FormatCpuList(m->cpus, m->cpu_count, third);
                // The host tree after the block shows these machines.
                if (schedd_query) step_all_machines.insert(const_cast<ZVQ_MACH*>(m));
            }
            if (i == 0)
                dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", host.c_str(), st.c_str(), third.c_str());
            else
                dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", host.c_str(), st.c_str(), third.c_str());
        }
        // The task part below is for step type 1; type 2 ends its node block with the hosts.
        if (s->step_type != 1) continue;
        for (const ZVQ_TASK* t : n->tasks) {
            if (!t) continue;
            NewLine();
            if (t->task_type == 1) {
                dprintfx(0x83, 14, 308, "   Master Task\n");
                dprintfx(0x83, 14, 309, "   -----------\n");
                NewLine();
                line(143, "      Executable   : %1$s\n", t->executable);
                line(144, "      Exec Args    : %1$s\n", t->exec_args);
            } else {
                dprintfx(0x83, 14, 140, "   Task\n");
                dprintfx(0x83, 14, 141, "   ----\n");
                NewLine();
            }
            line(145, "      Num Task Inst: %1$s\n", string(t->instance_count));
            // The label is printed once with an empty value when there are no instances, as the
            // loop after it would then print nothing.
            if (t->instances.empty()) line(146, "      Task Instance: %1$s\n", "");
            // FormatTaskInstance reuses one string, so its text must be printed before the next
            // instance is formatted, as happens here.
            for (const ZVQ_TASK_INST* i : t->instances) line(146, "      Task Instance: %1$s\n", FormatTaskInstance(i));
        }
    }
    if (!s->nodes.empty())
        dprintfx(0x83, 14, 366, "%s\n", "--------------------------------------------------------------------------------");
}

}  // namespace

// Prints one step from top to bottom, and the order of the calls is the order of the listing. A
// null step or a step without a job prints nothing. The first and last parameters are not used.
// Most fields keep their label when the value is missing, so an empty value is normal output and
// not a sign of failure.
void DisplayStepLong(int, ZVQ_STEP* s, int variant, Job*) {
    if (!s || !s->job) return;
    const ZVQ_JOB* j = s->job;
    // Decides between the fuller and the shorter form. When set, the environment, the queue key
    // and the usage detail are shown, while the priority lines further down lose their values.
    const bool x = variant == VARIANT_EXTENDED || schedd_query;
    dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", s->schedd_host.c_str(), s->job_number, s->step_number);
    dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", s->schedd_host.c_str(), s->job_number, s->step_number);
    line(11, "           Job Name: %1$s\n", j->job_name);
    line(12, "          Step Name: %1$s\n", s->step_name);
    iline(13, "  Structure Version: %1$d\n", j->structure_version);
    line(14, "              Owner: %1$s\n", j->owner);
    line(15, "         Queue Date: %1$s\n", time_text(j->queue_date));
    string status = GetStepStatus(s->state, s->flags, 1, nullptr, nullptr, s->preempt_detail.c_str());
    line(16, "             Status: %1$s\n", status);
    // The reservation_soft text is shown behind an id and suppressed when that id is empty,
    // separately for the actual and the requested reservation.
    const bool rid = !s->reservation_id.empty(), rrid = !s->requested_res_id.empty();
    dprintfx(0x83, 14, 625, "     Reservation ID: %1$s %2$s\n", rid ? s->reservation_id.c_str() : "",
             rid ? s->reservation_soft.c_str() : "");
    dprintfx(0x83, 14, 626, "  Requested Res. ID: %1$s %2$s\n", rrid ? s->requested_res_id.c_str() : "",
             rrid ? s->reservation_soft.c_str() : "");
    line(806, "          Recurring: %1$s\n", s->recurring);
    line(664, " Scheduling Cluster: %1$s\n", j->scheduling_cluster);
    line(665, " Submitting Cluster: %1$s\n", j->submitting_cluster);
    line(680, "    Sending Cluster: %1$s\n", j->sending_cluster);
    line(666, "  Requested Cluster: %1$s\n", j->requested_cluster);
    line(667, "     Schedd History: %1$s\n", j->schedd_history);
    line(668, "   Outbound Schedds: %1$s\n", j->outbound_schedds);
    line(669, "    Submitting User: %1$s\n", j->submitting_user);
    line(830, "   Eligibility Time: %1$s\n", time_text(s->eligibility_time));
    line(17, "      Dispatch Time: %1$s\n", time_text(s->dispatch_time));
    const ZVQ_TASK* ft = first_task(s);
    // Either data staging flag is enough, but the script is read from the first task, so without
    // one the line is left out.
    if ((s->flags & (ZVQ_DSTG_FIRST | ZVQ_DSTG_SECOND)) && ft) line(807, "Data Staging Script: %1$s\n", ft->executable);
    const int st = s->state;
    // States 9 and 13 have a completion date but no completion code, which is why two separate
    // tests are kept. In other states the labels are printed with empty values, whatever the
    // fields hold.
    const bool done_date = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    const bool done_code = st == 8 || st == 10 || st == 12 || st == 14;
    line(19, "    Completion Date: %1$s\n", done_date ? time_text(s->completion_date) : string());
    line(20, "    Completion Code: %1$s\n", done_code ? string(s->completion_code) : string());
    line(696, "        Favored Job: %1$s\n", (s->flags & ZVQ_FAVORED) ? "Yes" : "No");
    iline(21, "      User Priority: %1$d\n", s->user_priority);
    iline(22, "       user_sysprio: %1$d\n", s->user_sysprio);
    iline(23, "      class_sysprio: %1$d\n", s->class_sysprio);
    iline(24, "      group_sysprio: %1$d\n", s->group_sysprio);
    if (x) {
        dprintfx(0x83, 14, 596, "    System Priority:\n");
        dprintfx(0x83, 14, 597, "          q_sysprio: \n");
        dprintfx(0x83, 14, 639, " Previous q_sysprio: \n");
    } else {
        iline(25, "    System Priority: %1$d\n", s->sys_priority);
        iline(307, "          q_sysprio: %1$d\n", s->q_sysprio);
        iline(640, " Previous q_sysprio: %1$d\n", s->prev_q_sysprio);
    }
    static const char* notes[] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range check guards the index into notes: 0 to 4 are valid, and any other value prints
    // empty text.
    line(26, "      Notifications: %1$s\n", s->notification >= 0 && s->notification <= 4 ? notes[s->notification] : "");
    // The image size is held in units of 1024 bytes and the formatter expects bytes: 2048 becomes
    // 2097152 and prints as "2.000 mb".
    line(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat3(s->image_size * 1024));
    line(602, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    line(750, "         Coschedule: %1$s\n", yes_no(s->coschedule));
    line(753, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    line(755, "        Quarrex Job: %1$s\n", yes_no(s->quarrex_job));
    if (s->quarrex_job) iline(756, "      Quarrex JobID: %1$d\n", s->quarrex_job_id);
    line(432, "     Checkpointable: %1$s\n", s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    line(421, "    Ckpt Start Time: %1$s\n", time_text(s->ckpt_start_time));
    line(422, "Good Ckpt Time/Date: %1$s\n", time_text(s->good_ckpt_time));
    iline(423, "   Ckpt Elapse Time: %1$d seconds\n", s->ckpt_elapse_time);
    line(424, "Fail Ckpt Time/Date: %1$s\n", time_text(s->fail_ckpt_time));
    iline(425, "    Ckpt Accum Time: %1$d seconds\n", s->ckpt_accum_time);
    string prefix;
    // A relative checkpoint file is shown under its directory, an absolute one as it stands.
    // Directory "/ckpt" and file "job.1" give "/ckpt/job.1"; the slash is added just when the
    // directory does not end in one.
    if (!s->ckpt_dir.empty() && !s->ckpt_file.starts_with("/")) {
        prefix = s->ckpt_dir;
        if (!prefix.ends_with("/")) prefix += "/";
    }
    if (s->quarrex_job)
        dprintfx(0x83, 14, 754, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    else
        dprintfx(0x83, 14, 426, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    line(682, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir);
    line(517, "  Restart From Ckpt: %1$s\n", yes_no(s->restart_from_ckpt));
    line(427, " Restart Same Nodes: %1$s\n", yes_no(s->restart_same_nodes));
    line(30, "            Restart: %1$s\n", yes_no(s->restart));
    line(627, "        Preemptable: %1$s\n", yes_no(s->preemptable));
    iline(628, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    line(31, "     Hold Job Until: %1$s\n", time_text(s->hold_until));
    line(800, "     User Hold Time: %1$s\n", time_limit(s->user_hold_time));
    line(711, "              Pcell: %1$s\n", s->pcell_info);
    line(712, "Mcm Affinity Option: %1$s\n", s->mcm_affinity);
    line(789, "      Task Affinity: %1$s\n", s->task_affinity);
    iline(790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    iline(797, "   Parallel Threads:  %1$d\n", s->parallel_threads);
    // Step types 0 and 4 show command, arguments, requirements and preferences at step level. For
    // types 1 and 2 the requirements come from node_details, node by node, and for type 1 the
    // master task's command does too.
    const bool serial_like = s->step_type == 0 || s->step_type == 4;
    if (serial_like) {
        line(32, "                Cmd: %1$s\n", ft ? ft->executable : string());
        line(33, "               Args: %1$s\n", ft ? ft->exec_args : string());
    }
    line(34, "                Env: %1$s\n", x ? s->env : string());
    line(35, "                 In: %1$s\n", s->in_file);
    line(36, "                Out: %1$s\n", s->out_file);
    line(37, "                Err: %1$s\n", s->err_file);
    line(38, "Initial Working Dir: %1$s\n", s->iwd);
    line(39, "         Dependency: %1$s\n", s->dependency);
    line(40, "Data Stg Dependency: %1$s\n", s->data_stg_dependency);
    if (!s->task_geometry.empty()) line(361, "      Task_geometry: %1$s\n", s->task_geometry);
    line(362, "          Resources: %1$s\n", resources_of(s->step_object, false));
    line(777, "     Node Resources: %1$s\n", resources_of(s->step_object, true));
    if (serial_like) {
        const ZVQ_NODE* n = s->nodes.empty() ? nullptr : s->nodes[0];
        line(41, "       Requirements: %1$s\n", n ? n->requirements : string());
        line(42, "        Preferences: %1$s\n", n ? n->preferences : string());
    }
    string type;
    switch (s->step_type) {
    case 0: type = "Serial"; break;
    case 1: type = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case 2: type = "PVM3"; break;
    case 4: type = "Nimbrel"; break;
    }
    // Appended after the switch so that it works for each type. A step type without a case leaves
    // type empty, and the suffix then stands alone.
    if (s->flags & ZVQ_INTERACTIVE) type += " (Interactive)";
    line(43, "          Step Type: %1$s\n", type);
    if (s->step_type == 0) {
        line(44, "     Min Processors: %1$s\n", "");
        line(45, "     Max Processors: %1$s\n", "");
    }
    const bool scale_across = strcasecmp(s->cluster_option.c_str(), "scale_across") == 0;
    // The host line is dropped for a type 0 step when it asks for scale_across, in any letter
    // case, and query_main is set as well. With just one of the two, the line stays and may be
    // empty.
    if (s->step_type == 0 && !(scale_across && query_main))
        line(46, "     Allocated Host: %1$s\n", s->machines.empty() || !s->machines[0] ? string() : s->machines[0]->name);
    line(342, "         Node Usage: %1$s\n",
         (s->flags & ZVQ_SLICE_NOT_SHARED) ? "slice_not_shared" : (s->flags & ZVQ_NOT_SHARED) ? "not_shared" : "shared");
    line(79, "    Submitting Host: %1$s\n", j->submit_host);
    line(656, "        Schedd Host: %1$s\n", j->schedd_host);
    char key[32] = "";
    // The key is padded to six digits, so 42 prints as "000042", and longer numbers are not cut.
    // Without x the buffer keeps its empty start value.
    if (x) snprintf(key, sizeof key, "%06d", j->queue_key);
    line(670, "      Job Queue Key: %1$s\n", key);
    line(48, "        Notify User: %1$s\n", s->notify_user);
    line(49, "              Shell: %1$s\n", s->shell);
    line(50, "      Zorvane Group: %1$s\n", s->group_name);
    line(51, "              Class: %1$s\n", s->class_name);
    limit_lines(s->limits);
    line(84, "            Comment: %1$s\n", s->comment);
    line(85, "            Account: %1$s\n", s->account);
    line(86, "         Unix Group: %1$s\n", j->unix_group);
    if (s->step_type == 1 && x) iline(87, " User Space Windows: %1$d\n", s->user_space_windows);
    char* msg = GetNegotiatorMessage(s->step_object);
    // This format has no newline, so the null case supplies one, and a message has to bring its
    // own line end.
    dprintfx(0x83, 14, 90, "Negotiator Messages: %1$s", msg ? msg : "\n");
    // The caller owns the message and releases it with free, which accepts null.
    free(msg);
    line(621, "      Bulk Transfer: %1$s\n", s->bulk_transfer > 0 ? "Yes" : "No");
    // The list comes back in a static buffer, so it is printed at once and not kept.
    line(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count));
    iline(417, "          Step Cpus: %1$d\n", 0);
    line(500, "Step Virtual Memory: %1$s\n", AbbreviatedByteFormat3(0));
    line(501, "   Step Real Memory: %1$s\n", AbbreviatedByteFormat3(0));
    line(804, "Step Large Page Mem: %1$s\n", AbbreviatedByteFormat3(0));
    // Both conditions are needed: x asks for the detail, and the block reads step_usage without
    // further tests.
    if (x && s->step_usage) {
        dprintfx(0x83, 14, 91, "--------------- Detail for %s.%d.%d ---------------\n", s->schedd_host.c_str(),
                 s->job_number, s->step_number);
        line(92, "       Running Host: %1$s\n", s->step_usage->host);
        dprintfx(0x83, 14, 93, "      Machine Speed: %1$f\n", s->step_usage->machine_speed);
        display_rusage_starter(s->step_usage);
        display_rusage_step(s->step_usage);
    }
    line(801, "     Cluster Option: %1$s\n", s->cluster_option);
    string nu;
    FormatNetworkUsage(s->step_object, nu);
    line(828, "     Network Usages: %1$s\n", nu);
    line(829, "Stripe Min Networks: %1$s\n", s->stripe_min_networks);
    if (s->step_type == 1 || s->step_type == 2) node_details(s);
    hic_fan_out = s->fanout;
    // The tree must come after node_details, which fills step_all_machines. That happens in
    // schedd_query mode alone, so in other modes the set gains no machines here.
    if (hic_fan_out > 0 && step_all_machines.size() > 0) DisplayStepHTreePreorder(0, 0, 1, nullptr);
    // Cleared whether or not a tree was drawn; otherwise the next step's tree would also contain
    // this step's machines.
    step_all_machines.clear();
}
