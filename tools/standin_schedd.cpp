// Zorv_standin_schedd: a stand-in for a machine's schedd and startd that
// tests and the demo run beside the central manager. It speaks the wire
// format only (no central-manager code).
//
//   Zorv_standin_schedd [options] PORT RECORD_FILE
//     --negotiator PORT   act as a schedd toward the central manager at
//                         127.0.0.1:PORT (reset at start, shutdown at the end)
//     --jobs N --steps M  jobs to submit once the central manager enables the
//                         schedd (118): N jobs of M steps (request 7)
//     --name HOST         the schedd host named in the jobs (default: this host)
//     --user U --group G --class C   owner and class of the jobs
//     --garbage           answer send-all-jobs orders with a record that is
//                         not jobs (a faulty peer)
//
// Listens on TCP port PORT (0: any; the bound port is written to
// RECORD_FILE.port) and appends one line per order received to RECORD_FILE:
// "<number>" or "<number> <step or job id>". What it sends is recorded as
// "sent <number> ..." lines. It answers each order as the central manager
// reads it back: an ack of 1 for the start orders (3, 109, 110), the not-run
// notice (65), machine-down (2) and the step limit (90); all the jobs it has
// submitted for a send-all-jobs order (25, 181). SIGHUP sends a reset again;
// SIGTERM or SIGINT sends the shutdown (24) and stops.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "StandinRecord.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
using standin::append_line;

SampleJobs none() {
    SampleJobs j;
    j.jobs = 0;
    return j;
}

// What the stand-in has submitted, and whether the central manager has
// enabled it (118 received).
struct ScheddState {
    std::mutex lock;
    std::condition_variable cv;
    SampleJobs submitted = none();  // no jobs until request 7 went out
    bool enabled = false;
    bool stopping = false;
};
ScheddState state;

bool answer_int(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// The order's first text (a step or job id), then the rest of its record.
int record_with_id(ZvStream& s, Machine*, void*) {
    string id;
    s.decode();
    bool ok = s.route(id);
    s.skiprecord();
    append_line(std::to_string(s.command()) + (ok ? " " + id.str() : std::string(" ?")) + "\n");
    if (!ok) return 0;
    switch (s.command()) {
    case 2: case 3: case 65: case 90: case 109: case 110:
        return answer_int(s, 1) ? 1 : 0;
    default:
        return 1;
    }
}

bool garbage = false;

// Send all jobs: every job submitted so far, then the end element.
int send_all_jobs(ZvStream& s, Machine*, void*) {
    s.decode();
    if (s.command() == 181) {
        string cluster;
        s.route(cluster);
    }
    s.skiprecord();
    SampleJobs jobs = none();
    {
        std::lock_guard<std::mutex> g(state.lock);
        jobs = state.submitted;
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
    bool ok = jobs.jobs > 0 ? jobs.route(s) : IntegerElement(1).route(s);
    ok = ok && s.endofrecord(TRUE);
    append_line(string::format("sent answer %d jobs=%d ok=%d\n", s.command(), jobs.jobs, ok ? 1 : 0).str());
    return ok ? 1 : 0;
}

// Records the order and skips its body.
int record_request(ZvStream& s, Machine*, void*) {
    s.skiprecord();
    append_line(std::to_string(s.command()) + "\n");
    if (s.command() == 118 || s.command() == 182) {
        std::lock_guard<std::mutex> g(state.lock);
        state.enabled = true;
        state.cv.notify_all();
    }
    return s.get_fd() >= 0 ? 1 : 0;
}

// An order of the schedd with an empty body (22 reset, 24 shutdown).
struct EmptyOrder : OutboundTransAction {
    explicit EmptyOrder(int n) : OutboundTransAction(n, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override { status = stream->endofrecord(TRUE) ? 1 : 0; }
};

int negotiator_port = 0;

int send_order(OutboundTransAction* t) {
    t->get_ref("standin");
    int rc = ZvNetProcess::executeOrder(*t, "127.0.0.1", negotiator_port);
    return rc;
}

void send_empty(int number) {
    auto* o = new EmptyOrder(number);
    int rc = send_order(o);
    o->rel_ref("standin");
    append_line(string::format("sent %d ok=%d\n", number, rc ? 1 : 0).str());
}

// The schedd's side: a reset, then the jobs once the schedd is enabled.
void schedd_main(void* arg) {
    SampleJobs jobs = *static_cast<SampleJobs*>(arg);
    send_empty(22);
    if (jobs.jobs <= 0) return;
    {
        std::unique_lock<std::mutex> g(state.lock);
        if (!state.cv.wait_for(g, std::chrono::seconds(30), [] { return state.enabled || state.stopping; }) ||
            state.stopping) {
            if (!state.stopping) append_line("not enabled within 30 seconds; no jobs sent\n");
            return;
        }
    }
    auto* o = new SampleJobsOrder(jobs);
    // Submitted first: a send-all order that comes meanwhile has them.
    {
        std::lock_guard<std::mutex> g(state.lock);
        state.submitted = jobs;
    }
    int rc = send_order(o);
    append_line(string::format("sent 7 jobs=%d steps=%d ok=%d ack=%d\n", jobs.jobs, jobs.steps, rc ? 1 : 0, o->ack).str());
    o->rel_ref("standin");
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
        for (int n : {2, 3, 65, 90, 109, 110, 148}) t->set(n, "RecordedWithId", &record_with_id);
        for (int n : {25, 181}) t->set(n, "SendAllJobs", &send_all_jobs);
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
        if (negotiator_port > 0) send_empty(24);
        shutdown();
    }
    int port_;
    SampleJobs jobs_;
};

int usage(const char* me) {
    std::fprintf(stderr,
                 "usage: %s [--negotiator PORT] [--jobs N --steps M] [--name HOST] [--user U] [--group G] "
                 "[--class C] [--garbage] PORT RECORD_FILE\n",
                 me);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    SampleJobs jobs;
    jobs.jobs = 0;
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) jobs.schedd = host;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--negotiator" && has) negotiator_port = std::atoi(argv[++i]);
        else if (a == "--jobs" && has) jobs.jobs = std::atoi(argv[++i]);
        else if (a == "--steps" && has) jobs.steps = std::atoi(argv[++i]);
        else if (a == "--name" && has) jobs.schedd = argv[++i];
        else if (a == "--user" && has) jobs.user = argv[++i];
        else if (a == "--group" && has) jobs.group = argv[++i];
        else if (a == "--class" && has) jobs.jobClass = argv[++i];
        else if (a == "--garbage") garbage = true;
        else if (a.rfind("--", 0) == 0) return usage(argv[0]);
        else pos.push_back(argv[i]);
    }
    if (pos.size() != 2 || jobs.jobs < 0 || jobs.steps < 1 || negotiator_port < 0) return usage(argv[0]);
    standin::record_path() = pos[1];
    StandinSchedd s(std::atoi(pos[0]), jobs);
    // The framework reads only the program name.
    char* args[] = {argv[0], nullptr};
    return s.main(1, args);
}
