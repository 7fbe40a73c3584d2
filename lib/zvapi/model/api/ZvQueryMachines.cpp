/*
 * Holds two independent queries to the central manager's stream port: one for machines, kept in
 * the query object and walked with a cursor, and one for the cluster, returned as a counted
 * reference. Both run a heap-allocated order whose do_command sends fresh query parameters and
 * decodes the answer. Each order reports through its decoded flag, which the caller combines with
 * the return code of executeOrder to choose an error.
 */
#include "zvapi/model/api/ZvQueryMachines.h"

#include <strings.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/MachineRouter.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {

constexpr int QUERY_MACHINES = 32;
constexpr int QUERY_CLUSTERS = 18;

// Request 32: the query parameters out, the machines back.
struct MachinesOrder : OutboundTransAction {
    // The host list is copied, while the query is held by reference and must outlive the order
    // because do_command decodes into it.
    MachinesOrder(ZvQueryMachines& q, int flags, const std::vector<string>& hosts)
        : OutboundTransAction(QUERY_MACHINES, SOCKET_STREAM), q_(q), flags_(flags), hosts_(hosts) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        auto parms = Ref<QueryParms>::make("ZvQueryMachines", QUERY_MACHINES);
        parms->query_flags = flags_;
        parms->user_name = zv_requester_name();
        for (const string& h : hosts_) parms->hostlist.insert(h);
        Element* e = parms.get();
        // Status covers only the sending. Whether the answer was read is recorded apart, in
        // decoded.
        status = s.route(e) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        decoded = s.skiprecord() && q_.decodeAnswer(s);
    }
    bool decoded = false;

private:
    ZvQueryMachines& q_;
    int flags_;
    std::vector<string> hosts_;
};

// Request 18: the query parameters out, the cluster and the ending integer
// back.
struct ClusterOrder : OutboundTransAction {
    ClusterOrder() : OutboundTransAction(QUERY_CLUSTERS, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        auto parms = Ref<QueryParms>::make("zv_query_cluster", QUERY_CLUSTERS);
        parms->query_flags = 1;
        parms->user_name = zv_requester_name();
        Element* e = parms.get();
        status = s.route(e) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        if (!s.skiprecord()) return;
        ZvClusterStatus::register_kind();
        auto c = Ref<ZvClusterStatus>::make("zv_query_cluster");
        Element* ce = c.get();
        if (!Element::route_decode(s, ce)) return;
        int ending = 0;
        if (!s.route(ending)) return;
        // Set only after the ending integer has been read too, so an answer that breaks off
        // earlier leaves the reference null.
        cluster = c;
        decoded = true;
    }
    Ref<ZvClusterStatus> cluster;
    bool decoded = false;
};

}  // namespace

// Flags must equal one of the two values; 0x41 is refused. The host list replaces the earlier one,
// and a list without names is accepted, unlike a null one.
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

// Machines are gathered in a local vector and moved over only once the ending integer is read, so
// a failure leaves the query empty rather than half filled.
bool ZvQueryMachines::decodeAnswer(ZvStream& s) {
    machines_.clear();
    cursor_ = 0;
    std::vector<MachineRouter::Received> got;
    if (!MachineRouter::read_machines(s, got)) return false;
    int ending = 0;
    if (!s.route(ending)) return false;
    machines_.reserve(got.size());
    for (MachineRouter::Received& r : got) machines_.push_back(std::move(r.machine));
    return true;
}

// Both count and err are written without a test, so they must not be null. Earlier machines are
// released before anything is asked; pointers from the last answer stay valid only where the
// caller holds its own reference.
ZvMachine* ZvQueryMachines::getObjs(int daemon, const char* host, int* count, int* err) {
    (void)daemon;
    *count = 0;
    *err = 0;
    freeObjs();
    ConfigRef cfg = ZvConfig::current();
    // A missing configuration becomes port 0, which the next test turns into error -2.
    const int port = cfg ? cfg->cluster().get_int("NEGOTIATOR_STREAM_PORT") : 0;
    if (!host || !*host || port <= 0) {
        *err = -2;
        return nullptr;
    }
    auto* order = new MachinesOrder(*this, flags_, hosts_);
    // This reference keeps the order alive across executeOrder, so that its result can still be
    // read afterwards.
    order->get_ref("ZvQueryMachines");
    const int rc = ZvNetProcess::executeOrder(*order, host, port);
    // Copied out before rel_ref, which may delete the order.
    const bool decoded = order->decoded;
    order->rel_ref("ZvQueryMachines");
    if (!decoded) {
        *err = rc ? -5 : -2;
        return nullptr;
    }
    *count = (int)machines_.size();
    if (machines_.empty()) {
        *err = -6;
        return nullptr;
    }
    // The first machine is returned here, so nextObj goes on with the second. firstObj sets the
    // cursor back to 0 and thereby starts the walk again.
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

// Replaces the whole answer and rewinds, so the next nextObj gives the first machine of the new
// list.
void ZvQueryMachines::setObjs(std::vector<Ref<ZvMachine>> machines) {
    machines_ = std::move(machines);
    cursor_ = 0;
}

// Uses the real user id, not the effective one, so a set-user-id program reports the user who
// started it.
string zv_requester_name() { return Authenticator::user_name(getuid()); }

// The err pointer is written without a test and must not be null. The result is the caller's own
// reference and does not depend on a query object.
Ref<ZvClusterStatus> zv_query_cluster(const char* host, int* err) {
    *err = 0;
    ConfigRef cfg = ZvConfig::current();
    const int port = cfg ? cfg->cluster().get_int("NEGOTIATOR_STREAM_PORT") : 0;
    if (!host || !*host || port <= 0) {
        *err = -2;
        return Ref<ZvClusterStatus>();
    }
    auto* order = new ClusterOrder();
    order->get_ref("zv_query_cluster");
    const int rc = ZvNetProcess::executeOrder(*order, host, port);
    // Taking a second reference before rel_ref keeps the cluster alive when the order goes away.
    Ref<ZvClusterStatus> got = order->cluster;
    const bool decoded = order->decoded;
    order->rel_ref("zv_query_cluster");
    if (!decoded) {
        *err = rc ? -5 : -2;
        return Ref<ZvClusterStatus>();
    }
    if (!got) *err = -6;
    return got;
}
