#include "zvapi/model/api/ZvQueryMachines.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {

constexpr int QUERY_MACHINES = 32;

const char* scheduler_kind_name(int kind) {
    switch (kind) {
    case SCHEDULER_HOLD_AND_DEFER: return "HOLD_AND_DEFER";
    case SCHEDULER_BACKFILL: return "BACKFILL";
    case SCHEDULER_API: return "API";
    default: return "UNKNOWN";
    }
}

string expr_text(const ExprStatement* e) {
    if (!e) return "";
    string s = e->source;
    // "NAME = expression": the expression alone.
    int eq = s.find('=');
    if (eq >= 0 && !e->name.empty() && s.starts_with(e->name.c_str())) s = s.substr(eq + 1);
    return s.strip();
}

// Request 32: the query parameters out, the machines back.
struct MachinesOrder : OutboundTransAction {
    MachinesOrder(ZvQueryMachines& q, int flags, const std::vector<string>& hosts)
        : OutboundTransAction(QUERY_MACHINES, SOCKET_STREAM), q_(q), flags_(flags), hosts_(hosts) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        QueryParms* parms = new QueryParms(QUERY_MACHINES);
        parms->get_ref("ZvQueryMachines");
        parms->query_flags = flags_;
        for (const string& h : hosts_) parms->hostlist.insert(h);
        Element* e = parms;
        status = s.route(e) && s.endofrecord(TRUE);
        parms->rel_ref("ZvQueryMachines");
        if (!status) return;
        s.decode();
        decoded = q_.decodeAnswer(s);
    }
    bool decoded = false;

private:
    ZvQueryMachines& q_;
    int flags_;
    std::vector<string> hosts_;
};

}  // namespace

ZvClusterStatus ZvClusterStatus::from_config(const ZvConfig& cfg) {
    ZvClusterStatus c;
    const ZvCluster& cl = cfg.cluster();
    c.negotiator_interval = cl.negotiator_interval();
    c.scheduler_name = scheduler_kind_name(cl.scheduler_type());
    c.machprio = expr_text(cl.machprio());
    c.sysprio = expr_text(cl.sysprio());
    c.schedule_by_resources = cl.get_list("SCHEDULE_BY_RESOURCES");
    for (const string& w : cl.get_list("FLOATING_RESOURCES")) {
        Floating f;
        int open = w.find('(');
        if (open < 0) {
            f.name = w;
            f.total = 1;
        } else {
            f.name = w.substr(0, open);
            f.total = std::strtoull(w.c_str() + open + 1, nullptr, 10);
        }
        f.available = f.total;
        c.floating.push_back(f);
    }
    for (const ZvStanza* s : cfg.central_managers()) c.central_managers.push_back(s->name());
    c.machine_list = cfg.machine_list();
    for (const string& m : c.machine_list) {
        const ZvStanza* s = cfg.machine(m);
        if (s && s->get_bool("submit_only")) c.submit_only.push_back(m);
    }
    c.multicluster = cl.multicluster();
    if (const ZvStanza* local = cl.local_cluster()) c.name = local->name();
    return c;
}

bool ZvClusterStatus::is_submit_only(const string& machine) const {
    for (const string& s : submit_only)
        if (s == machine) return true;
    return false;
}

int ZvQueryMachines::setRequest(int flags, char** hosts, int data_filter, int kind) {
    (void)kind;
    hosts_.clear();
    if (flags == QUERY_ALL) {
        flags_ = flags;
    } else if (flags == QUERY_HOST) {
        if (!hosts) return -1;
        for (char** h = hosts; *h; ++h) hosts_.push_back(string(*h));
        flags_ = flags;
    } else {
        return -1;
    }
    data_filter_ = data_filter;
    return 0;
}

bool ZvQueryMachines::decodeAnswer(ZvStream& s) {
    machines_.clear();
    cursor_ = 0;
    // Routed machines (and machine groups, passed over) until the ending
    // integer, which comes as a plain integer element.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() != ELEM_CONTEXT) {
            int v = 0;
            const bool ending = e->get_int(v);
            Element::free_decoded(e);
            return ending;
        }
        if (e->sub_type() == ZV_KIND_MACHINE && (int)machines_.size() < MAX_MACHINES) {
            machines_.push_back(Ref<ZvMachine>(static_cast<ZvMachine*>(e), "ZvQueryMachines"));
            continue;
        }
        Element::free_decoded(e);
    }
}

ZvMachine* ZvQueryMachines::getObjs(int daemon, const char* host, int* count, int* err) {
    (void)daemon;
    *count = 0;
    *err = 0;
    freeObjs();
    ConfigRef cfg = ZvConfig::current();
    const int port = cfg ? cfg->cluster().get_int("NEGOTIATOR_STREAM_PORT") : 0;
    if (!host || !*host || port <= 0) {
        *err = -2;
        return nullptr;
    }
    auto* order = new MachinesOrder(*this, flags_, hosts_);
    order->get_ref("ZvQueryMachines");
    const int rc = ZvNetProcess::executeOrder(*order, host, port);
    const bool decoded = order->decoded;
    order->rel_ref("ZvQueryMachines");
    if (!rc) {
        *err = decoded ? 0 : -2;
        if (!decoded) return nullptr;
    }
    if (!decoded) {
        *err = -5;
        return nullptr;
    }
    *count = (int)machines_.size();
    if (machines_.empty()) {
        *err = -6;
        return nullptr;
    }
    cursor_ = 1;
    return machines_[0].get();
}

ZvMachine* ZvQueryMachines::firstObj() {
    cursor_ = 0;
    return nextObj();
}

ZvMachine* ZvQueryMachines::nextObj() {
    if (cursor_ >= machines_.size()) return nullptr;
    return machines_[cursor_++].get();
}

void ZvQueryMachines::freeObjs() {
    machines_.clear();
    cursor_ = 0;
}

void ZvQueryMachines::setObjs(std::vector<Ref<ZvMachine>> machines) {
    machines_ = std::move(machines);
    cursor_ = 0;
}

bool zv_query_cluster(const char* host, ZvClusterStatus& out, int* err) {
    *err = 0;
    ConfigRef cfg = ZvConfig::current();
    if (!cfg) {
        *err = -2;
        return false;
    }
    out = ZvClusterStatus::from_config(*cfg);
    out.serving_cm = host ? host : "";
    return true;
}
