// The submitted-job dump of zvsubmit -P: one block per object of the job,
// each field a line on standard output.
#include <algorithm>
#include <climits>
#include <ctime>
#include <iostream>

#include "commands/zvsubmit/Zvsubmit.h"
#include "zvapi/core/Printer.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"

namespace {

// The dump writes through this one function, so its destination can be changed in a single place.
std::ostream& out() { return std::cout; }

// The value must not be null, since streaming a null character pointer is undefined. The two
// overloads below pass on c_str() and end up here.
void line(const char* label, const char* value) { out() << label << value << "\n"; }
void line(const char* label, const string& value) { line(label, value.c_str()); }
void line(const char* label, const LeanString& value) { line(label, value.c_str()); }
// Values outside the 32-bit range are pinned to its ends instead of wrapping: 5000000000 prints as
// 2147483647.
void line_int(const char* label, int64_t v) {
    const int64_t c = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
    out() << label << static_cast<int32_t>(c) << "\n";
}
void line_ptr(const char* label, const void* p) { out() << label << p << "\n"; }
// Both words are five characters wide, so TRUE carries a trailing blank. Scripts that compare the
// output see that blank.
void line_truth(const char* label, bool t) { line(label, t ? "TRUE " : "FALSE"); }
// ctime_r() ends its text with a newline, so none is added here; adding one would leave a blank
// line after each date. When the time cannot be converted it returns null, and only the newline is
// written, to keep one line per field.
void line_time(const char* label, int64_t t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    const char* text = ctime_r(&tt, buf);
    out() << label << (text ? text : "\n");
}
// Turns a small enumeration value into its name by position, so the order of each list passed in
// must match the numeric values. Anything outside the list gives UNKNOWN: with {"IP", "US"}, 1
// gives US while 2 and -1 give UNKNOWN. The returned pointer stays valid after the call because
// callers pass string literals.
const char* name_of(int v, std::initializer_list<const char*> names) {
    if (v < 0 || v >= static_cast<int>(names.size())) return "UNKNOWN";
    return names.begin()[v];
}

}  // namespace

// Accepts a null credential: the frame and the null pointer are still printed and the fields are
// skipped.
int print_credential(Credential* c) {
    const char* frame = "---------- print_credential ----------";
    out() << frame << "\n";
    line_ptr("Credential::              :", c);
    if (c) {
        line("Credential::uname         :", c->uname);
        // Written directly as unsigned rather than through line_int(), which would pin an id above
        // 2147483647 to that number.
        out() << "Credential::uid           :" << static_cast<unsigned>(c->uid) << "\n";
        line("Credential::gname         :", c->gname);
        out() << "Credential::gid           :" << static_cast<unsigned>(c->gid) << "\n";
        // Only the pointers are printed for these two, which shows whether they are set but not
        // what they hold.
        line_ptr("Credential::afsToken      :", c->afsToken);
        line_ptr("Credential::dce_env       :", c->dceEnv);
    }
    out() << frame << "\n";
    return 0;
}

int print_environment(Job* j) {
    const char* frame = "---------- print_environment ---------";
    out() << frame << "\n";
    // The job keeps one environment list per step, in its steps' variables.
    StepList::cursor_t c = nullptr;
    // Prints one line per step even where there is nothing to point at: a missing step, or one
    // without step variables, gives a null pointer. The cursor starts as null and next() advances
    // it, so the calls have to stay in sequence.
    for (int i = 0; i < j->steps().stepCount(); i++) {
        Step* s = j->steps().next(c);
        const void* env = s && s->hasStepVars() ? &s->stepVars()->environment : nullptr;
        line_ptr("Job::Environment          :", env);
    }
    out() << frame << "\n";
    return 0;
}

// Prints the steps as addresses only; their contents come later, when print_job() walks the same
// list with a cursor of its own.
int print_steplist(StepList* l) {
    const char* frame = "---------- print_steplist   ----------";
    out() << frame << "\n";
    line_ptr("StepList::                :", l);
    line_int("StepList::stepCount       :", l->stepCount());
    // The two lines test for 1 and 0 separately, so any other order kind prints FALSE on both.
    line_truth("StepList::isIndependent(T):", l->orderKind == 1);
    line_truth("StepList::isSequential(F) :", l->orderKind == 0);
    StepList::cursor_t c = nullptr;
    while (Step* s = l->next(c)) line_ptr("StepList::jobstep         :", s);
    out() << frame << "\n";
    return 0;
}

// The sharing and subsystem values appear once by name and again as one truth line per value. For
// a value out of range the name is UNKNOWN and each truth line says FALSE.
int print_adapter_requirements(AdapterReq* a) {
    const char* frame = "---------- print_adapter    ----------";
    out() << frame << "\n";
    line_ptr("AdapterReq::              :", a);
    line("AdapterReq::name          :", a->name);
    line("AdapterReq::comm          :", a->comm);
    line("AdapterReq::sharing       :", name_of(a->sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"}));
    line_truth("AdapterReq::isSHARED      :", a->sharing == 0);
    line_truth("AdapterReq::isSTEP_SHARED :", a->sharing == 1);
    line_truth("AdapterReq::isNOT_SHARED  :", a->sharing == 2);
    line("AdapterReq::subsystem     :", name_of(a->subsystem, {"IP", "US"}));
    line_truth("AdapterReq::isIP          :", a->subsystem == 0);
    // Goes through line() with its own words, so TRUE has no trailing blank here, unlike the truth
    // lines around it.
    line("AdapterReq::isUS          :", a->subsystem == 1 ? "TRUE" : "FALSE");
    line("AdapterReq::comm_level    :", name_of(a->commLevel, {"LOW", "AVERAGE", "HIGH"}));
    line_int("AdapterReq::instances     :", a->instances);
    out() << frame << "\n";
    return 0;
}

// Prints the variables of one step, with the environment as a nested frame near the end. The
// pointer is used without a test and must not be null.
int print_stepvars(StepVars* v) {
    const char* frame = "---------- print_stepvars   ----------";
    out() << frame << "\n";
    line_ptr("StepVars::                :", v);
    line_int("StepVars::disk            :", v->disk);
    line_int("StepVars::imageSize       :", v->imageSize);
    line_int("StepVars::userPriority    :", v->userPriority);
    line("StepVars::account         :", v->account);
    line("StepVars::comment         :", v->comment);
    line("StepVars::group           :", v->group);
    line("StepVars::jobClass        :", v->jobClass);
    line("StepVars::shell           :", v->shell);
    line("StepVars::initialDir      :", v->initialDir);
    line("StepVars::inputFile       :", v->inputFile);
    line("StepVars::outputFile      :", v->outputFile);
    line("StepVars::errorFile       :", v->errorFile);
    line_time("Stepvars::startdate       :", v->startDate);
    line("StepVars::checkpoint      :", name_of(v->checkpoint, {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                                               "CHECKPOINT_YES", "CHECKPOINT_REF",
                                                               "CHECKPOINT_INTERVAL"}));
    line("StepVars::ckptDir         :", v->ckptDir);
    line("StepVars::ckptExecuteDir  :", v->ckptExecuteDir);
    // Only 1 and 2 have names; any other value, 0 included, reads as NOT_SET.
    line("StepVars::ckptExecDirSrc  :",
         v->ckptExecDirSrc == 1 ? "FROM_CONFIG" : v->ckptExecDirSrc == 2 ? "FROM_JOB" : "NOT_SET");
    line("StepVars::ckptFile        :", v->ckptFile);
    // The masked flag is converted to bool in the call, so any nonzero result prints as TRUE,
    // whatever the position of the bit.
    line_truth("StepVars::restart_from_ckpt:", v->flags & StepVars::RESTART_FROM_CKPT);
    line_truth("StepVars::restart_on_same_nodes:", v->flags & StepVars::RESTART_SAME_NODES);
    line("StepVars::hold            :",
         name_of(v->hold, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"}));
    line("StepVars::notification    :", name_of(v->notification, {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START",
                                                                   "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"}));
    line("StepVars::notifyUser      :", v->notifyUser);
    line("StepVars::restart         :", (v->flags & StepVars::RESTART) ? "YES" : "NO");
    line("StepVars::cluster_option  :", v->clusterOption);
    struct Limit {
        const char* label;
        int index;
    };
    // Each row ties a label to its index in v->limits, so the printed order is the order of this
    // table and does not depend on the index values. A new limit needs only a new row.
    static const Limit limits[] = {
        {"StepVars::ckptTimeLimit   : S = ", LIMIT_CKPT},   {"StepVars::coreLimit       : S = ", LIMIT_CORE},
        {"StepVars::cpuLimit        : S = ", LIMIT_CPU},    {"StepVars::dataLimit       : S = ", LIMIT_DATA},
        {"StepVars::asLimit         : S = ", LIMIT_AS},     {"StepVars::nprocLimit      : S = ", LIMIT_NPROC},
        {"StepVars::memlockLimit    : S = ", LIMIT_MEMLOCK}, {"StepVars::locksLimit      : S = ", LIMIT_LOCKS},
        {"StepVars::nofileLimit     : S = ", LIMIT_NOFILE}, {"StepVars::fileLimit       : S = ", LIMIT_FILE},
        {"StepVars::rssLimit        : S = ", LIMIT_RSS},    {"StepVars::stackLimit      : S = ", LIMIT_STACK},
        {"StepVars::stepCpuLimit    : S = ", LIMIT_STEP_CPU}, {"StepVars::wallClockLimit  : S = ", LIMIT_WALL_CLOCK},
    };
    // Same clamping as line_int(), repeated here because the soft and the hard value share one
    // line.
    auto i32 = [](int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); };
    for (const Limit& l : limits)
        out() << l.label << i32(v->limits[l.index].soft) << "  H = " << i32(v->limits[l.index].hard) << "\n";
    line("StepVars::machine_order   :", v->machineOrder != 0 ? "CPUS " : "MACHPRIO");
    // The factor is printed only for kinds other than 0 and 1; for those two a word stands in its
    // place.
    if (v->blockingKind == 0) line("StepVars::blocking        :", "UNSPECIFIED");
    else if (v->blockingKind == 1) line("StepVars::blocking        :", "UNLIMITED");
    else line_int("StepVars::blocking        :", v->blockingFactor);
    line("StepVars::jxRequirements  :", v->jxRequirements);
    const char* envframe = "---------- print_envref     ----------";
    out() << envframe << "\n";
    // This is the address of a member, so it is set even when the environment is empty. The next
    // line tells the two cases apart.
    line_ptr("StepVars::EnvRef          :", &v->environment);
    // An empty environment is shown as a null vector with no entries after it; otherwise each
    // string gets its own line.
    const std::vector<string>* list = v->environment.empty() ? nullptr : &v->environment;
    line_ptr("EnvRef::Vector<string>    :", list);
    if (list)
        for (const string& e : *list) line("EnvRef::", e);
    out() << envframe << "\n";
    out() << frame << "\n";
    return 0;
}

int print_taskvars(TaskVars* t) {
    const char* frame = "---------- print_taskvars   ----------";
    out() << frame << "\n";
    line_ptr("TaskVars::                :", t);
    line("TaskVars::executable      :", t->executable);
    line("TaskVars::execArgs        :", t->execArgs);
    line("TaskVars::execBase        :", t->execBase);
    line("TaskVars::execPath        :", t->execPath);
    line("TaskVars::taskExec..      :", t->taskExec);
    line("TaskVars::taskExecArgs    :", t->taskExecArgs);
    line("TaskVars::taskExecBase    :", t->taskExecBase);
    line("TaskVars::taskExecPath    :", t->taskExecPath);
    line_int("TaskVars::execSize        :", t->execSize);
    out() << frame << "\n";
    return 0;
}

// A parallel type of 1 is the master, as the truth line and the name list agree. The task's
// variables follow as a nested frame, so taskVars() has to yield a usable object.
int print_task(Task* t) {
    const char* frame = "---------- print_task       ----------";
    out() << frame << "\n";
    line_ptr("Task::                    :", t);
    line_truth("Task::isMaster            :", t->parallelType() == 1);
    line("Task::parallelType        :", name_of(t->parallelType(), {"UNSPECIFIED", "MASTER", "PARALLEL"}));
    line_int("Task::numTasks            :", t->numTasks());
    print_taskvars(t->taskVars());
    out() << frame << "\n";
    return 0;
}

// Prints the node's own fields, then each task in list order. The task count comes from the
// container and is printed even when it is zero.
int print_node(Node* n) {
    const char* frame = "---------- print_node       ----------";
    out() << frame << "\n";
    line_ptr("Node::                    :", n);
    line("Node::name                :", n->name);
    line_int("Node::minInstances        :", n->minInstances);
    line_int("Node::maxInstances        :", n->maxInstances);
    line("Node::preferences         :", n->preferences);
    line("Node::requirements        :", n->requirements);
    line_int("Node::taskCount           :", n->tasks.count());
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = n->tasks.list().next(c)) print_task(t);
    out() << frame << "\n";
    return 0;
}

// Prints the step's own fields first, then its adapter requirements, its variables and finally its
// nodes with their tasks. The variables are read directly for the priority line, so the step must
// have them; print_environment() is the one that asks hasStepVars() first.
int print_step(Step* s) {
    const char* frame = "---------- print_step       ----------";
    out() << frame << "\n";
    StepVars* v = s->stepVars();
    line_ptr("Step::                    :", s);
    line("Step::name                :", s->name);
    line_int("Step::number              :", s->number);
    // The numbering follows this list: 0 is SERIAL, 1 PARALLEL, 2 PVM, 3 NQS and 4 NIMBREL. The
    // truth lines below test the same numbers, in a different order.
    line("Step::mode                :", name_of(s->jobType, {"SERIAL", "PARALLEL", "PVM", "NQS", "NIMBREL"}));
    line_truth("Step::isSerial            :", s->jobType == 0);
    line_truth("Step::isParallel          :", s->jobType == 1);
    line_truth("Step::isNimbrel          :", s->jobType == 4);
    line_truth("Step::isPVM               :", s->jobType == 2);
    line_truth("Step::isNQS               :", s->jobType == 3);
    line("Step::dependency          :", s->dependency);
    // This is the priority from the step's variables, while the three lines after it come from the
    // step itself.
    line_int("Step::prio - JCL          :", v->userPriority);
    line_int("Step::userSysprio         :", s->userPriority);
    line_int("Step::groupSysprio        :", s->groupPriority);
    line_int("Step::classSysprio        :", s->classPriority);
    line_int("Step::sysprio             :", s->sysprio);
    // Not kept by this system's steps: printed empty.
    line("Step::tracker             :", "");
    line("Step::trackerArgs         :", "");
    line("Step::umask               :", "");
    line("Step::sharing             :",
         name_of(s->nodeUsage, {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"}));
    line_truth("Step::isShared            :", s->nodeUsage == 0);
    line_truth("Step::isSharedStep        :", s->nodeUsage == 1);
    line_truth("Step::isNotSharedStep     :", s->nodeUsage == 2);
    line_truth("Step::isNotShared         :", s->nodeUsage == 3);
    line_truth("Step::isSliceNotShared    :", s->nodeUsage == 4);
    out() << "\n";
    static const std::pair<unsigned, const char*> flags[] = {{0x8, "SYSTEM_HOLD"},
                                                             {0x10, "USER_HOLD"},
                                                             {0x1000, "BULKXFER"},
                                                             {0x10000, "IMMEDIATE"},
                                                             {0x20000, "NO_ALLOCATE"}};
    // One line per set bit that is in the table; other bits are not shown. Flags of 0x18 print
    // SYSTEM_HOLD and then USER_HOLD, and flags of 0 print nothing between the two blank lines.
    for (const auto& f : flags)
        if (s->flags & f.first) line("Step::flags()             :", f.second);
    out() << "\n";
    UiList<AdapterReq>::cursor_t ac = nullptr;
    while (AdapterReq* a = s->adapterReqs.list().next(ac)) print_adapter_requirements(a);
    print_stepvars(v);
    line_int("Step::nodeCount           :", s->nodes.count());
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.list().next(nc)) print_node(n);
    out() << frame << "\n";
    return 0;
}

// The entry point of the dump: job fields, credential, environment pointers, step list, then each
// step in full. The job must not be null, while its credential may be.
int print_job(Job* j) {
    // Without a default printer the catalogue is simply not set; the dump itself still appears,
    // because it goes to standard output directly.
    if (Printer* p = Printer::getDefPrinter()) {
        auto ref = Ref<Printer>::adopt(p, "print_job");
        ref->catalog("zorv.cat", "zvparse", 0);
    }
    const char* frame = "---------- print_job        ----------";
    out() << frame << "\n";
    line_ptr("Job::                     :", j);
    line_int("Job::number               :", j->number);
    line("Job::name()               :", j->name());
    line("Job::scheddHost           :", j->scheddHost);
    line("Job::submitHost           :", j->submitHost);
    line_time("Job::queued               :", j->queueDate);
    line_time("Job::completed            :", j->completionDate);
    // The job's type is numbered separately from a step's: here 0 is batch and 1 is interactive.
    line_truth("Job::isBatch              :", j->jobType == 0);
    line_truth("Job::isInteractive        :", j->jobType == 1);
    print_credential(j->credential());
    print_environment(j);
    print_steplist(&j->steps());
    line_int("Job::stepCount            :", j->steps().stepCount());
    StepList::cursor_t c = nullptr;
    while (Step* s = j->steps().next(c)) print_step(s);
    out() << frame << "\n";
    // The functions above end their lines with a plain newline and never flush, so this pushes the
    // whole dump out in one go.
    out().flush();
    return 0;
}
