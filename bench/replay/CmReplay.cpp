/*
 * Drives a real cm object through a workload on a simulated clock and records what became of the
 * jobs. Replay holds the time-ordered event queue, the CPU counts and the result; TimedHost,
 * SimTimer and DoubleOrders are thin adapters that call back into it. A dispatch pass goes through
 * TimedHost to timed_pass, its start orders return through DoubleOrders to start_order, and the
 * events pushed there are run by SimTimer::wait through happen, which feeds reports to the
 * daemon's handlers. build must succeed before run, and both work on process-wide state such as
 * the clock and the configuration.
 */
#include "CmReplay.h"

#include "../PlanningBench.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <queue>
#include <unordered_map>

#include "cm/daemon/CmServices.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/DispatchCycle.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/JobReports.h"
#include "cm/handlers/NewJobs.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/programs/Negotiator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "cm/daemon/Scheduler.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Event.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

namespace replay {

// Rounds up twice, so the result may be wider than asked but not narrower. With 8 CPUs a machine,
// 10 procs give 2 nodes of 5 tasks, exactly 10; 17 procs give 3 nodes of 6 tasks, 18 in all. A
// zero or negative argument yields the default shape of one node with one task.
Shape shape(int procs, int cpus) {
    Shape s;
    if (procs <= 0 || cpus <= 0) return s;
    if (procs <= cpus) {
        s.tasks = procs;
        return s;
    }
    s.nodes = (procs + cpus - 1) / cpus;
    s.tasks = (procs + s.nodes - 1) / s.nodes;
    return s;
}

// Changes the jobs in place. A second call with the same `cpus` returns 0, because a width that
// came from shape maps to itself: 17 becomes 18 on 8-CPU machines, and 18 stays 3 nodes of 6. A
// job of 0 procs becomes 1 wide and counts as widened.
int64_t shape_jobs(Workload& w, int cpus) {
    int64_t widened = 0;
    for (Job& j : w.jobs) {
        int p = shape(j.procs, cpus).procs();
        if (p != j.procs) ++widened;
        j.procs = p;
    }
    return widened;
}

namespace {

constexpr int64_t kEpoch = 1800000000;  // simulated time of the workload's 0
// The largest value, so that "no event" and "no timer" compare as later than real times. It must
// be tested for before arithmetic, as adding to it overflows.
constexpr int64_t kNone = INT64_MAX;
constexpr const char* kSchedd = "replay0";
constexpr const char* kClass = "small";
constexpr const char* kMe = "replay";

// A step the double was told to start: where its tasks run.
struct Placement {
    std::vector<std::pair<cmMachine*, int>> cpus;  // machine, CPUs taken
    // The step's dispatchTime when it was started, sent back in both of its job reports.
    int64_t dispatch = 0;
};

enum Kind { ARRIVE, STARTED, COMPLETED };
struct Event_ {
    int64_t t;
    int64_t seq;  // ties in the order they were made
    Kind kind;
    size_t job;
    // Turned round for std::greater, which puts the smallest time and then the smallest seq on top
    // of the queue. A job with a run time of 0 thus still has its STARTED event, pushed first,
    // handled before its COMPLETED one.
    bool operator>(const Event_& o) const { return t != o.t ? t > o.t : seq > o.seq; }
};

class Replay;

// A why-not text in one line: numbers written '#', a line repeated for
// several machines given once with its count, lines joined by " | ".
std::string reason_summary(std::string text) {
    // Digits are replaced one for one, so texts that differ only in digits fall together while the
    // length of a number still shows: "m3 has 2" and "m7 has 4" both become "m# has #", but "m12
    // has 2" becomes "m## has #".
    for (char& ch : text)
        if (ch >= '0' && ch <= '9') ch = '#';
    std::vector<std::pair<std::string, int>> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        // Compares with the last kept line only: equal lines merge when they are adjacent, and the
        // order of the text is kept. Two adjacent "m# has #" lines come out as "m# has # (x2)".
        if (!lines.empty() && lines.back().first == line) ++lines.back().second;
        else lines.emplace_back(line, 1);
    }
    std::string out;
    for (auto& [line, n] : lines) {
        if (!out.empty()) out += " | ";
        out += line;
        if (n > 1) out += " (x" + std::to_string(n) + ")";
    }
    return out;
}

// The daemon's step services, with the orders to the schedd handed to the
// double instead of a schedd's queue.
class DoubleOrders : public CmStepSubsystems {
public:
    DoubleOrders(cm& c, Replay& r) : CmStepSubsystems(c.queues, c.dispatch.work_pending), r_(r) {}
    void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) override;

private:
    Replay& r_;
};

// The daemon's side of its dispatch cycle, with each pass timed on the
// wall clock and the cycle ended by the replay.
class TimedHost : public DispatchHost {
public:
    TimedHost(cm& c, Replay& r) : c_(c), r_(r) {}
    int min_cycle_delay() override { return c_.min_cycle_delay(); }
    int max_cycle_delay() override { return c_.max_cycle_delay(); }
    bool performPendingReconfig() override { return c_.performPendingReconfig(); }
    void checkOrphan() override {}
    void processPendingWork() override { c_.processPendingWork(); }
    void do_dispatching() override;
    int immediate_steps() override { return c_.immediate_steps(); }
    bool take_fastpath_pending() override { return c_.take_fastpath_pending(); }
    ::Event& dispatchEvent() override { return c_.dispatchEvent(); }
    // Ends the cycle on the replay's own flag, set by SimTimer::wait, or when the daemon itself
    // asks for it.
    bool stop_cycle() override;

private:
    cm& c_;
    Replay& r_;
};

// The cycle's timer: simulated time passes in its waits, the double's
// events happening on the way.
class SimTimer : public DispatchTimer {
public:
    explicit SimTimer(Replay& r) : r_(r) {}
    int arm(long milliseconds, ::Event& ev) override;
    void cancel() override { due_us_ = kNone; }
    int wait(::Event& ev) override;

private:
    Replay& r_;
    // Absolute simulated time in microseconds at which the armed timer runs out; kNone while
    // nothing is armed.
    int64_t due_us_ = kNone;
};

class Replay {
public:
    // Workload and options are copied, so the caller's need not outlive the replay. A job's index
    // in the workload is its identity throughout: in the results, in the events and in the step
    // id. The arrivals are pushed first, so at equal times they have lower seq values than events
    // made during the run.
    Replay(const Workload& w, const CmOptions& o) : w_(w), o_(o) {
        res_.jobs.resize(w.jobs.size());
        for (size_t i = 0; i < w.jobs.size(); ++i) {
            res_.jobs[i].id = w.jobs[i].id;
            res_.jobs[i].submit = w.jobs[i].submit;
            res_.jobs[i].procs = w.jobs[i].procs;
            push(w.jobs[i].submit, ARRIVE, i);
        }
    }

    bool build();
    void run();
    CmResult& result() { return res_; }

    // ---- the double
    void start_order(cmStep* s);
    // The next event's time (kNone: none left).
    int64_t next_time() const { return events_.empty() ? kNone : events_.top().t; }
    // Runs every event due at `t` (the clock is there).
    void happen(int64_t t);
    bool finished() const { return completed_ == w_.jobs.size(); }
    bool stop = false;
    // Waits that ended with nothing left to happen; the replay ends after a few.
    int idle_waits = 0;
    void timed_pass();
    // The step at the head of the waiting queue, or null.
    cmStep* first_waiting();

private:
    void push(int64_t t, Kind k, size_t job) { events_.push({t, seq_++, k, job}); }
    cmMachine* make_machine(int i, ClassRec* cls);
    void arrive(size_t job);
    void report(int number, size_t job);
    // The step's job index, from its id "<schedd>.<index>.0"; false when
    // the step is none of the replay's.
    bool job_of(const string& id, size_t& job) const;

    Workload w_;
    CmOptions o_;
    CmResult res_;
    std::unique_ptr<cm> daemon_;
    std::unique_ptr<DoubleOrders> orders_;
    cmMachine* schedd_ = nullptr;
    std::priority_queue<Event_, std::vector<Event_>, std::greater<Event_>> events_;
    int64_t seq_ = 0;
    std::unordered_map<size_t, Placement> placed_;  // started, not yet completed
    // CPUs taken on a machine by the steps in placed_. cpus_busy_ is the sum over the machines, so
    // start_order and happen must change the two together.
    std::unordered_map<const cmMachine*, int> in_use_;
    int64_t cpus_busy_ = 0;
    std::vector<char> started_;
    size_t completed_ = 0;
    double pass_total_ = 0;
};

// Takes the place of sending: start requests are acted on during the call, others are just counted
// by number. The transaction goes into no queue here, so it is released at the end, after its last
// use.
void DoubleOrders::queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) {
    (void)schedd;
    int n = t->command();
    if (n == 3 || n == 109 || n == 110) r_.start_order(s);
    else r_.result().other_orders[n]++;
    t->free_if_unheld();
}

void TimedHost::do_dispatching() { r_.timed_pass(); }

bool TimedHost::stop_cycle() { return r_.stop || c_.stop_cycle(); }

// A delay of 0 or less arms nothing and returns 0, leaving an earlier due time as it was.
// Otherwise the due time is fixed now, so events handled during the wait do not put it off.
int SimTimer::arm(long milliseconds, ::Event& ev) {
    (void)ev;
    if (milliseconds <= 0) return 0;
    due_us_ = Clock::now_us() + (int64_t)milliseconds * 1000;
    return 1;
}

// Moves simulated time on until there is something for the cycle to do. A posted event is looked
// at first, on each turn of the loop, so that work raised by a handler in happen ends the wait
// without more time passing. Running out of time and stopping both return 0; r_.stop tells them
// apart.
int SimTimer::wait(::Event& ev) {
    for (;;) {
        if (ev.posted()) return ev.value();
        if (r_.finished()) {
            r_.stop = true;
            return 0;
        }
        int64_t next = r_.next_time();
        // Event times are seconds from the workload's 0, the timer's are absolute microseconds: an
        // event at 30 becomes 1800000030000000.
        int64_t next_us = next == kNone ? kNone : (kEpoch + next) * 1000000;
        if (next == kNone) {
            // Only passes can change anything now; a few without a start
            // and the replay ends with what is left waiting.
            if (due_us_ == kNone || ++r_.idle_waits > 3) {
                r_.stop = true;
                return 0;
            }
        }
        // On a tie the timer wins: with both due at second 60 the wait returns first, and the
        // event is run by a later wait without the clock moving. With no event left next_us is
        // kNone, so an armed timer is taken here and happen is not reached with kNone.
        if (due_us_ != kNone && due_us_ <= next_us) {
            Clock::advance(std::chrono::microseconds(std::max<int64_t>(0, due_us_ - Clock::now_us())));
            due_us_ = kNone;
            return 0;
        }
        // The clamp keeps the clock from going back. start_order stamps its STARTED event in whole
        // seconds, so a clock at 10.4 s meets an event at 10 s, which then runs at once.
        Clock::advance(std::chrono::microseconds(std::max<int64_t>(0, next_us - Clock::now_us())));
        r_.idle_waits = 0;
        r_.happen(next);
    }
}

bool Replay::build() {
    ConfigSource src;
    src.config_text = "NEGOTIATOR_INTERVAL = " + std::to_string(o_.interval) +
                      "\nNEGOTIATOR_CYCLE_DELAY = " + std::to_string(o_.cycle_delay) +
                      "\nSCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = " + std::to_string(o_.top_dogs) +
                      "\nADMIN_FILE =\nMACHPRIO = 0 - (LoadAvg)\n" + o_.extra_config + "\n";
    src.admin_text = std::string("default: type = user\ndefault: type = group\n") + kClass +
                     ": type = class\n" + kSchedd + ": type = machine\nstaff: type = group\n";
    if (!ZvConfig::load(src)) {
        res_.error = "the configuration was refused";
        return false;
    }
    // Set before the daemon is constructed, so that times it takes from Clock are simulated from
    // the start.
    Clock::set_simulated(kEpoch);
    Machine::setAllocator(&cmMachine::alloccmMachine);
    install_node_machine_list<ZvMachine>();
    daemon_ = std::make_unique<cm>();
    fill_request_table(daemon_->commandTable());
    install_subsystems(daemon_->context());
    // Built from the daemon's queues, hence after daemon_. It is kept in a member because a plain
    // pointer to it is installed for the step services to use during the run.
    orders_ = std::make_unique<DoubleOrders>(*daemon_, *this);
    install_step_subsystems(orders_.get());
    // The daemon's parameters, as its start reads them.
    const ZvCluster& k = ZvConfig::current()->cluster();
    daemon_->settings.Min_CM_cycle_delay = k.negotiator_cycle_delay();
    daemon_->settings.Max_CM_cycle_delay = k.negotiator_interval();
    daemon_->settings.max_top_dogs = k.max_top_dogs();
    virtual_spaces().resetAt(kEpoch);

    ClassRec* cls = nullptr;
    {
        WriteGuard g(daemon_->paths.classpath.lock());
        cls = daemon_->paths.classpath.do_get(const_cast<char*>(kClass));
    }
    schedd_ = static_cast<cmMachine*>(Machine::find_machine(kSchedd, 1));
    schedd_->cmInit(schedd_->name());
    schedd_->flags |= cmMachine::schedd_up | cmMachine::connected;
    schedd_->max_jobs_scheduled = -1;
    std::vector<cmMachine*> ms;
    for (int i = 0; i < o_.machines; ++i) ms.push_back(make_machine(i, cls));
    // Identical machines make one group, as their startd reports would.
    if (!ms.empty()) {
        // The first machine serves as the pattern for the group and is then added like the rest.
        // This holds only while make_machine gives them the same CPUs and class limits.
        auto* grp = new cmMachineGroup;
        grp->get_ref(kMe);
        grp->init(*ms.front());
        for (cmMachine* m : ms) grp->addMachine(m);
    }
    // The backfill scheduler from the daemon's maker, as its parameters
    // make it.
    Scheduler* sched = daemon_->services.scheduler.get().make(Scheduler::BACKFILL);
    // The scheduler is handed to the daemon before it is initialised; the order is kept as the
    // daemon's own objects are in place by then.
    daemon_->set_scheduler(sched);
    sched->scheduler_init();
    started_.assign(w_.jobs.size(), 0);
    return true;
}

cmMachine* Replay::make_machine(int i, ClassRec* cls) {
    cmMachine* m = bench_machine(i, o_.cpus);
    m->flags |= cmMachine::connected | cmMachine::startd_available;
    // The class limit equals the CPU count, the same ceiling start_order checks a machine against.
    m->get_runclass(cls)->max_count = o_.cpus;
    m->changed_time = 0;
    serverpath().enqueue(m, m);
    m->flags |= cmMachine::on_serverpath;
    return m;
}

// Only the daemon's own pass lies between the two clock readings; finding the queue's head and
// summarising its messages is left out of the figures. The wall clock is used here since the
// simulated one does not measure computing time.
void Replay::timed_pass() {
    auto t0 = std::chrono::steady_clock::now();
    daemon_->do_dispatching();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++res_.passes;
    pass_total_ += s;
    res_.max_pass_s = std::max(res_.max_pass_s, s);
    if (cmStep* head = first_waiting()) {
        res_.head_reasons[reason_summary(head->messagesCopy().str())]++;
        ++res_.head_waits;
        size_t job = 0;
        // CPUs are counted over the whole cluster, wherever they are. With 16 machines of 8 and
        // 120 busy, 8 are free, and a waiting job of 8 is counted even if those 8 lie on eight
        // different machines.
        if (job_of(head->id(), job) && w_.jobs[job].procs <= (int64_t)o_.machines * o_.cpus - cpus_busy_)
            ++res_.head_waits_cpus_free;
    }
}

cmStep* Replay::first_waiting() {
    cmStep* first = nullptr;
    // The scan callback has no way to stop here, so the rest of the queue is still visited, and
    // the null test keeps the first step.
    daemon_->queues.globalwaitpath.do_scan(
        [&](cmStep* s, void*, void*) {
            if (!first) first = s;
        },
        nullptr, nullptr);
    return first;
}

// Returns once the cycle stops, either with the jobs completed or after idle waits. A step still
// queued then gives stuck_reason its id and messages. The host and timer live on this stack frame,
// which outlasts the cycle that uses them.
void Replay::run() {
    TimedHost host(*daemon_, *this);
    SimTimer timer(*this);
    DispatchCycle cycle(host, timer);
    cycle.run();
    if (res_.passes > 0) res_.mean_pass_s = pass_total_ / (double)res_.passes;
    if (cmStep* first = first_waiting()) res_.stuck_reason = first->id().str() + ": " + first->messagesCopy().str();
}

// Inverse of the id written in report: "replay0.12.0" gives 12. Another schedd's name, a number
// not followed by a dot, or an index past the workload returns false and leaves `job` unset.
bool Replay::job_of(const string& id, size_t& job) const {
    std::string s = id.str();
    std::string prefix = std::string(kSchedd) + ".";
    if (s.compare(0, prefix.size(), prefix) != 0) return false;
    char* end = nullptr;
    unsigned long long n = std::strtoull(s.c_str() + prefix.size(), &end, 10);
    if (!end || *end != '.' || n >= w_.jobs.size()) return false;
    job = (size_t)n;
    return true;
}

// Plays the schedd and startd taking a start order. Reads the placement from the step, charges its
// CPUs and schedules both reports. Stray and repeated orders are counted and dropped before they
// touch the CPU counts, so a job is charged once.
void Replay::start_order(cmStep* s) {
    ++res_.start_orders;
    size_t job = 0;
    if (!s || !job_of(s->id(), job)) {
        ++res_.stray_orders;
        return;
    }
    if (started_[job]) {
        ++res_.duplicate_starts;
        return;
    }
    started_[job] = 1;
    Placement p;
    p.dispatch = s->dispatchTime;
    int machines = 0;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) {
        int per = n->initiatorCount();
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        NodeMachineList<ZvMachine>::cursor_t mc = nullptr;
        while (auto* as = l->list().next(mc)) {
            auto* m = dynamic_cast<cmMachine*>(as->object);
            int instances = as->attribute ? as->attribute->count : 1;
            if (!m) continue;
            // Tasks a node times the instances placed on this machine: 5 initiators with a count
            // of 2 take 10 CPUs. An association without an attribute counts as one instance.
            p.cpus.emplace_back(m, per * instances);
            ++machines;
        }
    }
    bool over = false;
    for (auto& [m, cpus] : p.cpus) {
        // The same machine may come up for several nodes of the step, so its use is added up entry
        // by entry. However many machines go over, the start counts as one overcommit.
        int& used = in_use_[m];
        used += cpus;
        cpus_busy_ += cpus;
        res_.max_machine_cpus = std::max(res_.max_machine_cpus, used);
        if (used > o_.cpus) over = true;
    }
    if (over) ++res_.overcommits;
    int64_t now = (int64_t)Clock::now() - kEpoch;
    res_.jobs[job].start = now;
    res_.jobs[job].machines = machines;
    // Stored before the events are pushed, as report sends nothing for a job without a placement.
    placed_[job] = std::move(p);
    push(now, STARTED, job);
    // The actual run time decides the end; the daemon is told just the estimate, in arrive.
    push(now + w_.jobs[job].run, COMPLETED, job);
}

// Also runs events that are pushed for `t` while the loop is going. The event is copied and popped
// before it is handled, because a push from within a handler may reorder the queue.
void Replay::happen(int64_t t) {
    while (!events_.empty() && events_.top().t == t) {
        Event_ e = events_.top();
        events_.pop();
        switch (e.kind) {
        case ARRIVE: arrive(e.job); break;
        case STARTED: report(9, e.job); break;
        case COMPLETED: {
            // Reported while the placement is still there, since report reads the dispatch time
            // from it. The CPUs are given back afterwards, and completed_ then brings finished()
            // closer.
            report(10, e.job);
            auto it = placed_.find(e.job);
            if (it != placed_.end()) {
                for (auto& [m, cpus] : it->second.cpus) {
                    in_use_[m] -= cpus;
                    cpus_busy_ -= cpus;
                }
                placed_.erase(it);
            }
            res_.jobs[e.job].end = t;
            ++completed_;
            break;
        }
        }
    }
}

// The schedd's new-jobs request with the one job, through its handler.
void Replay::arrive(size_t job) {
    const Job& j = w_.jobs[job];
    Shape sh = shape(j.procs, o_.cpus);
    SampleJobs set;
    set.schedd = kSchedd;
    // The workload index becomes the job number, which is what lets job_of map a step id back to
    // its job.
    set.first = (int)job;
    set.jobs = 1;
    set.user = string::format("u%d", j.user);
    set.jobClass = kClass;
    set.queueDate = kEpoch + j.submit;
    set.wallHard = j.estimate;
    set.wallSoft = j.estimate;
    set.nodes = sh.nodes;
    set.tasksPerNode = sh.tasks;
    // The request is written out and read back from memory, so the handler decodes it from a
    // stream. The stream reads from `bytes`, which therefore has to stay alive until drive
    // returns.
    std::string bytes = set.record();
    NetRecordStream in(bytes.data(), (int)bytes.size());
    in.skiprecord();
    in.setRouteFlag(7);
    Ref<InboundTransAction> h(new JobNewCommand(in, schedd_), kMe);
    cmdriver::drive(*h, in, schedd_, daemon_->requests().row(7), kMe);
    // A refusal does not stop the replay. The job stays uncompleted, so finished() cannot become
    // true and the run ends through the idle waits; a later refusal overwrites the text.
    if (h->getStatus() == 0) res_.error = "the daemon refused job " + std::to_string(j.id);
}

// A job report of the schedd (9 started, 10 completed with code 0) through
// its handler.
void Replay::report(int number, size_t job) {
    auto it = placed_.find(job);
    if (it == placed_.end()) return;
    NetRecordStream w(XDR_ENCODE);
    string id = string::format("%s.%d.0", kSchedd, (int)job);
    int dispatch = (int)it->second.dispatch;
    // The fields go out in the order id, dispatch time and, for 10 alone, the completion code.
    // They must match what the two handlers read.
    w.route(id);
    w.route(dispatch);
    if (number == 10) {
        int code = 0;
        w.route(code);
    }
    w.endofrecord(TRUE);
    std::string bytes = w.memory_bytes();
    NetRecordStream in(bytes.data(), (int)bytes.size());
    in.skiprecord();
    in.setRouteFlag(number);
    Ref<InboundTransAction> h(number == 9 ? static_cast<InboundTransAction*>(new JobStartedCommand(in, schedd_))
                                          : new JobCompletedCommand(in, schedd_),
                              kMe);
    cmdriver::drive(*h, in, schedd_, daemon_->requests().row(number), kMe);
    if (h->getStatus() == 0) ++res_.reports_refused;
}

}  // namespace

CmResult replay_cm(const Workload& w, const CmOptions& o) {
    // The daemon and its machines live as long as the process: the
    // daemon's objects are process-wide and the replay is its last use.
    static Replay* r = nullptr;
    // A failed build uses up the one replay as well, since r is set before build runs. The result
    // is returned as a copy; its error text tells whether the figures mean anything.
    if (r) {
        CmResult e;
        e.error = "one replay a process";
        return e;
    }
    r = new Replay(w, o);
    if (r->build()) r->run();
    return r->result();
}

}  // namespace replay
