/*
 * Decides, together with the masters of other machines, where the central, resource and region
 * managers run. Each role has a FailoverFamily that holds its state; timer ticks and messages
 * reach it through the on_ methods, which take the configuration lock first. The family acts
 * through the host methods further down, which start or stop the manager daemon, queue messages
 * and record the manager's name. configure gives the families their candidates and timing, and
 * before_reconfig has to run ahead of a repeated configure because that clears the role flags.
 */
#include "master/Failover.h"

#include <arpa/inet.h>
#include <syslog.h>

#include "master/FailoverMessages.h"
#include "master/Master.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/api/CmFile.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetSettings.h"

namespace {
// Indexed by FailoverKind, so the order must follow the family constants.
const char* const kRecordFile[FAILOVER_FAMILIES] = {"Zorv_CM", "Zorv_RESD", "Zorv_RegMgr"};

int64_t now() { return static_cast<int64_t>(Clock::now()); }

// The machines of a role keyword, primaries first, then alternates, each in
// the order of the administration file.
std::vector<string> candidates_of(const ZvConfig& c, const char* keyword) {
    std::vector<string> out;
    // One pass per rank keeps the file order within each rank. With A marked 2, B marked 1 and C
    // marked 1, the result is B, C, A; machines with other values are left out.
    for (int want : {1, 2})
        for (const ZvStanza* m : c.stanzas(STANZA_MACHINE))
            if (m->name() != "default" && m->get_int(keyword) == want) out.push_back(m->name());
    return out;
}

int machine_port(const ZvConfig& c, const string& machine, const char* keyword, int cluster_port) {
    const ZvStanza* st = c.machine(machine);
    const int p = st ? st->get_int(keyword) : 0;
    // A missing stanza and an unset or negative port both fall back to the cluster's port.
    return p > 0 ? p : cluster_port;
}
}  // namespace

// Each timer carries only its family's number; the work and the locking happen in on_tick.
void FailoverTimer::IntervalAction() { m_.failover().on_tick(k_); }

MasterFailover::MasterFailover(Master& m) : m_(m) {
    // Families and timers are indexed by the same constants, so a new family needs an entry in
    // both arrays and in kRecordFile.
    families_[FAMILY_CM] = std::make_unique<FailoverFamily>(FAMILY_CM, *this, role_flags_);
    families_[FAMILY_RESD] = std::make_unique<FailoverFamily>(FAMILY_RESD, *this, role_flags_);
    families_[FAMILY_REGMGR] = std::make_unique<FailoverFamily>(FAMILY_REGMGR, *this, role_flags_);
    timers_[FAMILY_CM] = std::make_unique<CMRTimer>(m);
    timers_[FAMILY_RESD] = std::make_unique<RESDRTimer>(m);
    timers_[FAMILY_REGMGR] = std::make_unique<RegMgrRTimer>(m);
}

MasterFailover::~MasterFailover() { stop_timers(); }

void MasterFailover::stop_timers() {
    // An interval of 0 turns a timer off. The destructor relies on this too, so that ticks are
    // turned off before the members go away.
    for (auto& t : timers_) t->update_interval(0);
    schedds_.timer.update_interval(0);
}

// Loads the candidates and timing of all families from one configuration snapshot, with one time
// stamp for all of them. Each family is given its candidates before its timing.
void MasterFailover::configure() {
    ConfigRef c = ZvConfig::current();
    const ZvCluster& k = c->cluster();
    // Cleared before the families are set up, so that roles from the previous configuration do not
    // linger.
    role_flags_ = 0;
    record_directory_ = k.get_string("LOG");
    // These two values serve all three families; the keyword names passed to set_timing differ
    // from family to family.
    const int heartbeat = k.get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL");
    const int retries = k.get_int("CENTRAL_MANAGER_TIMEOUT");
    const int64_t t = now();
    families_[FAMILY_CM]->init(candidates_of(*c, "central_manager"), t);
    families_[FAMILY_CM]->set_timing(heartbeat, retries, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL",
                                     "CENTRAL_MANAGER_TIMEOUT");
    families_[FAMILY_RESD]->init(candidates_of(*c, "resource_manager"), t);
    families_[FAMILY_RESD]->set_timing(heartbeat, retries, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
                                       "RESOURCE_MANAGER_TIMEOUT");
    FailoverFamily& r = *families_[FAMILY_REGMGR];
    const string region = my_region(*c);
    const std::vector<string> managers = region_managers(*c, region);
    if (region.empty()) {
        // The family may still hold candidates from an earlier configuration, so it is reset
        // rather than left alone.
        r.reset();
        dprintfx(D_ALWAYS, "No region definition.\n");
    } else if (managers.empty()) {
        // A region without a region manager: no machine of it has a role.
        r.reset();
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.c_str());
        dprintfx(D_ALWAYS, "Region %s names no region manager.\n", region.c_str());
    } else {
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.c_str());
        r.init(managers, t);
    }
    NetSettings s = NetSettings::get();
    // Taken after init, when the family knows its candidates. Without managers the host is
    // emptied, so an earlier region's manager is not kept.
    s.regionalManagerHost = managers.empty() ? string() : r.manager_name();
    NetSettings::set(s);
    families_[FAMILY_REGMGR]->set_timing(heartbeat, retries, "FAILOVER_HEARTBEAT_INTERVAL",
                                         "FAILOVER_HEARTBEAT_RETRIES");
}

string MasterFailover::my_region(const ZvConfig& c) const {
    const ZvStanza* here = c.machine(m_.localHost());
    // Empty both for a machine without a stanza and for a stanza without a region; callers treat
    // the two alike.
    return here ? here->get_string("region") : string();
}

bool MasterFailover::region_manager_ok(const string& host) const {
    ConfigRef c = ZvConfig::current();
    const ZvStanza* m = c->machine(host);
    // An unknown host must leave here, or its null would match a listed name that also resolves to
    // no machine.
    if (!m) return false;
    for (const string& n : region_managers(*c, my_region(*c)))
        if (c->machine(n) == m) return true;
    return false;
}

bool MasterFailover::sameMachine(FailoverKind k, const string& a, const string& b) const {
    if (k != FAMILY_REGMGR) return same_host(a, b);
    // Region managers are compared as machines of the configuration (an
    // alias names its machine); a name of no machine matches nothing.
    ConfigRef c = ZvConfig::current();
    const ZvStanza* x = c->machine(a);
    return x && x == c->machine(b);
}

// Makes this machine give up a manager it runs as an alternate, before the new configuration is
// loaded. It must precede configure, which clears the role flags tested here; a primary keeps its
// manager.
void MasterFailover::before_reconfig() {
    for (int i = 0; i < FAILOVER_FAMILIES; i++) {
        FailoverFamily& f = *families_[i];
        if ((role_flags_ & f.texts().alternate_bit) && f.state() == ACTIVE) f.exit_active(0, now());
    }
}

void MasterFailover::start_schedd_timer(bool wake) {
    // The timer runs every 5 seconds only while this machine is the active resource manager. A
    // wake request is ignored otherwise.
    const bool active = families_[FAMILY_RESD]->state() == ACTIVE;
    schedds_.timer.update_interval(active ? 5000 : 0);
    if (active && wake) schedds_.timer.wakeup();
}

// ---- incoming news, under the configuration lock

void MasterFailover::on_tick(FailoverKind k) {
    // The write lock is needed because a tick may change the family's state. The timer's name
    // labels the lock holder.
    WriteGuard g(m_.configLock(), failover_texts(k).timer_name);
    families_[k]->tick(now());
}

void MasterFailover::on_heartbeat(FailoverKind k, const string& from) {
    WriteGuard g(m_.configLock(), "MasterFailover::on_heartbeat");
    families_[k]->heartbeat(from, now());
}

void MasterFailover::on_notify(FailoverKind k, const string& name) {
    WriteGuard g(m_.configLock(), "MasterFailover::on_notify");
    FailoverFamily& f = *families_[k];
    // Only a candidate can run the manager.
    if (!f.is_candidate(name)) {
        dprintfx(D_ALWAYS, "%s: the notified manager %s is not a candidate; the notice is ignored.\n",
                 m_.myName(), name.c_str());
        return;
    }
    f.notify(name, now());
}

void MasterFailover::on_local_notify(FailoverKind k) {
    // A read lock is enough, since sending only reads the family's state.
    ReadGuard g(m_.configLock(), "MasterFailover::on_local_notify");
    sendNotifications(k);
}

void MasterFailover::on_request(FailoverKind k, const string& from) {
    string manager;
    {
        // The name is copied out under the lock and the reply is queued after it is released. A
        // family that declines to answer causes no reply at all.
        ReadGuard g(m_.configLock(), "MasterFailover::on_request");
        if (!families_[k]->answer_request(manager)) return;
    }
    queue_notify(k, from, manager);
}

void MasterFailover::on_retiring(FailoverKind k, const string& from) {
    WriteGuard g(m_.configLock(), "MasterFailover::on_retiring");
    families_[k]->retiring(from, now());
}

void MasterFailover::on_timeout(FailoverKind k, const string& name) {
    WriteGuard g(m_.configLock(), "MasterFailover::on_timeout");
    families_[k]->timeout(name);
}

// ---- fan-outs

void MasterFailover::queue_notify(FailoverKind k, const string& machine, const string& manager) {
    Ref<MachineQueue> q = master_queue(machine, false);
    auto* t = new FailoverNotifyOut(k, manager);
    // A queue that takes the message becomes responsible for it. Without a queue nobody holds a
    // reference, so it has to be freed here; the other senders follow the same pattern.
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}

// Tells the candidates ranked after this machine first, then the local daemons, then the machines
// that are no candidates. Candidates ranked ahead of this one are not told here. The caller holds
// the configuration lock, as on_local_notify does.
void MasterFailover::sendNotifications(FailoverKind k) {
    if (k == FAMILY_REGMGR) return sendRegionNotifications();
    const FailoverFamily& f = *families_[k];
    const char* line = k == FAMILY_CM ? "Notifying %s, that central manager is %s\n"
                                      : "Notifying %s, that resource manager is %s\n";
    const string manager = f.manager_name();
    // With my_index 1 in a list of four, entries 2 and 3 are told. An index of -1 would wrap to 0
    // in size_t and cover the whole list.
    for (size_t i = static_cast<size_t>(f.my_index()) + 1; i < f.list().size(); i++) {
        const string& to = f.list()[i].machine_name;
        dprintfx(D_FULLDEBUG, k == FAMILY_CM ? line : " Notifying %s, resource manager is %s\n", to.c_str(),
                 manager.c_str());
        queue_notify(k, to, manager);
    }
    sendLocalNotifications(k);
    ConfigRef c = ZvConfig::current();
    for (const ZvStanza* m : c->stanzas(STANZA_MACHINE)) {
        // Candidates are skipped because the loop above has dealt with them, so no machine is told
        // twice.
        if (m->name() == "default" || f.is_candidate(m->name())) continue;
        dprintfx(D_FULLDEBUG, line, m->name().c_str(), manager.c_str());
        queue_notify(k, m->name(), manager);
    }
    if (k == FAMILY_RESD) dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
}

// The region's other region managers after this one, the local startd,
// then every other machine of the region.
void MasterFailover::sendRegionNotifications() {
    const FailoverFamily& f = *families_[FAMILY_REGMGR];
    const string manager = f.manager_name();
    ConfigRef c = ZvConfig::current();
    const string region = my_region(*c);
    const std::vector<string> managers = region_managers(*c, region);
    string joined;
    for (const string& n : managers) joined += (joined.empty() ? "" : ",") + n;
    // The index comes from the family but is used on the freshly built list. This holds because
    // configure gave the family the same region_managers order.
    for (size_t i = static_cast<size_t>(f.my_index()) + 1; i < managers.size(); i++) {
        dprintfx(D_FULLDEBUG, "Notifying %s, region manager is %s\n", managers[i].c_str(), manager.c_str());
        queue_notify(FAMILY_REGMGR, managers[i], manager);
    }
    sendLocalNotifications(FAMILY_REGMGR);
    string machines = joined;
    // With an empty region the comparison below would pick up machines that have no region.
    if (!region.empty())
        for (const ZvStanza* m : c->stanzas(STANZA_MACHINE)) {
            // Region managers are recognised as configuration machines, so an alias in the list
            // does not lead to a second notice.
            if (m->name() == "default" || m->get_string("region") != region || region_manager_ok(m->name()))
                continue;
            dprintfx(D_FULLDEBUG, "Notifying %s, that region manager is %s\n", m->name().c_str(), manager.c_str());
            queue_notify(FAMILY_REGMGR, m->name(), manager);
            machines += string(",") + m->name();
        }
    dprintfx(D_FULLDEBUG, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
             region.c_str(), manager.c_str(), joined.c_str(), machines.c_str());
}

void MasterFailover::sendLocalNotifications(FailoverKind k) {
    const string manager = families_[k]->manager_name();
    const NetSettings s = NetSettings::get();
    // Local daemons are reached over TCP on localhost, each on its own port from the network
    // settings.
    auto to_local = [&](int port) {
        Ref<MachineQueue> q = m_.queueTo(MachineQueue::QUEUE_TCP, "localhost", port);
        auto* t = new FailoverNotifyOut(k, manager);
        if (q) q->enqueue(t);
        else t->free_if_unheld();
    };
    // Only daemons this master currently keeps are told. The schedd is left out for the region
    // manager's family.
    if (m_.daemon(STARTD_INDEX)) to_local(s.startdPort);
    if (k != FAMILY_REGMGR && m_.daemon(SCHEDD_INDEX)) to_local(s.scheddPort);
    // The region manager of this machine learns the resource manager too.
    if (k == FAMILY_RESD && m_.daemon(REGMGR_INDEX)) m_.queueRegionalManager(new FailoverNotifyOut(k, manager));
}

// Picks the port that belongs to the transport: datagrams for heartbeats, streams for notices,
// requests and retirements. A machine's own port wins over the cluster's. The result may be null,
// which callers must check.
Ref<MachineQueue> MasterFailover::master_queue(const string& machine, bool dgram) {
    ConfigRef c = ZvConfig::current();
    const NetSettings s = NetSettings::get();
    const int port = dgram ? machine_port(*c, machine, "master_dgram_port", s.masterDgramPort)
                           : machine_port(*c, machine, "master_stream_port", s.masterPort);
    Ref<MachineQueue> q =
        m_.queueTo(dgram ? MachineQueue::QUEUE_DGRAM : MachineQueue::QUEUE_TCP, machine.c_str(), port);
    if (q) q->setSource(source_address());
    return q;
}

string MasterFailover::source_address() const {
    const string me = m_.localHost();
    struct in_addr a;
    // Only a numeric IPv4 address is usable as a source. A host name or an IPv6 address gives an
    // empty string.
    return inet_pton(AF_INET, me.c_str(), &a) == 1 ? me : string();
}

// ---- FailoverHost

string MasterFailover::localHost() const { return m_.localHost(); }

// Tests whether the manager could run here without touching a running one: the object is new, gets
// no thread and is dropped on return. An index outside the slots gives false.
bool MasterFailover::validateManager(int index) {
    auto d = Ref<DaemonProcess>(DaemonProcess::allocateDaemonProcess(index), "MasterFailover::validateManager");
    return d && d->validate() > 0;
}

void MasterFailover::startManager(int index) { m_.startManagerDaemon(index); }
void MasterFailover::stopManager(int index) { m_.stopManagerDaemon(index); }
bool MasterFailover::managerRunsHere(int index) { return static_cast<bool>(m_.daemon(index)); }

string MasterFailover::managerProgram(int index) {
    // The Ref keeps the daemon alive while its values are copied, even if the slot is emptied
    // meanwhile.
    Ref<DaemonProcess> d = m_.daemon(index);
    return d ? d->params().program : string();
}

void MasterFailover::sendHeartbeat(FailoverKind k, const string& to) {
    Ref<MachineQueue> q = master_queue(to, true);
    auto* t = new FailoverHeartbeatOut(k, to);
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}

void MasterFailover::sendRetiring(FailoverKind k, const string& to) {
    Ref<MachineQueue> q = master_queue(to, false);
    auto* t = new FailoverRetiringOut(k);
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}

void MasterFailover::sendRequest(FailoverKind k, const string& to) {
    Ref<MachineQueue> q = master_queue(to, false);
    auto* t = new FailoverRequestOut(k);
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}

void MasterFailover::recordManager(FailoverKind k, const string& name) {
    // The settings are read, changed in one field and written back whole, so the other hosts and
    // ports survive.
    NetSettings s = NetSettings::get();
    if (k == FAMILY_CM) s.negotiatorHost = name;
    else if (k == FAMILY_RESD) s.resourceManagerHost = name;
    else s.regionalManagerHost = name;
    NetSettings::set(s);
    // Without a record directory the name lives only in the settings. A failed write is logged and
    // changes nothing else, so the settings already hold the new name.
    if (record_directory_.empty()) return;
    if (write_manager_rec(record_directory_.c_str(), kRecordFile[k], name.c_str()) != 0)
        dprintfx(D_ALWAYS, "%s: cannot write %s/%s.\n", m_.myName(), record_directory_.c_str(), kRecordFile[k]);
}

void MasterFailover::removeRecord(FailoverKind k) {
    if (!record_directory_.empty()) remove_manager_rec(record_directory_.c_str(), kRecordFile[k]);
}

void MasterFailover::mail(const string& subject, const string& body, int lines) {
    m_.mail_to_admin(subject, body, lines);
}

// The fixed format prints percent signs in the text as they are instead of reading them as
// conversions.
void MasterFailover::errorLog(const string& text) { syslog(LOG_ERR, "%s", text.c_str()); }

void MasterFailover::setFailoverTimer(FailoverKind k, int ms) { timers_[k]->update_interval(ms); }

void MasterFailover::setScheddTimer(int ms) { schedds_.timer.update_interval(ms); }

// ---- the manager daemon of a family

void Master::startManagerDaemon(int index) {
    static const char* const me = "Master::startManagerDaemon";
    // Held until the end, so a shutdown cannot begin between the check and the start. This lock is
    // taken before daemon_list_lock, as in moveDaemons; the reverse order could deadlock.
    ReadGuard s(shutting_down_lock, me, "shutting_down_lock");
    if (shutting_down_) return;
    WriteGuard g(daemon_list_lock, me, "daemon_list_lock");
    DaemonProcess*& slot = daemons[index];
    if (!slot) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(index);
        if (!d) return;
        d->get_ref(me);
        // Validation puts the values in force, so it must come before the thread that copies them.
        // On failure the slot stays empty and the reference just taken is returned.
        if (d->validate() > 0) {
            slot = d;
            d->startDaemonThread();
        } else {
            d->rel_ref(me);
        }
    } else if (slot->validate() > 0) {
        slot->reconfigDaemon();
    }
}

// Returns only when the process has ended: SIGTERM first, SIGKILL once the grace time has passed,
// then a wait without limit. An empty slot makes it a no-op.
void Master::stopManagerDaemon(int index) {
    static const char* const me = "Master::stopManagerDaemon";
    DaemonProcess* d = nullptr;
    {
        WriteGuard g(daemon_list_lock, me, "daemon_list_lock");
        d = daemons[index];
        // Emptying the slot under the lock hands its reference to this method alone, so the daemon
        // is released once, after the wait.
        daemons[index] = nullptr;
        if (d) d->terminateDaemon();
    }
    if (!d) return;
    if (!d->wait_end(std::chrono::milliseconds(daemon_stop_grace_ms.load()))) {
        d->kill_hard();
        d->wait_end(std::chrono::milliseconds(-1));
    }
    d->rel_ref(me);
}
