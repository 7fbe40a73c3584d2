/*
 * Submits a job command file to a schedd and sends checkpoint requests for single steps. A
 * submission reads and parses the file, fills gaps in each step from the user's stanza, optionally
 * has the accounts validated, and sends the job; the schedd's answer supplies the final number and
 * name. Both requests are transaction objects whose do_command writes the inputs and reads the
 * answer into public fields, which the caller copies out before dropping its reference. The job
 * passes from the parser to a unique_ptr and finally to JobManagement, so it has one owner at each
 * stage.
 */
#include "zvapi/model/api/ZvSubmit.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/JobCommandFile.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// The largest job command file read.
constexpr off_t MAX_JCF_BYTES = 8 << 20;

// Request 238: the job, the monitor program and its argument; the schedd
// answers its result, the job number, its own name and a text.
class SubmitRequest : public OutboundTransAction {
public:
    // Only borrows the job, so the caller must keep it alive until the transaction has run. A null
    // monitor or argument is sent as an empty text.
    SubmitRequest(Job* j, const char* mon, const char* arg)
        : OutboundTransAction(ZV_SCHEDD_SUBMIT, SOCKET_STREAM), job_(j), monitor_(mon ? mon : ""),
          monitor_arg_(arg ? arg : "") {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        Element* e = job_;
        // The order of the calls is the order on the wire, and the chain stops at the first one
        // that fails. The record must be ended before the stream is switched to decoding, or the
        // schedd would have no complete request to answer.
        status = s.route(e) && s.route(monitor_) && s.route(monitor_arg_) && s.endofrecord(TRUE) ? 1 : 0;
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(result) && s.route(number) && s.route(schedd) && s.route(text) ? 1 : 0;
        answered = status != 0;
    }
    // The starting values describe a failure. If the connection is never made or breaks midway,
    // answered stays false, which lets the caller tell an unreachable schedd from one that
    // refused.
    int result = -1, number = 0;
    string schedd, text;
    bool answered = false;

private:
    Job* job_;
    string monitor_, monitor_arg_;
};

// Request 239: the step, the action, whether to wait; the schedd answers
// its result, the failure mark and a text.
class CkptRequest : public OutboundTransAction {
public:
    // Copies the step name, so the request does not depend on the caller's text.
    CkptRequest(const string& step, int action, int wait)
        : OutboundTransAction(ZV_SCHEDD_CKPT, SOCKET_STREAM), step_(step), action_(action), wait_(wait) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        // The same exchange as in SubmitRequest: write all, end the record, then read the answer
        // in the order the schedd sends it.
        status = s.route(step_) && s.route(action_) && s.route(wait_) && s.endofrecord(TRUE) ? 1 : 0;
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(result) && s.route(failed) && s.route(text) ? 1 : 0;
        answered = status != 0;
    }
    int result = -1, failed = 0;
    string text;
    bool answered = false;

private:
    string step_;
    int action_, wait_;
};

ZvError* error(const std::string& text) { return new ZvError(text.c_str()); }

// The whole file, or false with the reason.
bool read_file(const char* path, std::string& out, std::string& why) {
    // Close-on-exec keeps the descriptor out of a program started while the file is open.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    // Looks at the open descriptor and not the path, so the test applies to the very file that is
    // read. Directories and devices are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "it is not a regular file";
        return false;
    }
    if (st.st_size > MAX_JCF_BYTES) {
        close(fd);
        why = "it is larger than " + std::to_string(MAX_JCF_BYTES) + " bytes";
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt read before any data arrived; that is no error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is taken before close, which may change errno.
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Repeats the limit of 8388608 bytes while reading, because the file can grow after its
        // size was taken. On failure out may already hold part of the text, so it must not be
        // used.
        if (out.size() > static_cast<size_t>(MAX_JCF_BYTES)) {
            close(fd);
            why = "it is too large";
            return false;
        }
    }
    close(fd);
    return true;
}

// The schedd this machine submits to: its own when it runs one, else the
// first machine that takes jobs of others.
string submit_schedd() {
    // Needs a loaded configuration, which zv_submit_xtnd checks first. This machine only has to
    // run a schedd, while another one must also be marked schedd_host; the entry named "default"
    // is passed over. An empty result means there is no candidate.
    const ZvConfig& c = *ZvNetProcess::theConfig;
    if (const ZvStanza* me = c.machine(string(zv_local_hostname())))
        if (me->get_bool("schedd_runs_here")) return me->name();
    for (const ZvStanza* m : c.stanzas(STANZA_MACHINE))
        if (m->name() != "default" && m->get_bool("schedd_runs_here") && m->get_bool("schedd_host")) return m->name();
    return string();
}

// The words of ZV_CLUSTER_LIST.
std::vector<std::string> cluster_list() {
    std::vector<std::string> out;
    // An unset variable gives an empty list, and then the submission makes no cluster check.
    const char* v = getenv("ZV_CLUSTER_LIST");
    std::istringstream in(v ? v : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// With account validation on (ACCT holds A_VALIDATE): the validation
// program $(BIN)/zvacctval run with an argument
// vector: the user, the group, the requested account, then the accounts
// the user's stanza allows. True when it ends with status 0.
bool account_valid(const ZvConfig& c, const string& user, const string& group, const string& account,
                   std::string& why) {
    const std::string program = std::string(c.cluster().get_string("BIN").c_str()) + "/zvacctval";
    std::vector<std::string> args = {program, user.c_str(), group.c_str(), account.c_str()};
    if (const ZvStanza* us = c.stanza_or_default(user, STANZA_USER))
        for (const string& a : us->get_list("account")) args.push_back(a.c_str());
    // argv points into the strings of args, so args must be complete by now; adding to it later
    // could move them. Both are built before fork, which leaves the child only simple system calls
    // to make.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Input and standard output go to /dev/null, while standard error stays open, so the
        // program's messages can still be seen.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 is the status the parent reads as "cannot be run".
        _exit(127);
    }
    if (pid < 0) {
        why = "the account validation program cannot be started";
        return false;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Only a normal end with status 0 accepts the account; a program ended by a signal counts as a
    // refusal.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    why = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? "the account validation program " + program + " cannot be run"
                                                  : "the account is not valid for the user";
    return false;
}

bool validates_accounts(const ZvConfig& c) {
    for (const string& w : c.cluster().get_list("ACCT"))
        if (w == "A_VALIDATE") return true;
    return false;
}

}  // namespace

JobManagement::~JobManagement() { delete job_; }

// Takes ownership and deletes the job held before, so pointers to that one become invalid. Setting
// the same job again must do nothing, or the object would keep a deleted job.
void JobManagement::setJob(Job* j) {
    if (j == job_) return;
    delete job_;
    job_ = j;
}

// Copies standard input to a new temporary file and returns its name as a heap text. The caller
// frees the name and removes the file with rm_temp_file; on failure the file is already gone and
// the result is null.
char* write_stdin() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvsubmit.XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy of the pattern.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());
    if (fd < 0) return nullptr;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // 0 is the normal end of input and a negative count a read error, which makes the
            // whole copy fail.
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from off until the block is
        // out: with n = 1000 and a first write of 600, the second starts at 600.
        for (ssize_t off = 0; ok && off < n;) {
            ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else off += w;
        }
        if (!ok) break;
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.data());
        return nullptr;
    }
    return strdupx(path.data());
}

void rm_temp_file(const char* path) {
    if (path && *path) unlink(path);
}

int zv_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitor, const char* monitor_arg,
                   int, const char*, ZvError** err, int) {
    // The outputs are cleared first, so after any failure they are null. On success *jm owns the
    // job and *job merely points into it; deleting *jm ends both.
    if (jm) *jm = nullptr;
    if (job) *job = nullptr;
    if (err) *err = nullptr;
    // Takes over the error object: it goes to the caller, or is deleted when there is no err to
    // store it in.
    auto fail = [&](int rc, ZvError* e) {
        if (err) *err = e;
        else delete e;
        return rc;
    };
    if (!file || !jm || !job) return fail(-1, error("The submission was given no job command file.\n"));
    // create reports failure by throwing a ZvError pointer, which fail passes on or deletes. It
    // must run before theConfig is tested.
    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        return fail(-1, e);
    }
    if (!ZvNetProcess::theConfig) return fail(-1, error("2512-023 Could not obtain configuration data.\n"));

    std::string text, why;
    if (!read_file(file, text, why))
        return fail(-2, error("2512-059 The job command file \"" + std::string(file) + "\" cannot be read: " + why +
                              ".\n"));
    JobCommandFileResult parsed = parse_job_command_file(text);
    if (!parsed.job) {
        ZvError* e = error("2512-060 The job command file \"" + std::string(file) + "\" has errors:\n");
        // Adds every error the parser found, so the user sees them all in one run.
        for (const std::string& f : parsed.errors) e->add(("    " + f + "\n").c_str());
        return fail(-3, e);
    }
    // From here on each early return deletes the job by itself.
    std::unique_ptr<Job> j(parsed.job);

    // One foreign name in the list is enough to refuse the submission, even if the local cluster
    // is named too.
    for (const std::string& c : cluster_list())
        if (!isThisMyLocalCluster(string(c.c_str())))
            return fail(-4, error("2512-061 The cluster \"" + c +
                                  "\" is not the local cluster; jobs are submitted to the local cluster only.\n"));
    const char* opt = getenv("ZV_CLUSTER_OPTION");
    const bool scale_across = opt && std::strcmp(opt, "scale_across") == 0;

    // The owner as this process knows it (the schedd takes the
    // authenticated one) and the defaults of the user's stanza.
    char* buf = static_cast<char*>(std::malloc(4096));
    struct passwd pw;
    string user, unixgroup;
    // The name is copied into user before buf is freed, because the texts of pw can lie in that
    // buffer.
    if (buf && getpwuid_zv(getuid(), &pw, &buf, 4096) == 0) user = pw.pw_name;
    std::free(buf);
    if (struct group* g = getgrgid(getgid())) unixgroup = g->gr_name;
    auto* cred = new Credential;
    cred->uname = user;
    cred->uid = getuid();
    cred->gname = unixgroup;
    cred->gid = getgid();
    j->credential(cred);
    const ZvConfig& c = *ZvNetProcess::theConfig;
    const ZvStanza* us = c.stanza_or_default(user, STANZA_USER);
    StepList::cursor_t cur = nullptr;
    while (Step* s = j->steps().next(cur)) {
        StepVars* v = s->stepVars();
        // What the command file sets wins, then the user's stanza, then a fixed name. A step
        // without a class gets "batch" if default_class is "batch", and "No_Class" if there is no
        // stanza or no default.
        if (v->jobClass.empty()) v->jobClass = us && !us->get_string("default_class").empty()
                                                   ? us->get_string("default_class") : string("No_Class");
        if (v->group.empty()) v->group = us && !us->get_string("default_group").empty()
                                             ? us->get_string("default_group") : string("No_Group");
        // Without a directory in the file, the step gets the one this process was started in or
        // has changed to.
        if (v->initialDir.empty()) {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) v->initialDir = cwd;
        }
        if (scale_across) {
            v->clusterOption = "scale_across";
            v->flags |= StepVars::SCALE_ACROSS;
        }
    }
    // Must follow the loop above, because the program is given each step's group, which may just
    // have been filled in. One refused step stops the whole job before it is sent.
    if (validates_accounts(c)) {
        cur = nullptr;
        while (Step* s = j->steps().next(cur)) {
            std::string why;
            const string account = s->stepVars()->account.c_str();
            if (!account_valid(c, user, s->stepVars()->group, account, why))
                return fail(-8, error("2512-065 The account \"" + std::string(account.c_str()) + "\" of step " +
                                      std::string(s->name.c_str()) + " was refused: " + why + ".\n"));
        }
    }
    j->submitHost = zv_local_hostname();
    j->queueDate = time(nullptr);
    // Named for the wire until the schedd gives the job its number.
    j->setName(string::format("%s.0", zv_local_hostname()));
    cur = nullptr;
    while (Step* s = j->steps().next(cur)) s->createId();

    const string schedd = submit_schedd();
    if (schedd.empty()) return fail(-5, error("2512-062 No schedd machine is configured to take the job.\n"));
    auto* t = new SubmitRequest(j.get(), monitor, monitor_arg);
    // This reference keeps the transaction alive after executeOrder, so its answer can be read.
    // All fields are copied before rel_ref, after which t must not be touched.
    t->get_ref("zv_submit_xtnd");
    ZvNetProcess::executeOrder(*t, schedd.c_str(), NetSettings::get().scheddPort);
    const bool answered = t->answered;
    const int result = t->result, number = t->number;
    const string host = t->schedd, reply = t->text;
    t->rel_ref("zv_submit_xtnd");
    if (!answered)
        return fail(-6, error("2512-063 The schedd on " + std::string(schedd.c_str()) + " cannot be reached.\n"));
    // A result of 0 without a positive number is also a refusal, since the job could not be named.
    if (result != 0 || number <= 0)
        return fail(-7, error("2512-064 The schedd on " + std::string(schedd.c_str()) +
                              " refused the job: " + std::string(reply.c_str()) + "\n"));
    j->number = number;
    j->scheddHost = host;
    // With host "nodea" and number 57 the job becomes "nodea.57". The step ids were made under the
    // provisional name, so they are created again after the renaming.
    j->setName(string::format("%s.%d", host.c_str(), number));
    cur = nullptr;
    while (Step* s = j->steps().next(cur)) s->createId();
    auto* m = new JobManagement;
    m->schedd = host;
    // release hands the job over without deleting it; from here the JobManagement object is its
    // only owner.
    m->setJob(j.release());
    *jm = m;
    *job = m->job();
    return 0;
}

int zv_is_Ostavo() { return 0; }

// Failures found here and an unreachable schedd give -1 with a text in the result record;
// otherwise the schedd's own result is returned. With a null argument there is nowhere to put a
// text, so only the code comes back.
int zv_ckpt(ZvCkptParms* p) {
    if (!p || !p->step || !p->result) return -1;
    auto set_text = [&](const std::string& t) {
        // The old text is freed first, so error_text must be null or heap memory when the caller
        // passes the record in.
        std::free(p->result->error_text);
        p->result->error_text = strdupx(t.c_str());
    };
    if (p->version != ZV_API_VERSION) {
        set_text("The request interface version is not supported.");
        return -1;
    }
    PROC_ID* id = ConvertToProcId(p->step);
    // A negative step means that the name gives a job but no step, and such a name is refused.
    if (!id || id->step < 0) {
        if (id) std::free(id->host);
        set_text(std::string("\"") + p->step + "\" is not a job step of the form host.jobid.stepid.");
        return -1;
    }
    // Host and step name are copied out before id->host is freed. The step is written again in
    // full, for example "nodea.57.0".
    string host(id->host);
    const string step = string::format("%s.%d.%d", id->host, id->job, id->step);
    std::free(id->host);
    auto* t = new CkptRequest(step, p->action, p->wait);
    t->get_ref("zv_ckpt");
    // The request goes to the host in the step's name, because a submitted job is named after the
    // schedd that took it.
    ZvNetProcess::executeOrder(*t, host.c_str(), NetSettings::get().scheddPort);
    const bool answered = t->answered;
    const int result = t->result, failed = t->failed;
    const string text = t->text;
    t->rel_ref("zv_ckpt");
    if (!answered) {
        set_text("The schedd on " + std::string(host.c_str()) + " cannot be reached.");
        return -1;
    }
    p->failed = failed;
    // An empty answer text leaves error_text as the caller passed it in.
    if (!text.empty()) set_text(text.c_str());
    return result;
}
