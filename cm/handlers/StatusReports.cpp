/*
 * Receives the daemons' status messages and applies them to the machine objects. A large report
 * passes through two halves: an inbound transaction reads the body into a buffer, and a local
 * transaction takes over the bytes and decodes them later from memory on the machine's queue.
 * Counters under one mutex bound what may wait; an accepted report is counted before it is queued
 * and uncounted once, after it is applied or when it is destroyed. The shutdown and
 * daemons-run-here messages are small, so they change the machine directly under its lock.
 */
#include "cm/handlers/StatusReports.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "cm/machines/MachineServices.h"
#include "cm/records/SchedulerService.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/ZvStream.h"

// ---------------------------------------------------------------- buffer

void ReportBuffer::clear() {
    // The bytes are released with free, so whatever is stored in d_ has to come from malloc.
    // Resetting both fields makes a second call harmless.
    std::free(d_.dptr);
    d_.dptr = nullptr;
    d_.dsize = 0;
}

void ReportBuffer::adopt(const std::string& bytes) {
    clear();
    // An empty string still gets one byte, so a null pointer afterwards means that the allocation
    // failed, not that the input was empty. On failure the buffer stays empty with size 0.
    d_.dptr = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
    if (!d_.dptr) return;
    std::memcpy(d_.dptr, bytes.data(), bytes.size());
    d_.dsize = static_cast<int>(bytes.size());
}

bool ReportBuffer::read(ZvStream& s, unsigned cap) {
    // The old bytes go first, so a failed read cannot leave an earlier report behind to be taken
    // for the new one.
    clear();
    s.decode();
    return s.route(d_, cap) != 0;
}

// ---------------------------------------------------------------- the base

InboundColTransAction::InboundColTransAction(ZvStream& s, Machine* m)
    : InboundTransAction(s, m), peer_(dynamic_cast<cmMachine*>(m)) {}

void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The driver refuses a sender without a machine object.
    if (!peer_) zvexcept("InboundColTransAction created with zvmachine NULL.");
    MachineLock l(peer_, "virtual void InboundColTransAction::log_trans_start()");
    peer_->flags |= cmMachine::contacted;
}

bool InboundColTransAction::read_body(ReportBuffer& b, unsigned cap, const char* message) {
    stream->decode();
    if (b.read(*stream, cap)) return true;
    // Limited by machine name, so one machine that keeps failing does not fill the log.
    dprintf_limited(peer_->name().c_str(), D_ALWAYS, message, peer_->name().c_str());
    status = 0;
    return false;
}

namespace {
// The reports waiting on the local queues, by machine and in all.
struct Waiting {
    // Guards every field below, including the per-machine entries; the static readers take it too.
    std::mutex m;
    struct Peer {
        int reports = 0;
        int64_t bytes = 0;
    };
    // An entry exists only while its machine has a report waiting. The raw pointer is a usable key
    // because each counted transaction holds a reference to its machine.
    std::unordered_map<const cmMachine*, Peer> peers;
    int reports = 0;
    int64_t bytes = 0;
    int64_t since_trim = 0;  // bytes handed off since the heap was last trimmed
};
Waiting& waiting_reports() {
    // Allocated once and never deleted, so a transaction destroyed late in process exit can still
    // uncount itself.
    static Waiting* w = new Waiting;
    return *w;
}

// The caller holds w.m. With 3 reports waiting a fourth fits and a fifth does not; with 12 MiB
// waiting from the machine, a report of 4 MiB just reaches the 16 MiB bound and is accepted. A
// machine without an entry counts as zero, and the lookup adds none.
bool room_locked(Waiting& w, const cmMachine* m, int64_t bytes) {
    auto it = w.peers.find(m);
    int reports = it == w.peers.end() ? 0 : it->second.reports;
    int64_t mine = it == w.peers.end() ? 0 : it->second.bytes;
    return reports < StatusLocalTransaction::MAX_WAITING_REPORTS &&
           mine + bytes <= StatusLocalTransaction::MAX_WAITING_PEER_BYTES &&
           w.bytes + bytes <= StatusLocalTransaction::MAX_WAITING_BYTES;
}
}  // namespace

StatusLocalTransaction::StatusLocalTransaction(int number, cmMachine* m, ReportBuffer& body, bool lock_free)
    : OutboundTransAction(number, SOCKET_STREAM), machine_(m, "StatusLocalTransaction"), lock_free_(lock_free) {
    // The bytes change hands: the inbound half keeps none.
    body_.take(body);
}

// Covers a transaction that was refused or never run. After a completed do_command both calls find
// nothing left to do.
StatusLocalTransaction::~StatusLocalTransaction() {
    body_.clear();
    uncount();
}

void StatusLocalTransaction::uncount() {
    // The test is for below zero because an empty report is counted with 0 bytes and still
    // occupies a place.
    if (counted_ < 0) return;
    bool trim = false;
    {
        Waiting& w = waiting_reports();
        std::lock_guard<std::mutex> g(w.m);
        auto it = w.peers.find(machine_.get());
        // Erasing the entry drops its byte total as well, so the subtraction is needed only while
        // other reports of the machine remain.
        if (it != w.peers.end() && --it->second.reports <= 0) w.peers.erase(it);
        else if (it != w.peers.end()) it->second.bytes -= counted_;
        w.reports--;
        w.bytes -= counted_;
        // The sum grows across reports until a trim: after 3 MiB and then 2 MiB, 5 MiB reaches the
        // 4 MiB threshold once nothing waits. Below the threshold it is kept and adds to the next
        // burst.
        if (w.reports == 0 && w.since_trim >= TRIM_AFTER_BYTES) {
            w.since_trim = 0;
            trim = true;
        }
    }
    counted_ = -1;
    // The buffers are freed; glibc would keep their pages.
    if (trim) malloc_trim(0);
}

bool StatusLocalTransaction::room_for(const cmMachine* m, int64_t bytes) {
    // The answer can be outdated as soon as the mutex is released. hand_off therefore makes its
    // own check and does not rely on this one.
    Waiting& w = waiting_reports();
    std::lock_guard<std::mutex> g(w.m);
    return room_locked(w, m, bytes);
}

int StatusLocalTransaction::waiting() {
    Waiting& w = waiting_reports();
    std::lock_guard<std::mutex> g(w.m);
    return w.reports;
}

int64_t StatusLocalTransaction::waiting_bytes() {
    Waiting& w = waiting_reports();
    std::lock_guard<std::mutex> g(w.m);
    return w.bytes;
}

int StatusLocalTransaction::set_thread_control() {
    return lock_free_ ? Thread::loseControl() : Thread::gainControl();
}

void StatusLocalTransaction::do_command() {
    {
        // The inner scope ends the stream before the buffer it reads from is freed.
        NetRecordStream mem(body_.bytes(), XDR_DECODE);
        mem.skiprecord();
        apply(mem);
    }
    // Freed before uncounting, so the bytes stay counted as long as they occupy memory, and a trim
    // started by uncount finds them already released.
    body_.clear();
    uncount();
}

bool StatusLocalTransaction::hand_off(StatusLocalTransaction* t) {
    // Keeps the transaction, and through it the machine, alive for the log line below; on refusal,
    // dropping this reference releases it.
    Ref<StatusLocalTransaction> hold(t, "StatusLocalTransaction::hand_off");
    cmMachine* m = t->machine_.get();
    int64_t bytes = t->body_.bytes().dsize;
    {
        Waiting& w = waiting_reports();
        std::lock_guard<std::mutex> g(w.m);
        // Check and count happen under one lock, so two threads cannot both take the last place.
        // Counting comes before queueing because the queue may run the transaction, and uncount
        // it, at once.
        if (room_locked(w, m, bytes)) {
            Waiting::Peer& p = w.peers[m];
            p.reports++;
            p.bytes += bytes;
            w.reports++;
            w.bytes += bytes;
            w.since_trim += bytes;
            t->counted_ = bytes;
        }
    }
    if (t->counted_ < 0) {
        dprintf_limited(m->name().c_str(), D_ALWAYS,
                        "Refused report %s from %s: %d of its reports wait to be applied, or too many bytes of "
                        "reports wait.\n",
                        transaction_name(t->command()).c_str(), m->name().c_str(), MAX_WAITING_REPORTS);
        return false;
    }
    return t->machine_->queueLocal(t) != 0;
}

// ---------------------------------------------------------------- startd

void StartdInfoInboundTransaction::do_command() {
    ReportBuffer b;
    if (!read_body(b, MACHINE_REPORT_CAP, "Cannot receive context buffer from startd at %s\n")) return;
    dprintfx(D_REQUEST, "@@@ StartdInfo machine %s\n", peer_->name().c_str());
    // The constructor moves the bytes out of b, so b is empty from here on whether or not the
    // report is accepted.
    if (!StatusLocalTransaction::hand_off(new StartdInfoLocalTransaction(peer_, b))) status = 0;
}

void StartdInfoLocalTransaction::apply(ZvStream& s) { machine_->startdInfo(s); }

namespace {
const char* const adapters_fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";

struct NotCurrentAdapters : AdapterFunctor {
    int operator()(ZvSwitchAdapter* a) override {
        a->make_not_current();
        return 1;
    }
};
}  // namespace

void SendAllAdaptersInboundTransaction::do_command() {
    ReportBuffer b;
    if (!read_body(b, MACHINE_REPORT_CAP,
                   "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n"))
        return;
    dprintfx(D_REQUEST, "@@@ SendAllAdapters machine %s\n", peer_->name().c_str());
    // A refused report gets no answer on the stream; the request just fails.
    if (!StatusLocalTransaction::hand_off(new SendAllAdaptersLocalTransaction(peer_, b))) {
        status = 0;
        return;
    }
    // Senders below version 91 are sent no answer, though their report is already queued. The
    // answer says nothing about whether the report has been applied.
    if (remoteVersion() < 91) return;
    ZvStream& s = *stream;
    s.encode();
    struct Item {
        ZV_Specification code;
        int value;
    } items[] = {{ZV_ClusterSchedulerType, ZvConfig::this_cluster->scheduler_type()},
                 {ZV_ClusterPreemptionSupport, ZvConfig::this_cluster->preemption_support()}};
    for (const Item& it : items) {
        // route takes a modifiable variable, so the code is copied out of the const item.
        int code = it.code;
        int ok = s.route(code);
        if (ok) {
            Element* e = Element::allocate_int(it.value);
            ok = s.route(e);
            // Released whether or not the send succeeded, before the result is looked at.
            e->deallocate();
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", adapters_fn, specification_name(it.code));
            status = 0;
            return;
        }
    }
    int end = ZV_ClusterAttributesEnd;
    if (!s.route(end) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data.\n", adapters_fn);
        status = 0;
    }
}

void SendAllAdaptersLocalTransaction::apply(ZvStream& s) {
    cmMachine* m = machine_.get();
    dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", m->name().c_str());
    // Read whole into a scratch machine before anything is changed.
    int read = 0;
    // Decoding is done before any lock is requested, so a long report does not hold up other users
    // of the machine.
    Ref<ZvMachine> scratch = ZvMachine::read_report(s, m->name(), adapters_fn, read);
    // The order is serverpath, then machine, then machine group; code that takes several of these
    // has to keep it to avoid a deadlock.
    ReadGuard sp(serverpath_lock(), adapters_fn, "serverpath");
    dprintfx(D_LOCK, " LOCK: Requested lock for zvmachine for machine %s in %s\n", m->name().c_str(),
             "SendAllAdaptersInboundTransaction::do_command");
    MachineLock ml(m, adapters_fn);
    dprintfx(D_LOCK, " LOCK: Acquired lock for zvmachine for machine %s in %s\n", m->name().c_str(),
             "SendAllAdaptersInboundTransaction::do_command");
    if (cmMachineGroup* g = m->machineGroup()) {
        dprintfx(D_LOCK, "%s: Requesting lock for machine group %p.\n", adapters_fn, (void*)g);
        WriteGuard gg(g->lock(), adapters_fn);
        dprintfx(D_LOCK, "%s: Acquired lock for machine group %p.\n", adapters_fn, (void*)g);
        g->setPending(m);
        // Unlocked by hand so that the group is free during the adapter work below.
        gg.unlock();
        dprintfx(D_LOCK, "%s: Released lock for machine group %p.\n", adapters_fn, (void*)g);
    }
    // Runs whether or not the report could be read. For a manager the adapters it manages are
    // marked too, and it is told of the change afterwards.
    for (ZvAdapter* a : m->adapters()) {
        a->make_not_current();
        if (a->isType(ZvAdapter::KIND_MANAGER)) {
            auto* mgr = static_cast<ZvAdapterManager*>(a);
            NotCurrentAdapters f;
            mgr->traverse(f);
            mgr->managedAdaptersChanged();
        }
    }
    if (read) {
        m->screen_reported_resources(*scratch);
        m->copy_reported_from(*scratch);
    } else {
        dprintf_limited(m->name().c_str(), D_ALWAYS,
                        "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd "
                        "at %s\n",
                        m->name().c_str());
    }
    // The scheduler is told only when the evaluation returns nonzero, and is called with the
    // serverpath and machine locks still held.
    if (m->evalMachineStatus()) running_scheduler().inform_changes(m);
    dprintfx(D_LOCK, " LOCK: Released lock for zvmachine for machine %s in %s\n\n", m->name().c_str(),
             "SendAllAdaptersInboundTransaction::do_command");
}

void StartdShutdownCommand::do_command() {
    static const char* const fn = "virtual void StartdShutdownCommand::do_command()";
    dprintfx(D_REQUEST | D_ALWAYS, "@@@ StartdShutdown machine %s\n", peer_->name().c_str());
    dprintfx(D_LOCK, " LOCK: Requested lock for zvmachine for machine %s in StartdShutdownCommand::do_command\n",
             peer_->name().c_str());
    // Held to the end, so others who take the lock see the time stamp, running flag, availability
    // and state change together.
    MachineLock ml(peer_, fn);
    dprintfx(D_LOCK, " LOCK: Acquired lock for zvmachine for machine %s in StartdShutdownCommand::do_command\n",
             peer_->name().c_str());
    peer_->time_stamp = static_cast<int>(Clock::now());
    peer_->set_startd_running(0);
    peer_->flags &= ~cmMachine::startd_available;
    peer_->set_startd_state("Down");
    peer_->update_serverpath();
    dprintfx(D_LOCK, " LOCK: Released lock for zvmachine for machine %s in StartdShutdownCommand::do_command\n\n",
             peer_->name().c_str());
}

// ---------------------------------------------------------------- master

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    dprintfx(D_REQUEST, "@@@ SendDaemonsRunsHere\n");
    ZvStream& s = *stream;
    const char* who = s.peerKey();
    s.decode();
    int startd_runs_here = -1, schedd_runs_here = -1;
    // A value that cannot be read is stored as -1 (unknown); the request
    // counts as failed.
    status = s.route(startd_runs_here);
    if (!status) dprintf_limited(who, D_ALWAYS, "Could not receive startd_runs_here from %s\n", who);
    if (!status) startd_runs_here = -1;
    // Read even when the first value failed, so one unreadable value does not discard the other: a
    // first value of 1 followed by a failed read stores 1 and -1, with status 0.
    int schedd_read = s.route(schedd_runs_here);
    if (!schedd_read) dprintf_limited(who, D_ALWAYS, "Could not receive schedd_runs_here from %s\n", who);
    if (!schedd_read) schedd_runs_here = -1;
    if (!schedd_read) status = 0;
    // A value that was read is 0 or 1; anything else refuses the request
    // and nothing is stored.
    auto flag = [](int v) { return v == -1 || v == 0 || v == 1; };
    if (!flag(startd_runs_here) || !flag(schedd_runs_here)) {
        dprintf_limited(who, D_ALWAYS, "Refused startd_runs_here %d and schedd_runs_here %d from %s: each is 0 or 1.\n",
                        startd_runs_here, schedd_runs_here, who);
        status = 0;
        return;
    }
    // The lookup result may be null or another kind of machine, and both are refused here before
    // the lock is taken.
    auto* m = dynamic_cast<cmMachine*>(machine_);
    if (!m) {
        dprintf_limited(who, D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", who);
        status = 0;
        return;
    }
    MachineLock l(m, fn);
    m->set_startd_runs_here(startd_runs_here);
    m->set_schedd_runs_here(schedd_runs_here);
}
