#include "cm/scheduler/CheckFacts.h"

#include "cm/records/cmStep.h"
#include "zvapi/model/job/Node.h"

namespace nodesel {

namespace {

// Sets the id's bit; false when it has none (no id, or one past the bits):
// the fetch then takes all.
bool add_id(uint64_t& ids, int id) {
    if (id < 0 || id >= 64) return false;
    ids |= uint64_t(1) << id;
    return true;
}

}  // namespace

CheckFacts::CheckFacts(cmStep* s) : step_(s), outer_(current_) {
    fetch_.cls = s->classRec;
    bool resources_known = true;
    UiList<Node>::cursor_t c = nullptr;
    size_t nodes = 0;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) ++nodes;
    nodes_.reserve(nodes);  // the needs handed out do not move
    c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) {
        nodes_.push_back({n, {}, n->initiatorCount(0)});
        consumables::Needs& needs = nodes_.back().needs;
        needs.read(n);
        for (int i = 0; i < needs.count; ++i)
            if (!add_id(fetch_.resource_ids, needs[i].id)) resources_known = false;
    }
    fetch_.all_resources = !resources_known;
    bool adapters_known = true;
    UiList<AdapterReq>::cursor_t ac = nullptr;
    for (AdapterReq* r = s->adapterReqs.list().next(ac); r; r = s->adapterReqs.list().next(ac)) {
        const int id = r->name_id();
        adapter_ids_.push_back(id);
        adapter_reqs_.push_back({r, id, r->instances, strcmpx(r->name.c_str(), "sn_all") == 0});
        if (!add_id(fetch_.adapter_ids, id)) adapters_known = false;
    }
    fetch_.all_adapters = !adapters_known;
    current_ = this;
}

CheckFacts::~CheckFacts() { current_ = outer_; }

}  // namespace nodesel
