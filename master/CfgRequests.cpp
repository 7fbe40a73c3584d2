#include "master/CfgRequests.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "master/Control.h"
#include "master/Master.h"
#include "master/MasterDriver.h"
#include "master/Switch.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvConfigStats.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/CommandTable.h"

namespace {
// The peer's name for the log lines.
string peer_name(const InboundTransAction& t) {
    if (Machine* m = t.machine()) return m->name();
    const ZvPeerIdentity& id = t.requestStream().identity();
    return id.peerAddress.empty() ? string("local") : id.peerAddress;
}

// A refused sender: logged, its record skipped, nothing answered.
bool admitted(InboundTransAction& t, const char* request) {
    string why;
    if (config_peer(t.requestStream(), why)) return true;
    dprintfx(D_ALWAYS, "%s: %s from %s refused: %s.\n", "Zorv_master", request, t.requestStream().userName(),
             why.c_str());
    t.requestStream().skiprecord();
    t.setStatus(0);
    return false;
}

bool database_config() { return (ZvConfig::source_flags() & 0x1) != 0; }

std::string file_text(const string& path) {
    if (path.empty()) return std::string();
    std::ifstream f(path.c_str());
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

std::mutex hosts_lock;
std::vector<string>& hosts() {
    static std::vector<string> h;
    return h;
}
}  // namespace

bool config_peer(const ZvStream& s, string& why) {
    if (!s.authenticated()) {
        why = "the sender is not authenticated";
        return false;
    }
    if (s.isDaemonUser() || s.isZorvaneAdministrator()) return true;
    why = string::format("%s is neither a daemon of the cluster nor an administrator", s.userName());
    return false;
}

std::string without_access_data(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    bool continued = false;  // the previous line was dropped and goes on
    while (std::getline(in, line)) {
        const bool goes_on = !line.empty() && line.back() == '\\';
        if (continued) {
            continued = goes_on;
            continue;
        }
        size_t k = line.find_first_not_of(" \t");
        std::string key;
        if (k != std::string::npos) {
            size_t e = line.find_first_of(" \t=:", k);
            key = line.substr(k, e == std::string::npos ? std::string::npos : e - k);
        }
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
        if (key == "ZORV_DB") {
            continued = goes_on;
            continue;
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::vector<std::string> raw_config_buffers() {
    ConfigRef c = ZvConfig::current();
    const ConfigSource& src = c->source();
    std::string config = src.config_file.empty() ? src.config_text : file_text(src.config_file);
    std::string admin = c->admin_file().empty() ? src.admin_text : file_text(c->admin_file());
    return {without_access_data(config), without_access_data(admin)};
}

void register_config_host(const string& host, const string& here) {
    std::lock_guard<std::mutex> g(hosts_lock);
    dprintfx(D_CONFIG, "Registering configurator host %s with %s.\n", host.c_str(), here.c_str());
    if (std::find(hosts().begin(), hosts().end(), host) == hosts().end()) hosts().push_back(host);
}

void deregister_config_host(const string& host) {
    std::lock_guard<std::mutex> g(hosts_lock);
    hosts().erase(std::remove(hosts().begin(), hosts().end(), host), hosts().end());
}

std::vector<string> registered_config_hosts() {
    std::lock_guard<std::mutex> g(hosts_lock);
    return hosts();
}

// ---- 13

namespace {
const char* const stats_label = "ZvConfigStats* ZvConfig::configStats()";
}

int config_stats_answer(const std::function<void()>& reconfigure, ZvConfigStats*& stats) {
    static const char* const me = "virtual void ZvConfigStatsInboundTx::do_command()";
    int result = 0;
    stats = nullptr;
    if (!database_config()) {
        dprintfx(D_ALWAYS, "%s: Zorvane is not configured to use a database.\n", me);
        return -1;
    }
    ZvConfigDBTimes* times = ZvConfig::getDBTimes();
    if (!times) {
        dprintfx(D_ALWAYS, "%s: Unable to get ZvConfigDBStats object.\n", me);
        return -2;
    }
    times->get_ref(me);
    stats = ZvConfig::configStats();
    if (stats && (stats->isMasterFileChanged() || stats->changedSince(*times))) {
        stats->rel_ref(stats_label);
        stats = nullptr;
        reconfigure();
        if (database_config()) stats = ZvConfig::configStats();
        else result = -1;
    }
    times->rel_ref(me);
    if (result == -1) {
        dprintfx(D_ALWAYS, "%s: Zorvane is not configured to use a database.\n", me);
    } else if (!stats) {
        result = -2;
        dprintfx(D_ALWAYS, "%s: Unable to get ZvConfigDBStats object.\n", me);
    }
    return result;
}

int ZvConfigStatsInboundTx::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<ZvConfigStatsInboundTx>(s, m, arg);
}

void ZvConfigStatsInboundTx::do_command() {
    static const char* const me = "virtual void ZvConfigStatsInboundTx::do_command()";
    ZvStream& s = *stream;
    const string peer = peer_name(*this);
    dprintfx(D_CONFIG, "%s: Received ConfigStats request from machine = %s\n", me, peer.c_str());
    dprintfx(D_REQUEST, "@@@ ConfigStatsCmd  machine = %s\n", peer.c_str());
    if (!admitted(*this, "ConfigStats")) return;
    ZvConfigStats* stats = nullptr;
    int result = config_stats_answer(
        [] {
            // As SIGHUP: the reconfiguration trades the configuration lock
            // held for reading for the writer's.
            if (Master* m = Master::theMaster) {
                ReadGuard g(m->configLock(), "ZvConfigStatsInboundTx");
                m->reconfigCmd();
            }
        },
        stats);
    s.encode();
    status = s.route(result);
    if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, peer.c_str());
    if (result == 0) {
        dprintfx(D_ALWAYS, "Routing ZvConfigDBStats.\n");
        s.setRouteFlag(0xd900000d);
        Element* e = stats;
        status = s.route(e);
        stats->rel_ref(stats_label);
    }
    if (status) status = s.endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peer.c_str());
}

// ---- 79

int InboundRawConfiguratorTransAction::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<InboundRawConfiguratorTransAction>(s, m, arg);
}

void InboundRawConfiguratorTransAction::do_command() {
    static const char* const me = "virtual void InboundRawConfiguratorTransAction::do_command()";
    ZvStream& s = *stream;
    const string peer = peer_name(*this);
    dprintfx(D_REQUEST, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(D_CONFIG, "%s: inbound raw trans action from machine %s.\n", me, peer.c_str());
    if (!admitted(*this, "RawCfgCmd")) return;
    int result = 0;
    std::vector<std::string> buffers;
    if (!database_config()) {
        dprintfx(D_ALWAYS, "%s: Zorvane is not configured to use a database.\n", me);
        result = -1;
    } else {
        buffers = raw_config_buffers();
    }
    int count = static_cast<int>(buffers.size());
    s.encode();
    const int answered = s.route(result);
    status = answered;
    if (!answered) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, peer.c_str());
    const string here = Master::theMaster ? Master::theMaster->localHost() : string();
    if (result == 0 && answered) {
        dprintfx(D_CONFIG, "%s: Writing count of raw buffers to configurator.\n", me);
        status = s.route(count);
        if (!status) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peer.c_str());
            return;
        }
        for (std::string& b : buffers) {
            datum d;
            d.dptr = b.data();
            d.dsize = static_cast<int>(b.size());
            status = s.route(d);
            if (!status) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peer.c_str());
                register_config_host(peer, here);
                return;
            }
        }
    }
    if (!answered) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peer.c_str());
    } else {
        status = s.endofrecord(TRUE);
        if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, peer.c_str());
    }
    register_config_host(peer, here);
}

// ---- 224

int DeregisterHostCommandIn::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<DeregisterHostCommandIn>(s, m, arg);
}

void DeregisterHostCommandIn::do_command() {
    const string peer = peer_name(*this);
    dprintfx(D_REQUEST | D_CONFIG, "@@@ DeregisterHostCommandIn::do_command from %s\n", peer.c_str());
    if (!admitted(*this, "DeregisterHostCmd")) return;
    deregister_config_host(peer);
}

// ---- 36

int MasterProtocolResetCommand::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<MasterProtocolResetCommand>(s, m, arg);
}

void MasterProtocolResetCommand::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_REQUEST, "@@@ ProtocolReset\n");
    if (!admitted(*this, "ProtocolReset")) return;
    string name;
    int value = 0;
    s.decode();
    status = s.route(name) && s.route(value);
    if (!status) {
        dprintfx(D_ALWAYS, "ProtocolReset from %s: its name and value cannot be read.\n", s.userName());
        return;
    }
    dprintfx(D_FULLDEBUG, "ProtocolReset of %s to %d.\n", name.c_str(), value);
    if (Master* m = Master::theMaster) m->reset_protocol(name, value);
}

int OutProtocolResetCommand::set_thread_control() { return Thread::loseControl(); }

void OutProtocolResetCommand::do_command() {
    ZvStream& s = *stream;
    s.encode();
    status = s.route(name_) && s.route(value_) && s.endofrecord(TRUE) ? 1 : 0;
}

void send_protocol_reset(const string& name, int value, const LocalDaemons& d, OrderQueues& q) {
    if (d.runs[CM_INDEX]) q.negotiator(new OutProtocolResetCommand(name, value));
    if (d.runs[STARTD_INDEX]) q.startd(new OutProtocolResetCommand(name, value));
    if (d.runs[SCHEDD_INDEX]) q.schedd(new OutProtocolResetCommand(name, value));
    if (d.runs[RESMGR_INDEX]) q.resource_manager(new OutProtocolResetCommand(name, value));
    if (d.runs[REGMGR_INDEX]) q.region_manager(new OutProtocolResetCommand(name, value));
}

void Master::reset_protocol(const string& name, int value) {
    withLocalDaemons([&](const LocalDaemons& d, OrderQueues& q) { send_protocol_reset(name, value, d, q); });
}

// ---- the table

void fill_control_requests(CommandTable& t) {
    t.set(13, "ConfigStats", &ZvConfigStatsInboundTx::run);
    t.set(36, "ProtocolReset", &MasterProtocolResetCommand::run);
    t.set(71, "Control", &ControlCommand::run);
    t.set(79, "RawCfgCmd", &InboundRawConfiguratorTransAction::run);
    t.set(121, "DisableSavelog", &DisableSavelogCommandIn::run);
    t.set(224, "DeregisterHostCmd", &DeregisterHostCommandIn::run);
}
