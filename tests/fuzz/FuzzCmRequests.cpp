#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <cstring>

#include "FuzzTargets.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/Install.h"
#include "cm/handlers/NewJobs.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/daemon/cm.h"
#include "cm/machines/ScheddHooks.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Install.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

namespace zvfuzz {

namespace {

constexpr int kStartds = 4;

// The daemon object with the handlers installed, the schedd machine the
// requests come from and the startd machines that report (each with a
// local queue, where a status report is applied), made once.
struct CmFixture {
    cm* daemon = nullptr;
    cmMachine* schedd = nullptr;
    cmMachine* startd[kStartds] = {};
    Ref<MachineQueue> local[kStartds];
    std::set<std::string> machines;  // the names filed by the fixture
};

std::string host_name() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "localhost";
    return h;
}

cmMachine* configured_machine(const char* name) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(name, 1));
    ConfigRef cfg = ZvConfig::current();
    MachineLock l(m, "fuzz");
    m->configure(*cfg, cfg->stanza_or_default(name, STANZA_MACHINE));
    m->cmInit(name);
    return m;
}

CmFixture& fixture() {
    static CmFixture* f = [] {
        auto* x = new CmFixture;
        ConfigSource src;
        src.config_text =
            "NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\n"
            "MACHPRIO = 0 - (LoadAvg)\nSTART = TRUE\nZORV_ADMIN = admin\nZORV_USERID = zorv\n";
        // This host is a machine of every role, so that the driver admits
        // the daemons' requests that arrive from it.
        src.admin_text =
            "schedd1: type = machine\nalice: type = user\nstaff: type = group\nsmall: type = class\n"
            "node1: type = machine\n  class = small(2)\n  max_starters = 2\n"
            "node2: type = machine\n  class = small(2)\n"
            "node3: type = machine\nnode4: type = machine\n" +
            host_name() +
            ": type = machine\n  schedd_runs_here = true\n  startd_runs_here = true\n  region_manager = 1\n";
        ConfigErrors errs;
        ZvConfig::load(src, &errs);
        x->daemon = new cm;
        machine_monitor::install(*x->daemon);
        // The planner's daemon, which the daemon-information request's
        // analysis reads the machines through.
        cmscheduler::install(x->daemon->context());
        // Every built handler in the request table, and the orders they
        // queue, as the composition root installs them.
        x->daemon->set_installer(&cmhandlers::install);
        static char prog[] = "Zorv_negotiator";
        static char* argv[] = {prog, nullptr};
        x->daemon->initialize(1, argv);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        x->schedd = configured_machine("schedd1");
        x->schedd->setVersion(ZV_PROTOCOL_VERSION, ZV_PROTOCOL_VERSION);
        for (int i = 0; i < kStartds; ++i) {
            std::string n = "node" + std::to_string(i + 1);
            x->startd[i] = configured_machine(n.c_str());
            x->local[i] = Ref<MachineQueue>::make("fuzz", (n + " local").c_str());
            x->startd[i]->setLocalQueue(x->local[i].get());
        }
        for (const Ref<Machine>& m : Machine::all_machines()) x->machines.insert(m->name().str());
        return x;
    }();
    return *f;
}

// A memory stream over one record holding `n` bytes.
struct Record {
    std::string bytes;
    NetRecordStream s;
    Record(const uint8_t* data, size_t n, int request)
        : bytes(mark(n) + std::string(reinterpret_cast<const char*>(data), n)),
          s(bytes.data(), (int)bytes.size(), XDR_DECODE) {
        s.skiprecord();
        s.setRouteFlag(request);
    }
    static std::string mark(size_t n) {
        std::string m(4, '\0');
        uint32_t v = htonl(0x80000000u | (uint32_t)n);
        std::memcpy(&m[0], &v, 4);
        return m;
    }
};

template <class T>
int run(NetRecordStream& s, cmMachine* m) {
    Ref<T> t(new T(s, m), "fuzz");
    while (!t->reExecute()) {
    }
    Thread::loseControl();
    return t->getStatus();
}

// The jobs a report left on the new-jobs list are filed, as the dispatch
// thread files them.
void file_new_jobs(cm& c) {
    static const char* const me = "fuzz file_new_jobs";
    SimpleVector<cmJob*> jobs(0, 5);
    {
        UpdateQueuesLock uq(me);
        c.take_new_jobs(jobs);
        c.process_received_steps(jobs);
    }
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(me);
}

void fault(const char* what) {
    std::fprintf(stderr, "fuzz_cmrequests: %s\n", what);
    std::abort();
}

// Every step of the schedd is terminated, as a reset answered with no jobs
// does, and the next input starts from a daemon that holds no job: a step
// or job left filed is a fault. Machines the input made are dropped.
void clear_daemon(CmFixture& f) {
    static const char* const me = "fuzz clear_daemon";
    cm& c = *f.daemon;
    cmMachine* m = f.schedd;
    for (const Ref<cmStep>& s : m->schedd_steps(me)) cmMachine::set_verify_on(s.get(), nullptr, nullptr);
    m->verify_steps();
    if (c.paths.global_steppath.count() != 0) fault("a step is still filed after every step was terminated");
    if (c.paths.jobpath.count() != 0) fault("a job is still filed after every step was terminated");
    if (m->schedd_steppath.count() != 0) fault("the schedd still lists a step after every step was terminated");
    for (cmMachine* x : f.startd)
        if (x->running_steps.count() + x->pending_steps.count() != 0)
            fault("a machine still runs a step after every step was terminated");
    for (int i = 0; i < 2000 && cmMachine::outstanding_update_threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (Ref<Machine>& x : Machine::all_machines()) {
        std::string n = x->name().str();
        x.reset();
        if (!f.machines.count(n)) Machine::remove_machine(n.c_str());
    }
}

// Startd reports, one after the other in the record, to node1, node2, ...
// (a report naming another machine is refused), until one is not read.
void startd_reports(CmFixture& f, NetRecordStream& s) {
    for (int i = 0; i < 2 * kStartds; ++i)
        if (!f.startd[i % kStartds]->startdInfo(s)) break;
}

// A row whose handler is built: the table's entry is not the refusal of
// a handler that is not built yet.
bool built(const CommandTableEntry* e) { return e && e->run && e->run != &CommandDriver<UnbuiltRequest>::run; }

// The sender as authentication names it: a daemon's request comes from
// root on this host (which the driver admits), or with flag 0x4 from
// alice (which it refuses); a user's request from alice, or with flag 0x4
// from the administrator.
void identify(NetRecordStream& s, const RequestEntry& e, unsigned flags) {
    ZvPeerIdentity id;
    id.method = ZV_AUTH_MUNGE;
    id.originAddress = "local";
    const bool other = flags & 0x4;
    if (e.peer == RequestPeer::User) {
        id.uid = other ? 1001 : 1000;
        id.userName = other ? "admin" : "alice";
    } else {
        id.uid = other ? 1000 : 0;
        id.userName = other ? "alice" : "root";
    }
    s.setIdentity(id);
}

// The peer machine of a request: the schedd's, a startd machine (node1 +
// flags & 3) for the machines' and the daemons' requests, none for a
// user's.
Machine* sender(CmFixture& f, const RequestEntry& e, unsigned flags) {
    switch (e.peer) {
    case RequestPeer::Schedd: return f.schedd;
    case RequestPeer::User: return nullptr;
    default: return f.startd[flags & 3];
    }
}

// What the dispatch thread does after a request: the new jobs filed, the
// status reports applied on their machines' local queues, the job reports'
// pending status updates run.
void settle(CmFixture& f) {
    file_new_jobs(*f.daemon);
    for (Ref<MachineQueue>& q : f.local)
        if (!q->wait_idle(30000)) fault("a machine's local queue did not drain");
    WriteGuard sp(f.daemon->machines.serverpath_lock, "fuzz");
    UpdateQueuesLock uq("fuzz");
    f.daemon->processPendingStatusUpdates();
}

constexpr int kSessionRequests = 16;

// The request numbers whose handler an input has run (admitted), since the
// process began.
std::set<int>& driven() {
    static std::set<int> numbers;
    return numbers;
}

// Requests one after the other, each "number, flags, length (2 bytes,
// big-endian), record" (the last takes what is left), run through the
// daemon's request table as an arriving request is: the row's driver
// admits it, runs its handler and counts it. Numbers without a built
// handler are skipped.
void session(CmFixture& f, const uint8_t* p, size_t n) {
    const CommandTable* table = f.daemon->commandTable();
    for (int k = 0; k < kSessionRequests && n >= 4; ++k) {
        const int number = p[0];
        const unsigned flags = p[1];
        const size_t len = std::min<size_t>((size_t(p[2]) << 8) | p[3], n - 4);
        const uint8_t* body = p + 4;
        p += 4 + len;
        n -= 4 + len;
        const RequestEntry* e = request_entry(number);
        const CommandTableEntry* run = table->get(number);
        if (!e || !built(run)) continue;
        Record r(body, len, number);
        identify(r.s, *e, flags);
        if (e->peer == RequestPeer::User || !(flags & 0x4)) driven().insert(number);
        run->run(r.s, sender(f, *e, flags), run->arg);
        settle(f);
    }
}

}  // namespace

// Byte 0 picks the request and bit 7 whether the schedd is up before it.
// Its low bits 0 to 10 pick one request run by its handler (7, 171, 19,
// 23, 22, 180, 24, the schedd's answer to a send-all-jobs order 25 or 181,
// startd reports, or a job sent and then sent again), the rest of the
// input being the record as the daemon reads it; for the job sent again,
// two bytes (big-endian) give the length of the first report, the second
// follows it. The jobs that reach the new-jobs list are filed. Above 10,
// the rest is a session of requests of any number whose handler is built
// (`session`).
int fuzz_cmrequests(const uint8_t* data, size_t size) {
    quiet_log();
    if (size < 1) return 0;
    CmFixture& f = fixture();
    enum { STARTD = 1000, RESENT = 1001 };
    static const int requests[] = {7, 171, 19, 23, 22, 180, 24, SEND_ALL_JOBS, SEND_ALL_JOBS_REMOTE, STARTD, RESENT};
    constexpr unsigned kChoices = sizeof requests / sizeof requests[0];
    const unsigned choice = data[0] & 0x7f;
    const int request = choice < kChoices ? requests[choice] : 0;
    const uint8_t* body = data + 1;
    size_t n = size - 1;

    cmMachine* m = f.schedd;
    {
        MachineLock l(m, "fuzz");
        if (data[0] & 0x80)
            m->flags |= cmMachine::schedd_up;
        else
            m->flags &= ~cmMachine::schedd_up;
    }
    if (choice >= kChoices) {
        session(f, body, n);
    } else if (request == RESENT) {
        size_t first = n >= 2 ? std::min<size_t>((size_t(body[0]) << 8) | body[1], n - 2) : 0;
        Record a(body + 2 * (n >= 2), first, 7);
        run<JobNewCommand>(a.s, m);
        file_new_jobs(*f.daemon);
        size_t skip = 2 * (n >= 2) + first;
        Record b(body + skip, n - skip, 7);
        run<JobNewCommand>(b.s, m);
    } else {
        if (request < STARTD) driven().insert(request);
        Record r(body, n, request == STARTD ? 20 : request);
        switch (request) {
        case 7: run<JobNewCommand>(r.s, m); break;
        case 171: run<RecurringJobArrivedCommand>(r.s, m); break;
        case 19: run<ScheddInfoInboundTransaction>(r.s, m); break;
        case 23: run<ScheddInfoCommand>(r.s, m); break;
        case 22: case 180: run<ScheddResetCommand>(r.s, m); break;
        case 24: run<ScheddShutdownCommand>(r.s, m); break;
        case STARTD: startd_reports(f, r.s); break;
        default: schedd_hooks().receive_all_jobs(m, r.s, request); break;
        }
    }
    file_new_jobs(*f.daemon);
    clear_daemon(f);
    return 0;
}

std::vector<int> cm_built_requests() {
    const CommandTable* table = fixture().daemon->commandTable();
    int count = 0;
    const RequestEntry* rows = request_entries(count);
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        if (built(table->get(rows[i].number))) out.push_back(rows[i].number);
    return out;
}

std::vector<int> cm_driven_requests() { return {driven().begin(), driven().end()}; }

}  // namespace zvfuzz
