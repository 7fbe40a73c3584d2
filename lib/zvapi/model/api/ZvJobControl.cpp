#include "zvapi/model/api/ZvJobControl.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

char OfficialHostname[256] = "";

namespace {

constexpr int REQ_PRIO = 38, REQ_REMOVE = 39, REQ_HOLD = 40, REQ_ORDER_USER = 41, REQ_ORDER_JOB = 42;
constexpr int REQ_CLEAN_MACHINE = 21;

ZvRequestCommand::Finder finder = nullptr;

// One element out, and (when answered) one integer back.
class ElementRequest : public OutboundTransAction {
public:
    ElementRequest(int request, Element* e, bool answered)
        : OutboundTransAction(request, SOCKET_STREAM), element_(e), answered_(answered) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.route(element_) && s.endofrecord(TRUE) ? 1 : 0;
        if (!status || !answered_) return;
        s.decode();
        int a = 0;
        status = s.skiprecord() && s.route(a) ? 1 : 0;
        if (status) {
            answer = a;
            got_answer = true;
        }
    }
    int answer = 0;
    bool got_answer = false;

private:
    Element* element_;
    bool answered_;
};

// Sends on a new connection; true when the request went out (and, when
// answered, its answer came back in *answer).
bool deliver(int request, Element* e, const string& host, bool answered, int* answer, int port = 0) {
    if (port <= 0) port = NetSettings::get().negotiatorPort;
    auto* t = new ElementRequest(request, e, answered);
    t->get_ref("deliver");
    int ok = ZvNetProcess::executeOrder(*t, host.c_str(), port);
    bool done = ok && (!answered || t->got_answer);
    if (done && answer) *answer = t->answer;
    t->rel_ref("deliver");
    return done;
}

// The invoking user's name from the password database ("" when none).
string invoking_user() {
    char* buf = static_cast<char*>(std::malloc(1024));
    struct passwd pw;
    string name;
    if (buf && getpwuid_zv(getuid(), &pw, &buf, 1024) == 0) name = pw.pw_name;
    std::free(buf);
    return name;
}

}  // namespace

ZvRequestCommand::ZvRequestCommand(const string& name, int request) : request_(request), name_(name) {
    process_ = ApiCommand::create(1);
}

int ZvRequestCommand::verifyConfig() const { return ZvNetProcess::theConfig ? 0 : -1; }

void ZvRequestCommand::setCentralManagerFinder(Finder f) { finder = f; }

string ZvRequestCommand::centralManager() {
    string host = finder ? finder() : string();
    if (host.empty()) host = ApiCommand::firstCentralManager();
    return host;
}

int ZvRequestCommand::send(int request, CmdParms* parms, const string& host, bool answered, int port) {
    answer_ = 0;
    if (host.empty()) return 0;
    if (parms && parms->user_name.empty()) parms->user_name = invoking_user();
    int a = 0;
    if (!deliver(request, parms, host, answered, &a, port)) return 0;
    answer_ = a;
    if (!answered || a >= 0) return 1;
    return a;
}

int ZvRequestCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
    if (daemon != ZV_CM || !parms) return 0;
    return send(request_, parms, host && *host ? string(host) : centralManager(), true);
}

int ZvRequestCommand::sendRemoteCommand(CmdParms* parms, const string& cluster) {
    if (isThisMyLocalCluster(cluster)) return sendTransaction(parms, ZV_CM, nullptr);
    if (!ZvNetProcess::theConfig) return 0;
    const ZvStanza* s = ZvNetProcess::theConfig->stanza(cluster, STANZA_CLUSTER);
    if (!s) return 0;
    const auto& in = s->get_list("inbound_hosts");
    if (in.empty()) return 0;
    return send(request_, parms, in.front(), true);
}

ZvCancelCommand::ZvCancelCommand(const string& name) : ZvRequestCommand(name, REQ_REMOVE) {}

int ZvCancelCommand::sendTransaction(const Vector<string>& hosts) {
    std::vector<string> names;
    for (int i = 0; i < hosts.size(); ++i) names.push_back(hosts[i]);
    StringArrayElement e(names);
    string cm = centralManager();
    if (cm.empty()) return 0;
    return deliver(REQ_CLEAN_MACHINE, &e, cm, false, nullptr) ? 1 : 0;
}

ZvHoldCommand::ZvHoldCommand(const string& name) : ZvRequestCommand(name, REQ_HOLD) {}
ZvPrioCommand::ZvPrioCommand(const string& name) : ZvRequestCommand(name, REQ_PRIO) {}
ZvFavorjobCommand::ZvFavorjobCommand(const string& name) : ZvRequestCommand(name, REQ_ORDER_JOB) {}
ZvFavoruserCommand::ZvFavoruserCommand(const string& name) : ZvRequestCommand(name, REQ_ORDER_USER) {}

int user_is_zv_administrator(ApiProcess*) {
    if (!ZvNetProcess::theConfig) return 0;
    string me = invoking_user();
    if (me.empty()) return 0;
    for (const string& a : ZvNetProcess::theConfig->cluster().administrators())
        if (a == me) return 1;
    return 0;
}

int isThisMyLocalCluster(const string& name) {
    if (!ZvNetProcess::theConfig) return 0;
    const ZvStanza* local = ZvNetProcess::theConfig->local_cluster();
    return local && local->name() == name ? 1 : 0;
}

int isScaleAcrossMain() {
    if (!ZvNetProcess::theConfig) return 0;
    const ZvStanza* local = ZvNetProcess::theConfig->local_cluster();
    const ZvStanza* main = ZvNetProcess::theConfig->main_scale_across_cluster();
    return local && main && local == main && ZvNetProcess::theConfig->cluster().scale_across_scheduling() ? 1 : 0;
}

int getpwuid_zv(uid_t uid, struct passwd* pw, char** buf, size_t size) {
    if (!pw || !buf || !*buf) return -1;
    struct passwd* res = nullptr;
    int rc = getpwuid_r(uid, pw, *buf, size, &res);
    return rc == 0 && res ? 0 : -1;
}

int zv_run_scheduler(int version, ZvError** err) {
    if (err) *err = nullptr;
    auto fail = [&](int rc, ZvError* e) {
        if (err) *err = e;
        else delete e;
        return rc;
    };
    if (version != ZV_API_VERSION) return fail(-1, new ZvError("The request interface version is not supported.\n"));
    if (!ZvNetProcess::theConfig) return fail(-1, new ZvError("The configuration could not be read.\n"));
    string cm = ZvRequestCommand::centralManager();
    auto parms = Ref<CmdParms>::make("zv_run_scheduler", 0);
    parms->user_name = invoking_user();
    int a = 0;
    if (cm.empty() || !deliver(134, parms.get(), cm, true, &a))
        return fail(-2, new ZvError(string::format("The central manager %s cannot be reached.\n", cm.c_str()).c_str()));
    if (a == 0) return 0;
    if (a == -7)
        return fail(-7, new ZvError("Only a Zorvane administrator may ask the central manager for a scheduling pass.\n"));
    if (a == -4)
        return fail(-4, new ZvError("The central manager's NEGOTIATOR_INTERVAL must be 0 for this request.\n"));
    return fail(a < 0 ? a : -1, new ZvError(string::format("The central manager refused the request (%d).\n", a).c_str()));
}
