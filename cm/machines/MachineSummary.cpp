/*
 * Builds on demand the ordered digests by which machines can be compared, and caches them in the
 * machine. Each getter of a digest passes a builder to one shared helper, which runs it only while
 * the slot is null, so later changes to the machine stay unseen until cleanAllSummary empties the
 * slots. The digests are owned through raw pointers: clean frees them and take moves them to
 * another holder, so a reference from a getter must not be kept across a clean.
 */
#include "cm/machines/MachineSummary.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {
constexpr int KIND_STRIPED = 99;

// A switch adapter's count by network: ready or not.
void count_switch(AdapterSummary_t& s, const ZvAdapter* a, const char* manager) {
    bool ready = a->portState() == 1;
    if (manager)
        dprintfx(D_FULLDEBUG, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", manager, a->adapterName().c_str(),
                 (unsigned long long)a->networkId(), ready ? 'T' : 'F');
    else
        dprintfx(D_FULLDEBUG, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n", a->adapterName().c_str(),
                 (unsigned long long)a->networkId(), ready ? 'T' : 'F');
    // A new network starts at (0, 0). Two adapters on network 7, one of them ready, leave (1, 1).
    // A network with no ready adapter still gets an entry, so it differs from an absent network.
    auto& e = s.nets[(uint64_t)a->networkId()];
    if (ready) ++e.first;
    else ++e.second;
}

struct AdapterMgrSum : AdapterFunctor {
    AdapterSummary_t& s;
    const char* manager;
    AdapterMgrSum(AdapterSummary_t& sum, const char* m) : s(sum), manager(m) {}
    int operator()(ZvSwitchAdapter* a) override {
        count_switch(s, a, manager);
        return 1;
    }
};
}  // namespace

namespace {
// Frees one summary, logged against its machine.
template <class T>
void drop(T*& p, const char* what, const char* who) {
    if (p) dprintfx(D_FULLDEBUG, "clean %s %p on machine %s\n", what, (void*)p, who);
    delete p;
    // Cleared so that a second clean, such as the destructor's after an explicit one, finds
    // nothing to free.
    p = nullptr;
}

// A summary of a machine, built by `build` on first use and kept until the
// summaries are cleaned.
template <class T, class Build>
T& summary(T*& slot, const char* what, const string& machine, Build build) {
    // The test is on the pointer, not the content, so an empty result is kept too and is not built
    // again.
    if (!slot) {
        dprintfx(D_FULLDEBUG, "Summary %s on machine %s.\n", what, machine.c_str());
        auto* s = new T;
        build(*s);
        slot = s;
    }
    return *slot;
}
}  // namespace

void MachineSummaries::clean(const char* owner) {
    const char* who = owner ? owner : "";
    drop(p_rlSummary, "ResourceListSummary", who);
    drop(p_adpSummary, "AdapterSummary", who);
    if (p_mcmMgrSummary) {
        dprintfx(D_FULLDEBUG, "clean McmMgrSummary %p on machine %s\n", (void*)p_mcmMgrSummary, who);
        for (ZvMcmSummary& e : *p_mcmMgrSummary) dprintfx(D_FULLDEBUG, "delete ZvMcmSummary %p\n", (void*)&e);
        delete p_mcmMgrSummary;
        p_mcmMgrSummary = nullptr;
    }
    drop(p_flSummary, "FeatureListSummary", who);
    drop(p_plSummary, "PoolListSummary", who);
    drop(p_runclassSummary, "RunclassSummary", who);
}

void MachineSummaries::take(MachineSummaries& o) {
    // Our slots are null after this, so the swaps leave the source empty: nothing is freed twice,
    // and a machine that gave its summaries away builds new ones on the next request.
    clean(nullptr);
    std::swap(p_rlSummary, o.p_rlSummary);
    std::swap(p_adpSummary, o.p_adpSummary);
    std::swap(p_mcmMgrSummary, o.p_mcmMgrSummary);
    std::swap(p_flSummary, o.p_flSummary);
    std::swap(p_plSummary, o.p_plSummary);
    std::swap(p_runclassSummary, o.p_runclassSummary);
}

ResourceListSummary_t& cmMachine::getResourceListSummary() {
    return summary(summaries.p_rlSummary, "ResourceList", name(), [this](ResourceListSummary_t& s) {
        int cursor = 0;
        for (ZvResource* r = resources().getFirstResource(cursor); r; r = resources().getNextResource(cursor)) {
            // RDMA is left out, so machines that differ only in it have equal resource summaries.
            if (r->name() == "RDMA") continue;
            s[r->name()] = (uint64_t)r->initial_value();
            dprintfx(D_FULLDEBUG, "\t%s(%llu)\n", r->name().c_str(), (unsigned long long)r->initial_value());
        }
    });
}

AdapterSummary_t& cmMachine::getAdapterSummary() {
    return summary(summaries.p_adpSummary, "Adapter", name(), [this](AdapterSummary_t& s) {
        for (ZvAdapter* a : adapters()) {
            // A switch adapter that is neither striped nor aggregate counts itself; an aggregate
            // one counts the switch adapters its traversal visits, not itself; the rest are
            // recorded by name only.
            bool sw = a->isType(ZvAdapter::KIND_SWITCH) || a->isType(ZvAdapter::KIND_MANAGER);
            bool striped = a->isType(KIND_STRIPED);
            bool manager = a->isType(ZvAdapter::KIND_AGGREGATE);
            if (sw && !striped && !manager) {
                count_switch(s, a, nullptr);
            } else if (sw && !striped && manager) {
                AdapterMgrSum f(s, a->adapterName().c_str());
                static_cast<ZvAdapterManager*>(a)->traverse(f);
            } else {
                dprintfx(D_FULLDEBUG, "\tnonSwitchAdp/striped %s\n", a->adapterName().c_str());
                s.names.push_back(a->adapterName());
            }
        }
        std::sort(s.names.begin(), s.names.end());
    });
}

McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
    return summary(summaries.p_mcmMgrSummary, "McmMgr", name(), [this](McmMgrSummary_t& s) {
        if (auto* mgr = dynamic_cast<cmMcmManager*>(mcm_manager)) {
            for (cmMcm* m : mgr->mcms()) {
                ZvMcmSummary e;
                dprintfx(D_FULLDEBUG, "new ZvMcmSummary %p\n", (void*)&e);
                e.cpus = m->cpus.ones();
                for (ZvAdapter* a : m->adapters) {
                    // A reference into the map, starting at 0: two adapters on network 5 log 1,
                    // then 2, and leave a count of 2.
                    int32_t& n = e.nets[(uint64_t)a->networkId()];
                    ++n;
                    dprintfx(D_FULLDEBUG, "\tZvMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                             e.cpus, (unsigned long long)a->networkId(), n, a->adapterName().c_str());
                }
                s.push_back(e);
                dprintfx(D_FULLDEBUG, "new ZvMcmSummary %p from %p\n", (void*)&s.back(), (void*)&e);
                dprintfx(D_FULLDEBUG, "delete ZvMcmSummary %p\n", (void*)&e);
            }
        }
        // Orders by CPU count, then by networks, so modules found as 8 and 4 CPUs on one machine
        // can equal 4 and 8 on another.
        std::sort(s.begin(), s.end());
    });
}

FeatureListSummary_t& cmMachine::getFeatureListSummary() {
    return summary(summaries.p_flSummary, "FeatureList", name(), [this](FeatureListSummary_t& s) {
        // The copy is sorted, not the machine's own list, which keeps its order.
        s = FeatureListSummary_t(get_feature_list());
        std::sort(s.begin(), s.end());
    });
}

PoolListSummary_t& cmMachine::getPoolListSummary() {
    return summary(summaries.p_plSummary, "PoolList", name(), [this](PoolListSummary_t& s) {
        s = PoolListSummary_t(get_pool_list());
        std::sort(s.begin(), s.end());
    });
}

RunclassSummary_t& cmMachine::getRunclassSummary() {
    return summary(summaries.p_runclassSummary, "Runclass", name(), [this](RunclassSummary_t& s) {
        if (runpolicy)
            for (ZvRunclass* rc : runpolicy->runclasses()) {
                // Assigned, not added up: of two records with the same name the later one stands.
                // Without a run policy the map stays empty.
                s[rc->name()] = {rc->flags(), rc->max_starters()};
                dprintfx(D_FULLDEBUG, "\trunpolicy, <%s, %d, %d>\n", rc->name().c_str(), rc->flags(),
                         rc->max_starters());
            }
    });
}

const string& cmMachine::getSTARTExpr() {
    // Empty text counts as not yet read, so a machine without a start expression looks again at
    // each call.
    if (start_expr_text.empty() && runpolicy && runpolicy->start_expr()) start_expr_text = runpolicy->start_text();
    return start_expr_text;
}

// The results are dropped; the calls matter for what they cache. Summaries already present are not
// refreshed, so cleanAllSummary has to run first when the machine has changed.
void cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

void cmMachine::cleanAllSummary() {
    summaries.clean(name().c_str());
    // These two values sit outside MachineSummaries, so neither clean nor take reaches them.
    pcore_sibling_count = -1;
    start_expr_text = "";
}
