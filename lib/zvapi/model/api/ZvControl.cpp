#include "zvapi/model/api/ZvControl.h"

#include <strings.h>

#include <cstring>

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

namespace {
bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }
}  // namespace

int setCtlParms(CtlParms* parms, int argc, char** argv, int index) {
    Vector<string>& class_list = parms->classlist;
    int& order = parms->order;
    class_list.clear();
    parms->event_name = string();
    order = -1;
    if (index < 0 || index >= argc || !argv[index]) return -2;
    const char* kw = argv[index];
    const int first = index + 1;
    const int count = argc - first;
    const char* op = count > 0 ? argv[first] : nullptr;
    // Keywords that take no operand.
    static const struct {
        const char* keyword;
        int code;
    } plain[] = {{"stop", CtlParms::SHUTDOWN},       {"recycle", CtlParms::RECYCLE},   {"reconfig", CtlParms::RECONFIG},
                 {"flush", CtlParms::FLUSH},     {"suspend", CtlParms::SUSPEND},   {"version", CtlParms::VERSION},
                 {"ckconfig", CTL_CKCONFIG}, {"rmshm", CTL_RMSHM}};
    for (const auto& p : plain)
        if (is(kw, p.keyword)) {
            if (count != 0) return -2;
            order = p.code;
            return 0;
        }
    if (is(kw, "start")) {
        if (count == 0) order = CtlParms::START;
        else if (count == 1 && is(op, "drained")) order = CtlParms::START_DRAINED;
        else return -2;
        return 0;
    }
    if (is(kw, "dumplogs")) {
        if (count != 0) return -4;
        order = CtlParms::DUMPLOGS;
        return 0;
    }
    if (is(kw, "purge")) {
        if (count == 0) return -1;
        for (int i = first; i < argc; i++) class_list.insert(string(argv[i]));
        order = CtlParms::PURGE;
        return 0;
    }
    if (is(kw, "capture")) {
        if (count == 0) return -3;
        if (count != 1) return -2;
        parms->event_name = string(op);
        order = CtlParms::CAPTURE;
        return 0;
    }
    const bool drain = is(kw, "drain");
    if (drain || is(kw, "resume")) {
        if (count == 0) {
            order = drain ? CtlParms::DRAIN : CtlParms::RESUME;
            return 0;
        }
        if (is(op, "schedd")) {
            if (count != 1) return -2;
            order = drain ? CtlParms::DRAINSCHEDD : CtlParms::RESUMESCHEDD;
            return 0;
        }
        if (!is(op, "startd")) return -2;
        if (count == 1) {
            order = drain ? CtlParms::DRAINSTARTD : CtlParms::RESUMESTARTD;
            return 0;
        }
        // "allclasses" stands alone as the first and only class.
        for (int i = first + 1; i < argc; i++) {
            if (is(argv[i], "allclasses") && (i != first + 1 || count != 2)) return -2;
            if (!argv[i][0]) return -2;
            class_list.insert(string(argv[i]));
        }
        order = drain ? CtlParms::DRAINCLASS : CtlParms::RESUMECLASS;
        return 0;
    }
    return -2;
}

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
    for (int i = 0; i < parms->classlist.size(); i++) {
        const string& cls = parms->classlist[i];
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
