// A job with two steps for the element target's seeds (apart from
// FuzzObjects.h, whose test classes share names with the job model's).
#include "zvapi/model/policy/QueryParms.h"
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"

namespace zvfuzz {

// Nothing is freed here: the caller receives the job with its whole tree below it, that is the
// credential and two steps, each with an adapter requirement and one node that holds a task and a
// resource requirement.
Element* sample_job() {
    Job* j = new Job;
    j->setName("sched.example.com.4");
    j->number = 4;
    j->scheddHost = "sched.example.com";
    Credential* c = new Credential;
    c->uname = "alice";
    c->uid = 1000;
    j->credential(c);
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::allocate();
        s->number = n;
        j->steps().addStep(s);
        // Runs once the step has its number and its place in the job, because a step id such as
        // schedd1.30.0 names the job as well as the step.
        s->createId();
        // Step 0 is idle and step 1 running, so one job carries both a waiting and a started step.
        s->state = n ? STATE_RUNNING : STATE_IDLE;
        s->machines = {"m1"};
        s->stepVars()->jobClass = "batch";
        s->stepVars()->environment = {"A=1"};
        s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI"));
        ::Node* node = new ::Node;
        Task* t = new Task;
        t->setNumTasks(2);
        TaskInstance* i = new TaskInstance;
        i->cpuUsage.cpus.set(3);
        t->addInstance(i);
        node->addTask(t);
        node->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 2));
        s->addNode(node);
    }
    return j;
}

}  // namespace zvfuzz

// The record payloads of the central manager's requests from schedd
// "schedd1": new-job reports (whole and cut short) and a machine report.
#include <cmath>
#include <limits>

#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/WireTestUtil.h"

namespace zvfuzz {

namespace {
// Asks SampleJobs for job 0 of a series that begins at `number`, so the job made has that very
// number. The caller owns it and deletes it after routing.
Job* schedd_job(int number, int steps) {
    SampleJobs sj;
    sj.schedd = "schedd1";
    sj.first = number;
    sj.steps = steps;
    Job* j = sj.make(0);
    UiList<Step>::cursor_t c = nullptr;
    // Steps of job 3 carry a reservation id. The "recurring" payload is the one that asks for this
    // number.
    if (number == 3)
        for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) s->reservationId = "res.1";
    return j;
}

// Runs `fn` on an encoding stream in memory, closes the record and returns its payload. The
// target's Record puts its own 4-byte mark in front of the bytes, so a seed must not bring one
// along. `fn` is called before this returns, which is why the callers' lambdas may capture locals
// by reference.
std::string payload_of(const std::function<int(ZvStream&)>& fn) {
    NetRecordStream w(XDR_ENCODE);
    fn(w);
    w.endofrecord(TRUE);
    return zvtest::record_payload(w.memory_bytes());
}

// Puts the steps in a vector, in list order, so that a seed can pick one by index. The pointers
// still belong to the job and are of no use once it is deleted.
std::vector<Step*> steps_of(Job* j) {
    std::vector<Step*> v;
    // A null cursor makes the first next() start at the head of the list; a null step ends the
    // loop.
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) v.push_back(s);
    return v;
}

// The callers use the result without a test, so the step must have at least one node, as the steps
// of SampleJobs are taken to have.
Node* first_node(Step* s) {
    UiList<Node>::cursor_t c = nullptr;
    return s->nodes.list().next(c);
}

// The report of one job of schedd1 (number, steps), changed by `change`,
// then the end element.
std::string one_job(int number, int steps, const std::function<void(Job*)>& change) {
    return payload_of([&](ZvStream& w) {
        SampleJobs sj;
        sj.schedd = "schedd1";
        sj.first = number;
        sj.steps = steps;
        Job* j = sj.make(0);
        // The change comes before routing, so the edits end up in the record; `change` must not
        // keep the job, which is deleted below.
        change(j);
        Element* e = j;
        int ok = w.route(e);
        // The bytes are in the stream by now, so the job can go whether or not it was routed.
        delete j;
        IntegerElement last(1);
        // The end element follows only a job that was routed whole.
        return ok && last.route(w);
    });
}

// The step's first node runs on the named machine.
void place_on(Step* s, const char* machine) {
    // The machine type is registered once, ahead of the first node_machines<ZvMachine> call below,
    // however many steps are placed.
    static bool installed = [] {
        install_node_machine_list<ZvMachine>();
        return true;
    }();
    (void)installed;
    // This machine carries nothing but its name. With locate set on the list, the name is what the
    // receiver has to find its own machine by, so it should be one that the target's fixture
    // configures, node1 to node4.
    auto m = Ref<ZvMachine>::make("seed");
    StringElement n{string(machine)};
    m->do_insert(ZV_MachineName, &n);
    auto* u = new NodeMachineUsage;
    u->count = 1;
    auto* l = node_machines<ZvMachine>(first_node(s), true);
    l->locate = 1;  // the daemon's own machine of the name
    l->insert_last(m.get(), u);
    // The step's list of names is set along with the node's machine list, so that the two agree in
    // the report.
    s->machines = {machine};
}

// A startd report: the machine-group instance, then the machine.
struct Startd {
    // Seeds fill these by position, so the order of the fields matters: {"node1", 1, 8, 10000} is
    // a load of 1, 8 cpus and a swap space of 10000, while {"node3"} takes all the defaults.
    const char* name;
    double load = 1.0;
    int cpus = 8;
    int64_t swap = 0;
};
// Writes the reports back to back into one record. The target hands them to node1 to node4 by
// position and then starts again, so a fifth report goes to node1 (4 % 4 = 0). A report has to
// name the machine whose turn it is, or it is refused and the reading stops there.
std::string startd_reports(const std::vector<Startd>& reports) {
    return payload_of([&](ZvStream& w) {
        for (const Startd& r : reports) {
            auto rep = Ref<ZvMachine>::make("seed");
            StringElement n{string(r.name)};
            rep->do_insert(ZV_MachineName, &n);
            rep->set_startd_state("Idle");
            rep->set_load_average(r.load);
            rep->set_cpus(r.cpus);
            rep->set_startd_configtime(1000);
            rep->set_swap_space(r.swap);
            auto gi = Ref<ZvMachineGroupInstance>::make("seed");
            // The group instance gets the same cpu count as the machine, so an odd value such as
            // -8 arrives by both ways.
            gi->cpus = r.cpus;
            Element* g = gi.get();
            Element* e = rep.get();
            // The group instance has to go out first, as the reader expects the pair in that
            // order; a failed route ends the record at this report.
            if (!w.route(g) || !w.route(e)) return 0;
        }
        return 1;
    });
}
}  // namespace

// Jobs whose filing once ended or swelled the daemon, and reports of held
// jobs sent again in states that are not theirs.
std::vector<std::pair<std::string, std::string>> cm_filing_payloads() {
    // Each entry is a name for the seed and the payload of one job report. The job numbers 10 to
    // 14 differ from entry to entry, so the seeds do not depend on one another.
    std::vector<std::pair<std::string, std::string>> out;
    // Five seeds of a two-step job in which the first step arrives in the given state and the
    // second stays as SampleJobs made it, so filing has to go on past a first step that is not
    // simply waiting.
    for (int st : {STATE_TERMINATED, STATE_PENDING, STATE_RUNNING, STATE_PREEMPTED, STATE_RESUME_PENDING})
        out.push_back({"first-ends-" + std::to_string(st),
                       one_job(10, 2, [st](Job* j) { steps_of(j)[0]->state = st; })});
    // One node may grow to 1 << 29 = 536870912 instances. The number fits an int, but work or
    // memory spent per instance would swell with it.
    out.push_back({"instances", one_job(11, 1, [](Job* j) {
                       Node* n = first_node(steps_of(j)[0]);
                       n->maxInstances = 1 << 29;
                   })});
    // Each node asks for 1073741825 instances, which fits an int, but the two together ask for
    // 2147483650, which is 3 above the largest 32-bit int. It is the sum over the nodes that
    // overflows, not a single count.
    out.push_back({"instances-sum", one_job(12, 1, [](Job* j) {
                       Step* s = steps_of(j)[0];
                       first_node(s)->minInstances = first_node(s)->maxInstances = (1 << 30) + 1;
                       Node* second = new Node;
                       second->minInstances = second->maxInstances = (1 << 30) + 1;
                       Task* t = new Task;
                       t->setNumTasks(1);
                       // The added node gets a task of its own, so that it differs from the first
                       // in its counts and not by being empty.
                       second->addTask(t);
                       s->addNode(second);
                   })});
    out.push_back({"start-date", one_job(13, 1, [](Job* j) {
                       // The largest int64: adding even one second to this date overflows.
                       steps_of(j)[0]->stepVars()->startDate = std::numeric_limits<int64_t>::max();
                   })});
    // The first step arrives already running on node1 although the daemon has never started it;
    // the second step has no machine.
    out.push_back({"running", one_job(14, 2, [](Job* j) {
                       Step* s = steps_of(j)[0];
                       s->state = STATE_RUNNING;
                       place_on(s, "node1");
                   })});
    return out;
}

// Pairs of reports: a job filed, then sent again with its first step in
// another state.
std::vector<std::pair<std::string, std::string>> cm_resent_payloads() {
    std::vector<std::pair<std::string, std::string>> out;
    // `held` is the first step's state in the report that files the job, `sent` its state in the
    // report that follows. In seven of the pairs the step is already on a machine when the second
    // report comes; the last pair goes from idle to running.
    struct { int held, sent; } cases[] = {
        {STATE_RUNNING, STATE_REJECTED}, {STATE_RUNNING, STATE_VACATED}, {STATE_PENDING, STATE_SUBMISSION_ERR},
        {STATE_STARTING, STATE_HOLD}, {STATE_RUNNING, STATE_DEFERRED}, {STATE_PENDING, STATE_NOT_QUEUED},
        {STATE_RUNNING, STATE_COMPLETED}, {STATE_IDLE, STATE_RUNNING},
    };
    for (auto c : cases) {
        auto as = [](int st) {
            return [st](Job* j) {
                Step* s = steps_of(j)[0];
                s->state = st;
                // An idle step gets no machine; a step in any other state is placed on node1, even
                // one reported as rejected or completed, so the second report still names the
                // machine it was on.
                if (st != STATE_IDLE) place_on(s, "node1");
            };
        };
        // Both reports are of job 20 with two steps, so the second one meets the job that the
        // first one filed.
        std::string a = one_job(20, 2, as(c.held)), b = one_job(20, 2, as(c.sent));
        std::string len;
        // The target reads these two bytes, high byte first, to find where the first report ends:
        // one of 300 bytes gives 1 and 44, since 1 * 256 + 44 = 300. Two bytes reach to 65535, so
        // the first report must not be longer.
        len += char((a.size() >> 8) & 0xff);
        len += char(a.size() & 0xff);
        out.push_back({std::to_string(c.held) + "-" + std::to_string(c.sent), len + a + b});
    }
    return out;
}

// Startd reports of node1..node4, in turn.
std::vector<std::pair<std::string, std::string>> cm_startd_payloads() {
    // NaN compares false with every number, itself included, so in "loads" node3 has no place in
    // an order by load. There node1 reports -3 and later -2, so its own value changes while the
    // others stay put.
    const double nan = std::nan("");
    // In "swap" node1 goes from 10000 to the smallest int64, and the difference between the two
    // does not fit an int64. In "cpus" node2 sends the smallest int, which has no positive
    // counterpart. In "other-name" the first report names node2 when it is node1's turn, so it is
    // refused.
    return {
        {"loads", startd_reports({{"node1", -3}, {"node2", -1}, {"node3", nan}, {"node4", -1}, {"node1", -2}})},
        {"swap", startd_reports({{"node1", 1, 8, 10000}, {"node2", 1, 8, 0}, {"node3"}, {"node4"},
                                 {"node1", 1, 8, std::numeric_limits<int64_t>::min()}})},
        {"cpus", startd_reports({{"node1", 1, -8}, {"node2", 1, std::numeric_limits<int>::min()}})},
        {"other-name", startd_reports({{"node2"}})},
        {"infinite", startd_reports({{"node1", std::numeric_limits<double>::infinity()}})},
    };
}

// Sessions of requests through the request table: each request is its
// number, flags, length (2 bytes, big-endian) and record.
namespace {
struct Sent {
    // Sent as one byte, so a request number has to lie between 0 and 255.
    int number;
    std::string record;
    // Bits 0 and 1 choose the sending machine, 0 for node1 and 1 for node2, where the request
    // comes from a machine. Bit 2 (value 4) swaps the sender's identity: a user's request then
    // comes from the administrator, a daemon's request from an ordinary user.
    int flags = 0;
};
// Joins the requests in the layout that the target's own session function takes apart. Request 20
// with flags 1 and a record of 300 bytes becomes 20, 1, 1, 44 and then the record. The target
// stops after 16 requests, so entries beyond the sixteenth would have no effect.
std::string session(const std::vector<Sent>& sent) {
    std::string out;
    for (const Sent& r : sent) {
        // A number above 127, such as 206, may turn negative as a char, but the target reads the
        // byte as unsigned and gets 206 back.
        out += char(r.number);
        out += char(r.flags);
        out += char((r.record.size() >> 8) & 0xff);
        out += char(r.record.size() & 0xff);
        out += r.record;
    }
    return out;
}
// A job report: the step id, the dispatch time where the report has one,
// then its own fields.
std::string step_report(const char* id, bool with_time, const std::function<int(ZvStream&)>& more = {}) {
    return payload_of([&](ZvStream& w) {
        string sid(id);
        int t = 0;
        // The && chain fixes the order on the wire and stops at the first part that fails. Without
        // `with_time` the time is left out altogether, not sent as 0, and an empty `more` adds
        // nothing.
        return w.route(sid) && (!with_time || w.route(t)) && (!more || more(w));
    });
}
// A machine's report whose body is one buffer holding `bytes`.
std::string buffered(const std::string& bytes) {
    // Wraps one payload in another: the record holds a single datum, and the datum's bytes are the
    // report itself. `bytes` is read while payload_of runs, so a temporary passed by the caller
    // lives long enough.
    return payload_of([&](ZvStream& w) {
        datum d;
        d.dptr = const_cast<char*>(bytes.data());
        d.dsize = static_cast<int>(bytes.size());
        return w.route(d);
    });
}
// A parameter object as one element, filled by `fill`.
template <class P, class Fill>
std::string parms(Fill fill) {
    // P must be constructible from an int and have route(). `fill` sets the fields before the
    // object is routed, and the object is gone when the payload is returned.
    return payload_of([&](ZvStream& w) {
        P p(0);
        fill(p);
        return p.route(w);
    });
}
// A query's parameters: the flags and the names (host or class list).
std::string query_parms(int flags, std::vector<const char*> names, bool classes = false) {
    return payload_of([&](ZvStream& w) {
        auto q = Ref<QueryParms>::make("query_parms", 0);
        q->query_flags = flags;
        // All the names go into one list, chosen by `classes`; the other list stays empty.
        for (const char* n : names) (classes ? q->classlist : q->hostlist).insert(n);
        Element* e = q.get();
        return w.route(e);
    });
}
}  // namespace

// Every input starts from a daemon that holds no job, so a session about steps sends a job report
// (7) first. The order within a session matters for the same reason: a request can act only on
// what the ones before it left behind.
std::vector<std::pair<std::string, std::string>> cm_session_payloads() {
    // Job 30 has two steps, which the requests below name schedd1.30.0 and schedd1.30.1; nothing
    // in it is changed.
    const std::string idle = one_job(30, 2, [](Job*) {});
    // Job 31 has a single step, schedd1.31.0, running on node1. The requests that need a step
    // already at work name this one.
    const std::string running = one_job(31, 1, [](Job* j) {
        Step* s = steps_of(j)[0];
        s->state = STATE_RUNNING;
        place_on(s, "node1");
    });
    auto code = [](int c) {
        // `c` is captured by value because the function runs after `code` has returned. It is
        // copied to `v` since a captured value is const inside the lambda, while route works on a
        // variable it could also decode into.
        return std::function<int(ZvStream&)>([c](ZvStream& w) {
            int v = c;
            return w.route(v);
        });
    };
    auto named = [](const char* m) {
        // The pointer is captured, not the text, so `m` must outlive the function; the callers
        // pass string literals, which do.
        return std::function<int(ZvStream&)>([m](ZvStream& w) {
            string n(m);
            return w.route(n);
        });
    };
    const double nan = std::nan("");
    return {
        // A step's road: starting, started, completed.
        {"road", session({{7, idle},
                          {114, step_report("schedd1.30.0", false)},
                          {9, step_report("schedd1.30.0", true)},
                          {10, step_report("schedd1.30.0", true, code(0))},
                          {179, step_report("schedd1.30.1", false)},
                          {176, step_report("schedd1.30.1", true)},
                          {8, step_report("schedd1.30.1", true)}})},
        // A running step vacated, rejected, preempted and resumed, and
        // the relayed forms.
        {"running", session({{7, running},
                             {98, step_report("schedd1.31.0", false)},
                             {99, step_report("schedd1.31.0", false)},
                             {12, step_report("schedd1.31.0", true)},
                             {11, step_report("schedd1.31.0", true, named("node1"))},
                             {175, step_report("schedd1.31.0", true)},
                             {177, step_report("schedd1.31.0", true)},
                             {174, step_report("schedd1.31.0", true, named("node2"))},
                             {178, step_report("schedd1.31.0", true, code(3))}})},
        // The step limit (90) and the checkpoint update (93) of a running
        // step from its machine.
        {"limits", session({{7, running},
                            {90, step_report("schedd1.31.0", false, code(1))},
                            {90, step_report("schedd1.31.0", false, code(2)), 1},
                            {93, step_report("schedd1.31.0", false, code(0))}})},
        // The machines' reports: a startd's, its adapters, its shutdown,
        // the region manager's heartbeats, the cleaning of machines and the
        // daemons that run where.
        {"machines", session({{20, buffered(startd_reports({{"node1"}}))},
                              {20, buffered(startd_reports({{"node2", nan}})), 1},
                              {120, buffered(std::string())},
                              {206, buffered(payload_of([](ZvStream& w) {
                                   // The count is 1 and one machine name follows it.
                                   int n = 1;
                                   string m("node1");
                                   return w.route(n) && w.route(m);
                               }))},
                              {21, payload_of(named("node2"))},
                              {169, payload_of(code(0))},
                              {27, std::string()}})},
        // The schedd's own requests and the fair-share ones, from a daemon,
        // from a user and from the administrator.
        {"schedd-and-users", session({{19, std::string()},
                                      {23, std::string()},
                                      {153, std::string()},
                                      {154, std::string()},
                                      {154, std::string(), 4},
                                      {155, std::string(), 4},
                                      {156, payload_of(named("schedd1"))},
                                      {24, std::string()}})},
        // Job control on an idle and a running step, by the owner and by
        // the administrator: hold, release, priority, favour, preempt,
        // resume, cancel, the scheduler and the daemon information.
        {"job-control", session({{7, idle},
                                 {7, running},
                                 {40, parms<ZvHoldParms>([](ZvHoldParms& h) { h.steplist.insert("schedd1.30.0"); })},
                                 {40, parms<ZvHoldParms>([](ZvHoldParms& h) {
                                      // The release names the whole job while the hold before it
                                      // named one step, so it reaches step 0, which is held, and
                                      // step 1, which is not.
                                      h.hold_type = ZvHoldParms::HOLD_RELEASE;
                                      h.joblist.insert("schedd1.30");
                                  })},
                                 {40, parms<ZvHoldParms>([](ZvHoldParms& h) { h.hold_type = 1; }), 4},
                                 {38, parms<ZvPrioParms>([](ZvPrioParms& p) {
                                      // A relative priority: the 30 is a change to the step's
                                      // present priority, not the new value.
                                      p.prio_type = ZvPrioParms::PRIO_RELATIVE;
                                      p.prio_value = 30;
                                      p.steplist.insert("schedd1.30.1");
                                  })},
                                 {42, parms<ZvFavorjobParms>([](ZvFavorjobParms& f) { f.steplist.insert("schedd1.30.0"); }), 4},
                                 {41, parms<ZvFavoruserParms>([](ZvFavoruserParms& f) { f.userlist.insert("alice"); }), 4},
                                 {95, parms<ZvPreemptParms>([](ZvPreemptParms& p) { p.step_id = "schedd1.31.0"; }), 4},
                                 {95, parms<ZvPreemptParms>([](ZvPreemptParms& p) {
                                      // The resume picks its steps by user, whereas the preemption
                                      // before it named schedd1.31.0 by id. It comes second so
                                      // that there can be a preempted step to resume.
                                      p.preempt_type = ZvPreemptParms::RESUME;
                                      p.userlist.insert("alice");
                                  }), 4},
                                 {134, parms<CmdParms>([](CmdParms&) {}), 4},
                                 {82, parms<ZvDaemonInfoParms>([](ZvDaemonInfoParms& d) { d.data_kinds = 0x80; })},
                                 {39, parms<ZvCancelParms>([](ZvCancelParms& c) { c.joblist.insert("schedd1.30"); })}})},
        // Job queries of a user and a schedd over a queue of one job.
        {"queries", session({{7, idle},
                             {31, payload_of([](ZvStream& w) {
                                  QueryParms q;
                                  q.query_flags = QueryParms::QUERY_ALL;
                                  Element& e = q;
                                  return w.route(e);
                              }), 4},
                             {31, payload_of([](ZvStream& w) {
                                  QueryParms q;
                                  q.query_flags = QueryParms::QUERY_USER | QueryParms::QUERY_CLASS;
                                  q.userlist.insert("alice");
                                  q.steplist.insert("schedd1.30.0");
                                  Element& e = q;
                                  return w.route(e);
                              }), 4},
                             {147, payload_of([](ZvStream& w) {
                                  QueryParms q;
                                  q.query_flags = QueryParms::QUERY_ALL;
                                  Element& e = q;
                                  return w.route(e);
                              })}})},
        // The machine, cluster and class queries of the status commands.
        {"status-queries", session({{20, buffered(startd_reports({{"node1"}}))},
                                    {32, query_parms(1, {})},
                                    {32, query_parms(0x41, {}), 4},
                                    {32, query_parms(0x40, {"node1", "node1", "nosuchhost"})},
                                    {32, query_parms(0, {})},
                                    {18, query_parms(1, {})},
                                    {18, query_parms(0, {}), 4},
                                    {119, query_parms(1, {})},
                                    {119, query_parms(0x20, {"small", "nosuchclass"}, true), 4}})},
        // Modifications of an idle step by its owner and the administrator
        // (wall clock, class), and an external start naming a machine.
        {"modify-and-start", session({{7, idle},
                                      {35, parms<ZvModifyParms>([](ZvModifyParms& m) {
                                           // The type word and the added value belong together:
                                           // word 3 goes with an integer, word 4 in the next
                                           // request with a string.
                                           m.type_words = {3};
                                           m.add_int(30);
                                           m.steplist.insert("schedd1.30.0");
                                       })},
                                      {35, parms<ZvModifyParms>([](ZvModifyParms& m) {
                                           m.type_words = {4};
                                           // "small" is a class that the target's fixture defines,
                                           // on node1 and node2 as well.
                                           m.add_string("small");
                                           m.steplist.insert("schedd1.30.1");
                                       }), 4},
                                      {84, parms<ZvStartParms>([](ZvStartParms& st) {
                                           st.step_id = "schedd1.30.0";
                                           // node1 is listed twice, so the list has two entries
                                           // but one distinct machine.
                                           st.machines = {"node1", "node1"};
                                       }), 4}})},
        // Reservations: one of a machine by the administrator and one by a
        // user, and a waiting step bound to it.
        {"reservations", session({{20, buffered(startd_reports({{"node1"}}))},
                                  {7, idle},
                                  {123, parms<ZvMakeReservationParms>([](ZvMakeReservationParms& r) {
                                       // A start far in the future keeps the reservation from
                                       // beginning while the input runs.
                                       r.start_time = 4102444800;  // 2100-01-01
                                       r.duration = 600;
                                       r.data_type = RESERVATION_BY_NODE;
                                       r.number_of_nodes = 1;
                                       r.schedd_host = "schedd1";
                                       // Together with schedd_host this gives the id schedd1.1.r,
                                       // which the bind request below refers to.
                                       r.reservation_number = 1;
                                   }), 4},
                                  {123, parms<ZvMakeReservationParms>([](ZvMakeReservationParms& r) {
                                       // The same start and duration as the first reservation, so
                                       // the two ask for machines over the same period, this one
                                       // for node1 by name.
                                       r.start_time = 4102444800;
                                       r.duration = 600;
                                       r.data_type = RESERVATION_BY_HOSTLIST;
                                       r.host_list = {"node1"};
                                       r.reservation_number = 2;
                                   })},
                                  {126, parms<ZvBindParms>([](ZvBindParms& b) {
                                       b.step_list = {"schedd1.30.0"};
                                       b.reservation_id = "schedd1.1.r";
                                   }), 4}})},
        // A reservation changed, listed and removed by the administrator,
        // and the schedd's exchange of its reservations after a restart.
        {"reservation-changes",
         session({{20, buffered(startd_reports({{"node1"}, {"node2"}}))},
                  {123, parms<ZvMakeReservationParms>([](ZvMakeReservationParms& r) {
                       r.start_time = 4102444800;  // 2100-01-01
                       r.duration = 600;
                       r.data_type = RESERVATION_BY_NODE;
                       r.number_of_nodes = 1;
                       r.schedd_host = "schedd1";
                       // Number 3 makes the id schedd1.3.r, which the change and the removal below
                       // must repeat exactly to reach this reservation.
                       r.reservation_number = 3;
                   }), 4},
                  {124, parms<ZvChangeReservationParms>([](ZvChangeReservationParms& c) {
                       c.reservation_id = "schedd1.3.r";
                       // Both kinds here add to what is there: the duration goes from 600 to 610
                       // and the nodes from 1 to 2. That is why node1 and node2 both report at the
                       // start of the session.
                       c.duration_kind = RESERVATION_ADD_DURATION;
                       c.duration_value = 10;
                       c.node_kind = RESERVATION_ADD_NUM_NODE;
                       c.number_of_nodes = 1;
                   }), 4},
                  {127, query_parms(QueryParms::QUERY_ALL, {})},
                  {125, parms<ZvRemoveReservationParms>([](ZvRemoveReservationParms& r) {
                       r.ids = {"schedd1.3.r"};
                   }), 4},
                  {132, payload_of([](ZvStream& w) {
                       Reservation r;
                       // No request in this session made schedd1.4.r, so the exchange brings the
                       // daemon a reservation it does not get from the earlier steps.
                       r.id = "schedd1.4.r";
                       r.schedd_host = "schedd1";
                       r.owner = "alice";
                       r.start_time = 4102444800;
                       // Setup begins 60 seconds before the start.
                       r.setup_time = 4102444800 - 60;
                       r.duration = 600;
                       r.reserved_nodes = {"node2"};
                       Element* e = &r;
                       IntegerElement end(1);
                       // As in a job report, an end element follows the last object.
                       return w.route(e) && end.route(w);
                   })}})},
        // A daemon's request from a user: refused.
        {"refused", session({{7, idle, 4}, {9, step_report("schedd1.30.0", true), 4}})},
        // The drain, resume and flush of a machine and of its classes.
        {"drain-resume", session({{20, buffered(startd_reports({{"node1"}}))},
                                  {45, std::string()},
                                  {46, std::string()},
                                  {47, std::string()},
                                  {85, parms<CtlParms>([](CtlParms& c) { c.classlist.insert("allclasses"); })},
                                  {86, parms<CtlParms>([](CtlParms& c) { c.classlist.insert("small"); })}})},
    };
}

// Builds the plain reports: lists of jobs, with or without the end element, and machine reports in
// which schedd1 gives its own state.
std::vector<std::pair<std::string, std::string>> cm_request_payloads() {
    auto jobs = [](std::vector<int> numbers, bool end) {
        return payload_of([&](ZvStream& w) {
            for (int n : numbers) {
                // Job 1 has two steps and the others one, so a list holds jobs of different sizes.
                Job* j = schedd_job(n, n == 1 ? 2 : 1);
                Element* e = j;
                int ok = w.route(e);
                delete j;
                if (!ok) return 0;
            }
            // Stopping here leaves a complete record whose list is never closed: the reader looks
            // for another element after the last job and finds the end of the data. "jobs-cut" is
            // made this way.
            if (!end) return 1;
            IntegerElement last(1);
            return last.route(w);
        });
    };
    auto report = [](int state) {
        return payload_of([state](ZvStream& w) {
            auto rep = Ref<ZvMachine>::make("seed");
            // The report names the same machine that the target uses as the sender of the schedd's
            // requests.
            StringElement n{string("schedd1")};
            rep->do_insert(ZV_MachineName, &n);
            rep->set_schedd_state(state);
            Element* e = rep.get();
            return w.route(e);
        });
    };
    // "recurring" begins with job 3, whose steps carry the reservation id, and goes on with job 2,
    // whose step has none.
    return {{"jobs", jobs({1, 2}, true)}, {"jobs-cut", jobs({1}, false)}, {"recurring", jobs({3, 2}, true)},
            {"report-avail", report(0)}, {"report-down", report(2)}, {"empty", std::string()}};
}

}  // namespace zvfuzz
