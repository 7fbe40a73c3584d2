// Zorv_standin_startd: one process that plays the startds of a cluster of
// machines, beside the central manager in tests and the demo. It speaks the
// wire format only (no central-manager code).
//
//   Zorv_standin_startd [options] PORT RECORD_FILE
//     --negotiator PORT   the central manager's stream port on 127.0.0.1, or on
//                         the host its master names (67, recorded "67 <host>")
//     --machines N        play N machines named by their loopback addresses:
//                         machine i (from 0) is 127.0.(2 + i / 250).(2 + i % 250)
//     --cpus C --mcms M   each machine's CPUs, split over M multi-chip modules
//                         with two CPUs per physical core
//     --memory MB         each machine's real memory
//     --interval S        seconds between two rounds of reports (0: one round)
//     --adapters          send each machine's adapter list (120) too
//     --region ADDRESS    play the region manager too, from ADDRESS: each
//                         round ends with one heartbeat report (206) of
//                         every machine, up, and a take-down sends one with
//                         every machine down instead of the shutdowns
//     --down-after S      take every machine down S seconds after the start
//     --down-count K      a take-down takes only the first K machines down
//     --up-after S        bring them up again S seconds after the start
//     --schedd PORT       a flushed machine tells the stand-in schedd at
//                         127.0.0.1:PORT, which vacates its steps there
//     --local-machine     play this host's own machine too (named by the host
//                         name, reporting from 127.0.0.1), after the others:
//                         the machine of this host's master
//
// Each round sends every machine's startd report (20) from the machine's own
// address, so the central manager's sender check stays whole. SIGUSR1 takes
// every machine down, or the first K of --down-count (its shutdown, 27, and
// no more reports), SIGUSR2 brings them up again; SIGTERM or SIGINT stops.
//
// Listens on TCP port PORT for orders (0: any; the bound port is written to
// RECORD_FILE.port) and appends one line per order to RECORD_FILE:
// "<number> <local address>" or "<number> <local address> <step id>". The
// machine an order went to answers as a startd does: the step limit (90)
// with an ack of 1; the flush (47) by reporting itself "Flush" at once, the
// resume (46) by reporting itself "Idle" at once, the verify-jobs order (50)
// by reporting at once (each logged "report <address> <state> ok=<0|1>").
// What it sends is counted in lines "round <n> sent=<ok> failed=<failed>".
// Orders from the machine's master: the drain (45) makes the machine report
// itself "Drain" from then on, the resume (46) "Idle"; each, and the class
// drain and resume (85, 86, with their parameters), is then reported to the
// central manager with the same request from the machine's address, as a
// startd does (a resume of a machine the central manager holds flushed or
// suspended is left to the central manager's own resume back). The lines
// are "relay <number> <address> ok=<0|1>".
// A checkpoint update from the master (93) is recorded as "93 <local address>
// <event> <step id> <return code>" and answered 1. Started by Zorv_master
// ("-f" first), it takes its options from ZORV_STANDIN_STARTD_ARGS.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

#include "StandinArgs.h"
#include "StandinManager.h"
#include "StandinRecord.h"
#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvMachineGroup.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
using standin::append_line;

struct Options {
    int negotiator = 0;
    int machines = 1;
    int cpus = 4;
    int mcms = 1;
    int64_t memory = 1024;
    int interval = 0;
    bool adapters = false;
    std::string region;
    int down_after = -1;
    int up_after = -1;
    int down_count = -1;  // machines a take-down takes; -1: every one
    bool local = false;   // --local-machine
    int schedd = 0;       // --schedd
};
Options opt;

std::string address_of(int i) {
    return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(2 + i % 250);
}

// Machines played, this host's own with --local-machine (the last).
int played() { return opt.machines + (opt.local ? 1 : 0); }
bool is_local(int i) { return opt.local && i == opt.machines; }
std::string host_name() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "localhost";
    return h;
}
// The address machine i sends from, and the name it reports.
std::string from_of(int i) { return is_local(i) ? std::string("127.0.0.1") : address_of(i); }
std::string name_of(int i) { return is_local(i) ? host_name() : address_of(i); }

int played_machine_of(const std::string& address);
// The played machine of an address an order came to: a played loopback
// address, else (with --local-machine) this host's own machine; -1 for none.
int machine_of(const std::string& address) {
    int i = played_machine_of(address);
    if (i < 0 && opt.local && address != "?") return opt.machines;
    return i;
}

// The played machine of a loopback address; -1 for none.
int played_machine_of(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return -1;
    uint32_t h = ntohl(a.s_addr);
    int third = (h >> 8) & 0xff, fourth = h & 0xff;
    if ((h >> 16) != 0x7f00 || third < 2 || fourth < 2 || fourth >= 252) return -1;
    int i = (third - 2) * 250 + (fourth - 2);
    return i < opt.machines ? i : -1;
}

// The body of a startd report: the machine-group instance, then the machine.
std::string report_bytes(const std::string& name, bool with_instance, const std::string& state) {
    auto rep = Ref<ZvMachine>::make("standin");
    StringElement n{string(name.c_str())};
    rep->do_insert(ZV_MachineName, &n);
    rep->set_startd_state(state.c_str());
    rep->set_cpus(opt.cpus);
    rep->set_real_memory(opt.memory);
    rep->set_load_average(0.0);
    rep->set_startd_configtime(1000);
    // What a startd of this platform says of its machine.
    rep->set_architecture("x86_64");
    rep->set_opsys("Linux");
    std::vector<int> available, mcms, cores;
    int per_mcm = opt.cpus / (opt.mcms > 0 ? opt.mcms : 1);
    for (int c = 0; c < opt.cpus; ++c) {
        available.push_back(c);
        mcms.push_back(per_mcm > 0 ? c / per_mcm : 0);
        cores.push_back(c / 2);
    }
    rep->set_processor_layout(available, mcms, cores);
    auto gi = Ref<ZvMachineGroupInstance>::make("standin");
    gi->cpus = opt.cpus;
    NetRecordStream w(XDR_ENCODE);
    bool ok = true;
    if (with_instance) {
        Element* g = gi.get();
        ok = w.route(g);
    }
    Element* e = rep.get();
    ok = ok && w.route(e) && w.endofrecord(TRUE);
    return ok ? w.memory_bytes() : std::string();
}

// A report with one opaque buffer (20, 120); 120 reads the answer's list.
struct BufferedReport : OutboundTransAction {
    BufferedReport(int number, std::string bytes) : OutboundTransAction(number, SOCKET_STREAM), bytes_(std::move(bytes)) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        datum d;
        d.dptr = bytes_.data();
        d.dsize = static_cast<int>(bytes_.size());
        status = s.route(d) && s.endofrecord(TRUE);
        if (!status || command() != 120) return;
        s.decode();
        int code = 0;
        status = s.skiprecord();
        while (status && s.route(code) && code != 4001) {
            Element* e = nullptr;
            status = Element::route_decode(s, e);
            if (e) Element::free_decoded(e);
        }
    }
    std::string bytes_;
};

// The region manager's heartbeats of every machine (206), answered with 1.
struct HeartbeatReport : BufferedReport {
    explicit HeartbeatReport(std::string bytes) : BufferedReport(206, std::move(bytes)) {}
    void do_command() override {
        BufferedReport::do_command();
        if (!status) return;
        ZvStream& s = *stream;
        s.decode();
        int ack = 0;
        status = s.skiprecord() && s.route(ack) && ack == 1;
    }
};

std::string heartbeats(int status) {
    NetRecordStream w(XDR_ENCODE);
    int n = opt.machines;
    bool ok = w.route(n);
    for (int i = 0; ok && i < opt.machines; ++i) {
        string name(address_of(i).c_str());
        auto rep = Ref<ZvMachine>::make("standin");
        StringElement nm{name};
        rep->do_insert(ZV_MachineName, &nm);
        rep->setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(status));
        Element* e = rep.get();
        ok = w.route(name) && w.route(e);
    }
    ok = ok && w.endofrecord(TRUE);
    return ok ? w.memory_bytes() : std::string();
}

struct EmptyReport : OutboundTransAction {
    explicit EmptyReport(int n) : OutboundTransAction(n, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override { status = stream->endofrecord(TRUE) ? 1 : 0; }
};

bool send_from(OutboundTransAction* t, const std::string& from) {
    Ref<OutboundTransAction> hold(t, "standin");
    return ZvNetProcess::executeOrder(*t, standin::manager_host().c_str(), opt.negotiator, from.c_str()) != 0;
}

struct Cluster {
    std::mutex lock;
    std::condition_variable cv;
    bool stopping = false;
    int threads = 0;  // reporter and schedule threads still running
    bool down = false;
    int changes = 0;                  // a take-down or bring-up asked for
    std::vector<std::string> states;  // each machine's startd state
};
Cluster cluster;

// Machines 0 to this - 1 go down at a take-down.
int down_machines() { return opt.down_count < 0 ? opt.machines : std::min(opt.down_count, opt.machines); }

// Machine i is taken down (the cluster's lock held).
bool taken_down_locked(int i) { return cluster.down && i < down_machines(); }

bool taken_down(int i) {
    std::lock_guard<std::mutex> g(cluster.lock);
    return taken_down_locked(i);
}

std::string state_of(int i) {
    std::lock_guard<std::mutex> g(cluster.lock);
    return cluster.states[static_cast<size_t>(i)];
}

// Machine i's startd report (and its adapters with --adapters).
bool report(int i) {
    std::string name = name_of(i), from = from_of(i), state = state_of(i);
    bool sent = send_from(new BufferedReport(20, report_bytes(name, true, state)), from);
    if (sent && opt.adapters) sent = send_from(new BufferedReport(120, report_bytes(name, false, state)), from);
    return sent;
}

bool stopping() {
    std::lock_guard<std::mutex> g(cluster.lock);
    return cluster.stopping;
}

// Counts a thread of the cluster from its start to its end: the process
// ends only after the last one (they use objects that exit destroys).
struct ClusterThread {
    ClusterThread() = default;
    ~ClusterThread() {
        std::lock_guard<std::mutex> g(cluster.lock);
        cluster.threads--;
        cluster.cv.notify_all();
    }
};

void start_cluster_thread(void (*fn)(void*), const char* name) {
    {
        std::lock_guard<std::mutex> g(cluster.lock);
        cluster.threads++;
    }
    int rc = Thread::start(Thread::default_attrs, fn, nullptr, 0, name);
    if (rc < 0 && rc != Thread::QUEUED) {
        std::lock_guard<std::mutex> g(cluster.lock);
        cluster.threads--;
    }
}

void round_of_reports(int round) {
    int ok = 0, failed = 0;
    for (int i = 0; i < played() && !stopping(); ++i)
        if (!taken_down(i)) (report(i) ? ok : failed)++;
    append_line("round " + std::to_string(round) + " sent=" + std::to_string(ok) + " failed=" + std::to_string(failed) +
                "\n");
    if (!opt.region.empty()) {
        bool sent = send_from(new HeartbeatReport(heartbeats(HB_UP)), opt.region);
        append_line(std::string("heartbeats up ok=") + (sent ? "1" : "0") + "\n");
    }
}

void take_down() {
    if (!opt.region.empty()) {
        bool sent = send_from(new HeartbeatReport(heartbeats(HB_DOWN)), opt.region);
        append_line(std::string("heartbeats down ok=") + (sent ? "1" : "0") + "\n");
        return;
    }
    int ok = 0;
    for (int i = 0; i < down_machines(); ++i) ok += send_from(new EmptyReport(27), address_of(i)) ? 1 : 0;
    append_line("down sent=" + std::to_string(ok) + "\n");
}

void set_down(bool down) {
    std::lock_guard<std::mutex> g(cluster.lock);
    cluster.down = down;
    cluster.changes++;
    cluster.cv.notify_all();
}

// --down-after and --up-after, in the order of their times.
void schedule_main(void*) {
    ClusterThread counted;
    const auto start = std::chrono::steady_clock::now();
    struct Change {
        int at;
        bool down;
    };
    std::vector<Change> changes;
    if (opt.down_after >= 0) changes.push_back({opt.down_after, true});
    if (opt.up_after >= 0) changes.push_back({opt.up_after, false});
    if (changes.size() == 2 && changes[1].at < changes[0].at) std::swap(changes[0], changes[1]);
    for (const Change& c : changes) {
        {
            std::unique_lock<std::mutex> g(cluster.lock);
            if (cluster.cv.wait_until(g, start + std::chrono::seconds(c.at), [] { return cluster.stopping; })) return;
        }
        append_line(std::string("schedule ") + (c.down ? "down" : "up") + "\n");
        set_down(c.down);
    }
}

void reporter_main(void*) {
    ClusterThread counted;
    int round = 0;
    std::unique_lock<std::mutex> g(cluster.lock);
    bool was_down = false;
    while (!cluster.stopping) {
        bool down = cluster.down;
        g.unlock();
        if (down && !was_down) take_down();
        // The machines a take-down leaves up go on reporting.
        if (!down || down_machines() < opt.machines) round_of_reports(++round);
        was_down = down;
        g.lock();
        int seen = cluster.changes;
        if (opt.interval <= 0) {
            cluster.cv.wait(g, [&] { return cluster.stopping || cluster.changes != seen; });
        } else {
            cluster.cv.wait_for(g, std::chrono::seconds(opt.interval),
                                [&] { return cluster.stopping || cluster.changes != seen; });
        }
    }
}

// The order's local address: the machine it was sent to.
std::string local_address(ZvStream& s) {
    auto* rs = dynamic_cast<NetRecordStream*>(&s);
    string local, remote;
    if (!rs || rs->endpoints(local, remote) != 0) return "?";
    std::string l = local.str();
    return l.substr(0, l.rfind(':'));
}

// The flush, resume and verify-jobs orders: the machine's state as its
// startd then has it, reported at once.
void answer_by_report(int number, const std::string& address) {
    int i = machine_of(address);
    if (i < 0) return;
    std::string state;
    {
        std::lock_guard<std::mutex> g(cluster.lock);
        std::string& st = cluster.states[static_cast<size_t>(i)];
        if (number == 47) st = "Flush";
        else if (number == 46) st = "Idle";
        if (taken_down_locked(i)) return;  // a machine taken down does not report
        state = st;
    }
    bool sent = report(i);
    append_line("report " + address + " " + state + " ok=" + (sent ? "1" : "0") + "\n");
}

// ---- orders from the machine's master, reported to the central manager

// A request with the bytes of one record (the parameters) or none.
struct RelayedOrder : OutboundTransAction {
    RelayedOrder(int number, std::string body) : OutboundTransAction(number, SOCKET_STREAM), body_(std::move(body)) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = 1;
        if (!body_.empty()) {
            Element* e = nullptr;
            NetRecordStream r(body_.data(), static_cast<int>(body_.size()));
            r.skiprecord();
            status = Element::route_decode(r, e) && s.route(e);
            if (e) Element::free_decoded(e);
        }
        if (status) status = s.endofrecord(TRUE);
    }
    std::string body_;
};

// Resumes the central manager still owes (it holds the machine flushed or
// suspended and sends 46 back), by machine.
std::vector<int> owed_resumes;

// 45, 46, 85 and 86 from the master: the machine's state changes, and the
// order goes on to the central manager. False for any other order (and
// for the central manager's own resume back).
bool relay_from_master(ZvStream& s, const std::string& address) {
    const int n = s.command();
    if (n != 45 && n != 46 && n != 85 && n != 86) return false;
    int i = machine_of(address);
    if (i < 0) return false;
    std::string body;
    if (n == 85 || n == 86) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return true;
        NetRecordStream w(XDR_ENCODE);
        bool ok = w.route(e) && w.endofrecord(TRUE);
        Element::free_decoded(e);
        if (!ok) return true;
        body = w.memory_bytes();
    }
    std::string state;
    {
        std::lock_guard<std::mutex> g(cluster.lock);
        if (owed_resumes.size() < static_cast<size_t>(played())) owed_resumes.resize(static_cast<size_t>(played()), 0);
        std::string& st = cluster.states[static_cast<size_t>(i)];
        if (n == 46 && owed_resumes[static_cast<size_t>(i)] > 0) {
            owed_resumes[static_cast<size_t>(i)]--;
            return false;  // the central manager's resume back
        }
        if (n == 46 && (st == "Flush" || st == "Suspend")) owed_resumes[static_cast<size_t>(i)]++;
        else if (n == 46) st = "Idle";
        if (n == 45) st = "Drain";
        state = st;
    }
    bool sent = send_from(new RelayedOrder(n, body), from_of(i));
    append_line("relay " + std::to_string(n) + " " + address + " ok=" + (sent ? "1" : "0") + "\n");
    if (n == 45 || n == 46) {
        bool reported = report(i);
        append_line("report " + address + " " + state + " ok=" + (reported ? "1" : "0") + "\n");
    }
    return true;
}

// A flushed machine's running steps are vacated: the stand-in schedd is
// told (--schedd).
struct FlushedNotice : OutboundTransAction {
    explicit FlushedNotice(std::string name) : OutboundTransAction(standin::MACHINE_FLUSHED, SOCKET_STREAM), name_(std::move(name)) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        string n(name_.c_str());
        status = s.route(n) && s.endofrecord(TRUE);
    }
    std::string name_;
};

void tell_schedd_flushed(const std::string& address) {
    const int i = machine_of(address);
    if (i < 0 || opt.schedd <= 0) return;
    Ref<OutboundTransAction> t(new FlushedNotice(name_of(i)), "standin");
    const bool sent = ZvNetProcess::executeOrder(*t, "127.0.0.1", opt.schedd) != 0;
    append_line("flushed " + name_of(i) + " ok=" + (sent ? "1" : "0") + "\n");
}

int record_order(ZvStream& s, Machine*, void*) {
    const std::string address = local_address(s);
    std::string line = std::to_string(s.command()) + " " + address;
    s.decode();
    if (s.command() == 90) {
        string id;
        int kind = 0;
        bool ok = s.route(id) && s.route(kind);
        append_line(line + " " + (ok ? id.str() + " " + std::to_string(kind) : std::string("?")) + "\n");
        if (!ok) return 0;
        s.encode();
        int one = 1;
        return s.route(one) && s.endofrecord(TRUE) ? 1 : 0;
    }
    if (s.command() == 93) {
        // A checkpoint update from the master: recorded, answered 1.
        Ref<CkptUpdateData> u(new CkptUpdateData, "standin 93");
        Element* e = u.get();
        bool ok = Element::route_decode(s, e);
        append_line(line + " " +
                    (ok ? std::to_string(u->event) + " " + u->stepId.str() + " " + std::to_string(u->returnCode)
                        : std::string("?")) +
                    "\n");
        if (!ok) return 0;
        s.encode();
        int one = 1;
        return s.route(one) && s.endofrecord(TRUE) ? 1 : 0;
    }
    // The next request's header read skips the body.
    append_line(line + "\n");
    if (relay_from_master(s, address)) return s.get_fd() >= 0 ? 1 : 0;
    if (s.command() == 46 || s.command() == 47 || s.command() == 50) answer_by_report(s.command(), address);
    if (s.command() == 47) tell_schedd_flushed(address);
    return s.get_fd() >= 0 ? 1 : 0;
}

class StandinStartd : public NetProcess {
public:
    explicit StandinStartd(int port) : port_(port) {}
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return "Zorv_standin_startd"; }
    int initialize(int argc, char** argv) override {
        int rc = NetProcess::initialize(argc, argv);
        CommandTable* t = commandTable();
        for (int n = 1; n < t->size(); n++) t->set(n, "Recorded", &record_order);
        t->set(67, "CMnotify", &standin::follow_manager);
        return rc;
    }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
        registerSignal(SIGUSR1);
        registerSignal(SIGUSR2);
    }
    void startThreads() override {
        startStreamConnectionThread();
        waitListenersOpen();
        standin::write_port(streamPort());
        if (opt.negotiator > 0) start_cluster_thread(&reporter_main, "standin startd");
        if (opt.down_after >= 0 || opt.up_after >= 0) start_cluster_thread(&schedule_main, "standin schedule");
    }
    void handleSigterm() override { stop(); }
    void handleSigint() override { stop(); }
    void handleSigusr1() override { set_down(true); }
    void handleSigusr2() override { set_down(false); }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> g(cluster.lock);
            cluster.stopping = true;
            cluster.cv.notify_all();
        }
        shutdown();
    }
    int port_;
};

int usage(const char* me) {
    std::fprintf(stderr,
                 "usage: %s [--negotiator PORT] [--machines N] [--cpus C] [--mcms M] [--memory MB] [--interval S] "
                 "[--adapters] [--region ADDRESS] [--down-after S] [--up-after S] [--down-count K] [--local-machine] [--schedd PORT] "
                 "PORT RECORD_FILE\n",
                 me);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    standin::master_args(argc, argv, "ZORV_STANDIN_STARTD_ARGS");
    std::vector<const char*> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--negotiator" && has) opt.negotiator = std::atoi(argv[++i]);
        else if (a == "--machines" && has) opt.machines = std::atoi(argv[++i]);
        else if (a == "--cpus" && has) opt.cpus = std::atoi(argv[++i]);
        else if (a == "--mcms" && has) opt.mcms = std::atoi(argv[++i]);
        else if (a == "--memory" && has) opt.memory = std::atoll(argv[++i]);
        else if (a == "--interval" && has) opt.interval = std::atoi(argv[++i]);
        else if (a == "--adapters") opt.adapters = true;
        else if (a == "--region" && has) opt.region = argv[++i];
        else if (a == "--down-after" && has) opt.down_after = std::atoi(argv[++i]);
        else if (a == "--up-after" && has) opt.up_after = std::atoi(argv[++i]);
        else if (a == "--down-count" && has) opt.down_count = std::atoi(argv[++i]);
        else if (a == "--local-machine") opt.local = true;
        else if (a == "--schedd" && has) opt.schedd = std::atoi(argv[++i]);
        else if (a.rfind("--", 0) == 0) return usage(argv[0]);
        else pos.push_back(argv[i]);
    }
    if (pos.size() != 2 || opt.machines < (opt.local ? 0 : 1) || opt.machines > 250 * 250 || opt.cpus < 1 || opt.mcms < 1 ||
        opt.negotiator < 0)
        return usage(argv[0]);
    standin::record_path() = pos[1];
    cluster.states.assign(static_cast<size_t>(played()), "Idle");
    // The class orders' parameters are passed on.
    register_policy_specifications();
    StandinStartd s(std::atoi(pos[0]));
    char* args[] = {argv[0], nullptr};
    int rc = s.main(1, args);
    std::unique_lock<std::mutex> g(cluster.lock);
    cluster.stopping = true;
    cluster.cv.notify_all();
    cluster.cv.wait(g, [] { return cluster.threads == 0; });
    return rc;
}
