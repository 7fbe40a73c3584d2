/*
 * Serves a request to change one attribute of one job step, and passes the change on to the
 * schedd. Control runs from serve, which finds the step, takes the "Update Queues" lock and then
 * the step's lock, runs the common checks and calls the modify_ method for the type, to answer and
 * after_answer. The modify_ methods return 0 or a refusal already recorded through refuse, and set
 * forward_ when the schedd must hear of the change. Orders are queued after both locks are
 * released. A change to what orders a step in the queues must take it out first and file it again
 * afterwards.
 */
#include "cm/handlers/ModifyJob.h"

#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/machines/AffinityRequests.h"
#include "cm/machines/ReservationService.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/net/NetCommon.h"

// The account validation program is started with this process's own environment.
extern char** environ;

namespace {
const char* const ME = "virtual void ModifyJobInboundTransaction::do_command()";
constexpr uint64_t D_MODIFY = D_FULLDEBUG;            // 0x20000
constexpr uint64_t D_MODIFY_STEP = D_FULLDEBUG | D_STEP;  // 0x28000
constexpr uint64_t D_TORUS = 0x100000;
// The largest signed 32-bit value stands for "no limit". Limits are kept in 64 bits, so sums can
// be compared with it before they are capped.
constexpr int64_t UNLIMITED = 0x7fffffff;
constexpr unsigned NOT_QUEUED_BITS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
// The bit that modify_resource_list clears once a new resource list has been accepted; a step that
// carries it is filed again at that point.
constexpr unsigned FLAG_MODIFY_HOLD = 0x8000;

const char* sid(cmStep* s) { return s->id().c_str(); }
bool queued(cmStep* s) { return s->stepMarks & cmStep::MARK_QUEUED; }
bool terminating(int st) {
    return st == STATE_COMPLETE_PENDING || st == STATE_REMOVE_PENDING || st == STATE_COMPLETED ||
           st == STATE_REMOVED || st == STATE_CANCELED || st == STATE_TERMINATED;
}
// Works on a bare state number and counts pending, starting, preempted and resuming steps as
// running. The checks in serve use it; modify_consumable asks the step's own isRunningLike
// instead.
bool running_like(int st) {
    return st == STATE_PENDING || st == STATE_STARTING || st == STATE_RUNNING || st == STATE_PREEMPTED ||
           st == STATE_PREEMPT_PENDING || st == STATE_RESUME_PENDING;
}
// For these types being the step's owner is not enough: serve asks for requester_admin and refuses
// with -13, where the other types refuse with -14.
bool admin_type(int t) {
    return t == MODIFY_WCLIMIT_ADD_MIN || t == MODIFY_PREEMPTABLE || t == MODIFY_SYSPRIO || t == MODIFY_STARTDATE ||
           t == MODIFY_WALL_CLOCK_LIMIT;
}
// By the name table in modify_type_name, 18 is JX_PARTITION_TYPE and 19 is JX_USER_LIST. They lie
// outside the run from JX_SIZE to JX_REQUIREMENTS, so they are tested one by one.
bool torus_type(int t) { return (t >= MODIFY_JX_SIZE && t <= MODIFY_JX_REQUIREMENTS) || t == 18 || t == 19; }
// Types that skip the idle-like test in serve. The two consumable types still meet the affinity
// test there when the step is running-like.
bool any_state_type(int t) {
    return t == MODIFY_CONSUMABLE_CPUS || t == MODIFY_CONSUMABLE_MEMORY || t == MODIFY_PREEMPTABLE ||
           t == MODIFY_SYSPRIO;
}
// In the order of modify_type_name these are the two consumables, WCLIMIT_ADD_MIN, ACCOUNT_NO,
// PREEMPTABLE, RESOURCES, NODE_RESOURCES and WALL_CLOCK_LIMIT. A new type that scale-across steps
// must not change has to be added here by number.
bool not_scale_across_type(int t) {
    return t == 1 || t == 2 || t == 3 || t == 5 || t == 6 || t == 14 || t == 15 || t == 21;
}
// A step without step variables reads as having no flags, so the tests built on this answer false
// instead of touching missing variables.
unsigned vars_flags(cmStep* s) { return s->hasStepVars() ? s->stepVars()->flags : 0; }
bool data_staging(cmStep* s) { return vars_flags(s) & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND); }
bool scale_across(cmStep* s) { return vars_flags(s) & StepVars::SCALE_ACROSS; }
bool torus_step(cmStep* s) { return s->jobType == Step::NIMBREL; }
bool partition_requested(cmStep* s) { return s->hasStepVars() && s->stepVars()->jxPartition.length() > 0; }

// Gives an empty name when the step has no job or the job has no credential.
string owner_name(cmStep* s) {
    Job* j = s->job();
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->uname : string();
}

// Takes off one trailing newline at most. Catalog messages end in one, and the copies put into the
// answer should not.
string strip_newline(string t) {
    if (t.length() > 0 && t.c_str()[t.length() - 1] == '\n') t = string(std::string(t.c_str(), t.length() - 1).c_str());
    return t;
}

// Takes the step out of its class-user and class-group queues, lets
// `change` change it and files it again, as the requests that change what
// orders a step do. The caller holds "Update Queues" and the step's lock.
template <class Change>
void refile(DaemonContext& d, cmStep* s, Change change) {
    // The step leaves the queues before `change` runs and returns after it, so a queue never holds
    // a step whose ordering values are changing under it.
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    // Becomes true once the user class record gave the step up. Only then is the step handed to
    // add_to_user below, so a step that was in neither list is not added to one by a mere change
    // of priority or date.
    bool out = false;
    if (uc && gc) {
        if (queued(s)) {
            out = uc->queued_steps.remove(s);
            // The group list is tried only after the user list gave the step up. A step missing
            // from the user list is logged once, and the group list is left alone.
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class queue.\n", sid(s));
            else if (!gc->queued_steps.remove(s)) dprintfx(D_ALWAYS, "Step %s not in group class queue.\n", sid(s));
        } else {
            out = uc->not_queued_steps.remove(s);
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class not queued queue.\n", sid(s));
            else if (!gc->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", sid(s));
            // The marks go before the step is filed again, so it does not enter add_to_user still
            // carrying the result of its earlier filing.
            s->flags &= ~NOT_QUEUED_BITS;
        }
    }
    change(s);
    if (out) d.queues().add_to_user(s);
    q.enqueue_step(s);
    q.set_work_pending();
    s->vectorMapStale = 1;
}

// The resource list of a modification; each name given again is logged.
using ParsedReq = ResourceListEntry;
// A name given twice is not an error: the repeats are logged and the return value depends on the
// parse alone. On failure `bad` is filled by the parser.
bool parse_resources(const std::string& text, std::vector<ParsedReq>& out, std::string& bad, bool& repeated_logged) {
    std::vector<std::string> repeated;
    const bool ok = parse_resource_list(text, out, bad, &repeated);
    repeated_logged = !repeated.empty();
    for (const std::string& name : repeated)
        dprintfx(D_ALWAYS | D_CATALOG, 2, 146,
                 "%1$s: The consumable resource \"%2$s\" is specified more than once. Accepting only the first "
                 "specification.\n",
                 net_program_name(), name.c_str());
    return ok;
}

// Compares names without regard to case and returns the first match, or null. The pointer belongs
// to the list and is dead once that list is cleared.
ResourceReq* find_req(const LazyContextList<ResourceReq>& l, const char* name) {
    UiList<ResourceReq>::cursor_t c = nullptr;
    for (ResourceReq* r = l.list().next(c); r; r = l.list().next(c))
        if (strcasecmp(r->name.c_str(), name) == 0) return r;
    return nullptr;
}

// Visits the nodes in list order and has no way to stop early. A callback that wants to stop must
// keep a flag and return at once on later visits, as modify_consumable does with `code`.
template <class F>
void each_node(cmStep* s, F f) {
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) f(n);
}
template <class F>
void each_task(Node* n, F f) {
    UiList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list().next(c); t; t = n->tasks.list().next(c)) f(t);
}

// A class stanza's "name(amount)" list entry of `name`; -1 when none.
int64_t class_limit(const ZvStanza* cls, const char* keyword, const std::string& name) {
    // For "ConsumableCpus(4)" the parenthesis is at index 14, the name before it is compared
    // without case, and strtoll reads "4)" from index 15 as 4. An entry without a parenthesis is
    // passed over. A missing class gives -1 as well, which the caller takes as no maximum.
    if (!cls) return -1;
    for (const string& e : cls->get_list(keyword)) {
        std::string t = e.str();
        size_t open = t.find('(');
        if (open == std::string::npos) continue;
        if (strcasecmp(t.substr(0, open).c_str(), name.c_str()) != 0) continue;
        return std::strtoll(t.c_str() + open + 1, nullptr, 10);
    }
    return -1;
}

bool listed(const std::vector<string>& l, const string& name) {
    return std::find(l.begin(), l.end(), name) != l.end();
}
// The class admits the user (or the group): an empty include list admits
// every name not excluded.
bool class_admits(const ZvStanza* cls, const char* include, const char* exclude, const string& name) {
    // The exclude list wins: a name found in both lists is refused. Names are compared here with
    // their case, unlike resource names.
    const std::vector<string>& in = cls->get_list(include);
    if (!in.empty() && !listed(in, name)) return false;
    return !listed(cls->get_list(exclude), name);
}
}  // namespace

// The position in the table is the type number, so the order of the names must follow the numbers.
// Numbers outside 1 to 21 give "UNKNOWN".
const char* modify_type_name(int type) {
    static const char* const names[] = {"UNKNOWN",          "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
                                        "JOB_CLASS",        "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
                                        "JX_SIZE",          "JX_SHAPE",        "JX_CONNECTION",     "JX_PARTITION",
                                        "JX_ROTATE",        "JX_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
                                        "CLUSTER_OPTION",   "DSTG_RESOURCES",  "JX_PARTITION_TYPE", "JX_USER_LIST",
                                        "STARTDATE",        "WALL_CLOCK_LIMIT"};
    return type >= 1 && type <= 21 ? names[type] : names[0];
}

// Adds seconds to a limit and caps the result. 3600 plus 600 gives 4200, while 2147483600 plus 60
// would pass 2147483647 and gives exactly that, which means unlimited. A limit already above the
// cap gives -1, and a negative or oversized increase gives unlimited.
int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    if (limit > UNLIMITED) return -1;
    // Both are within 64 bits' reach: a limit at most 0x7fffffff, the
    // seconds from a 32-bit minutes count or a 64-bit difference of limits.
    if (seconds < 0 || seconds > UNLIMITED) return UNLIMITED;
    int64_t sum = limit + seconds;
    if (sum < limit || sum > UNLIMITED) return UNLIMITED;
    return sum;
}

// ---- account validation

bool validate_account(const string& user, const string& group, const string& account) {
    // Decides whether the user may charge the account, by asking the site's own program. The
    // answer is no whenever the question cannot be settled: no configuration, no absolute path, a
    // failed start, a timeout or an abnormal end.
    ConfigRef cfg = ZvConfig::current();
    if (!cfg) return false;
    const ZvCluster& cl = cfg->cluster();
    bool validate = false;
    for (const string& a : cl.get_list("ACCT"))
        if (strcasecmp(a.c_str(), "A_VALIDATE") == 0) validate = true;
    // Without A_VALIDATE in the ACCT list every account is accepted and no program is run.
    if (!validate) return true;
    const string& program = cl.get_string("ACCT_VALIDATION");
    // A relative path would depend on the daemon's working directory, so it is refused. The empty
    // test comes first because the next one reads the first character.
    if (program.empty() || program.c_str()[0] != '/') {
        dprintfx(D_ALWAYS, "ModifyJob: ACCT_VALIDATION \"%s\" is not an absolute path; account %s refused.\n",
                 program.c_str(), account.c_str());
        return false;
    }
    // Arguments follow the order program, user, group, requested account, then the accounts of the
    // user's stanza. With accounts a1 and a2 configured and a2 requested, the program sees: user
    // group a2 a1 a2. A user without a stanza adds nothing after the fourth.
    std::vector<string> allowed;
    if (const ZvStanza* u = cfg->stanza(user, STANZA_USER)) allowed = u->get_list("account");
    std::vector<std::string> args = {program.str(), user.str(), group.str(), account.str()};
    for (const string& a : allowed) args.push_back(a.str());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn call is over.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program is started directly from the argument vector with no shell between, so spaces or
    // quotes in an account name stay within one argument.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        dprintfx(D_ALWAYS, "ModifyJob: cannot run the account validation %s.\n", program.c_str());
        return false;
    }
    // A program that does not end within 10 seconds refuses the account.
    int status = 0;
    // Polls every 10 ms instead of blocking, which makes the time limit possible. `waited` adds up
    // the sleeps, so 1000 of them reach 10000. The real time can be somewhat longer.
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // waitpid failing means the exit status cannot be learned, which counts as a refusal.
        if (r < 0) return false;
        if (waited >= 10000) {
            // After the kill the child is still waited for, otherwise it would stay behind as a
            // zombie process.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            dprintfx(D_ALWAYS, "ModifyJob: the account validation %s did not end; account %s refused.\n",
                     program.c_str(), account.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program ended by a signal has no exit code and refuses the account, as does a code other
    // than 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the request

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() = default;

void ModifyJobInboundTransaction::arrived() {
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_REQUEST, "@@@ %s\n", ME);
}

int ModifyJobInboundTransaction::refused(Refusal why) {
    UserRequestBase::refused(why);
    dprintfx(D_ALWAYS, "Error found processing Modify command\n");
    return NO_ANSWER;
}

// Returns 1 when the requester may act on the step and the step is not finished. `found` is set
// before the tests, so a step that exists but is refused can be told from one that does not exist.
int ModifyJobInboundTransaction::check_step(cmStep* s) {
    found = 1;
    if (!check_permission(s)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", requester_name.c_str(), sid(s));
        return 0;
    }
    int st = s->state;
    if (st == STATE_COMPLETED || st == STATE_NOT_RUN || st == STATE_REMOVED || st == STATE_REMOVE_PENDING ||
        st == STATE_CANCELED) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        return 0;
    }
    return 1;
}

// Records one refusal for the answer. Code 0 means there is no code to report: the name is still
// listed, no ack is added, and -1 is returned so that the caller cannot mistake it for success.
// Since an empty message is left out, message_vector can be shorter than stepid_vector.
int ModifyJobInboundTransaction::refuse(int code, const string& name, const string& message) {
    if (code != 0) ack_vector.push_back(code);
    stepid_vector.push_back(name);
    if (message.length() > 0) message_vector.push_back(message);
    return code != 0 ? code : -1;
}

// On failure the refusal with -28 is already recorded here. Callers just return -28; calling
// refuse again would list the step twice in the answer. The two methods below work the same way.
bool ModifyJobInboundTransaction::value_int(ZvModifyParms& p, int i, int& v) {
    if (p.to_int(i, v)) return true;
    dprintfx(D_ALWAYS, "ModifyJob: the request for %s carries no integer value %d.\n", step_id_.c_str(), i);
    refuse(-28, step_id_);
    return false;
}
bool ModifyJobInboundTransaction::value_int64(ZvModifyParms& p, int i, int64_t& v) {
    if (p.to_int64(i, v)) return true;
    dprintfx(D_ALWAYS, "ModifyJob: the request for %s carries no integer value %d.\n", step_id_.c_str(), i);
    refuse(-28, step_id_);
    return false;
}
bool ModifyJobInboundTransaction::value_text(ZvModifyParms& p, int i, string& v) {
    if (p.to_string(i, v)) return true;
    dprintfx(D_ALWAYS, "ModifyJob: the request for %s carries no text value %d.\n", step_id_.c_str(), i);
    refuse(-28, step_id_);
    return false;
}

// Runs the request from lookup to the queued orders and returns 0 or a refusal code, which answer
// then turns into the reply.
int ModifyJobInboundTransaction::serve(ZvModifyParms& p) {
    take_requester();
    const int type = p.modify_type();
    if (type < 1 || type > 21) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        return NO_ANSWER;
    }
    command_type = type;
    steplist = names_of(p.steplist);
    // One request changes one step: the first name of the list is used and further names are not
    // looked at.
    step_id_ = steplist.empty() ? string() : steplist[0];
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", requester_name.c_str(), step_id_.c_str());

    // This reference is held to the end of the method, because the step is still used after its
    // lock is released, when the orders are queued.
    Ref<cmStep> found_step = step_id_.empty() ? Ref<cmStep>() : find_step(step_id_, ME, ME);
    if (!found_step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", step_id_.c_str());
        return refuse(-15, step_id_);
    }
    cmStep* s = found_step.get();
    dprintfx(D_MODIFY_STEP, "User %s requested to modify %s of step %s\n", requester_name.c_str(),
             modify_type_name(type), sid(s));

    // The account validation runs a program: before any lock is taken.
    if (type == MODIFY_ACCOUNT_NO) {
        string account;
        if (!value_text(p, 0, account)) return -28;
        string group;
        {
            // The group is copied under a short read lock that ends before the program is run, so
            // the step is not locked while the program may take its 10 seconds.
            StepLock l(*s, ME, StepLock::READ);
            group = s->hasStepVars() ? s->stepVars()->group : string();
        }
        // Just the verdict is kept. The switch below reads the account again from the same
        // parameters once the locks are held and the checks are passed.
        account_ok_ = validate_account(owner_name(s), group, account);
    }

    DaemonContext* d = daemon_context(*this);
    int rc = 0;
    {
        // "Update Queues" comes first and the step's lock second. The modify_ methods rely on both
        // being held, because refile and modify_class move the step between queues while changing
        // it.
        UpdateQueuesLock q("ModifyCommand::do_command");
        StepLock l(*s, ME);
        // Checks common to the types, run before anything is changed. The first one that fails
        // decides the code, so their order is visible to the requester: the data staging keyword
        // tests, for instance, answer before the permission test does.
        auto check = [&]() -> int {
            if (type == MODIFY_RESOURCES && data_staging(s)) {
                string m;
                dprintfToBuf(m, D_ALWAYS | D_CATALOG, 38, 45,
                             "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                             net_program_name(), "resources", sid(s));
                return refuse(-28, step_id_, m);
            }
            if (type == MODIFY_DSTG_RESOURCES && !data_staging(s)) {
                string m;
                dprintfToBuf(m, D_ALWAYS | D_CATALOG, 38, 46,
                             "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                             net_program_name(), sid(s));
                return refuse(-28, step_id_, m);
            }
            // A scale-across step that is marked as top dog takes no modification of any type, not
            // even from an administrator.
            if (scale_across(s) && s->topDogMark) {
                dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", sid(s));
                return refuse(-32, step_id_);
            }
            const bool admin_only = admin_type(type);
            const bool allowed = admin_only ? requester_admin : check_permission(s);
            if (!allowed) {
                if (admin_only) dprintfx(D_MODIFY, "User %s is not a ZV administrator.\n", requester_name.c_str());
                else dprintfx(D_MODIFY, "User %s is not the step owner.\n", requester_name.c_str());
                dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", requester_name.c_str(),
                         modify_type_name(type), sid(s));
                return refuse(admin_only ? -13 : -14, step_id_);
            }
            dprintfx(D_MODIFY, "%s: Passed permission check.\n", ME);
            // Tested ahead of the idle and running tests, so a step that is ending gets -20
            // whatever the type, and not the -12 or -16 of the state tests below.
            if (terminating(s->state)) {
                dprintfx(D_MODIFY, "Step %s is in a terminating state.\n", sid(s));
                return refuse(-20, step_id_);
            }
            // Wall-clock changes take running-like and idle-like steps. Other types need an
            // idle-like step, unless any_state_type lets them through.
            if (type == MODIFY_WCLIMIT_ADD_MIN || type == MODIFY_WALL_CLOCK_LIMIT) {
                if (running_like(s->state)) dprintfx(D_MODIFY, "Step %s is in a running-like state.\n", sid(s));
                else if (s->isIdleLike()) dprintfx(D_MODIFY, "Step %s is in a idle-like state.\n", sid(s));
                else {
                    dprintfx(D_MODIFY, "Step %s is in a neither running-like nor idle-like state.\n", sid(s));
                    return refuse(-16, step_id_);
                }
            } else if (!any_state_type(type) && !s->isIdleLike()) {
                dprintfx(D_MODIFY, "Step %s is not in an idle-like state.\n", sid(s));
                return refuse(-12, step_id_);
            }
            // The refusal is held back until the affinity test is done. A running scale-across
            // step asked for new ConsumableCpus gets -37 if that test fails, and -31 if it passes.
            bool sa_refused = false;
            if (not_scale_across_type(type) && scale_across(s)) {
                dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n", sid(s));
                sa_refused = true;
            }
            // While the step runs, both its own request type and the support type of its schedd
            // machine must be 3. A step without a schedd machine counts as 0 and is refused.
            if ((type == MODIFY_CONSUMABLE_CPUS || type == MODIFY_CONSUMABLE_MEMORY) && running_like(s->state)) {
                int step_pcell = s->pcellReq.type;
                cmMachine* schedd = s->scheddMachine.get();
                int mach_pcell = schedd ? schedd->pcell_support_type : 0;
                dprintfx(D_ALWAYS, "Pcell in step %d.\n", step_pcell);
                dprintfx(D_ALWAYS, "Pcell in machine %d.\n", mach_pcell);
                if (step_pcell != 3 || mach_pcell != 3) {
                    dprintfx(D_ALWAYS, "Affinity is not supported.\n");
                    dprintfx(D_ALWAYS, "This attribute can not be modified for affinity step %s\n", sid(s));
                    return refuse(-37, step_id_);
                }
            }
            if (sa_refused) return refuse(-31, step_id_);
            if (torus_type(type) && !torus_step(s)) {
                dprintfx(D_ALWAYS, "Nimbrel job attributes can not be modified for non nimbrel step %s\n", sid(s));
                return refuse(-23, step_id_);
            }
            dprintfx(D_MODIFY, "%s: Passed step state check.\n", ME);
            // JX_PARTITION fixes these three attributes, as modify_torus resets them when a
            // partition is set. Changing them needs a new size or shape first, which clears the
            // partition.
            if ((type == MODIFY_JX_CONNECTION || type == MODIFY_JX_ROTATE || type == MODIFY_JX_REQUIREMENTS) &&
                partition_requested(s)) {
                dprintfx(D_ALWAYS,
                         "Nimbrel job attributes JX_CONNECTION, JX_ROTATE, or JX_REQUIREMENTS can not be modified for "
                         "step %s because JX_PARTITION is set.\n",
                         sid(s));
                return refuse(-27, step_id_);
            }
            return 0;
        };
        rc = check();
        if (rc == 0) {
            switch (type) {
            case MODIFY_CONSUMABLE_CPUS:
            case MODIFY_CONSUMABLE_MEMORY: rc = modify_consumable(s, p); break;
            case MODIFY_WCLIMIT_ADD_MIN:
            case MODIFY_WALL_CLOCK_LIMIT: rc = modify_wall_clock(s, p); break;
            case MODIFY_JOB_CLASS: rc = modify_class(s, p); break;
            case MODIFY_ACCOUNT_NO: {
                string account;
                // The result is not tested because value_text already read the same value before
                // the locks were taken; a request without it has returned by then.
                p.to_string(0, account);
                if (!account_ok_) {
                    dprintfx(D_ALWAYS, "Account %s is not valid for user %s.\n", account.c_str(),
                             owner_name(s).c_str());
                    string m = string::format("%s: The account number \"%s\" is not valid for user %s.\n",
                                              net_program_name(), account.c_str(), owner_name(s).c_str());
                    rc = refuse(MODIFY_BAD_ACCOUNT, step_id_, strip_newline(m));
                    break;
                }
                dprintfx(D_MODIFY, "Modify ACCOUNT_NO to be %s\n", account.c_str());
                s->stepVars()->account = account;
                forward_ = true;
                break;
            }
            case MODIFY_PREEMPTABLE: rc = modify_preemptable(s, p); break;
            case MODIFY_SYSPRIO: {
                int prio;
                if (!value_int(p, 0, prio)) {
                    rc = -28;
                    break;
                }
                dprintfx(D_MODIFY, "Modify SYSPRIO to be a fixed value %d\n", prio);
                // Priority orders the step in its queues, so the change goes through refile. A
                // request for the value already in force leaves previousSysprio as it was, but
                // still sets KEEP_SYSPRIO, which marks the number as fixed.
                refile(*d, s, [prio](cmStep* x) {
                    if (prio != x->sysprio) {
                        x->previousSysprio = x->sysprio;
                        x->sysprio = prio;
                    }
                    x->flags |= Step::KEEP_SYSPRIO;
                    x->qSysprio = prio;
                });
                forward_ = true;
                break;
            }
            case MODIFY_STARTDATE: {
                int t;
                if (!value_int(p, 0, t)) {
                    rc = -28;
                    break;
                }
                int64_t when = t;
                dprintfx(D_MODIFY, "Modify the startdate of step %s from %lld to %lld.\n", sid(s),
                         (long long)s->stepVars()->startDate, (long long)when);
                // The start date is held both in the step variables and in the step itself. They
                // are changed together, while the step is out of its queues.
                refile(*d, s, [when](cmStep* x) {
                    x->stepVars()->startDate = when;
                    x->startDate = when;
                });
                forward_ = true;
                break;
            }
            case MODIFY_CLUSTER_OPTION: rc = modify_cluster_option(s, p); break;
            case MODIFY_RESOURCES:
            case MODIFY_NODE_RESOURCES:
            case MODIFY_DSTG_RESOURCES: rc = modify_resource_list(s, p); break;
            // The types without a case of their own go to modify_torus, whose own default refuses
            // with -28 what it does not know.
            default: rc = modify_torus(s, p); break;
            }
        }
        // A method may have set forward_ before something failed, so a refusal clears it. changed_
        // is what after_answer looks at later.
        if (rc != 0) forward_ = false;
        changed_ = rc == 0;
    }
    // Both locks are released: the orders go to the schedd's queue.
    if (rc == 0 && forward_) {
        // A distributed step on a configured local cluster goes out through the scale-across job
        // map; the plain order to the schedd is used for the rest. If there is no schedd machine,
        // no order is queued.
        cmMachine* schedd = s->scheddMachine.get();
        ScaleAcrossService& sa = service<ScaleAcrossService>();
        if ((vars_flags(s) & StepVars::DISTRIBUTED) && sa.local_cluster()) {
            sa.queue_job_map(s);
        } else if (schedd) {
            // The order is given the request's own parameters. The modify_ methods edit these on
            // the way, by adding flags to type_words or replacing a relative number, and the
            // schedd is meant to get the edited form.
            step_subsystems().queue_step_order(s, schedd, new ModifyJobOutboundTransaction(&p));
        }
    }
    // Collected by modify_consumable under the machine locks and queued here, when no lock taken
    // by serve is held. The list is emptied so that the orders go out once.
    for (const PgvOrder& o : pgv_)
        step_subsystems().queue_step_order(s, o.machine, new UpdatePGVCommand(s->id(), type, o.amount));
    pgv_.clear();
    return rc;
}

// Success is a single 0. A refusal is -1, then the codes, the names and, depending on the peer,
// the messages, all in one record. A step refused for lack of ownership gives -1, [-14], [its
// name] and an empty message list. The client reads by position, so this order is part of the
// protocol.
bool ModifyJobInboundTransaction::answer(ZvStream& s, int result) {
    if (result == 0) {
        bool ok = s.route(result) && s.endofrecord(TRUE);
        if (!ok) dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(0) to zvmodify command.\n");
        return ok;
    }
    int minus_one = -1;
    if (!s.route(minus_one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to zvmodify command.\n");
        return false;
    }
    IntArrayElement acks(ack_vector);
    if (!acks.route(s)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to zvmodify command.\n");
        return false;
    }
    StringArrayElement ids(stepid_vector);
    if (!ids.route(s)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to zvmodify command.\n");
        return false;
    }
    // Peers up to version 149 are sent two lists; from 150 on, and for version 0, a third with the
    // messages follows. An older peer would not expect it before the end of the record.
    if (s.peerVersion() > 149 || s.peerVersion() == 0) {
        StringArrayElement msgs(message_vector);
        if (!msgs.route(s)) {
            dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of error messages to zvmodify command.\n");
            return false;
        }
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
        return false;
    }
    return true;
}

void ModifyJobInboundTransaction::after_answer() {
    // The dispatch thread is woken after a change alone, so refused requests cause no extra
    // scheduling pass. As this runs after the answer, the requester does not wait for it.
    if (!changed_) return;
    if (DaemonContext* d = daemon_context(*this)) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        d->tap_dispatch();
    }
}

// ---- wall-clock limits

namespace {
// Lengthens one wall-clock limit (hard or soft) and its original value by
// `seconds`; false, logged, when the limit is not set or unlimited.
bool extend_limit(cmStep* s, int64_t& lim, int64_t& orig, int64_t seconds, const char* kind) {
    // -1 marks a limit that was never given. There is nothing to lengthen, and adding to it would
    // create a limit out of nowhere.
    if (lim == -1) {
        dprintfx(D_MODIFY, "%s Wall Clock Limit is not specified for step %s.\n", kind, sid(s));
        return false;
    }
    // The original value starts out equal to the current limit and then moves by the same seconds.
    // It is filled in even if the next test ends the method because the limit is unlimited.
    if (orig == -1) orig = lim;
    if (lim > UNLIMITED - 1 || orig > UNLIMITED - 1) {
        dprintfx(D_MODIFY, "%s Wall Clock Limit is unlimited for step %s.\n", kind, sid(s));
        return false;
    }
    // Both new values are worked out before either is stored, so the log lines can show old and
    // new. A limit of 3600 with an original of 3000, lengthened by 600, becomes 4200 and 3600.
    int64_t cur = extend_wall_clock_limit(lim, seconds);
    int64_t new_orig = extend_wall_clock_limit(orig, seconds);
    dprintfx(D_MODIFY, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", kind, (long long)lim,
             (long long)cur);
    dprintfx(D_MODIFY, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", kind, (long long)orig,
             (long long)new_orig);
    lim = cur;
    orig = new_orig;
    return true;
}
}  // namespace

// Returns 1 when the limit was really lengthened, and modify_wall_clock turns that into the hard
// flag for the schedd. no_queue merely silences the log line here: the wall-clock queue itself is
// handled by the caller, before and after this call.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* s, int64_t seconds, int no_queue) {
    StepVars* v = s->stepVars();
    if (!extend_limit(s, v->limits[LIMIT_WALL_CLOCK].hard, v->origWallClock.hard, seconds, "Hard")) return 0;
    // The seconds can come from a difference of 64-bit limits. They are capped before the cast,
    // since 4294967296 cut down to 32 bits would be 0 and the end time would not move.
    s->adj_expected_end_time(static_cast<int32_t>(std::min<int64_t>(seconds, UNLIMITED)));
    if (!no_queue)
        dprintfx(D_MODIFY,
                 "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with end_time of %d to "
                 "wallclockhardqueue\n",
                 sid(s), s->expectedEndTime);
    return 1;
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* s, int64_t seconds, int no_queue) {
    // Once the soft limit has been acted on there is nothing left to postpone. The result 0 keeps
    // the soft flag out of the forwarded order, while the hard limit can still be extended.
    if (s->softLimitSent) {
        dprintfx(D_MODIFY, "Soft Wall Clock Limit is already expired for step %s.\n", sid(s));
        return 0;
    }
    StepVars* v = s->stepVars();
    if (!extend_limit(s, v->limits[LIMIT_WALL_CLOCK].soft, v->origWallClock.soft, seconds, "Soft")) return 0;
    s->adj_soft_limit_end_time(static_cast<int32_t>(std::min<int64_t>(seconds, UNLIMITED)));
    if (!no_queue)
        dprintfx(D_MODIFY,
                 "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with end_time of %d to "
                 "wallclocksoftqueue\n",
                 sid(s), s->softLimitEndTime);
    return 1;
}

// Turns both request types into an increase in seconds per limit, then applies it along one of two
// paths. A running-like step is checked against reservations and has its end times moved; an
// idle-like step has its stored limits changed through refile.
int ModifyJobInboundTransaction::modify_wall_clock(cmStep* s, ZvModifyParms& p) {
    StepVars* v = s->stepVars();
    StepLimit& lim = v->limits[LIMIT_WALL_CLOCK];
    int64_t hard_add = 0, soft_add = 0;
    bool hard = false, soft = false;
    const int type = p.modify_type();
    if (type == MODIFY_WALL_CLOCK_LIMIT) {
        dprintfx(D_MODIFY, "Command type is WALL_CLOCK_LIMIT.\n");
        int64_t nh, ns;
        // Both numbers must be present in the request, even when the step has just one of the two
        // limits.
        if (!value_int64(p, 0, nh) || !value_int64(p, 1, ns)) return -28;
        dprintfx(D_MODIFY, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", (long long)nh, (long long)ns);
        if (lim.hard != -1) {
            dprintfx(D_MODIFY, "The original hard wall_clock_limit is %lld\n", (long long)lim.hard);
            // A limit can be raised but not kept or lowered: with 3600 in force, 3600 is refused
            // and 7200 gives an increase of 3600. Nothing has been changed yet, so a refusal of
            // the soft value after an accepted hard one leaves the step untouched.
            if (nh <= lim.hard) return refuse(-35, step_id_);
            hard_add = nh - lim.hard;
            hard = true;
        }
        if (lim.soft != -1) {
            dprintfx(D_MODIFY, "The original soft wall_clock_limit is %lld\n", (long long)lim.soft);
            if (ns <= lim.soft) return refuse(-35, step_id_);
            soft_add = ns - lim.soft;
            soft = true;
        }
    } else {
        dprintfx(D_MODIFY, "Command type is WCLIMIT_ADD_MIN.\n");
        int minutes;
        if (!value_int(p, 0, minutes)) return -28;
        // Never a shortening, never "unlimited": the minutes must be above 0.
        if (minutes <= 0) {
            dprintfx(D_ALWAYS, "%s: %d minutes is not a valid wall clock limit increase for step %s.\n", ME, minutes,
                     sid(s));
            string m = string::format("%s: The wall clock limit increase must be greater than 0 minutes.",
                                      net_program_name());
            return refuse(-35, step_id_, m);
        }
        // The multiplication is done in 64 bits, since a large count of minutes times 60 would not
        // fit in 32.
        hard_add = soft_add = static_cast<int64_t>(minutes) * 60;
        // Both are claimed here without looking at the step. A limit that is not set is dropped
        // later, by extend_limit for a running step and by the -1 tests for an idle one.
        hard = soft = true;
    }
    dprintfx(D_MODIFY, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             (long long)hard_add, (long long)soft_add);
    // Word 0 must exist, because the flags for hard and soft are added into it below.
    if (p.type_words.empty()) p.type_words.push_back(type);

    if (!s->isIdleLike()) {
        dprintfx(D_MODIFY, "The step %s is Running-like.\n", sid(s));
        // The larger increase is used, so the reservation test covers the longest time by which
        // the step may now run on. It comes before any change, so a refusal leaves limits and end
        // times alone.
        int64_t larger = std::max(hard_add, soft_add);
        if (service<ReservationService>().step_would_overlap(s, larger)) {
            dprintfx(D_ALWAYS,
                     "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                     "reservation if its wall clock limit is extended.\n",
                     sid(s));
            return refuse(-19, step_id_);
        }
        // With an external scheduler the wall-clock queue is left alone, and word 0 carries a flag
        // that says so to the receiver.
        const int no_queue = running_scheduler().kind() == SCHEDULER_API ? 1 : 0;
        if (no_queue) p.type_words[0] |= MODIFY_FLAG_EXTERNAL;
        // The step leaves the wall-clock queue before its end times move, and
        // manage_wallclockqueue takes it up again once both are settled.
        if (!no_queue) step_subsystems().dequeue_wallclock(s);
        bool h = hard && extend_hard_wall_clock_limit(s, hard_add, no_queue);
        bool so = soft && extend_soft_wall_clock_limit(s, soft_add, no_queue);
        // A limit not asked for is one that is not set, so this call with 0 seconds writes its log
        // line and changes nothing.
        if (!hard) extend_hard_wall_clock_limit(s, 0, no_queue);
        if (!soft) extend_soft_wall_clock_limit(s, 0, no_queue);
        if (!no_queue) step_subsystems().manage_wallclockqueue(s);
        if (h) p.type_words[0] |= MODIFY_FLAG_HARD;
        if (so) p.type_words[0] |= MODIFY_FLAG_SOFT;
        // If neither limit moved, for instance because both are unlimited, the request still
        // succeeds but no order is sent.
        forward_ = h || so;
        return 0;
    }

    dprintfx(D_MODIFY, "The step %s is Idle-like.\n", sid(s));
    // WCLIMIT_ADD_MIN claimed both limits above; the ones the step does not have are dropped here.
    if (lim.hard == -1) hard = false;
    if (lim.soft == -1) soft = false;
    // Filled in before the sums, so the original value grows from the current limit and not from
    // -1.
    if (v->origWallClock.hard == -1) v->origWallClock.hard = lim.hard;
    if (v->origWallClock.soft == -1) v->origWallClock.soft = lim.soft;
    int64_t new_hard = 0, new_hard_orig = 0, new_soft = 0, new_soft_orig = 0;
    if (hard) {
        // The new values go into locals first. The step's own limits are written inside refile,
        // when it is out of its queues.
        if (lim.hard < UNLIMITED && v->origWallClock.hard < UNLIMITED) {
            dprintfx(D_MODIFY, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n", (long long)lim.hard,
                     (long long)v->origWallClock.hard);
            new_hard = extend_wall_clock_limit(lim.hard, hard_add);
            new_hard_orig = extend_wall_clock_limit(v->origWallClock.hard, hard_add);
            dprintfx(D_MODIFY, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n", (long long)new_hard,
                     (long long)new_hard_orig);
        } else {
            dprintfx(D_MODIFY, "Hard Wall Clock Limit is unlimited for step %s.\n", sid(s));
            hard = false;
        }
    }
    if (soft) {
        if (lim.soft < UNLIMITED && v->origWallClock.soft < UNLIMITED) {
            dprintfx(D_MODIFY, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n", (long long)lim.soft,
                     (long long)v->origWallClock.soft);
            new_soft = extend_wall_clock_limit(lim.soft, soft_add);
            new_soft_orig = extend_wall_clock_limit(v->origWallClock.soft, soft_add);
            dprintfx(D_MODIFY, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n", (long long)new_soft,
                     (long long)new_soft_orig);
        } else {
            dprintfx(D_MODIFY, "Soft Wall Clock Limit is unlimited for step %s.\n", sid(s));
            soft = false;
        }
    }
    // Nothing to lengthen is not a refusal: the requester gets 0, and this path does not ask for
    // an order to the schedd.
    if (!hard && !soft) {
        dprintfx(D_MODIFY, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n", sid(s));
        return 0;
    }
    refile(*daemon_context(*this), s, [&](cmStep* x) {
        StepVars* xv = x->stepVars();
        if (hard) {
            xv->limits[LIMIT_WALL_CLOCK].hard = new_hard;
            xv->origWallClock.hard = new_hard_orig;
            p.type_words[0] |= MODIFY_FLAG_HARD;
        } else {
            dprintfx(D_MODIFY, "Hard Wall Clock Limit is not specified for step %s.\n", sid(x));
        }
        if (soft) {
            xv->limits[LIMIT_WALL_CLOCK].soft = new_soft;
            xv->origWallClock.soft = new_soft_orig;
            if (type == MODIFY_WCLIMIT_ADD_MIN) {
                p.type_words[0] |= MODIFY_FLAG_SOFT;
            } else {
                // WALL_CLOCK_LIMIT carries two values, hard and soft, and the soft flag goes into
                // a second word, which is added if missing. WCLIMIT_ADD_MIN has one value for both
                // limits, so both flags share word 0.
                if (p.type_words.size() < 2) p.type_words.push_back(0);
                p.type_words[1] |= MODIFY_FLAG_SOFT;
            }
        } else {
            dprintfx(D_MODIFY, "Soft Wall Clock Limit is not specified for step %s.\n", sid(x));
        }
    });
    forward_ = true;
    return 0;
}

// ---- consumables

int ModifyJobInboundTransaction::modify_consumable(cmStep* s, ZvModifyParms& p) {
    const int type = p.modify_type();
    const char* R = type == MODIFY_CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
    // A value of 0 or more is the new amount, a negative one a decrease. With 4 in force, 3 and -1
    // both lead to 3.
    int64_t V;
    if (type == MODIFY_CONSUMABLE_CPUS) {
        int v32;
        if (!value_int(p, 0, v32)) return -28;
        V = v32;
        dprintfx(D_MODIFY_STEP, "Modify ConsumableCpus to be %lld\n", (long long)V);
    } else {
        if (!value_int64(p, 0, V)) return -28;
        dprintfx(D_MODIFY_STEP, "Modify ConsumableMemory to be %lld\n", (long long)V);
    }
    // Decides what is allowed: a running step can give up part of a consumable but not gain any,
    // while an idle one can be set freely, even for a resource it did not ask for before.
    const bool running = s->isRunningLike() != 0;
    const bool parallel = s->jobType == Step::PARALLEL;
    auto msg = [&](const char* fmt, const char* arg) {
        string m;
        dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 215, fmt, net_program_name(), arg);
        dprintfx(D_ALWAYS, "%s", m.c_str());
        return refuse(-28, step_id_, m);
    };
    // First the whole plan, then the change: a refusal at a later node
    // leaves every node as it was.
    struct TaskChange {
        Task* task;
        ResourceReq* req;  // null: a requirement to add
        int64_t amount;
    };
    struct NodeChange {
        Node* node;
        int64_t release;  // D
        int64_t booked;   // the first task's new amount
    };
    std::vector<TaskChange> tasks;
    std::vector<NodeChange> nodes;
    // What the schedd will be told. A decrease is replaced by the resulting amount, so -1 on a
    // step with 4 is sent on as 3.
    int64_t forwarded = V;
    int code = 0;
    each_node(s, [&](Node* n) {
        if (code) return;
        // A resource asked for per node must not be asked for per task as well, so the whole
        // request is refused.
        if (ResourceReq* nr = find_req(n->resourceReqs, R)) {
            code = msg("%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                       "\"resources\" and \"node_resources\" statements.\n",
                       nr->name.c_str());
            return;
        }
        int64_t D = 0;
        int64_t first_amount = -1;
        bool first = true;
        each_task(n, [&](Task* t) {
            if (code) return;
            ResourceReq* r = find_req(t->resourceReqs, R);
            int64_t now_amount = -1;
            if (!r) {
                // The master task of a parallel step may go without the resource. It is skipped
                // before `first` is cleared, so the first ordinary task supplies the amount to be
                // booked.
                if (t->isMaster() && parallel) return;
                // An idle step gets the missing requirement added with the new amount. A decrease
                // has nothing to work on, and a running step cannot take on a new resource, so
                // both are refused.
                if (V >= 0 && !running) {
                    tasks.push_back({t, nullptr, V});
                    now_amount = V;
                } else {
                    code = msg("%1$s: 2512-590 The request to modify the job step %2$s is ignored because the "
                               "consumable resource is not specified.\n",
                               sid(s));
                    return;
                }
            } else if (V < 0) {
                // With 2 in force, -3 is refused, while -2 is accepted and leaves 0.
                if (r->amount + V < 0) {
                    code = msg("%1$s: 2512-590 The request to modify the job step %2$s is ignored because its "
                               "previously required consumable resource is less than to be decreased.\n",
                               sid(s));
                    return;
                }
                tasks.push_back({t, r, r->amount + V});
                forwarded = r->amount + V;
                now_amount = r->amount + V;
                D = -V;
            } else if (!running) {
                tasks.push_back({t, r, V});
                now_amount = V;
            } else {
                // For a running step with 4 in force, 3 gives D = 1 and is planned, 4 gives 0 and
                // is refused here, and 5 gives -1, which is refused by the node test after the
                // task loop.
                D = r->amount - V;
                if (D > 0) {
                    tasks.push_back({t, r, V});
                    now_amount = V;
                } else if (D == 0) {
                    code = msg("%1$s: 2512-590 The request to modify the job step %2$s is ignored because the "
                               "consumable resource can't be set to zero.\n",
                               sid(s));
                    return;
                }
            }
            if (r) dprintfx(D_ALWAYS, "State is %s, running like %d.\n", s->stateName(), s->isRunningLike());
            if (first) first_amount = now_amount;
            first = false;
        });
        if (code) return;
        if (running) {
            if (D < 0) {
                code = msg("%1$s: 2512-590 The request to modify the job step %2$s is ignored because its "
                           "previously required consumable resource is less than to be decreased.\n",
                           sid(s));
                return;
            }
            // Only a running step has resources in use on machines, so an idle step leaves this
            // list empty and the booking loop further down does nothing.
            nodes.push_back({n, D, first_amount});
        }
    });
    if (code) return code;

    // From here on no refusal follows, so the plan can be carried out task by task.
    for (const TaskChange& c : tasks) {
        if (c.req) c.req->amount = c.amount;
        else c.task->resourceReqs.insert_last(new ResourceReq(string(R), c.amount));
    }
    if (V < 0) p.replace_number(0, type == MODIFY_CONSUMABLE_CPUS ? ZvModifyParms::VALUE_INT : ZvModifyParms::VALUE_INT64,
                                forwarded);
    ConfigRef cfg = ZvConfig::current();
    // Enforcing either of the two resources is enough to send the new usage out for whichever one
    // is being modified.
    const bool enforced = cfg && (cfg->cluster().enforces("ConsumableCpus") || cfg->cluster().enforces("ConsumableMemory"));
    for (const NodeChange& c : nodes) {
        for (cmMachine* m : step_subsystems().node_machines(c.node)) {
            // Each machine is locked for its own booking and released before the next. The orders
            // are just noted here and are queued by serve after the larger locks are gone.
            MachineLock ml(m, ME);
            ZvResource* r = m->resources().find(R);
            if (!r) continue;
            // The step's use becomes its new amount: the real use falls by
            // the release, never below 0.
            const int64_t booked = c.booked > 0 ? c.booked : 0;
            const int64_t have = r->used.getReal();
            // Take a real use of 10 and a step going from 4 to 3: release 1 plus booked 3 makes 4,
            // so the real use is set to 6. The step's old usage entry is then deleted and 3 is
            // consumed in its name.
            const int64_t out = c.release + booked;
            r->used.setReal(have > out ? have - out : 0);
            r->deleteUsage(s->id());
            r->consume(booked, s->id());
            if (enforced) {
                dprintfx(D_ALWAYS, "Prepare to send UpdatePGVCommand to Schedd.\n");
                // The amount noted is the machine's total real use after the booking, not the
                // share of this step. It is read while the machine is still locked.
                pgv_.push_back({m, r->used.getReal()});
            }
        }
    }
    s->vectorMapStale = 1;
    forward_ = true;
    return 0;
}

// ---- resource lists

int ModifyJobInboundTransaction::modify_resource_list(cmStep* s, ZvModifyParms& p) {
    const int type = p.modify_type();
    string text;
    if (!value_text(p, 0, text)) return -28;
    dprintfx(D_MODIFY_STEP, "Modify %s to be \"%s\".\n", modify_type_name(type), text.c_str());
    auto fail = [&](const string& m) {
        dprintfx(D_ALWAYS, "%s", strip_newline(m).c_str());
        return refuse(-28, step_id_, strip_newline(m));
    };
    std::vector<ParsedReq> reqs;
    std::string bad;
    bool repeated = false;
    if (!parse_resources(text.str(), reqs, bad, repeated)) {
        string m;
        dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 216,
                     "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not contain valid "
                     "consumable resources information.\n",
                     net_program_name(), text.c_str(), modify_type_name(type));
        return fail(m);
    }
    ConfigRef cfg = ZvConfig::current();
    // If the class has no stanza, class_limit gives -1 for each name and no maximum applies.
    StanzaRef cls = StanzaRef::adopt(ZvConfig::find_stanza(s->stepVars()->jobClass, STANZA_CLASS), ME);
    std::vector<string> floating;
    if (cfg)
        for (const string& f : cfg->cluster().get_list("FLOATING_RESOURCES")) {
            // "licenses(10)" is cut to "licenses". An entry without a parenthesis is kept whole,
            // because substr then runs to the end of the text.
            std::string t = f.str();
            floating.push_back(string(t.substr(0, t.find('(')).c_str()));
        }
    Node* first_node = s->nodes.list().count() ? s->nodes.list().first()->element : nullptr;
    // The resource named in both kinds of list; above the class's maximum.
    auto in_both = [&](const ParsedReq& q) {
        string m;
        dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 215,
                     "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                     "\"resources\" and \"node_resources\" statements.\n",
                     net_program_name(), q.name.c_str());
        return fail(m);
    };
    auto over_class = [&](const ParsedReq& q, const char* key) {
        int64_t max = class_limit(cls.get(), key, q.name);
        // The maximum itself is still allowed: with 4 configured, a request for 4 passes and 5 is
        // refused. A negative value means the class names no maximum.
        return max >= 0 && max < q.amount;
    };
    auto too_much = [&](const char* keyword, const char* key) {
        string m;
        dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 223,
                     "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the maximum allowed "
                     "for the \"%3$s\" class.\n",
                     net_program_name(), keyword, key);
        return fail(m);
    };
    for (const ParsedReq& q : reqs) {
        if (type == MODIFY_NODE_RESOURCES) {
            for (const string& f : floating)
                if (strcasecmp(f.c_str(), q.name.c_str()) == 0) {
                    string m;
                    dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 214,
                                 "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified "
                                 "using the \"%3$s\" keyword.\n",
                                 net_program_name(), q.name.c_str(), "node_resources");
                    return fail(m);
                }
            // The master task of a parallel step is left out of this test, just as it is left out
            // of a replacement of the task lists below.
            bool both = false;
            each_node(s, [&](Node* n) {
                each_task(n, [&](Task* t) {
                    if (s->jobType == Step::PARALLEL && t->isMaster()) return;
                    if (find_req(t->resourceReqs, q.name.c_str())) both = true;
                });
            });
            if (both) return in_both(q);
            if (over_class(q, "max_node_resources")) return too_much("node_resources", "max_node_resources");
        } else {
            // The task lists are checked against the first node's own list. A step without nodes
            // passes this test.
            if (first_node && find_req(first_node->resourceReqs, q.name.c_str())) return in_both(q);
            if (over_class(q, "max_resources")) return too_much("dstg_resources/resources", "max_resources");
        }
    }
    // An enforced consumable must stay asked for: in the new list, or in
    // the list of the other kind that stays.
    if (cfg && cfg->cluster().enforce_resources()) {
        static const char* const names[4] = {"ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory",
                                             "ConsumableLargePageMemory"};
        int enforced[4], has[4];
        for (int k = 0; k < 4; ++k) {
            enforced[k] = cfg->cluster().enforces(names[k]) ? 1 : 0;
            // A new list of one kind leaves the other kind in place, so that other kind counts as
            // well. A step with ConsumableMemory in its node list may drop it from `resources`,
            // but dropping it from both is refused.
            has[k] = 0;
            for (const ParsedReq& q : reqs)
                if (strcasecmp(q.name.c_str(), names[k]) == 0) has[k] = 1;
            each_node(s, [&](Node* n) {
                if (type != MODIFY_NODE_RESOURCES) {
                    if (find_req(n->resourceReqs, names[k])) has[k] = 1;
                } else {
                    each_task(n, [&](Task* t) {
                        if (find_req(t->resourceReqs, names[k])) has[k] = 1;
                    });
                }
            });
        }
        if (checkConsumableResourceReq(enforced[0], enforced[1], enforced[2], enforced[3], has[0], has[1], has[2],
                                       has[3]) != 0) {
            string m = string::format(
                "%s: The \"%s\" statement of step %s must request every consumable resource the cluster enforces.",
                net_program_name(), modify_type_name(type) == std::string_view("NODE_RESOURCES") ? "node_resources"
                                                                                                : "resources",
                sid(s));
            return fail(m);
        }
    }
    // The replacement.
    each_node(s, [&](Node* n) {
        if (type == MODIFY_NODE_RESOURCES) {
            // The old requirements are cleared, not merged: a resource missing from the new list
            // is gone, and an empty list removes them all.
            n->resourceReqs.clearList();
            for (const ParsedReq& q : reqs) n->resourceReqs.insert_last(new ResourceReq(string(q.name.c_str()), q.amount));
            return;
        }
        each_task(n, [&](Task* t) {
            if (s->jobType == Step::PARALLEL && t->isMaster()) return;
            t->resourceReqs.clearList();
            // Every task is given ResourceReq objects of its own, so changing the amount of one
            // later, as modify_consumable does, does not alter another task.
            for (const ParsedReq& q : reqs) t->resourceReqs.insert_last(new ResourceReq(string(q.name.c_str()), q.amount));
        });
    });
    s->vectorMapStale = 1;
    // The step was marked to wait for a change like this one. It is taken out of the queue, loses
    // the mark and is filed again, so the scheduler looks at it with its new list.
    if (s->flags & FLAG_MODIFY_HOLD) {
        StepSubsystems& q = step_subsystems();
        q.dequeue_step(s);
        s->flags &= ~FLAG_MODIFY_HOLD;
        // The class queues are touched just for an idle step that has both class records and none
        // of the three other bits. With one of those bits set it stays in the not-queued lists,
        // but still goes through enqueue_step below.
        if (!(s->flags & (0x10 | 0x8 | 0x2)) && s->state == STATE_IDLE && s->userClassRec && s->groupClassRec) {
            if (!s->userClassRec->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in user class not queued queue.\n", sid(s));
            if (!s->groupClassRec->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", sid(s));
            s->flags &= ~NOT_QUEUED_BITS;
            daemon_context(*this)->queues().add_to_user(s);
        }
        q.enqueue_step(s);
        q.set_work_pending();
    }
    forward_ = true;
    return 0;
}

// Takes four pairs of "enforced" and "asked for" and gives -1 if one resource is enforced but not
// asked for. A resource asked for without being enforced is fine, so (1,0,0,0) against (1,1,0,0)
// gives 0.
int ModifyJobInboundTransaction::checkConsumableResourceReq(int cpu, int memory, int vmemory, int large_page,
                                                            int has_cpu, int has_memory, int has_vmemory,
                                                            int has_large_page) {
    if ((cpu && !has_cpu) || (memory && !has_memory) || (vmemory && !has_vmemory) || (large_page && !has_large_page))
        return -1;
    return 0;
}

// ---- torus attributes

int ModifyJobInboundTransaction::modify_torus(cmStep* s, ZvModifyParms& p) {
    const int type = p.modify_type();
    StepVars* v = s->stepVars();
    // Puts back the values these attributes have when nothing was asked for: connection 0,
    // rotation allowed, no requirements. It runs when a partition is set and when a size or shape
    // replaces one.
    auto reset = [v] {
        v->jxConnection = 0;
        v->flags |= StepVars::JX_ROTATE;
        v->jxRequirements = LeanString();
    };
    int iv = 0;
    string tv;
    const bool numeric = type == MODIFY_JX_SIZE || type == MODIFY_JX_CONNECTION || type == MODIFY_JX_ROTATE ||
                         type == MODIFY_JX_PARTITION_TYPE;
    // The type decides whether the value is read as a number or as text. Reading it here means the
    // cases below can use iv or tv without testing again.
    if (numeric ? !value_int(p, 0, iv) : !value_text(p, 0, tv)) return -28;
    switch (type) {
    case MODIFY_JX_SIZE:
        if (iv <= 0) {
            dprintfx(D_ALWAYS,
                     "%s: %d is not a valid value for JX_SIZE.  JX_SIZE value must be be greater than zero.  Step %s "
                     "JX_SIZE will not be changed. \n",
                     ME, iv, sid(s));
            return refuse(-24, step_id_);
        }
        v->jxSize = iv;
        v->jxShape[0] = v->jxShape[1] = v->jxShape[2] = 0;
        // Asked before the partition name is cleared; afterwards the answer would be no. Without a
        // partition the connection, rotation and requirements given earlier are kept.
        if (partition_requested(s)) {
            reset();
            v->jxPartition = LeanString();
        }
        dprintfx(D_TORUS, "Modify JX_SIZE to be %d\n", iv);
        break;
    case MODIFY_JX_SHAPE: {
        dprintfx(D_TORUS, "Modify JX_SHAPE to be %s\n", tv.c_str());
        int x = 0, y = 0, z = 0;
        char extra = 0;
        // The trailing %c catches leftovers: "4x4x8" converts 3 items and passes, "4x4x8x"
        // converts 4 and "4x4" converts 2, and both are refused.
        if (std::sscanf(tv.c_str(), "%dx%dx%d%c", &x, &y, &z, &extra) != 3 || x <= 0 || y <= 0 || z <= 0) {
            dprintfx(D_ALWAYS,
                     "%s: %s is not valid for JX_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are "
                     "integers greater than zero.  Step will not be changed. \n",
                     ME, tv.c_str());
            return refuse(-22, step_id_);
        }
        v->jxShape[0] = x;
        v->jxShape[1] = y;
        v->jxShape[2] = z;
        v->jxSize = 0;
        if (partition_requested(s)) {
            reset();
            v->jxPartition = LeanString();
        }
        break;
    }
    case MODIFY_JX_CONNECTION:
        // The numbers have a gap: 2 is refused although 3 is valid, so a simple range test would
        // not do.
        if (iv != 0 && iv != 1 && iv != 3) {
            dprintfx(D_ALWAYS,
                     "%s: %d is not a valid value for JX_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                     "(PREFER_TORUS).  Step %s JX_CONNECTION will not be changed. \n",
                     ME, iv, 1, 0, 3, sid(s));
            return refuse(-25, step_id_);
        }
        v->jxConnection = iv;
        dprintfx(D_MODIFY, "Modify JX_CONNECTION to be %d\n", iv);
        break;
    case MODIFY_JX_PARTITION:
        if (tv.empty()) {
            dprintfx(D_ALWAYS,
                     "%s: Requested Nimbrel partition name cannot be set to an empty string.  Step %s JX_PARTITION "
                     "will not be changed. \n",
                     ME, sid(s));
            return refuse(-26, step_id_);
        }
        v->jxPartition = tv;
        v->jxSize = 0;
        v->jxShape[0] = v->jxShape[1] = v->jxShape[2] = 0;
        // A partition brings its own connection and rotation, so earlier choices are dropped. The
        // checks in serve keep them from being set again while the partition stands.
        reset();
        dprintfx(D_MODIFY, "Modify JX_PARTITION to be %s\n", tv.c_str());
        break;
    case MODIFY_JX_ROTATE:
        if (iv) v->flags |= StepVars::JX_ROTATE;
        else v->flags &= ~StepVars::JX_ROTATE;
        dprintfx(D_MODIFY, "Modify JX_ROTATE to be %s\n", iv ? "True" : "False");
        break;
    case MODIFY_JX_REQUIREMENTS:
        // An empty text is refused without a code. The requester gets -1 and the step's name, but
        // no ack number. The user list below does the same.
        if (tv.empty()) return refuse(0, step_id_);
        v->jxRequirements = tv;
        dprintfx(D_MODIFY, "Modify JX_REQUIREMENTS to be %s\n", tv.c_str());
        break;
    case MODIFY_JX_PARTITION_TYPE:
        // The cast makes a negative number very large, so this one comparison refuses both -1 and
        // 5.
        if (static_cast<unsigned>(iv) > 4) {
            dprintfx(D_ALWAYS,
                     "%s: %d is not a valid value for JX_PARTITION_TYPE.  Valid values are %d (HPC), %d (HTC_SMP) ,%d "
                     "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s JX_PARTITION_TYPE will not be changed. "
                     "\n",
                     ME, iv, 0, 1, 2, 3, 4, sid(s));
            return refuse(-25, step_id_);
        }
        v->jxPartitionType = iv;
        dprintfx(D_MODIFY, "Modify JX_PARTITION_TYPE to be %d\n", iv);
        break;
    case MODIFY_JX_USER_LIST: {
        if (tv.empty()) return refuse(0, step_id_);
        // The new list takes the place of the old one and is split at spaces. For "a  b" the loop
        // takes "a", meets an empty piece between the two spaces, which is skipped, and then takes
        // "b".
        v->partitionUsers.clear();
        std::string t = tv.str();
        size_t i = 0;
        while (i < t.size()) {
            size_t j = t.find(' ', i);
            if (j == std::string::npos) j = t.size();
            if (j > i) v->partitionUsers.push_back(string(t.substr(i, j - i).c_str()));
            i = j + 1;
        }
        dprintfx(D_MODIFY, "Modify JX_USER_LIST to be %s\n", tv.c_str());
        break;
    }
    default: return refuse(-28, step_id_);
    }
    forward_ = true;
    return 0;
}

// ---- class, preemptability, cluster option

int ModifyJobInboundTransaction::modify_class(cmStep* s, ZvModifyParms& p) {
    string C;
    if (!value_text(p, 0, C)) return -28;
    dprintfx(D_MODIFY, "Modify JOB_CLASS to be %s\n", C.c_str());
    // A copy, because the step's class name is overwritten further down.
    const string cur = s->stepVars()->jobClass;
    // data_stage is closed in both directions: no step can be moved into it or out of it.
    if (cur == "data_stage" || C == "data_stage") {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", cur.c_str(), C.c_str());
        return refuse(-33, step_id_);
    }
    const string user = owner_name(s);
    const string group = s->stepVars()->group;
    // Only a configured class: a request never makes up a class.
    StanzaRef cls = StanzaRef::adopt(ZvConfig::find_stanza(C, STANZA_CLASS), ME);
    if (!cls) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", C.c_str(), user.c_str());
        // The refusal names the user and not the step, because the class is what does not fit the
        // user. The group refusal below names the group in the same way.
        return refuse(-17, user);
    }
    // Both tests are made and logged, but one refusal is sent. If group and user are both
    // unwelcome, the user's -17 replaces the group's -18.
    int code = 0;
    string name;
    if (!class_admits(cls.get(), "include_groups", "exclude_groups", group)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", C.c_str(), group.c_str());
        code = -18;
        name = group;
    }
    if (!class_admits(cls.get(), "include_users", "exclude_users", user)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", C.c_str(), user.c_str());
        code = -17;
        name = user;
    }
    if (code) return refuse(code, name);

    if (dprintf_flag_is_set(D_MODIFY)) {
        dprintfx(D_MODIFY, "queues before changing class name:\n");
        step_subsystems().show_queues(s);
    }
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    // Kept aside because s->userClassRec will point to the new class's record by the time the old
    // one's queue limit is looked at.
    AuxClassRec* old_uc = s->userClassRec;
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    bool out = false;
    // The step has to leave the old records' lists while the step still points to them. Unlike
    // refile, this tries the group list even if the user list did not hold the step, and lowers
    // the old record's count of queued steps.
    if (uc && gc) {
        if (queued(s)) {
            out = uc->queued_steps.remove(s);
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class queue.\n", sid(s));
            if (!gc->queued_steps.remove(s)) dprintfx(D_ALWAYS, "Step %s not in group class queue.\n", sid(s));
            if (out) uc->decrementStepsQueued();
        } else {
            out = uc->not_queued_steps.remove(s);
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class not queued queue.\n", sid(s));
            if (!gc->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", sid(s));
            s->flags &= ~NOT_QUEUED_BITS;
        }
    }
    // The name is changed after the step has left its old lists and before the records for the new
    // class are looked up.
    s->stepVars()->jobClass = C;
    RecordServices& rs = record_services();
    {
        // The class path's write lock is held for this lookup alone, inside the locks serve
        // already has.
        WriteGuard g(rs.classPath().lock(), ME, "classpath");
        s->classRec = rs.classPath().do_get(const_cast<char*>(C.c_str()));
    }
    // A step without a user or group record gets a null class record here; the code that moves
    // steps between lists tests both pointers for that reason.
    s->userClassRec = s->userRec ? s->userRec->get_uclass(s->classRec) : nullptr;
    s->groupClassRec = s->groupRec ? s->groupRec->get_gclass(s->classRec) : nullptr;
    s->classPriority = cls->priority();
    // Computed after the new class records and class priority are in place, so the result belongs
    // to the new class. The previous value is kept only when the number really changes.
    int np = s->calculate_sysprio();
    if (np != s->sysprio) {
        s->previousSysprio = s->sysprio;
        s->sysprio = np;
    }
    s->qSysprio = np;
    // A step that had no class records could not be taken out of any list, yet it is filed now. If
    // it had them but was missing from the user list, it is not added.
    if (out || !(uc && gc)) daemon_context(*this)->queues().add_to_user(s);
    q.enqueue_step(s);
    // The step's departure may have made room in the old class. If that record was at its limit of
    // queued steps and passes the test now, it is asked to look at its waiting steps again.
    if (old_uc && old_uc->at_maxqueued && old_uc->test_maxqueued(1)) old_uc->check_maxqueued();
    if (dprintf_flag_is_set(D_MODIFY)) {
        dprintfx(D_MODIFY, "queues after changing class name:\n");
        step_subsystems().show_queues(s);
    }
    q.set_work_pending();
    s->vectorMapStale = 1;
    forward_ = true;
    return 0;
}

// Accepts 1 and 0. Both directions have conditions of their own, tested before the mark is
// changed.
int ModifyJobInboundTransaction::modify_preemptable(cmStep* s, ZvModifyParms& p) {
    int v;
    if (!value_int(p, 0, v)) return -28;
    if (v == 1) {
        if (data_staging(s)) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n", sid(s));
            return refuse(-34, step_id_);
        }
        // Any checkpoint setting other than CKPT_NO rules out preemption, not just CKPT_YES.
        if (s->stepVars()->checkpoint != StepVars::CKPT_NO) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is checkpointable step\n", sid(s));
            return refuse(-34, step_id_);
        }
        s->preemptable = 1;
    } else if (v == 0) {
        // Asked when a preemptable step is to become non-preemptable, with no extra time. A step
        // that already is non-preemptable skips the test, so repeating the request succeeds.
        if (s->preemptable == 1 && service<ReservationService>().step_would_overlap(s, 0)) {
            dprintfx(D_ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     sid(s));
            return refuse(-21, step_id_);
        }
        s->preemptable = 0;
    } else {
        // Neither 1 nor 0: a refusal, not an answer of success.
        dprintfx(D_ALWAYS, "%d is not a valid value for PREEMPTABLE of step %s.\n", v, sid(s));
        string m = string::format("%s: %d is not a valid value for the keyword PREEMPTABLE.", net_program_name(), v);
        return refuse(-28, step_id_, m);
    }
    forward_ = true;
    return 0;
}

int ModifyJobInboundTransaction::modify_cluster_option(cmStep* s, ZvModifyParms& p) {
    string O;
    if (!value_text(p, 0, O)) return -28;
    dprintfx(D_MODIFY, "Modify CLUSTER_OPTION to be %s\n", O.c_str());
    StepVars* v = s->stepVars();
    // An option that was never set counts as "none". Asking for "none" then ends here with
    // success, and nothing is sent to the schedd.
    string current = v->clusterOption.length() ? string(v->clusterOption.c_str()) : string("none");
    if (strcasecmp(O.c_str(), current.c_str()) == 0) {
        dprintfx(D_MODIFY, "Do nothing, because the specified cluster option is the same with current setting.\n");
        return 0;
    }
    ConfigRef cfg = ZvConfig::current();
    const bool sa_setup = cfg && cfg->cluster().scale_across_scheduling() && cfg->main_scale_across_cluster();
    const bool main_cluster = cfg && cfg->local_cluster() && cfg->local_cluster() == cfg->main_scale_across_cluster();
    string m;
    // Builds the catalog message in `m`, logs it and refuses with -30. The two calls differ
    // because some formats take one more argument than others.
    auto fail = [&](int set, int number, const char* fmt, const char* arg = nullptr) {
        if (arg) dprintfToBuf(m, D_ALWAYS | D_CATALOG, set, number, fmt, net_program_name(), arg);
        else dprintfToBuf(m, D_ALWAYS | D_CATALOG, set, number, fmt, net_program_name());
        dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", modify_type_name(MODIFY_CLUSTER_OPTION), sid(s));
        dprintfx(D_ALWAYS, "%s", strip_newline(m).c_str());
        return refuse(-30, step_id_, strip_newline(m));
    };
    const char* not_supported =
        "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n";
    cmJob* j = s->job_rec();
    // Scale-across is accepted only if the configuration, the class and the step all allow it. The
    // tests run one after another and the first failure gives the message, so a requester with
    // several conflicts learns of them one at a time.
    if (strcasecmp(O.c_str(), "scale_across") == 0) {
        StanzaRef cls = StanzaRef::adopt(ZvConfig::find_stanza(v->jobClass, STANZA_CLASS), ME);
        if (!sa_setup)
            return fail(2, 230, "%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n");
        if (!cls || !cls->get_bool("allow_scale_across_jobs"))
            return fail(2, 229, "%1$s: 2512-097 Class %2$s does not allow jobs that require scale-across scheduling.\n",
                        v->jobClass.c_str());
        if (torus_step(s))
            return fail(2, 225,
                        "%1$s: 2512-091 Scale-across scheduling is not supported on jobs that require Nimbrel "
                        "resources.\n");
        if (s->taskGeometry.length()) return fail(2, 226, not_supported, "task_geometry");
        if (v->flags & StepVars::RESTART_SAME_NODES) return fail(2, 226, not_supported, "restart_on_same_nodes=yes");
        if (!s->hostList.empty()) return fail(2, 226, not_supported, "hostfile");
        if (v->checkpoint == StepVars::CKPT_YES) return fail(2, 226, not_supported, "checkpoint=yes");
        if (v->flags & StepVars::RESTART_FROM_CKPT) return fail(2, 226, not_supported, "restart_from_ckpt=yes");
        if (data_staging(s))
            return fail(2, 231, "%1$s: 2512-106 Data staging keywords cannot be used in scale-across jobs.\n");
        // One step per job is the limit; two or more are refused.
        if (j && j->stepCount() >= 2)
            return fail(2, 227, "%1$s: 2512-093 Scale-across scheduling is not supported on multistep jobs.\n");
    } else if (strcasecmp(O.c_str(), "none") == 0) {
        // On the main cluster a step that is already scale-across cannot be turned back.
        // Elsewhere, "none" is accepted.
        if (scale_across(s) && main_cluster)
            return fail(38, 41,
                        "%1$s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
                        "scheduling cluster for the job step is the main cluster.\n");
    } else {
        dprintfToBuf(m, D_ALWAYS | D_CATALOG, 2, 202, "%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n",
                     net_program_name(), O.c_str(), "CLUSTER_OPTION");
        dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", modify_type_name(MODIFY_CLUSTER_OPTION), sid(s));
        return refuse(-30, step_id_, strip_newline(m));
    }
    v->clusterOption = O;
    // The text and the flag say the same thing in two places and must change together: the
    // comparison above reads the text, while the checks in serve read the flag.
    if (strcasecmp(O.c_str(), "scale_across") == 0) v->flags |= StepVars::SCALE_ACROSS;
    else v->flags &= ~StepVars::SCALE_ACROSS;
    forward_ = true;
    return 0;
}

// ---- the orders to the schedd

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(ZvModifyParms* parms)
    : OutboundTransAction(CMD_MODIFY_JOB, SOCKET_STREAM), parms_(parms, "ModifyJobOutboundTransaction") {
    route_code_hi = 3;
    route_code_lo = 2;
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() = default;

// Sends the parameters as they stand after serve has edited them. The record is closed only if
// routing them worked, and status is 0 if there was nothing to send or a step failed.
void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_MODIFY, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    ZvStream& s = *stream;
    s.encode();
    Element* e = parms_.get();
    status = e ? s.route(e) : 0;
    if (status) status = s.endofrecord(TRUE);
    if (!status) dprintfx(D_MODIFY, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

UpdatePGVCommand::UpdatePGVCommand(const string& step_id, int type, int64_t amount)
    : OutboundTransAction(260, SOCKET_STREAM), step_id_(step_id), type_(type), amount_(amount) {}

// Sends step name, type and amount in that order, in one record. There are no field names, so the
// receiver has to read them in the same order and with the same widths, the amount being 64 bits.
void UpdatePGVCommand::do_command() {
    ZvStream& s = *stream;
    s.encode();
    string id = step_id_;
    int t = type_;
    int64_t a = amount_;
    s.route(id);
    s.route(t);
    s.route(a);
    s.endofrecord(TRUE);
}
