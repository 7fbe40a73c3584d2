/*
 * Runs the class query in one exchange and joins the answer with the local configuration.
 * setRequest fills the shared query parameters, then getObjs hands an order to ZvNetProcess, and
 * the order's do_command calls back into encodeRequest and readAnswer of the same object.
 * readAnswer builds the list that nextObj walks. The pointers handed out point into that list, so
 * the next getObjs, readAnswer or freeObjs ends their life.
 */
#include "zvapi/model/api/ZvQueryClasses.h"

#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {

// One class query on its connection.
struct QueryClassesOrder : OutboundTransAction {
    explicit QueryClassesOrder(ZvQueryClasses& q)
        : OutboundTransAction(ZvQueryClasses::REQUEST_QUERY_CLASSES, SOCKET_STREAM), query(q) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        st.encode();
        // Stays false also when do_command never runs, which lets getObjs tell a request that did
        // not go out (ERR_NO_DAEMON) from an answer that failed (ERR_BROKEN_ANSWER).
        sent = query.encodeRequest(st) && st.endofrecord(TRUE);
        if (!sent) {
            status = 0;
            return;
        }
        st.decode();
        status = st.skiprecord() && query.readAnswer(st);
    }
    ZvQueryClasses& query;
    bool sent = false;
};

void note_error(const string& text) {
    ZvError* e = new ZvError();
    e->add(text.c_str());
    zv_set_last_error(e);
}

std::vector<ZvClassResource> amounts(const ZvStanza* s, const char* keyword) {
    std::vector<ZvClassResource> out;
    if (!s) return out;
    for (auto& [name, amount] : s->get_amounts(keyword)) out.push_back({name, amount});
    return out;
}

}  // namespace

// Without a stanza only the name is set and the member defaults stand, such as priority 0 and
// maxjobs -1. Fields not assigned here keep their defaults in either case.
ZvClassInfo ZvClassInfo::describe(const ZvConfig& cfg, const string& name) {
    ZvClassInfo c;
    c.name = name;
    const ZvStanza* s = cfg.stanza_or_default(name, STANZA_CLASS);
    if (!s) return c;
    c.priority = s->priority();
    c.include_users = s->get_list("include_users");
    c.exclude_users = s->get_list("exclude_users");
    c.include_groups = s->get_list("include_groups");
    c.exclude_groups = s->get_list("exclude_groups");
    c.allow_scale_across = s->get_bool("allow_scale_across_jobs") ? 1 : 0;
    c.maxjobs = s->maxjobs();
    c.max_total_tasks = s->max_total_tasks();
    c.max_resources = amounts(s, "max_resources");
    c.max_node_resources = amounts(s, "max_node_resources");
    c.provision_job = s->get_bool("provision_job_class") ? 1 : 0;
    for (const ZvStanza* u : s->substanzas()) {
        ZvClassUser cu;
        cu.name = u->name();
        cu.maxidle = u->maxidle();
        cu.maxqueued = u->maxqueued();
        cu.maxjobs = u->maxjobs();
        cu.max_total_tasks = u->max_total_tasks();
        c.users.push_back(cu);
    }
    return c;
}

ZvQueryClasses::ZvQueryClasses() : parms_(new QueryParms(0), "ZvQueryClasses::parms") {}

// Flags are compared whole, not bit by bit, so 0x21 is refused. A refused call leaves the earlier
// request as it was; an accepted one replaces the class list.
int ZvQueryClasses::setRequest(int flags, char** classes, int, int cmd_type) {
    QueryParms& p = *parms_;
    if (flags != QUERY_ALL && flags != QUERY_CLASS) return -1;
    p.query_flags = flags;
    p.cmd_type = cmd_type;
    p.classlist.clear();
    if (flags == QUERY_CLASS)
        for (char** w = classes; w && *w; ++w) p.classlist.insert(string(*w));
    return 0;
}

int ZvQueryClasses::encodeRequest(ZvStream& s) { return s.route(static_cast<Element&>(*parms_)); }

int ZvQueryClasses::readAnswer(ZvStream& s) {
    freeObjs();
    Vector<string> names(0, 5);
    Vector<int> max(0, 5), free(0, 5), constraints(0, 5);
    // The four vectors are parallel: entry i of each belongs to names[i]. They must be read in
    // this order.
    if (!names.route(s) || !max.route(s) || !free.route(s) || !constraints.route(s)) return 0;
    const int n = names.size();
    // The sizes must agree before the loop indexes all four by i; three names with two maximum
    // values are refused.
    if (n > MOST_CLASSES || max.size() != n || free.size() != n || constraints.size() != n) return 0;
    int ending = 0;
    // The value is not used, but an answer that lacks it counts as broken.
    if (!s.route(ending)) return 0;
    // One reference serves the whole loop, so all classes of an answer are described from the same
    // configuration.
    ConfigRef cfg = ZvConfig::current();
    classes_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ZvClassInfo c = ZvClassInfo::describe(*cfg, names[i]);
        c.maximum_slots = max[i];
        c.free_slots = free[i];
        c.constraints = constraints[i];
        classes_.push_back(std::move(c));
    }
    return 1;
}

ZvClassInfo* ZvQueryClasses::getObjs(int, const char* host, int* count, int* err, int port) {
    freeObjs();
    if (count) *count = 0;
    auto fail = [&](int e) -> ZvClassInfo* {
        if (err) *err = e;
        return nullptr;
    };
    if (parms_->query_flags == 0) return fail(ERR_BAD_REQUEST);
    if (!host || !*host) {
        note_error("No central manager is configured.\n");
        return fail(ERR_NO_DAEMON);
    }
    if (port <= 0) port = ZvConfig::current()->cluster().get_int("NEGOTIATOR_STREAM_PORT");
    QueryClassesOrder order(*this);
    int ok = ZvNetProcess::executeOrder(order, host, port);
    // Tested before ok, because a request that was not sent also leaves no answer to judge.
    if (!order.sent) {
        note_error(string::format("Cannot send the class query to %s port %d.\n", host, port));
        return fail(ERR_NO_DAEMON);
    }
    if (!ok) {
        freeObjs();
        note_error(string::format("The class query's answer from %s port %d could not be read.\n", host, port));
        return fail(ERR_BROKEN_ANSWER);
    }
    if (err) *err = ERR_OK;
    if (count) *count = static_cast<int>(classes_.size());
    if (classes_.empty()) return nullptr;
    // The first class is returned here, so nextObj goes on at index 1. With three classes it gives
    // indices 1 and 2, then null.
    next_ = 1;
    return &classes_.front();
}

ZvClassInfo* ZvQueryClasses::nextObj() {
    if (next_ >= classes_.size()) return nullptr;
    return &classes_[next_++];
}

void ZvQueryClasses::freeObjs() {
    classes_.clear();
    next_ = 0;
}
