#include "zvapi/model/api/ZvControl.h"

#include <strings.h>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// A machine stanza's class names (the words of "class" without amounts).
bool runs_class(const ZvStanza& m, const string& cls) {
    for (const auto& a : m.get_amounts("class"))
        if (a.first == cls) return true;
    return false;
}

}  // namespace

ControlCommand::ControlCommand(const string& name) : ZvRequestCommand(name, ZV_REQ_CONTROL) {}

int ControlCommand::verifyConfig() const {
    if (!ZvNetProcess::theConfig) return -1;
    const std::vector<string>& admins = ZvConfig::current()->cluster().administrators();
    if (admins.empty() || admins.front().empty()) return -2;
    if (!user_is_zv_administrator(process())) return -3;
    return 0;
}

int ControlCommand::verifyClasses(const CtlParms* parms, int /*host_flag*/, char** hosts) const {
    if (!parms) return -1;
    ConfigRef conf = ZvConfig::current();
    for (int i = 0; i < parms->class_list.size(); i++) {
        const string& cls = parms->class_list[i];
        if (cls == "allclasses") continue;
        if (cls.empty() || !conf->stanza(cls, STANZA_CLASS)) return -1;
        for (char** h = hosts; h && *h; h++) {
            const ZvStanza* m = conf->machine(string(*h));
            if (!m || !runs_class(*m, cls)) return -2;
        }
    }
    return 0;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
    status_ = 0;
    if (!parms || !host || !*host) return 0;
    int port = 0, request = 0;
    if (daemon == ZV_CTL_MASTER) {
        port = ZvConfig::loaded() ? ZvConfig::this_cluster->get_int("MASTER_STREAM_PORT") : NetSettings::get().masterPort;
        request = ZV_REQ_CONTROL;
    } else if (daemon == ZV_CTL_SCHEDD) {
        port = ZvConfig::loaded() ? ZvConfig::this_cluster->get_int("SCHEDD_STREAM_PORT") : NetSettings::get().scheddPort;
        request = ZV_REQ_PURGE;
    } else {
        return 0;
    }
    int rc = send(request, parms, string(host), true, port);
    if (rc == 0) return 0;
    // The master answers 0 for an administrator and -1 otherwise.
    status_ = answer() == 0 ? 0 : (answer() == -1 ? -3 : answer());
    return 1;
}

string ControlCommand::masterProgram() const {
    return ZvConfig::current()->cluster().get_string("MASTER");
}

std::vector<string> getClusterMachineNames(int mode) {
    ConfigRef conf = ZvConfig::current();
    std::vector<string> out;
    for (const string& name : conf->machine_list()) {
        if (mode == 1) {
            const ZvStanza* m = conf->machine(name);
            if (!m || !(m->get_bool("schedd_runs_here") || m->get_bool("startd_runs_here"))) continue;
        }
        out.push_back(name);
    }
    return out;
}

string formFullHostname(const string& host) {
    const ZvStanza* m = ZvConfig::current()->machine(host);
    return m ? m->name() : string();
}

int machineNameCompare(const string& a, const string& b) {
    if (strcasecmp(a.c_str(), b.c_str()) == 0) return 0;
    ConfigRef conf = ZvConfig::current();
    const ZvStanza* ma = conf->machine(a);
    return ma && ma == conf->machine(b) ? 0 : 1;
}
