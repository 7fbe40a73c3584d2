// Zorv_standin_schedd: a stand-in for a machine's schedd that tests and the
// demo run beside the central manager. It speaks the wire format only (no
// central-manager code): it submits jobs, runs them by their run times when
// it is told to start them, and reports what became of them.
//
//   Zorv_standin_schedd [options] PORT RECORD_FILE
//   (started by Zorv_master, "-f" first: the options come from
//   ZORV_STANDIN_SCHEDD_ARGS, and the reset is tried again for 10 s)
//     --negotiator PORT   act as a schedd toward the central manager at
//                         127.0.0.1:PORT (reset at start, shutdown at the end),
//                         or on the host its master names (67, recorded as
//                         "67 <host>"); from the --name address when it is one
//     --jobs N --steps M  jobs to submit once the central manager enables the
//                         schedd (118): N jobs of M steps (request 7)
//     --job-list FILE     jobs to submit, one a line (see below), each at its
//                         arrival time after the schedd is enabled
//     --speed F           run and arrival times are divided by F (default 1)
//     --name HOST         the schedd host named in the jobs (default: this host)
//     --user U --group G --class C   owner and class of the --jobs jobs
//     --garbage           answer send-all-jobs orders with a record that is
//                         not jobs (a faulty peer)
//     --report-interval S send the schedd's status report (23, its machine
//                         named HOST) every S seconds, as a schedd does
//                         between its other requests (0: never, the default)
//     --history FILE      append a job accounting record per ended step
//                         (docs/history.md)
//     --submit-run S      run time of the steps of submitted jobs (default 1;
//                         a step whose executable is sleep runs as long as
//                         its argument says)
//     --reservation-store FILE  keep the reservations' copies in FILE and
//                         read them at start (see "reservation
//                         synchronisation")
//     --protocol-version N  the version its reset names (90 to the current
//                         one, the default); from 133 on the central manager
//                         exchanges reservations on its order 131, below
//                         that the schedd starts the exchange itself (132)
//
// The stand-in startd's notice that a machine was flushed (241, the
// machine's name) vacates (12) every step running there ("flushed <name>").
//
// Submissions of zvsubmit (238) are filed with the central manager as
// request 7 and run like the job list's; checkpoint requests of zvckpt
// (239) are answered for running steps (see the block "submissions").
//
// A job list line (blank lines and lines from "#" on are skipped):
//   OWNER GROUP CLASS NODES TASKS_PER_NODE WALL_LIMIT RUN_TIME ARRIVAL [FAULT]
//   [reservation=ID] [staging=WALL,RUN]
// (the step of a line with reservation=ID asks for that reservation; a
// line with staging= is a data-staging job of three steps: "<HOST>.<i>.0"
// the inbound staging step, ".1" the line's application step, ".2" the
// outbound staging step, the staging steps of class data_stage with one
// task, the wall-clock limit WALL and the run time RUN)
// with times in seconds (RUN_TIME and ARRIVAL may have decimals). FAULT is
// "reject" (the step's start is answered, then rejected by its first
// machine), "vacate" (started, then vacated) or "drop" (the connection of
// the start order is closed unanswered). Job i of the list (from 0) is
// "<HOST>.<i>", its step "<HOST>.<i>.0".
//
// On a start order (3, 109, 110) it answers 1 and reports the step starting
// (114) and started (9), then after its run time completed (10, exit status
// 0); a step of a job list that it has not submitted is answered and not run
// (recorded "unknown <step>"). A terminate order (133) is answered and reported as removed (8, mode
// 0) or vacated (12, other modes); a preempt order (95) as preempted (98),
// the run clock stopping until the resume order (96), reported as resumed
// (99). The flags (4) and priority (5) orders are answered 1, the
// eligible-time order (235) is read. The fair-share order (155) is
// answered 0 and recorded ("155 RESET", "155 RESTORE <table> records=<n>").
// Every report carries the step id and, but for 114, 98 and 99, the
// dispatch time of the start order. The
// enable-negotiator-queue order (118, 182) is answered 1. A job query (31,
// as zvq -x sends it) is answered with the jobs submitted so far (the named
// ones when it names jobs or steps) in the states above, then the ending
// integer 0.
//
// Listens on TCP port PORT (0: any; the bound port is written to
// RECORD_FILE.port) and appends one line per order received to RECORD_FILE:
// "<number>", "<number> <step or job id>", or for the machine-may-be-down
// order "2 <step id> machines=<a>+<b>". What it sends is recorded as
// "sent <number> ..." lines. SIGHUP sends a reset again; SIGTERM or SIGINT
// writes the per-step table RECORD_FILE.jobs, sends the shutdown (24) and
// stops. The table has a line per step of the job list:
//   STEP SUBMITTED STARTED ENDED MACHINES STATE
// times in seconds since the stand-in started ("-" when not reached),
// MACHINES the step's machines joined by "+" ("-" none), STATE one of
// queued, starting, running, preempted, completed, removed, vacated,
// rejected, dropped.
#include <algorithm>
#include <set>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <fstream>
#include <sys/socket.h>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <sstream>
#include <vector>
#include <unistd.h>

#include "StandinArgs.h"
#include "StandinManager.h"
#include "StandinRecord.h"
#include "util/Vector.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/model/policy/FairShareHashtable.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/api/ZvSubmit.h"
#include "zvapi/model/api/ZvSummary.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
using standin::append_line;
using Clock = std::chrono::steady_clock;

const Clock::time_point started_at = Clock::now();
double since_start() { return std::chrono::duration<double>(Clock::now() - started_at).count(); }

SampleJobs none() {
    SampleJobs j;
    j.jobs = 0;
    return j;
}

// One job of the job list.
struct JobSpec {
    std::string owner, group, cls;
    int nodes = 1, tasks = 1;
    int64_t wall = 3600;
    double run = 1, arrival = 0;
    std::string fault;
    std::string reservation;  // "reservation=ID": the reservation its step asks for
    // "staging=WALL,RUN": a data-staging job; its staging steps' wall-clock
    // limit and run time.
    bool staging = false;
    int64_t stage_wall = 0;
    double stage_run = 0;
};

// What the stand-in knows of one step of the job list.
struct StepRun {
    double submitted = -1, started = -1, ended = -1;
    std::string machines, state = "queued";
    int dispatch = 0;
    int run_id = 0;      // which start the running thread belongs to
    bool paused = false;
    double run = 1;
    int64_t wall = -1;  // the hard wall-clock limit, seconds (-1: none)
    size_t list_index = 0;
    std::string fault;
};

// What the stand-in has submitted, and whether the central manager has
// enabled it (118 received).
struct ScheddState {
    std::mutex lock;
    std::condition_variable cv;
    SampleJobs submitted = none();  // the --jobs set, once request 7 went out
    std::vector<SampleJobs> listed;  // the job-list jobs sent so far
    std::map<std::string, StepRun> steps;  // by step id
    std::vector<std::string> order;        // step ids in list order
    bool enabled = false;
    bool stopping = false;
};
ScheddState state;

bool garbage = false;
double speed = 1;
int negotiator_port = 0;
int protocol_version = ZV_PROTOCOL_VERSION;
string schedd_name;
std::vector<JobSpec> job_list;

bool answer_int(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

int send_order(OutboundTransAction* t) {
    t->get_ref("standin");
    // The manager the master named last, from the schedd's own address
    // when its name is one.
    const std::string from = standin::source_of(schedd_name.str());
    return ZvNetProcess::executeOrder(*t, standin::manager_host().c_str(), negotiator_port,
                                      from.empty() ? nullptr : from.c_str());
}

// A report about one step: the id, the dispatch time (not in the starting,
// preempted and resumed reports, 114, 98 and 99) and its own items; then
// the central manager's ack.
struct StepReport : OutboundTransAction {
    StepReport(int n, const std::string& id, int dispatch) : OutboundTransAction(n, SOCKET_STREAM), id_(id.c_str()),
                                                             dispatch_(dispatch) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        int d = dispatch_;
        const bool timed = command_ != 114 && command_ != 98 && command_ != 99;
        status = s.route(id_) && (!timed || s.route(d));
        for (int v : ints) status = status && s.route(v);
        for (string& v : texts) status = status && s.route(v);
        status = status && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(ack);
    }
    std::vector<int> ints;
    std::vector<string> texts;
    int ack = -1;

private:
    string id_;
    int dispatch_;
};

// Sends a report and records it: "sent N ID ok=1 ack=1".
void report(int number, const std::string& id, int dispatch, std::vector<int> ints = {},
            std::vector<string> texts = {}) {
    auto* r = new StepReport(number, id, dispatch);
    r->ints = std::move(ints);
    r->texts = std::move(texts);
    int rc = send_order(r);
    append_line(string::format("sent %d %s ok=%d ack=%d\n", number, id.c_str(), rc ? 1 : 0, r->ack).str());
    r->rel_ref("standin");
}

void set_state(const std::string& id, const char* st, bool ended) {
    std::lock_guard<std::mutex> g(state.lock);
    auto it = state.steps.find(id);
    if (it == state.steps.end()) return;
    it->second.state = st;
    if (ended) it->second.ended = since_start();
}

// ---- submissions (zvsubmit), checkpoints (zvckpt) and the history file
//
// A submission (238) is a job as the command parsed it; the stand-in takes
// its owner from the request's authentication, numbers it after the jobs
// of its lists, files it with the central manager (7) and answers. Its
// steps run --submit-run seconds. When a step of a job ends, a history
// record is appended to --history FILE (docs/history.md) and, for a job
// submitted with a monitor argument ("host:port:token"), the step's
// completion notice goes to that address.

bool wait_enabled();
std::string history_path;
double submit_run = 1;

// What the history record of a step needs to know of its job.
struct StepInfo {
    std::string job, jobName, user, group, unixgroup, cls, account, monitor;
    int64_t queued = 0;
    int nodes = 1, tasks = 1;
};

struct Submissions {
    std::mutex lock;
    int next = 1;
    std::map<std::string, std::string> jobs;  // job id -> the job's record
    std::vector<std::string> order;           // job ids, submission order
    std::map<std::string, StepInfo> steps;    // step id -> its job's facts
};
Submissions subs;

std::string job_record(Job* j) {
    NetRecordStream w(XDR_ENCODE);
    Element* e = j;
    if (!w.route(e) || !w.endofrecord(TRUE)) return std::string();
    return w.memory_bytes();
}

// A new copy of a submitted job, null when its record does not decode.
Job* job_copy(const std::string& rec) {
    NetRecordStream r(rec.data(), static_cast<int>(rec.size()), XDR_DECODE);
    r.skiprecord();
    Element* e = nullptr;
    if (!Element::route_decode(r, e)) return nullptr;
    if (auto* j = dynamic_cast<Job*>(e)) return j;
    Element::free_decoded(e);
    return nullptr;
}

// Request 7 of one job: the job, the end element, then the ack. The job
// is the caller's, sent as it is while the caller waits for the answer.
struct JobOrder : OutboundTransAction {
    explicit JobOrder(Job& j) : OutboundTransAction(7, SOCKET_STREAM), job_(j) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        Element* e = &job_;
        status = s.route(e) && IntegerElement(1).route(s) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(ack);
    }
    int ack = -1;

private:
    Job& job_;
};

// The facts of a step for its history record.
StepInfo step_info(const std::string& id) {
    {
        std::lock_guard<std::mutex> g(subs.lock);
        auto it = subs.steps.find(id);
        if (it != subs.steps.end()) return it->second;
    }
    StepInfo i;
    i.job = id.substr(0, id.rfind('.'));
    const size_t dot = i.job.rfind('.');
    const int n = dot == std::string::npos ? -1 : std::atoi(i.job.c_str() + dot + 1);
    if (n >= 0 && n < static_cast<int>(job_list.size())) {
        const JobSpec& j = job_list[static_cast<size_t>(n)];
        i.user = j.owner;
        i.group = i.unixgroup = j.group;
        i.cls = j.cls;
        i.nodes = j.nodes;
        i.tasks = j.nodes * j.tasks;
    } else {
        std::lock_guard<std::mutex> g(state.lock);
        i.user = state.submitted.user.str();
        i.group = i.unixgroup = state.submitted.group.str();
        i.cls = state.submitted.jobClass.str();
    }
    return i;
}

// The step's completion notice to its submitter's listener.
void notify_submitter(const std::string& monitor, const std::string& id) {
    const size_t c1 = monitor.find(':'), c2 = monitor.rfind(':');
    if (c1 == std::string::npos || c2 == c1) return;
    const std::string host = monitor.substr(0, c1), token = monitor.substr(c2 + 1);
    const std::string port = monitor.substr(c1 + 1, c2 - c1 - 1);
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool sent = false;
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        const std::string text = std::string("ZVSTEP") + token + " " + id + "\n";
        sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
        char b[16];
        while (sent && recv(fd, b, sizeof b, 0) > 0) {
        }
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    append_line(string::format("sent notice %s ok=%d\n", id.c_str(), sent ? 1 : 0).str());
}

// A step ended: its history record, and its submitter's notice.
void step_over(const std::string& id) {
    StepRun r;
    {
        std::lock_guard<std::mutex> g(state.lock);
        auto it = state.steps.find(id);
        if (it != state.steps.end()) r = it->second;
    }
    const StepInfo i = step_info(id);
    if (!history_path.empty()) {
        const int64_t now = time(nullptr);
        const double ran = r.started >= 0 && r.ended >= r.started ? r.ended - r.started : 0;
        const int64_t start = r.started >= 0 ? now - static_cast<int64_t>(since_start() - r.started) : 0;
        // The stand-in counts a task's run time as its CPU time.
        const int64_t cpu_us = static_cast<int64_t>(ran * 1e6) * i.tasks;
        HistoryRecord h;
        h.job = i.job;
        h.step = id;
        h.jobName = i.jobName;
        h.user = i.user;
        h.group = i.group;
        h.unixgroup = i.unixgroup;
        h.cls = i.cls;
        h.account = i.account;
        h.queued = i.queued > 0 ? i.queued : start;
        h.started = start;
        h.completed = now;
        h.code = r.state == "completed" ? 0 : r.state == "removed" ? 1001 : 1002;
        h.state = r.state;
        h.nodes = i.nodes;
        h.tasks = i.tasks;
        h.stepCpuUs = cpu_us;
        for (size_t a = 0; r.machines != "-" && a < r.machines.size();) {
            const size_t b = r.machines.find('+', a);
            h.machines.push_back(r.machines.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
            a = b + 1;
        }
        static std::mutex history_lock;
        std::lock_guard<std::mutex> g(history_lock);
        standin::write_file(history_path, format_history_line(h), O_APPEND);
    }
    if (!i.monitor.empty()) notify_submitter(i.monitor, id);
}

// The central manager will not run a submitted step (65): it has ended.
void step_not_run(const std::string& id) {
    {
        std::lock_guard<std::mutex> g(subs.lock);
        if (!subs.steps.count(id)) return;
    }
    set_state(id, "notrun", true);
    step_over(id);
}

// The answer to a submission: result, job number, this schedd, a text.
bool answer_submit(ZvStream& s, int rc, int number, const std::string& text) {
    s.encode();
    string host = schedd_name, t(text.c_str());
    return s.route(rc) && s.route(number) && s.route(host) && s.route(t) && s.endofrecord(TRUE);
}

int submit_job(ZvStream& s, Machine*, void*) {
    s.decode();
    Element* e = nullptr;
    string monitor, monitor_arg;
    bool ok = Element::route_decode(s, e) && s.route(monitor) && s.route(monitor_arg);
    s.skiprecord();
    std::unique_ptr<Job> job(ok ? dynamic_cast<Job*>(e) : nullptr);
    if (!job && e) Element::free_decoded(e);
    if (!job || job->stepCount() == 0) {
        append_line("238 ?\n");
        return answer_submit(s, -1, 0, "The job could not be read.") ? 1 : 0;
    }
    // The owner is whom the request authenticated, never the job's own word.
    const ZvPeerIdentity& who = s.identity();
    if (!s.authenticated() || who.userName.empty()) {
        append_line("238 unauthenticated\n");
        return answer_submit(s, -1, 0, "The submitter was not authenticated.") ? 1 : 0;
    }
    if (!wait_enabled()) return answer_submit(s, -1, 0, "The central manager has not enabled this schedd.") ? 1 : 0;
    auto* cred = new Credential;
    cred->uname = who.userName;
    cred->uid = who.uid;
    cred->gid = who.gid;
    if (struct group* g = getgrgid(who.gid)) cred->gname = g->gr_name;
    job->credential(cred);
    std::string rec;
    std::vector<std::string> ids;
    int number;
    {
        std::lock_guard<std::mutex> g(subs.lock);
        number = subs.next++;
        job->number = number;
        job->scheddHost = schedd_name;
        job->setName(string::format("%s.%d", schedd_name.c_str(), number));
        job->queueDate = time(nullptr);
        StepList::cursor_t c = nullptr;
        while (Step* st = job->steps().next(c)) {
            st->createId();
            ids.push_back(st->id().str());
            StepInfo i;
            i.job = job->id().str();
            i.jobName = job->jobName.c_str();
            i.user = who.userName.str();
            i.group = st->stepVars()->group.str();
            i.unixgroup = cred->gname.str();
            i.cls = st->stepVars()->jobClass.str();
            i.account = st->stepVars()->account.c_str();
            i.monitor = monitor_arg.str();
            i.queued = job->queueDate;
            UiList<Node>::cursor_t nc = nullptr;
            i.nodes = i.tasks = 0;
            while (Node* n = st->nodes.list().next(nc)) {
                i.nodes += n->minInstances;
                i.tasks += n->minInstances * n->initiatorCount();
            }
            subs.steps[st->id().str()] = i;
        }
        rec = job_record(job.get());
        subs.jobs[job->id().str()] = rec;
        subs.order.push_back(job->id().str());
    }
    // A step whose program is "sleep N" runs N seconds, any other
    // --submit-run seconds.
    std::vector<double> runs;
    {
        StepList::cursor_t c = nullptr;
        while (Step* st = job->steps().next(c)) {
            const TaskVars* tv = st->taskVars();
            const std::string exe = tv->executable.str(), args = tv->execArgs.str();
            char* end = nullptr;
            const double n = std::strtod(args.c_str(), &end);
            const bool sleeps = exe.size() >= 5 && exe.compare(exe.size() - 5, 5, "sleep") == 0 && !args.empty() &&
                                end && *end == '\0' && n >= 0 && n < 1e9;
            runs.push_back(sleeps ? n : submit_run);
        }
    }
    {
        std::lock_guard<std::mutex> g(state.lock);
        for (size_t k = 0; k < ids.size(); k++) {
            StepRun& r = state.steps[ids[k]];
            r.submitted = since_start();
            r.run = k < runs.size() ? runs[k] : submit_run;
            state.order.push_back(ids[k]);
        }
    }
    auto* o = new JobOrder(*job);
    int sent = send_order(o);
    const int ack = o->ack;
    o->rel_ref("standin");
    append_line(string::format("sent 7 %s ok=%d ack=%d\n", job->id().c_str(), sent ? 1 : 0, ack).str());
    if (!sent || ack != 1) {
        {
            std::lock_guard<std::mutex> g(state.lock);
            for (const std::string& id : ids) {
                state.steps.erase(id);
                state.order.erase(std::remove(state.order.begin(), state.order.end(), id), state.order.end());
            }
        }
        std::lock_guard<std::mutex> g(subs.lock);
        for (const std::string& id : ids) subs.steps.erase(id);
        subs.jobs.erase(job->id().str());
        subs.order.erase(std::remove(subs.order.begin(), subs.order.end(), job->id().str()), subs.order.end());
        return answer_submit(s, -1, 0, "The central manager did not take the job.") ? 1 : 0;
    }
    append_line(string::format("238 %s steps=%d user=%s\n", job->id().c_str(), job->stepCount(),
                               who.userName.c_str()).str());
    return answer_submit(s, 0, number, "") ? 1 : 0;
}

// The submitted jobs, for the send-all-jobs answer; false when the stream
// failed.
bool route_submitted(ZvStream& s, int& count) {
    std::vector<std::string> recs;
    {
        std::lock_guard<std::mutex> g(subs.lock);
        for (const std::string& id : subs.order) recs.push_back(subs.jobs[id]);
    }
    for (const std::string& rec : recs) {
        std::unique_ptr<Job> j(job_copy(rec));
        if (!j) continue;
        Element* e = j.get();
        if (!s.route(e)) return false;
        count++;
    }
    return true;
}

// Copies of the submitted jobs, for the job query.
void submitted_copies(std::vector<Job*>& out) {
    std::lock_guard<std::mutex> g(subs.lock);
    for (const std::string& id : subs.order)
        if (Job* j = job_copy(subs.jobs[id])) out.push_back(j);
}

// A checkpoint request (239): the step, the action after it (0 none, 1
// terminate, 2 user hold) and whether the requester waits. Only a running
// step of the requester's own (or root's request) is checkpointed; the
// answer is the result, the failure mark and a text.
int ckpt_request(ZvStream& s, Machine*, void*) {
    string id;
    int action = 0, wait = 1;
    s.decode();
    bool ok = s.route(id) && s.route(action) && s.route(wait);
    s.skiprecord();
    auto answer = [&](int rc, int failed, const std::string& text) {
        s.encode();
        string t(text.c_str());
        return s.route(rc) && s.route(failed) && s.route(t) && s.endofrecord(TRUE) ? 1 : 0;
    };
    if (!ok || action < 0 || action > 2) {
        append_line("239 ?\n");
        return answer(-1, 1, "The checkpoint request could not be read.");
    }
    append_line(string::format("239 %s action=%d wait=%d\n", id.c_str(), action, wait).str());
    const StepInfo info = step_info(id.str());
    const ZvPeerIdentity& who = s.identity();
    if (!s.authenticated() || (who.uid != 0 && who.userName.str() != info.user))
        return answer(wait ? 0 : -1, 1, "Only the owner of the job step may checkpoint it.");
    int dispatch = 0;
    {
        std::lock_guard<std::mutex> g(state.lock);
        auto it = state.steps.find(id.str());
        if (it == state.steps.end() || it->second.state != "running")
            return answer(wait ? 0 : -1, 1, "The job step is not running.");
        dispatch = it->second.dispatch;
        if (action != 0) {
            it->second.run_id++;
            it->second.state = action == 1 ? "removed" : "vacated";
            it->second.ended = since_start();
            state.cv.notify_all();
        }
    }
    append_line(string::format("ckpt %s done\n", id.c_str()).str());
    const int rc = answer(0, 0, "");
    if (action == 1) {
        report(8, id.str(), dispatch);
        step_over(id.str());
    } else if (action == 2) {
        report(12, id.str(), dispatch, {1});
        step_over(id.str());
    }
    return rc;
}

// ---- a flushed machine

// The stand-in startd's notice (standin::MACHINE_FLUSHED, the machine's
// name): every step running on the machine is vacated (12).
int machine_flushed(ZvStream& s, Machine*, void*) {
    string name;
    s.decode();
    const bool ok = s.route(name);
    append_line("flushed " + (ok ? name.str() : std::string("?")) + "\n");
    if (!ok) return 0;
    std::vector<std::pair<std::string, int>> vacated;
    {
        std::lock_guard<std::mutex> g(state.lock);
        for (auto& [id, r] : state.steps) {
            if (r.state != "running") continue;
            const std::string m = "+" + r.machines + "+";
            if (m.find("+" + name.str() + "+") == std::string::npos) continue;
            r.run_id++;
            r.state = "vacated";
            r.ended = since_start();
            vacated.emplace_back(id, r.dispatch);
        }
        state.cv.notify_all();
    }
    // Vacated without a hold: the step waits to run again.
    for (const auto& v : vacated) {
        report(12, v.first, v.second, {0});
        step_over(v.first);
    }
    return 1;
}

// ---- running a started step

struct RunArg {
    std::string id;
    int run_id;
};

// The step's run: starting, started, then (its run clock stopped while it
// is preempted) completed, unless a fault or a later order ends it first.
void run_step(void* p) {
    std::unique_ptr<RunArg> a(static_cast<RunArg*>(p));
    int dispatch;
    double run;
    std::string fault, machine;
    {
        std::lock_guard<std::mutex> g(state.lock);
        StepRun& r = state.steps[a->id];
        dispatch = r.dispatch;
        run = r.run / speed;
        fault = r.fault;
        machine = r.machines.substr(0, r.machines.find('+'));
    }
    report(114, a->id, dispatch);
    report(9, a->id, dispatch);
    {
        std::lock_guard<std::mutex> g(state.lock);
        StepRun& r = state.steps[a->id];
        if (r.run_id != a->run_id) return;
        r.state = "running";
        r.started = since_start();
    }
    if (fault == "reject") {
        set_state(a->id, "rejected", true);
        report(11, a->id, dispatch, {}, {string(machine.c_str())});
        step_over(a->id);
        return;
    }
    if (fault == "vacate") {
        set_state(a->id, "vacated", true);
        report(12, a->id, dispatch, {0});
        step_over(a->id);
        return;
    }
    double left = run, ran = 0;
    auto last = Clock::now();
    bool limited = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(state.lock);
            StepRun& r = state.steps[a->id];
            if (r.run_id != a->run_id || state.stopping) return;
            auto now = Clock::now();
            if (!r.paused) {
                double d = std::chrono::duration<double>(now - last).count();
                left -= d;
                ran += d;
            }
            last = now;
            // The limit as last modified (in the run's time scale).
            limited = r.wall >= 0 && left > 0 && ran >= static_cast<double>(r.wall) / speed;
            if (left <= 0 || limited) {
                r.state = "completed";
                r.ended = since_start();
                r.run_id++;
                break;
            }
            state.cv.wait_for(g, std::chrono::milliseconds(20));
        }
    }
    if (limited) append_line("wallclock " + a->id + "\n");
    report(10, a->id, dispatch, {0});
    step_over(a->id);
}

// ---- orders from the central manager

// The order's first text (a step or job id), then the rest of its record;
// the machine-may-be-down order (2) is recorded with its machines.
int record_with_id(ZvStream& s, Machine*, void*) {
    string id;
    s.decode();
    bool ok;
    std::string more;
    if (s.command() == 2) {
        // A text element (the step id), then a text-array element (the
        // machines).
        Element* e = nullptr;
        ok = Element::route_decode(s, e) && e->get_string(id);
        Element::free_decoded(e);
        e = nullptr;
        std::vector<string> names;
        ok = ok && Element::route_decode(s, e) && e->to_vector(names);
        Element::free_decoded(e);
        for (size_t i = 0; ok && i < names.size(); i++) more += (more.empty() ? " machines=" : "+") + names[i].str();
    } else {
        ok = s.route(id);
    }
    s.skiprecord();
    append_line(std::to_string(s.command()) + (ok ? " " + id.str() + more : std::string(" ?")) + "\n");
    if (!ok) return 0;
    if (s.command() == 65) step_not_run(id.str());
    switch (s.command()) {
    case 2: case 4: case 5: case 65: case 90:
        return answer_int(s, 1) ? 1 : 0;
    default:
        return 1;
    }
}

// A start order: the step id (109: the cluster and the dispatch time; 110:
// the run clusters), then the step itself, whose dispatch time and machines
// the reports use.
int start_order(ZvStream& s, Machine*, void*) {
    const int number = s.command();
    string id;
    s.decode();
    bool ok = s.route(id);
    int dispatch = 0;
    if (ok && number == 109) {
        string cluster;
        ok = s.route(cluster) && s.route(dispatch);
    }
    if (ok && number == 110) {
        Vector<string> clusters(0, 5);
        ok = clusters.route(s);
    }
    std::string machines;
    Element* e = nullptr;
    // An order without the step is answered and runs nothing.
    bool with_step = ok && Element::route_decode(s, e);
    if (with_step) {
        if (auto* st = dynamic_cast<Step*>(e)) {
            if (number != 109) dispatch = static_cast<int>(st->dispatchTime);
            for (const string& m : st->machines) machines += (machines.empty() ? "" : "+") + m.str();
        }
        Element::free_decoded(e);
    }
    s.skiprecord();
    append_line(string::format("%d %s\n", number, ok ? id.c_str() : "?").str());
    if (!ok) return 0;
    if (!with_step) return answer_int(s, 1) ? 1 : 0;
    append_line(string::format("start %s dispatch=%d machines=%s\n", id.c_str(), dispatch,
                               machines.empty() ? "-" : machines.c_str())
                    .str());
    int run_id;
    {
        std::lock_guard<std::mutex> g(state.lock);
        // A step of the job list this schedd has not submitted (one of a
        // schedd that ran here before, started before the reset reached the
        // central manager) is not run: the resync that follows takes it out.
        if (!job_list.empty() && state.steps.find(id.str()) == state.steps.end()) {
            append_line("unknown " + id.str() + "\n");
            return answer_int(s, 1) ? 1 : 0;
        }
        StepRun& r = state.steps[id.str()];
        if (r.fault == "drop") {
            r.state = "dropped";
            append_line("dropped " + id.str() + "\n");
            // The connection goes: the central manager sees no answer.
            ::shutdown(s.get_fd(), SHUT_RDWR);
            return 0;
        }
        r.dispatch = dispatch;
        r.machines = machines.empty() ? "-" : machines;
        r.state = "starting";
        r.paused = false;
        run_id = ++r.run_id;
    }
    if (!answer_int(s, 1)) return 0;
    Thread::start(Thread::default_attrs, &run_step, new RunArg{id.str(), run_id}, 0, "standin step");
    return 1;
}

// Terminate (133): the step id, the requester, the mode; removed (mode 0)
// or vacated follows.
int terminate_order(ZvStream& s, Machine*, void*) {
    string id, requester;
    int mode = -1;
    s.decode();
    bool ok = s.route(id) && s.route(requester) && s.route(mode);
    s.skiprecord();
    append_line(string::format("133 %s mode=%d\n", id.c_str(), mode).str());
    if (!ok || !answer_int(s, 1)) return 0;
    int dispatch = 0;
    {
        std::lock_guard<std::mutex> g(state.lock);
        StepRun& r = state.steps[id.str()];
        r.run_id++;
        r.state = mode == 0 ? "removed" : "vacated";
        r.ended = since_start();
        dispatch = r.dispatch;
        state.cv.notify_all();
    }
    if (mode == 0)
        report(8, id.str(), dispatch);
    else
        report(12, id.str(), dispatch, {0});
    step_over(id.str());
    return 1;
}

// Preempt (95: the id, the preempting party, the option) and resume (96:
// the id) stop and restart the step's run clock.
int preempt_order(ZvStream& s, Machine*, void*) {
    const int number = s.command();
    string id, party;
    int option = 0;
    s.decode();
    bool ok = s.route(id);
    if (ok && number == 95) ok = s.route(party) && s.route(option);
    s.skiprecord();
    append_line(string::format("%d %s\n", number, id.c_str()).str());
    if (!ok || !answer_int(s, 1)) return 0;
    int dispatch = 0;
    {
        std::lock_guard<std::mutex> g(state.lock);
        StepRun& r = state.steps[id.str()];
        r.paused = number == 95;
        r.state = number == 95 ? "preempted" : "running";
        dispatch = r.dispatch;
        state.cv.notify_all();
    }
    report(number == 95 ? 98 : 99, id.str(), dispatch);
    return 1;
}

// The modification (35): the parameters of the request as the central
// manager passes them on; no answer. The hard wall-clock limit and the
// class of the stand-in's copy follow it.
int modify_order(ZvStream& s, Machine*, void*) {
    register_policy_specifications();
    s.decode();
    Element* e = nullptr;
    const bool got = Element::route_decode(s, e);
    auto* p = got ? dynamic_cast<ZvModifyParms*>(e) : nullptr;
    s.skiprecord();
    if (!p) {
        if (got) Element::free_decoded(e);
        append_line("35 ?\n");
        return 0;
    }
    std::string id = p->steplist.size() ? p->steplist[0].str() : std::string("-");
    const int word = p->type_words.empty() ? 0 : p->type_words[0];
    const int type = word & 0xfff;
    append_line(string::format("35 %s type=%d words=0x%x\n", id.c_str(), type, word).str());
    {
        std::lock_guard<std::mutex> g(state.lock);
        auto it = state.steps.find(id);
        if (it != state.steps.end()) {
            StepRun& r = it->second;
            int minutes = 0;
            int64_t hard = 0;
            string cls;
            if (type == 3 && (word & 0x10000) && p->to_int(0, minutes) && r.wall >= 0) r.wall += int64_t(minutes) * 60;
            if (type == 21 && p->to_int64(0, hard)) r.wall = hard;
            if (type == 4 && p->to_string(0, cls) && r.list_index < job_list.size()) {
                job_list[r.list_index].cls = cls.str();
                for (SampleJobs& l : state.listed)
                    if (l.first == static_cast<int>(r.list_index)) l.jobClass = job_list[r.list_index].cls.c_str();
            }
            state.cv.notify_all();
        }
    }
    Element::free_decoded(e);
    return 1;
}

// The consumable order (260): the step, the type, the amount; no answer.
int pgv_order(ZvStream& s, Machine*, void*) {
    string id;
    int type = 0;
    int64_t amount = 0;
    s.decode();
    bool ok = s.route(id) && s.route(type) && s.route(amount);
    s.skiprecord();
    append_line(ok ? string::format("260 %s %d %lld\n", id.c_str(), type, (long long)amount).str()
                   : std::string("260 ?\n"));
    return ok ? 1 : 0;
}

// The fair-share order (155): RESET, or RESTORE with the saved table.
// Recorded as "155 RESET" or "155 RESTORE <table> records=<n>" and
// answered 0 (taken); an order that cannot be read is not answered.
int fairshare_order(ZvStream& s, Machine*, void*) {
    int code = -1;
    s.decode();
    bool ok = s.route(code) != 0;
    std::string line = "155 RESET\n";
    if (ok && code == 1) {
        string name;
        FairShareHashtable t("standin restore");
        ok = s.route(name) && t.routeFastPath(s, "standin");
        line = string::format("155 RESTORE %s records=%d\n", name.c_str(), t.size()).str();
        t.clear("standin");
    } else if (ok && code != 0) {
        line = string::format("155 unknown %d\n", code).str();
    }
    s.skiprecord();
    append_line(ok ? line : std::string("155 ?\n"));
    return ok && answer_int(s, 0) ? 1 : 0;
}

// The reservation orders: change (124, the whole record), remove (125: the
// id, the end time, the type and the occurrences) and job bind (126: the
// step, the reservation, the method). Each is recorded ("124 <id> <state>
// <machines joined by +>",
// "125 <id>", "126 <step> <reservation> <method>"), kept, and answered 1.
struct KeptReservation {
    int state = 0;
    std::vector<std::string> nodes;
    std::set<std::string> steps;
};
std::mutex reservations_lock;
std::map<std::string, KeptReservation> reservations;
void keep_sync_copy(const Reservation& r);
void drop_sync_copy(const std::string& id);

int reservation_order(ZvStream& s, Machine*, void*) {
    const int number = s.command();
    s.decode();
    std::string line = std::to_string(number);
    bool ok = false;
    if (number == 124) {
        Element* e = nullptr;
        ok = Element::route_decode(s, e);
        if (auto* r = ok ? dynamic_cast<Reservation*>(e) : nullptr) {
            std::lock_guard<std::mutex> g(reservations_lock);
            KeptReservation& k = reservations[r->id.str()];
            k.state = r->state;
            k.nodes.clear();
            for (const string& n : r->reserved_nodes) k.nodes.push_back(n.str());
            line += " " + r->id.str() + " " + reservation_state(r->state) + " ";
            for (size_t i = 0; i < k.nodes.size(); i++) line += (i ? "+" : "") + k.nodes[i];
            keep_sync_copy(*r);
        } else {
            ok = false;
        }
        Element::free_decoded(e);
    } else if (number == 125) {
        string id;
        int end = 0, type = 0, n = 0;
        ok = s.route(id) && s.route(end) && s.route(type) && s.route(n) && n >= 0 && n < 100000;
        for (int i = 0, o = 0; ok && i < n; i++) ok = s.route(o);
        if (ok) {
            std::lock_guard<std::mutex> g(reservations_lock);
            reservations.erase(id.str());
            line += " " + id.str();
            drop_sync_copy(id.str());
        }
    } else {
        string step, id;
        int method = 0;
        ok = s.route(step) && s.route(id) && s.route(method);
        if (ok) {
            std::lock_guard<std::mutex> g(reservations_lock);
            for (auto& [name, k] : reservations) k.steps.erase(step.str());
            if (!id.empty()) reservations[id.str()].steps.insert(step.str());
            line += " " + step.str() + " " + (id.empty() ? std::string("-") : id.str()) + " " + std::to_string(method);
        }
    }
    s.skiprecord();
    append_line(line + (ok ? "" : " ?") + "\n");
    return ok && answer_int(s, 1) ? 1 : 0;
}

// ---- reservation synchronisation
// The copies of the reservations this schedd keeps (as a real schedd keeps
// them on disk): every record of a change order (124), dropped by a remove
// order (125), kept in the file of --reservation-store when one is given
// (one line a record) and read again at start. On the send-all-reservations
// order (131) the schedd sends them all, each a reservation element, then
// an integer element, and stores what the central manager sends back (the
// records up to its integer end marker). Recorded: "131", one "sync <id>
// <state> <update count>" per record received, then "sync sent=<n>
// received=<m>". A schedd of a version below 133 acknowledges the order's
// empty record instead and starts the same exchange itself (132, "sent
// 132 ok=<0|1>" after the sync lines), acknowledging the answer.
std::mutex sync_lock;
std::map<std::string, Reservation> sync_copies;
std::string sync_store;

std::string join_words(const std::vector<string>& v) {
    std::string out;
    for (const string& w : v) out += (out.empty() ? "" : "+") + w.str();
    return out.empty() ? "-" : out;
}

std::vector<string> split_words(const std::string& w) {
    std::vector<string> out;
    if (w == "-") return out;
    std::istringstream in(w);
    for (std::string x; std::getline(in, x, '+');)
        if (!x.empty()) out.push_back(string(x.c_str()));
    return out;
}

// The recurring fields of a stored copy, after the others on its line: the
// schedule (blanks as "_"), its anchor, the cancelled occurrences, the
// alternates' start times and host lists (names joined by ","), and the
// current occurrence's identifier, number, start, setup time and state;
// "-" for an empty field.
std::string recurring_words(const Reservation& r) {
    auto ints = [](const auto& v) {
        std::string out;
        for (auto x : v) out += (out.empty() ? "" : "+") + std::to_string(x);
        return out.empty() ? std::string("-") : out;
    };
    std::string sched = r.schedule_text.empty() ? "-" : r.schedule_text.str();
    for (char& c : sched)
        if (c == ' ') c = '_';
    std::string lists;
    for (const string& l : r.alternate_host_lists) {
        std::string w = l.empty() ? "~" : l.str();
        for (char& c : w)
            if (c == ' ') c = ',';
        lists += (lists.empty() ? "" : "+") + w;
    }
    std::ostringstream out;
    out << sched << " " << r.schedule_anchor << " " << ints(r.skipped_occurrences) << " "
        << ints(r.alternate_start_times) << " " << (lists.empty() ? "-" : lists);
    if (const Reservation* o = r.first_occurrence.get())
        out << " " << o->id.str() << " " << o->occurrence_id << " " << o->start_time << " " << o->setup_time << " "
            << o->state;
    return out.str();
}

void read_recurring_words(std::istream& f, Reservation& r) {
    std::string sched, skipped, starts, lists, occ_id;
    int64_t anchor = 0;
    if (!(f >> sched >> anchor >> skipped >> starts >> lists)) return;
    if (sched != "-") {
        for (char& c : sched)
            if (c == '_') c = ' ';
        r.schedule_text = sched.c_str();
    }
    r.schedule_anchor = anchor;
    for (const string& w : split_words(skipped)) r.skipped_occurrences.push_back(std::atoi(w.c_str()));
    for (const string& w : split_words(starts)) r.alternate_start_times.push_back(std::atoll(w.c_str()));
    for (const string& w : split_words(lists)) {
        std::string l = w.str() == "~" ? "" : w.str();
        for (char& c : l)
            if (c == ',') c = ' ';
        r.alternate_host_lists.push_back(string(l.c_str()));
    }
    auto o = Ref<Reservation>::make("standin occurrence", r);
    if (!(f >> occ_id >> o->occurrence_id >> o->start_time >> o->setup_time >> o->state)) return;
    o->id = occ_id.c_str();
    o->first_occurrence = Ref<Reservation>();
    r.first_occurrence = o;
}

// Under sync_lock.
void save_sync_store() {
    if (sync_store.empty()) return;
    std::ostringstream out;
    for (auto& [id, r] : sync_copies)
        out << r.id.str() << " " << r.schedd_host.str() << " " << r.owner.str() << " " << r.group.str() << " "
            << r.start_time << " " << r.setup_time << " " << r.duration << " " << r.mode << " " << r.state << " "
            << r.creation_time << " " << r.update_count << " " << r.setup_lead << " " << r.expiration << " "
            << r.reservation_type << " " << r.number << " " << join_words(r.reserved_nodes) << " "
            << join_words(r.users) << " " << join_words(r.groups) << " " << join_words(r.bound_step_ids) << " "
            << recurring_words(r) << "\n";
    standin::write_file(sync_store, out.str(), O_TRUNC);
}

void load_sync_store() {
    std::ifstream in(sync_store);
    std::string line;
    std::lock_guard<std::mutex> g(sync_lock);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, host, owner, group, nodes, users, groups, steps;
        Reservation r;
        if (!(f >> id >> host >> owner >> group >> r.start_time >> r.setup_time >> r.duration >> r.mode >> r.state >>
              r.creation_time >> r.update_count >> r.setup_lead >> r.expiration >> r.reservation_type >> r.number >>
              nodes >> users >> groups >> steps))
            continue;
        r.id = id.c_str();
        r.schedd_host = host.c_str();
        r.submit_host = host.c_str();
        r.owner = owner.c_str();
        r.group = group.c_str();
        r.reserved_nodes = split_words(nodes);
        r.users = split_words(users);
        r.groups = split_words(groups);
        r.bound_step_ids = split_words(steps);
        r.bound_step_occurrences.assign(r.bound_step_ids.size(), -1);
        read_recurring_words(f, r);
        sync_copies[id].setData(r);
    }
}

// A recurring reservation's occurrence (a record with an occurrence
// number) is kept in its reservation's copy, as its current occurrence; the
// end of one (a remove order naming it) makes the next one that is not
// cancelled current.
bool keep_occurrence(const Reservation& r) {
    if (r.occurrence_id == -1) return false;
    int n = -1;
    const string base = cut_occurrence_id(r.id, n);
    auto it = sync_copies.find(base.str());
    if (it != sync_copies.end()) {
        auto occ = Ref<Reservation>::make("standin occurrence", r);
        occ->first_occurrence = Ref<Reservation>();
        it->second.first_occurrence = occ;
    }
    return true;
}

bool end_occurrence(const std::string& id) {
    int n = -1;
    const string base = cut_occurrence_id(string(id.c_str()), n);
    if (n == -1) return false;
    auto it = sync_copies.find(base.str());
    if (it == sync_copies.end() || !it->second.recurring()) return true;
    Reservation& p = it->second;
    const RecurringSchedule sched = p.schedule();
    int k = n + 1;
    while (p.skipped(k)) k++;
    const int64_t t = sched.timeAtIndex(k);
    if (t < 0) return true;
    auto occ = Ref<Reservation>::make("standin occurrence", p.first_occurrence ? *p.first_occurrence : p);
    occ->first_occurrence = Ref<Reservation>();
    occ->id = base;
    occ->id += ".";
    occ->id += string(std::to_string(k).c_str());
    occ->occurrence_id = k;
    occ->start_time = t;
    occ->setup_time = t - p.setup_lead;
    occ->state = RESERVATION_WAITING;
    occ->reserved_nodes.clear();
    p.first_occurrence = occ;
    return true;
}

void keep_sync_copy(const Reservation& r) {
    std::lock_guard<std::mutex> g(sync_lock);
    if (!keep_occurrence(r)) sync_copies[r.id.str()].setData(r);
    save_sync_store();
}

void drop_sync_copy(const std::string& id) {
    std::lock_guard<std::mutex> g(sync_lock);
    if (!end_occurrence(id)) sync_copies.erase(id);
    save_sync_store();
}

// Sends every copy, then the integer end element, ending the record.
bool send_copies(ZvStream& s, size_t& sent) {
    std::vector<Reservation> mine;
    {
        std::lock_guard<std::mutex> g(sync_lock);
        for (auto& [id, r] : sync_copies) mine.emplace_back(r);
    }
    s.encode();
    bool ok = true;
    for (Reservation& r : mine) {
        Element* e = &r;
        ok = ok && s.route(e);
    }
    Element* end = Element::allocate_int(0);
    ok = ok && s.route(end) && s.endofrecord(TRUE);
    end->deallocate();
    sent = mine.size();
    return ok;
}

// Stores the central manager's records up to its end marker; the record is
// left as read (the next read of the connection finishes it). The lines
// recorded for them are added to `lines`.
bool store_answer(ZvStream& s, size_t sent, std::string& lines) {
    int received = 0;
    bool ok = true;
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            ok = false;
            break;
        }
        auto* r = e->type() == ELEM_CONTEXT ? dynamic_cast<Reservation*>(e) : nullptr;
        if (!r) {
            Element::free_decoded(e);
            break;
        }
        received++;
        lines += "sync " + r->id.str() + " " + reservation_state(r->state) + " " + std::to_string(r->update_count);
        if (r->first_occurrence)
            lines += " occurrence=" + r->first_occurrence->id.str() + " " + reservation_state(r->first_occurrence->state);
        lines += "\n";
        keep_sync_copy(*r);
        Element::free_decoded(e);
    }
    lines += "sync sent=" + std::to_string(sent) + " received=" + std::to_string(received) + (ok ? "" : " ?") + "\n";
    return ok;
}

// The schedd's own exchange (132): its copies, the answer, its ack.
struct ReservationSyncOrder : OutboundTransAction {
    ReservationSyncOrder() : OutboundTransAction(132, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    int senderVersion() override { return protocol_version; }
    void do_command() override {
        ZvStream& s = *stream;
        size_t sent = 0;
        // Nothing was read on this connection yet: the answer's record is
        // begun here (the 131 handler's own skip has begun it there).
        status = send_copies(s, sent);
        s.decode();
        status = status && s.skiprecord() && store_answer(s, sent, lines) && answer_int(s, 1);
    }
    std::string lines;
};

void reservation_sync_main(void*) {
    auto* o = new ReservationSyncOrder;
    int rc = send_order(o);
    append_line(o->lines + "sent 132 ok=" + std::to_string(rc ? 1 : 0) + "\n");
    o->rel_ref("standin");
}

int send_all_reservations(ZvStream& s, Machine*, void*) {
    s.decode();
    s.skiprecord();
    append_line("131\n");
    if (protocol_version <= 132) {
        // An older schedd: the order is acknowledged, and the exchange is
        // its own request, sent once this order is answered.
        if (!answer_int(s, 1)) return 0;
        Thread::start(Thread::default_attrs, &reservation_sync_main, nullptr, 0, "standin reservation sync");
        return 1;
    }
    size_t sent = 0;
    std::string lines;
    bool ok = send_copies(s, sent) && store_answer(s, sent, lines);
    if (lines.empty()) lines = "sync sent=" + std::to_string(sent) + " received=0 ?\n";
    append_line(lines);
    return ok ? 1 : 0;
}

// Send all jobs: every job submitted so far, then the end element.
int send_all_jobs(ZvStream& s, Machine*, void*) {
    s.decode();
    if (s.command() == 181) {
        string cluster;
        s.route(cluster);
    }
    s.skiprecord();
    SampleJobs jobs = none();
    std::vector<SampleJobs> listed;
    {
        std::lock_guard<std::mutex> g(state.lock);
        jobs = state.submitted;
        listed = state.listed;
    }
    append_line(std::to_string(s.command()) + "\n");
    s.encode();
    if (garbage) {
        int kind = 987654;
        string junk("not a job");
        bool sent = s.route(kind) && s.route(junk) && s.endofrecord(TRUE);
        append_line(string::format("sent garbage answer %d ok=%d\n", s.command(), sent ? 1 : 0).str());
        return sent ? 1 : 0;
    }
    bool ok = true;
    int count = jobs.jobs;
    for (int i = 0; ok && i < jobs.jobs; i++) {
        std::unique_ptr<Job> j(jobs.make(i));
        Element* e = j.get();
        ok = s.route(e);
    }
    for (const SampleJobs& l : listed) {
        std::unique_ptr<Job> j(l.make(0));
        Element* e = j.get();
        ok = ok && s.route(e);
        count++;
    }
    ok = ok && route_submitted(s, count);
    ok = ok && IntegerElement(1).route(s) && s.endofrecord(TRUE);
    append_line(string::format("sent answer %d jobs=%d ok=%d\n", s.command(), count, ok ? 1 : 0).str());
    return ok ? 1 : 0;
}

// The job query (31) of zvq -x: the jobs submitted so far (those named when
// the query names jobs or steps), their steps in the states the stand-in
// knows, then the ending integer (0) and the end of the record.
int query_jobs(ZvStream& s, Machine*, void*) {
    register_policy_specifications();
    s.decode();
    Element* e = nullptr;
    const bool got = Element::route_decode(s, e);
    std::set<std::string> named;
    if (auto* p = dynamic_cast<QueryParms*>(got ? e : nullptr)) {
        for (int i = 0; i < p->joblist.size(); i++) named.insert(p->joblist[i].str());
        for (int i = 0; i < p->steplist.size(); i++) {
            std::string id = p->steplist[i].str();
            named.insert(id.substr(0, id.rfind('.')));
        }
    }
    if (got) Element::free_decoded(e);
    s.skiprecord();
    SampleJobs jobs = none();
    std::vector<SampleJobs> listed;
    std::map<std::string, StepRun> runs;
    {
        std::lock_guard<std::mutex> g(state.lock);
        jobs = state.submitted;
        listed = state.listed;
        runs = state.steps;
    }
    static const std::map<std::string, int> states = {{"running", STATE_RUNNING},   {"starting", STATE_STARTING},
                                                      {"completed", STATE_COMPLETED}, {"rejected", STATE_REJECTED},
                                                      {"vacated", STATE_VACATED},   {"preempted", STATE_PREEMPTED}};
    std::vector<Job*> answer;
    for (int i = 0; i < jobs.jobs; i++) answer.push_back(jobs.make(i));
    for (const SampleJobs& l : listed) answer.push_back(l.make(0));
    submitted_copies(answer);
    s.encode();
    bool ok = true;
    int count = 0;
    for (Job* j : answer) {
        std::unique_ptr<Job> own(j);
        if (!named.empty() && !named.count(j->id().str())) continue;
        StepList::cursor_t c = nullptr;
        while (Step* st = j->steps().next(c)) {
            auto r = runs.find(st->id().str());
            if (r == runs.end()) continue;
            auto k = states.find(r->second.state);
            if (k != states.end()) st->state = k->second;
            if (r->second.machines.size() > 0 && r->second.machines != "-") st->machines.push_back(r->second.machines);
        }
        Element* el = j;
        ok = ok && s.route(el);
        count++;
    }
    int admin = 0;
    ok = ok && s.route(admin) && s.endofrecord(TRUE);
    append_line(string::format("sent job query answer jobs=%d ok=%d\n", count, ok ? 1 : 0).str());
    return ok ? 1 : 0;
}

// Records the order and skips its body.
int record_request(ZvStream& s, Machine*, void*) {
    s.skiprecord();
    append_line(std::to_string(s.command()) + "\n");
    if (s.command() == 118 || s.command() == 182) {
        {
            std::lock_guard<std::mutex> g(state.lock);
            state.enabled = true;
            state.cv.notify_all();
        }
        // Enabling the negotiator queue is answered with one int.
        return answer_int(s, 1) ? 1 : 0;
    }
    if (s.command() == 116) return answer_int(s, 1) ? 1 : 0;
    return s.get_fd() >= 0 ? 1 : 0;
}

// ---- the schedd's own requests

// An order of the schedd with an empty body (22 reset, 24 shutdown).
struct EmptyOrder : OutboundTransAction {
    explicit EmptyOrder(int n) : OutboundTransAction(n, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    // The reset names the version: it decides how reservations are exchanged.
    int senderVersion() override { return protocol_version; }
    void do_command() override { status = stream->endofrecord(TRUE) ? 1 : 0; }
};

// The schedd's status report (23): its machine, by name, its schedd available.
struct StatusOrder : OutboundTransAction {
    explicit StatusOrder(const string& host) : OutboundTransAction(23, SOCKET_STREAM), host_(host) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        auto m = Ref<ZvMachine>::make("standin");
        StringElement n{host_};
        m->do_insert(ZV_MachineName, &n);
        m->set_schedd_state(SCHEDD_AVAIL);
        Element* e = m.get();
        stream->encode();
        status = stream->route(e) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    string host_;
};

int report_interval = 0;

// Every --report-interval seconds until it stops, the status report.
void status_main(void* arg) {
    const string host = *static_cast<string*>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> g(state.lock);
            if (state.cv.wait_for(g, std::chrono::seconds(report_interval), [] { return state.stopping; })) return;
        }
        auto* o = new StatusOrder(host);
        int rc = send_order(o);
        o->rel_ref("standin");
        if (!rc) append_line("sent 23 ok=0\n");
    }
}

bool send_empty(int number) {
    auto* o = new EmptyOrder(number);
    int rc = send_order(o);
    o->rel_ref("standin");
    append_line(string::format("sent %d ok=%d\n", number, rc ? 1 : 0).str());
    return rc != 0;
}

// Waits until the central manager enabled the schedd; false when stopping.
bool wait_enabled() {
    std::unique_lock<std::mutex> g(state.lock);
    if (!state.cv.wait_for(g, std::chrono::seconds(30), [] { return state.enabled || state.stopping; }) ||
        state.stopping) {
        if (!state.stopping) append_line("not enabled within 30 seconds; no jobs sent\n");
        return false;
    }
    return true;
}

SampleJobs listed_job(const SampleJobs& base, const JobSpec& j, int i) {
    SampleJobs sj = base;
    sj.jobs = 1;
    sj.steps = 1;
    sj.first = i;
    sj.user = j.owner.c_str();
    sj.group = j.group.c_str();
    sj.jobClass = j.cls.c_str();
    sj.nodes = j.nodes;
    sj.tasksPerNode = j.tasks;
    sj.wallHard = j.wall;
    sj.wallSoft = j.wall;
    sj.reservation = j.reservation.c_str();
    sj.staging = j.staging;
    sj.stageWall = j.stage_wall;
    // Queued when it is sent, as a schedd stamps a submission; at least a
    // second after the one before, so that the list's order is the queue's.
    static int64_t last = 0;
    last = std::max<int64_t>(static_cast<int64_t>(time(nullptr)), last + 1);
    sj.queueDate = last;
    return sj;
}

// The schedd's side: a reset, then the jobs once the schedd is enabled.
void schedd_main(void* arg) {
    SampleJobs jobs = *static_cast<SampleJobs*>(arg);
    bool reset = send_empty(22);
    // Started by a master beside the central manager, which may not listen
    // yet: the reset is tried again for ten seconds.
    for (int i = 0; !reset && standin::started_by_master() && i < 40; i++) {
        std::unique_lock<std::mutex> g(state.lock);
        if (state.cv.wait_for(g, std::chrono::milliseconds(250), [] { return state.stopping; })) return;
        g.unlock();
        reset = send_empty(22);
    }
    if (jobs.jobs <= 0 && job_list.empty()) return;
    if (!wait_enabled()) return;
    if (jobs.jobs > 0) {
        auto* o = new SampleJobsOrder(jobs);
        // Submitted first: a send-all order that comes meanwhile has them.
        {
            std::lock_guard<std::mutex> g(state.lock);
            state.submitted = jobs;
        }
        int rc = send_order(o);
        append_line(
            string::format("sent 7 jobs=%d steps=%d ok=%d ack=%d\n", jobs.jobs, jobs.steps, rc ? 1 : 0, o->ack).str());
        o->rel_ref("standin");
    }
    const double enabled_at = since_start();
    for (size_t i = 0; i < job_list.size(); i++) {
        const JobSpec& j = job_list[i];
        for (;;) {
            double wait = enabled_at + j.arrival / speed - since_start();
            std::unique_lock<std::mutex> g(state.lock);
            if (state.stopping) return;
            if (wait <= 0) break;
            state.cv.wait_for(g, std::chrono::duration<double>(wait));
        }
        SampleJobs sj = listed_job(jobs, j, static_cast<int>(i));
        const std::string job = string::format("%s.%d", sj.schedd.c_str(), static_cast<int>(i)).str();
        {
            std::lock_guard<std::mutex> g(state.lock);
            state.listed.push_back(sj);
            // A staging job's application step is .1, between its stagers.
            for (int k = 0; k < (j.staging ? 3 : 1); k++) {
                StepRun& r = state.steps[job + "." + std::to_string(k)];
                const bool stager = j.staging && k != 1;
                r.submitted = since_start();
                r.run = stager ? j.stage_run : j.run;
                r.wall = stager ? j.stage_wall : j.wall;
                r.list_index = i;
                r.fault = stager ? std::string() : j.fault;
            }
        }
        const std::string id = job + ".0";
        auto* o = new SampleJobsOrder(sj);
        int rc = send_order(o);
        append_line(string::format("sent 7 %s ok=%d ack=%d\n", id.c_str(), rc ? 1 : 0, o->ack).str());
        o->rel_ref("standin");
    }
}

std::string when(double t) {
    if (t < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", t);
    return b;
}

// The per-step table of the job list.
void write_table() {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> g(state.lock);
        for (const std::string& id : state.order) {
            auto it = state.steps.find(id);
            const StepRun r = it == state.steps.end() ? StepRun() : it->second;
            out << id << " " << when(r.submitted) << " " << when(r.started) << " " << when(r.ended) << " "
                << (r.machines.empty() ? "-" : r.machines) << " " << r.state << "\n";
        }
    }
    standin::write_file(standin::record_path() + ".jobs", out.str(), O_TRUNC);
}

class StandinSchedd : public NetProcess {
public:
    StandinSchedd(int port, const SampleJobs& jobs) : port_(port), jobs_(jobs) {}
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return "Zorv_standin_schedd"; }
    int initialize(int argc, char** argv) override {
        int rc = NetProcess::initialize(argc, argv);
        CommandTable* t = commandTable();
        for (int n = 1; n < t->size(); n++) t->set(n, "Recorded", &record_request);
        t->set(67, "CMnotify", &standin::follow_manager);
        for (int n : {2, 4, 5, 65, 90, 148, 235}) t->set(n, "RecordedWithId", &record_with_id);
        for (int n : {3, 109, 110}) t->set(n, "StartOrder", &start_order);
        t->set(133, "Terminate", &terminate_order);
        for (int n : {95, 96}) t->set(n, "Preempt", &preempt_order);
        for (int n : {25, 181}) t->set(n, "SendAllJobs", &send_all_jobs);
        t->set(31, "QueryJobs", &query_jobs);
        t->set(ZV_SCHEDD_SUBMIT, "SubmitJob", &submit_job);
        t->set(ZV_SCHEDD_CKPT, "Ckpt", &ckpt_request);
        t->set(standin::MACHINE_FLUSHED, "MachineFlushed", &machine_flushed);
        t->set(35, "Modify", &modify_order);
        t->set(260, "UpdatePGV", &pgv_order);
        for (int n : {124, 125, 126}) t->set(n, "Reservation", &reservation_order);
        t->set(155, "FairShareOrder", &fairshare_order);
        t->set(131, "SendAllReservations", &send_all_reservations);
        return rc;
    }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
        registerSignal(SIGHUP);
    }
    void startThreads() override {
        startStreamConnectionThread();
        waitListenersOpen();
        standin::write_port(streamPort());
        if (negotiator_port > 0)
            Thread::start(Thread::default_attrs, &schedd_main, &jobs_, 0, "standin schedd");
        if (negotiator_port > 0 && report_interval > 0)
            Thread::start(Thread::default_attrs, &status_main, &jobs_.schedd, 0, "standin schedd status");
    }
    void handleSighup() override {
        if (negotiator_port > 0) send_empty(22);
    }
    void handleSigterm() override { stop(); }
    void handleSigint() override { stop(); }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> g(state.lock);
            state.stopping = true;
            state.cv.notify_all();
        }
        write_table();
        if (negotiator_port > 0) send_empty(24);
        shutdown();
    }
    int port_;
    SampleJobs jobs_;
};

// Reads the job list; false (with a line on stderr) on a line it cannot read.
bool read_job_list(const char* path, const std::string& host) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read the job list %s\n", path);
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        line = line.substr(0, line.find('#'));
        std::istringstream f(line);
        JobSpec j;
        if (!(f >> j.owner)) continue;
        if (!(f >> j.group >> j.cls >> j.nodes >> j.tasks >> j.wall >> j.run >> j.arrival) || j.nodes < 1 ||
            j.tasks < 1 || j.run < 0 || j.arrival < 0) {
            std::fprintf(stderr, "%s:%d: a job needs OWNER GROUP CLASS NODES TASKS_PER_NODE WALL_LIMIT RUN_TIME "
                                 "ARRIVAL [FAULT]\n", path, n);
            return false;
        }
        for (std::string word; f >> word;) {
            if (word.rfind("reservation=", 0) == 0) {
                j.reservation = word.substr(12);
            } else if (word.rfind("staging=", 0) == 0) {
                char comma = 0;
                std::istringstream w(word.substr(8));
                if (!(w >> j.stage_wall >> comma >> j.stage_run) || comma != ',' || j.stage_wall < 1 ||
                    j.stage_run < 0) {
                    std::fprintf(stderr, "%s:%d: staging=WALL,RUN needs a wall-clock limit and a run time\n", path, n);
                    return false;
                }
                j.staging = true;
            } else {
                j.fault = word;
            }
        }
        if (!j.fault.empty() && j.fault != "reject" && j.fault != "vacate" && j.fault != "drop") {
            std::fprintf(stderr, "%s:%d: unknown fault %s\n", path, n, j.fault.c_str());
            return false;
        }
        job_list.push_back(j);
        const std::string job = host + "." + std::to_string(job_list.size() - 1);
        for (int k = 0; k < (j.staging ? 3 : 1); k++) state.order.push_back(job + "." + std::to_string(k));
    }
    return true;
}

int usage(const char* me) {
    std::fprintf(stderr,
                 "usage: %s [--negotiator PORT] [--jobs N --steps M] [--job-list FILE] [--speed F] [--name HOST] "
                 "[--user U] [--group G] [--class C] [--garbage] [--report-interval S] "
                 "[--history FILE] [--submit-run S] [--reservation-store FILE] [--protocol-version N] PORT RECORD_FILE\n"
                 "job list lines: OWNER GROUP CLASS NODES TASKS_PER_NODE WALL_LIMIT RUN_TIME ARRIVAL "
                 "[reject|vacate|drop] [reservation=ID] [staging=WALL,RUN]\n",
                 me);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    standin::master_args(argc, argv, "ZORV_STANDIN_SCHEDD_ARGS");
    // The steps of the start orders decode with their nodes' machines.
    register_job_model();
    register_reservation_records();
    register_machine_model_kinds();
    install_node_machine_list<ZvMachine>();
    SampleJobs jobs;
    jobs.jobs = 0;
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) jobs.schedd = host;
    std::vector<const char*> pos;
    const char* list = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--help") {
            usage(argv[0]);
            return 0;
        }
        if (a == "--negotiator" && has) negotiator_port = std::atoi(argv[++i]);
        else if (a == "--jobs" && has) jobs.jobs = std::atoi(argv[++i]);
        else if (a == "--steps" && has) jobs.steps = std::atoi(argv[++i]);
        else if (a == "--job-list" && has) list = argv[++i];
        else if (a == "--speed" && has) speed = std::atof(argv[++i]);
        else if (a == "--name" && has) jobs.schedd = argv[++i];
        else if (a == "--user" && has) jobs.user = argv[++i];
        else if (a == "--group" && has) jobs.group = argv[++i];
        else if (a == "--class" && has) jobs.jobClass = argv[++i];
        else if (a == "--garbage") garbage = true;
        else if (a == "--report-interval" && has) report_interval = std::atoi(argv[++i]);
        else if (a == "--history" && has) history_path = argv[++i];
        else if (a == "--submit-run" && has) submit_run = std::atof(argv[++i]);
        else if (a == "--reservation-store" && has) sync_store = argv[++i];
        else if (a == "--protocol-version" && has) protocol_version = std::atoi(argv[++i]);
        else if (a.rfind("--", 0) == 0) return usage(argv[0]);
        else pos.push_back(argv[i]);
    }
    if (pos.size() != 2 || jobs.jobs < 0 || jobs.steps < 1 || negotiator_port < 0 || !(speed > 0) ||
        report_interval < 0 || protocol_version < 90 || protocol_version > ZV_PROTOCOL_VERSION)
        return usage(argv[0]);
    standin::record_path() = pos[1];
    if (list && !read_job_list(list, jobs.schedd.str())) return 2;
    if (!sync_store.empty()) load_sync_store();
    schedd_name = jobs.schedd;
    subs.next = std::max<int>({1, jobs.jobs, static_cast<int>(job_list.size())});
    if (submit_run < 0) return usage(argv[0]);
    StandinSchedd s(std::atoi(pos[0]), jobs);
    // The framework reads only the program name.
    char* args[] = {argv[0], nullptr};
    return s.main(1, args);
}
