// zvq: the job-queue query command. Its view records of the queried jobs,
// its listings and reports, and the command state they read.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "commands/lib/DisplayRecord.h"
#include "util/SimpleVector.h"
#include "zvapi/core/String.h"
#include "zvapi/core/Time.h"

// Declares the records and entry points through which queried jobs are listed and reported.
// Create_ZVQ_JOB turns a Job into a tree of plain records, from job to steps, nodes, tasks and
// task instances, in which a child points back to its parent. The display functions read that tree
// and Free_ZVQ_JOB releases it. Listing settings and running totals are global variables, so
// successive listings share them. Column listings call one function in several modes: widths are
// measured first, then heading, separator and rows are printed.
class Job;
class Step;
class Node;
class Task;
class TaskInstance;
class AdapterReq;
class ZvQueryJobs;

// ---- view records

struct _zvq_task_cpu {
    string text;
};
typedef _zvq_task_cpu ZVQ_TASK_CPU;

// `name` is what the host column and the host tree print; an empty one leaves the host column
// blank. `state_name` is text: the host tree prints SOME_RUNNING as RUNNING and an empty state as
// nothing.
struct _zvq_mach {
    string name;
    string vip;
    string state_name;
    int32_t cpu_count = 0;
    std::vector<ZVQ_TASK_CPU*> cpus;
};
typedef _zvq_mach ZVQ_MACH;

// Declared ahead because an instance points back to its task, whose type is defined further down;
// the same is done for node, step and job.
struct _zvq_task;
struct _zvq_task_inst {
    int32_t instance = 0;
    string state_name;
    ZVQ_MACH* mach = nullptr;
    int32_t cpu_count = 0;
    std::vector<ZVQ_TASK_CPU*> cpus;
    _zvq_task* task = nullptr;
};
typedef _zvq_task_inst ZVQ_TASK_INST;

struct _zvq_node;
struct _zvq_task {
    string name;
    int32_t task_type = 0;  // 1: the master task
    string executable;
    string exec_args;
    string resources;
    int32_t instance_count = 0;
    std::vector<ZVQ_TASK_INST*> instances;
    _zvq_node* node = nullptr;
    Task* task_object = nullptr;
};
typedef _zvq_task ZVQ_TASK;

struct _zvq_step;
struct _zvq_node {
    string name;
    int32_t min = 0, max = 0;
    string requirements, preferences;
    int32_t machine_count = 0;
    std::vector<ZVQ_MACH*> machines;
    int32_t task_count = 0;
    std::vector<ZVQ_TASK*> tasks;
    _zvq_step* step = nullptr;
    Node* node_object = nullptr;
    string resources;
};
typedef _zvq_node ZVQ_NODE;

struct _zvq_adapter_req {
    string name, protocol;
    int32_t mode = 0;
    AdapterReq* request = nullptr;
};
typedef _zvq_adapter_req ZVQ_ADAPTER_REQ;

struct _zvq_usage {
    string host;
    double machine_speed = 0;
    int64_t starter_rusage[18] = {};
    int64_t step_rusage[18] = {};
};
typedef _zvq_usage ZVQ_USAGE;

// Both parts start at -1, so a limit of 0 can be told from one that was not filled in.
struct ZvqLimit {
    int64_t hard = -1, soft = -1;
};
struct _zvq_limits {
    ZvqLimit cpu, data, core, file, rss, stack, step_cpu, wall_clock, ckpt, as, nproc, memlock, locks, nofile;
};
typedef _zvq_limits ZVQ_LIMITS;

struct _zvq_job;
// The flat record of one step that the listings read. `job` must be set: the custom, raw and
// preemption listings print no row for a step without it, since owner, queue date and cluster
// names live in the job record.
struct _zvq_step {
    int32_t job_number = 0;
    int32_t step_number = 0;
    string schedd_host;
    string step_name;
    // 0 is listed as serial, 1 as parallel and 2 as PVM3; for 1, a non-zero `mpich` changes the
    // raw listing's wording to MPICH Parallel.
    int32_t step_type = 0;
    int32_t mpich = 0;
    int32_t interactive = 0;
    int64_t dispatch_time = 0, eligibility_time = 0, completion_date = 0;
    // Listed for the states in code_state(). The custom column holds it to the range -1 to 999, so
    // 4096 shows as 999, while the raw listing keeps it whole.
    int32_t completion_code = 0;
    // Bits of the ZVQ_ enum below. In states 0 and 15 either hold bit makes the step count as held
    // instead of waiting.
    uint32_t flags = 0;
    // Expected from 0 to 22; DisplayJobList frees and skips a step outside that range.
    int32_t state = 0;
    int32_t user_priority = 0, sys_priority = 0;
    int64_t user_hold_time = 0;
    int32_t class_sysprio = 0, group_sysprio = 0, user_sysprio = 0, q_sysprio = 0, prev_q_sysprio = 0;
    int32_t machine_count = 0;
    std::vector<ZVQ_MACH*> machines;
    int32_t node_usage = 0;
    string dependency, data_stg_dependency, task_geometry;
    ZVQ_USAGE* step_usage = nullptr;
    int32_t bulk_transfer = 0;
    int32_t adapter_req_count = 0;
    std::vector<ZVQ_ADAPTER_REQ*> adapter_reqs;
    string account;
    string blocking;
    ZVQ_LIMITS* limits = nullptr;
    int32_t checkpoint = 0;
    string class_name, comment, env;
    string err_file, in_file, out_file, iwd, shell;
    int64_t image_size = 0;
    string group_name;
    int32_t notification = 0;
    string notify_user;
    int32_t restart = 0;
    int64_t hold_until = 0;
    int32_t user_space_windows = 0;
    int32_t node_count = 0;
    std::vector<ZVQ_NODE*> nodes;
    _zvq_job* job = nullptr;
    Step* step_object = nullptr;
    int64_t ckpt_start_time = 0, good_ckpt_time = 0, fail_ckpt_time = 0;
    int32_t ckpt_elapse_time = 0, ckpt_accum_time = 0;
    int32_t restart_same_nodes = 0, restart_from_ckpt = 0;
    string ckpt_dir, ckpt_file, ckpt_execute_dir;
    string reservation_id, requested_res_id;
    int32_t large_page = 0;
    int32_t preemptable = 0;
    int32_t preempt_wait_count = 0;
    string pcell_info, mcm_affinity, task_affinity;
    int32_t cpus_per_core = 0, parallel_threads = 0;
    string preempt_detail;
    int32_t coschedule = 0;
    int32_t smt_required = 0;
    int32_t quarrex_job = 0;
    int32_t quarrex_job_id = -1;
    string vip;
    int32_t fanout = 0;
    string recurring;
    string stripe_min_networks;
    string reservation_soft;
    string cluster_option;
    // One entry per line, its fields separated by '#'. DisplayStepPmpt prints the first five
    // fields and leaves missing ones empty.
    string preempt_history;
};
typedef _zvq_step ZVQ_STEP;

// Root of the record tree. Children are raw pointers without copy control, so a copied record
// would share its steps with the original, and just one of the two may be freed.
struct _zvq_job {
    int32_t structure_version = 10;
    int32_t job_number = 0;
    string job_name, schedd_host, submit_host;
    int64_t queue_date = 0;
    string owner, unix_group, dce_principal;
    int32_t step_count = 0;
    // An entry may be null: DisplayJobList clears the slot of a step it has freed, so loops have
    // to test before use.
    std::vector<ZVQ_STEP*> steps;  // empty when the job has no step
    Job* job_object = nullptr;
    string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster;
    string schedd_history, outbound_schedds, submitting_user;
    int32_t queue_key = 0;
};
typedef _zvq_job ZVQ_JOB;

// Summary bits of a step record's flags.
enum : uint32_t {
    ZVQ_USER_HOLD = 0x4,
    ZVQ_SYSTEM_HOLD = 0x8,
    ZVQ_CKPT_IN_PROGRESS = 0x800000,
    ZVQ_MOVEJOB_HOLD = 0x8000000,
    ZVQ_FAVORED = 0x10000000,
    ZVQ_DSTG_FIRST = 0x20000000,
    ZVQ_DSTG_SECOND = 0x40000000,
    ZVQ_INTERACTIVE = 0x10000,
    ZVQ_NOT_SHARED = 0x100000,
    ZVQ_SLICE_NOT_SHARED = 0x4000000,
};

// DisplayJobList skips the job when this gives null; otherwise it keeps the record until it calls
// Free_ZVQ_JOB.
ZVQ_JOB* Create_ZVQ_JOB(Job* job);
ZVQ_STEP* Create_ZVQ_STEP(Step* step, ZVQ_JOB* job);
ZVQ_NODE* Create_ZVQ_NODE(Node* node, ZVQ_STEP* owner, Step* step);
ZVQ_TASK* Create_ZVQ_TASK(Task* task, ZVQ_NODE* owner);
ZVQ_TASK_INST* Create_ZVQ_TASK_INST(TaskInstance* inst, ZVQ_TASK* owner);
ZVQ_MACH* Create_ZVQ_MACH(const char* machine, Step* step, Node* node);
ZVQ_LIMITS* Create_ZVQ_LIMITS(Step* step);
ZVQ_USAGE* Create_ZVQ_USAGE(Step* step);
// Releases everything the record owns, the record included.
void Free_ZVQ_JOB(ZVQ_JOB* job);
void Free_ZVQ_STEP(ZVQ_STEP* step);
void Free_ZVQ_NODE(ZVQ_NODE* node);
void Free_ZVQ_MACH(ZVQ_MACH* mach);

// ---- command state

extern int Cmd_Debug;
extern int W_option;
extern int X_option;
extern int schedd_query;
extern int query_all_jobs;
// 1 while a listing has yet to start. DisplayJobList sets it back to 1 before the rows of standard
// and custom listings, so a further call prints the heading again; after a long listing's first
// step it stays 0.
extern int first_trip;
extern int query_main;
extern char* activeCM;
extern char** Host_List;
extern int Host_List_len;
extern string cluster_name;
// These grow over successive DisplayJobList calls, while the printed totals are those of one call.
// For job command files the total goes up by one per job, not per step.
extern int32_t TotalJobSteps_zvqx, WaitingJobSteps_zvqx, PendingJobSteps_zvqx, RunningJobSteps_zvqx,
    HeldJobSteps_zvqx, PreemptedJobSteps_zvqx;

// Listing kinds and variants.
enum { KIND_LONG = 1, KIND_STANDARD = 2, KIND_CUSTOM = 4, KIND_RAW = 8, KIND_JCF = 64 };
// DisplayJobList compares kinds and variants with ==, not as bits, so one of each is passed per
// listing; two joined by OR would match neither.
enum { VARIANT_PLAIN = 1, VARIANT_EXTENDED = 2, VARIANT_WHY_NOT = 4, VARIANT_PGV = 64, VARIANT_TORUS = 128,
       VARIANT_PREEMPT = 256 };

// ---- state names

const char* GetStepStatus(int state, uint32_t flags, int form, int* running_like, int* idle_like,
                          const char* preempt_detail);

// ---- text formatters (static results, overwritten by the next call)

const char* CreateTimeString(const int64_t* t, int form);
const char* CreateIdString(const ZVQ_STEP* step, int total, int host_width, int number_width);
const char* trunc_string(const char* text, int length);
void display_rusage_starter(const ZVQ_USAGE* u);
void display_rusage_step(const ZVQ_USAGE* u);
void FormatNetworkUsage(Step* step, string& out);
const char* FormatAdapterReqList(const std::vector<ZVQ_ADAPTER_REQ*>& reqs, int count);
void FormatCpuList(const std::vector<ZVQ_TASK_CPU*>& cpus, int count, string& out);
const char* FormatTaskInstance(const ZVQ_TASK_INST* inst);
// A resource requirement's listing item appended: " name(amount)".
string& FormatResourceReq(const char* name, int64_t amount, string& out);
// The host name without its domain.
string trim_domain(const char* host);
// Bytes as "12.500 mb" style text.
string AbbreviatedByteFormat3(int64_t bytes);
// The locale's date and time of a time, "" for 0.
string NLS_Time_r(int64_t t);

// ---- column table and listings

extern DISPLAY_RECORD dispRecs[60];
// DisplayJobList prints these lines after it has freed the job records, so `text` must not point
// into one.
struct ZVQ_STATUS_LINE {
    int32_t key;
    int32_t q_sysprio;
    int64_t queue_date;
    char* text;
};
extern SimpleVector<ZVQ_STATUS_LINE*> query_status_lines;
void init_default_disp_recs();
int status_line_key(int state);
int Comp_QS_Lines(const void* a, const void* b);
// DisplayJobList passes mode 8 to measure widths, 1 for the heading, 2 for the separator and 4 for
// a row, in that order; modes 1 and 2 come with a null step.
void DisplayStepStandard(int mode, ZVQ_STEP* step, int variant);
void DisplayQueryStatusLines();
void FreeQueryStatusLines();
void DisplayStepLong(int mode, ZVQ_STEP* step, int variant, Job* job);
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code);
void Display_F_Format(int mode, ZVQ_STEP* step, const int* codes, int ncodes);
void Display_R_Format(ZVQ_STEP* step, const int* codes, int ncodes);
void DisplayStepPmpt(int mode, ZVQ_STEP* step, int kind);
// Lists the jobs of an answer: `first` and then q->nextObj() until `count`.
void DisplayJobInfo(ZvQueryJobs* q, Job* first, int count, const int* codes, int ncodes, int kind, int variant);
// The same over given jobs (tests, benchmarks).
void DisplayJobList(const std::vector<Job*>& jobs, const int* codes, int ncodes, int kind, int variant);
extern SimpleVector<ZVQ_MACH*> step_all_machines;
extern int32_t hic_fan_out;
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);
void DisplayUsersJCF(Job* job);
void PrintTotals(int total, int waiting, int pending, int running, int held, int preempted);

// ---- why-not-running report

void Process_ZVQDS_Query(char** jobs, int njobs, char** steps, int nsteps, int long_listing);
char* GetNegotiatorMessage(Step* step);
int NegotiatorFlagCheck(ZVQ_STEP* step);
void ShowDeferredDiag(ZVQ_STEP* step);
void ShowNonWaitingDiag(ZVQ_STEP* step);
int PrintConsResModifyHold(ZVQ_STEP* step);
void Print_ZVQDS_SimpleBanner(ZVQ_STEP* step);
// The report of one step record (the per-step part of Process_ZVQDS_Query).
void EvaluateStep(ZVQ_STEP* step, Job* job, int long_listing);
extern int scheduler_is_api;

// ---- workload-manager statistics

int ProcessPgvStat(char** hosts, char** steps);
int ProcessJobsForPgvStat(ZvQueryJobs* q);

// ---- usage

void usage(int flag);
[[noreturn]] void extended_usage();

// ---- per-schedd query

struct SCHEDD_RECORD {
    // Plain pointers in a struct without a destructor: deleting a record by itself would release
    // neither the name nor the lists.
    char* schedd_host;
    char** job_list;
    char** step_list;
};
// Groups requested identifiers by the schedd that holds each (`held` pairs
// job identifiers with schedd names, as the central manager answered).
SCHEDD_RECORD** GroupScheddRecords(char** jobs, char** steps, const std::vector<std::pair<string, string>>& held);
SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts);
void FreeScheddRecords(SCHEDD_RECORD** recs);

// The command itself.
int zvq_main(int argc, char** argv);
