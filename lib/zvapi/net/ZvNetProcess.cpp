/*
 * Keeps the process's outgoing queues in one map, made on first use, and hands orders to them by
 * destination. The queue methods look the destination up in the current settings, fetch or make
 * its queue under queues_lock_, and enqueue through hand_over after that lock is released. Orders
 * can also bypass the queues and run at once on a new connection through execute_on. The command
 * process adds hooks that must be installed before main or create can use them.
 */
#include "zvapi/net/ZvNetProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/LocalMailer.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

ZvNetProcess* ZvNetProcess::theZvNetProcess = nullptr;
std::atomic<int> ZvNetProcess::Terse{0};
std::atomic<int> ZvNetProcess::Silent{0};
void (*ZvNetProcess::adoptConfig)(ZvConfig*) = nullptr;
ApiProcess* ApiProcess::theApiProcess = nullptr;

namespace {
ApiProcess::ConfigReader config_reader = nullptr;
ApiProcess::ConfigFactory config_factory = nullptr;
}

// The parent is recorded at construction, as check_orphan later compares it with the current one.
ZvNetProcess::ZvNetProcess(int kind) : NetProcess(kind), parent_(getppid()) { theZvNetProcess = this; }

int ZvNetProcess::main(int argc, char** argv) {
    // The configuration is adopted before the framework's main loop starts; a null object skips
    // this step.
    if (ZvConfig* c = allocateConfig()) {
        if (adoptConfig) adoptConfig(c);
        else NET_FATAL("%s: a configuration object was made, but no configuration layer holds it.", myName());
    }
    return NetProcess::main(argc, argv);
}

void ZvNetProcess::usage() {
    dprintfx(D_ALWAYS, "Usage: %s\n", program_name_.empty() ? myName() : program_name_.c_str());
    exit(1);
}

void ZvNetProcess::exit(int status) {
    std::fflush(nullptr);
    ::exit(status);
}

int ZvNetProcess::check_orphan() {
    // A recorded parent of 1 or less means there was no starting process to lose, so such a
    // process is never taken for an orphan.
    if (parent_ <= 1 || getppid() == parent_ || stopping()) return 0;
    dprintfx(D_ALWAYS, "%s: The parent process %d is gone; shutting down.\n",
             program_name_.empty() ? myName() : program_name_.c_str(), int(parent_));
    // The shutdown runs on its own thread, so the caller gets its answer without waiting for it.
    Thread::start(
        Thread::default_attrs, [](void* self) { static_cast<ZvNetProcess*>(self)->shutdown(); }, this, 1,
        "Orphan shutdown");
    return 1;
}

int ZvNetProcess::sendLocalMailAdmin(const string& subject, const string& body) {
    NetSettings s = NetSettings::get();
    // Without configured administrators nothing is sent and the answer is -1.
    if (s.administrators.empty()) return -1;
    LocalMailer m;
    return m.send(s.administrators, subject, body);
}

ZvNetProcess::~ZvNetProcess() {
    std::map<std::string, Ref<MachineQueue>> gone;
    {
        // The map is emptied under the lock but its handles are dropped after it, so no queue is
        // destroyed while queues_lock_ is held.
        std::lock_guard<std::mutex> g(queues_lock_);
        gone.swap(queues_);
    }
    gone.clear();
    // Cleared only if it still names this object; a process constructed later may have replaced
    // it.
    if (theZvNetProcess == this) theZvNetProcess = nullptr;
}

const char* ZvNetProcess::commDirectory() {
    if (comm_dir_.empty()) comm_dir_ = NetSettings::get().communicationDirectory;
    return comm_dir_.c_str();
}

// The caller must hold queues_lock_, which is not recursive. Lookup and insertion under one hold
// keep two threads from making two queues for the same key. A non-null path selects the Unix
// constructor, otherwise kind, host and port are used.
Ref<MachineQueue> ZvNetProcess::queue_locked(const string& key, MachineQueue::Kind kind, const char* host, int port,
                                             const char* path) {
    static const char* const label = "ZvNetProcess::queues_";
    auto it = queues_.find(key.str());
    if (it != queues_.end()) return it->second;
    auto q = path ? Ref<MachineQueue>::make(label, key.c_str(), path)
                  : Ref<MachineQueue>::make(label, key.c_str(), kind, host, port);
    queues_[key.str()] = q;
    return q;
}

Ref<MachineQueue> ZvNetProcess::queueTo(MachineQueue::Kind kind, const char* host, int port) {
    // The kind is part of the key, so a stream queue and a datagram queue to the same host and
    // port stay separate. drop_queues relies on the ":host:port" ending.
    string key = string::format("%d:%s:%d", int(kind), host ? host : "", port);
    std::lock_guard<std::mutex> g(queues_lock_);
    return queue_locked(key, kind, host, port, nullptr);
}

Ref<MachineQueue> ZvNetProcess::queueToUnix(const char* path) {
    string key = string::format("unix:%s", path ? path : "");
    std::lock_guard<std::mutex> g(queues_lock_);
    // A null path becomes "", because queue_locked would otherwise build a host and port queue.
    return queue_locked(key, MachineQueue::QUEUE_UNIX, nullptr, 0, path ? path : "");
}

// An empty handle means there is no destination: the order is freed unless someone holds it, so a
// caller without a reference must not touch it after an answer of 0.
static int hand_over(const Ref<MachineQueue>& q, OutboundTransAction* t) {
    if (!q) {
        t->free_if_unheld();
        return 0;
    }
    return q->enqueue(t);
}

int ZvNetProcess::queueNegotiator(OutboundTransAction* t) {
    NetSettings s = NetSettings::get();
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, s.negotiatorHost.c_str(), s.negotiatorPort), t);
}

// Uses the configured negotiator port but this machine, whatever host the settings name.
int ZvNetProcess::queueLocalNegotiator(OutboundTransAction* t) {
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, "localhost", NetSettings::get().negotiatorPort), t);
}

int ZvNetProcess::queueCollector(OutboundTransAction* t) {
    NetSettings s = NetSettings::get();
    // The collector is reached on the negotiator's host, at its own port.
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, s.negotiatorHost.c_str(), s.collectorPort), t);
}

int ZvNetProcess::queueMaster(OutboundTransAction* t) {
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, "localhost", NetSettings::get().masterPort), t);
}

int ZvNetProcess::queueMasterDgram(OutboundTransAction* t) {
    return hand_over(queueTo(MachineQueue::QUEUE_DGRAM, "localhost", NetSettings::get().masterDgramPort), t);
}

int ZvNetProcess::queueResourceManager(OutboundTransAction* t) {
    NetSettings s = NetSettings::get();
    // With no host or port configured, the empty handle makes hand_over release the order and
    // answer 0.
    if (s.resourceManagerHost.empty() || s.resourceManagerPort <= 0) return hand_over(Ref<MachineQueue>(), t);
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, s.resourceManagerHost.c_str(), s.resourceManagerPort), t);
}

int ZvNetProcess::queueRegionalManager(OutboundTransAction* t) {
    NetSettings s = NetSettings::get();
    if (s.regionalManagerHost.empty() || s.regionalManagerPort <= 0) return hand_over(Ref<MachineQueue>(), t);
    return hand_over(queueTo(MachineQueue::QUEUE_TCP, s.regionalManagerHost.c_str(), s.regionalManagerPort), t);
}

void ZvNetProcess::drop_queues(const char* host, int port) {
    // Queues still in use by a caller go when its handle does; the rest are
    // destroyed here, outside the map's lock (their pending orders released).
    std::vector<Ref<MachineQueue>> gone;
    {
        std::lock_guard<std::mutex> g(queues_lock_);
        string tail = string::format(":%s:%d", host, port);
        for (auto it = queues_.begin(); it != queues_.end();) {
            // Matches the end of the key, so queues of either kind go. For host "cm" and port 96
            // the tail ":cm:96" matches "1:cm:96" but not "1:xcm:96", thanks to its leading colon.
            // The size test comes first because the subtraction would wrap on a shorter key.
            if (it->first.size() >= static_cast<size_t>(tail.length()) &&
                it->first.compare(it->first.size() - tail.length(), tail.length(), tail.str()) == 0) {
                // Shut down before the handle is moved out, as the map entry no longer refers to
                // the queue afterwards.
                it->second->shutdown();
                gone.push_back(std::move(it->second));
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void ZvNetProcess::reset_cm_queues() {
    NetSettings s = NetSettings::get();
    drop_queues(s.negotiatorHost.c_str(), s.negotiatorPort);
    // Negotiator and collector share a host but have separate ports, so each needs its own pass.
    drop_queues(s.negotiatorHost.c_str(), s.collectorPort);
}

void ZvNetProcess::reset_resd_queues() {
    NetSettings s = NetSettings::get();
    drop_queues(s.resourceManagerHost.c_str(), s.resourceManagerPort);
}

void ZvNetProcess::stop_queues() {
    std::vector<Ref<MachineQueue>> held;
    {
        std::lock_guard<std::mutex> g(queues_lock_);
        // Copies the handles so that the wait in stop happens without queues_lock_; a queue's
        // thread that needs the map can then still finish.
        for (auto& q : queues_) held.push_back(q.second);
    }
    for (Ref<MachineQueue>& q : held) q->stop();
}

void ZvNetProcess::shutdown() {
    {
        std::lock_guard<std::mutex> g(queues_lock_);
        // The queues are told first, then the framework. They stay in the map.
        for (auto& q : queues_) q.second->shutdown();
    }
    NetProcess::shutdown();
}

static int execute_on(OutboundTransAction& t, FileDesc* f, int transport) {
    // A failed connection arrives here as null: the order gets status 0 and do_command is not run.
    if (!f) {
        t.status = 0;
        return 0;
    }
    // The control lock is left as the caller had it.
    ControlRestore keep;
    // Declared after keep, so the stream is destroyed before the control lock is put back.
    NetRecordStream s(f, transport);
    return t.executeCommand(s);
}

int ZvNetProcess::executeOrder(OutboundTransAction& t, const char* host, int port, const char* from) {
    return execute_on(t, FileDesc::connect_tcp(host, port, 10000, from), NetRecordStream::TRANSPORT_TCP);
}

int ZvNetProcess::executeOrderUnix(OutboundTransAction& t, const char* path) {
    return execute_on(t, FileDesc::connect_unix(path), NetRecordStream::TRANSPORT_UNIX);
}

void ApiProcess::setConfigReader(ConfigReader r) { config_reader = r; }

void ApiProcess::setConfigFactory(ConfigFactory f) { config_factory = f; }

ZvConfig* ApiProcess::allocateConfig() { return config_factory ? config_factory() : nullptr; }

// With reuse 0 an existing object is kept too, but the configuration is read again.
ApiProcess* ApiProcess::create(int reuse) {
    if (theApiProcess && reuse) return theApiProcess;
    if (!theApiProcess) theApiProcess = new ApiProcess(0);
    if (config_reader) {
        ZvError* err = nullptr;
        if (config_reader(theApiProcess, err) != 0) {
            // A reader that fails without filling the error still leads to a non-null pointer
            // being thrown.
            if (!err) err = new ZvError("The configuration could not be read.");
            throw err;
        }
    }
    return theApiProcess;
}
