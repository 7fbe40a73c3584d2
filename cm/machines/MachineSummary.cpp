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

void MachineSummaries::clean(const char* owner) {
    const char* who = owner ? owner : "";
    if (p_rlSummary) dprintfx(D_FULLDEBUG, "clean ResourceListSummary %p on machine %s\n", (void*)p_rlSummary, who);
    delete p_rlSummary;
    if (p_adpSummary) dprintfx(D_FULLDEBUG, "clean AdapterSummary %p on machine %s\n", (void*)p_adpSummary, who);
    delete p_adpSummary;
    if (p_mcmMgrSummary) {
        dprintfx(D_FULLDEBUG, "clean McmMgrSummary %p on machine %s\n", (void*)p_mcmMgrSummary, who);
        for (ZvMcmSummary& e : *p_mcmMgrSummary) dprintfx(D_FULLDEBUG, "delete ZvMcmSummary %p\n", (void*)&e);
    }
    delete p_mcmMgrSummary;
    if (p_flSummary) dprintfx(D_FULLDEBUG, "clean FeatureListSummary %p on machine %s\n", (void*)p_flSummary, who);
    delete p_flSummary;
    if (p_plSummary) dprintfx(D_FULLDEBUG, "clean PoolListSummary %p on machine %s\n", (void*)p_plSummary, who);
    delete p_plSummary;
    if (p_runclassSummary)
        dprintfx(D_FULLDEBUG, "clean RunclassSummary %p on machine %s\n", (void*)p_runclassSummary, who);
    delete p_runclassSummary;
    p_rlSummary = nullptr;
    p_adpSummary = nullptr;
    p_mcmMgrSummary = nullptr;
    p_flSummary = nullptr;
    p_plSummary = nullptr;
    p_runclassSummary = nullptr;
}

void MachineSummaries::take(MachineSummaries& o) {
    clean(nullptr);
    std::swap(p_rlSummary, o.p_rlSummary);
    std::swap(p_adpSummary, o.p_adpSummary);
    std::swap(p_mcmMgrSummary, o.p_mcmMgrSummary);
    std::swap(p_flSummary, o.p_flSummary);
    std::swap(p_plSummary, o.p_plSummary);
    std::swap(p_runclassSummary, o.p_runclassSummary);
}

ResourceListSummary_t& cmMachine::getResourceListSummary() {
    if (!summaries.p_rlSummary) {
        dprintfx(D_FULLDEBUG, "Summary ResourceList on machine %s.\n", name().c_str());
        auto* s = new ResourceListSummary_t;
        int cursor = 0;
        for (ZvResource* r = resources().getFirstResource(cursor); r; r = resources().getNextResource(cursor)) {
            if (r->name() == "RDMA") continue;
            (*s)[r->name()] = (uint64_t)r->initial_value();
            dprintfx(D_FULLDEBUG, "\t%s(%llu)\n", r->name().c_str(), (unsigned long long)r->initial_value());
        }
        summaries.p_rlSummary = s;
    }
    return *summaries.p_rlSummary;
}

AdapterSummary_t& cmMachine::getAdapterSummary() {
    if (!summaries.p_adpSummary) {
        dprintfx(D_FULLDEBUG, "Summary Adapter on machine %s.\n", name().c_str());
        auto* s = new AdapterSummary_t;
        for (ZvAdapter* a : adapters()) {
            bool sw = a->isType(ZvAdapter::KIND_SWITCH) || a->isType(ZvAdapter::KIND_MANAGER);
            bool striped = a->isType(KIND_STRIPED);
            bool manager = a->isType(ZvAdapter::KIND_AGGREGATE);
            if (sw && !striped && !manager) {
                count_switch(*s, a, nullptr);
            } else if (sw && !striped && manager) {
                AdapterMgrSum f(*s, a->adapterName().c_str());
                static_cast<ZvAdapterManager*>(a)->traverse(f);
            } else {
                dprintfx(D_FULLDEBUG, "\tnonSwitchAdp/striped %s\n", a->adapterName().c_str());
                s->names.push_back(a->adapterName());
            }
        }
        std::sort(s->names.begin(), s->names.end());
        summaries.p_adpSummary = s;
    }
    return *summaries.p_adpSummary;
}

McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
    if (!summaries.p_mcmMgrSummary) {
        dprintfx(D_FULLDEBUG, "Summary McmMgr on machine %s.\n", name().c_str());
        auto* s = new McmMgrSummary_t;
        if (auto* mgr = dynamic_cast<cmMcmManager*>(mcm_manager)) {
            for (cmMcm* m : mgr->mcms()) {
                ZvMcmSummary e;
                dprintfx(D_FULLDEBUG, "new ZvMcmSummary %p\n", (void*)&e);
                e.cpus = m->cpus.ones();
                for (ZvAdapter* a : m->adapters) {
                    int32_t& n = e.nets[(uint64_t)a->networkId()];
                    ++n;
                    dprintfx(D_FULLDEBUG, "\tZvMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                             e.cpus, (unsigned long long)a->networkId(), n, a->adapterName().c_str());
                }
                s->push_back(e);
                dprintfx(D_FULLDEBUG, "new ZvMcmSummary %p from %p\n", (void*)&s->back(), (void*)&e);
                dprintfx(D_FULLDEBUG, "delete ZvMcmSummary %p\n", (void*)&e);
            }
        }
        std::sort(s->begin(), s->end());
        summaries.p_mcmMgrSummary = s;
    }
    return *summaries.p_mcmMgrSummary;
}

FeatureListSummary_t& cmMachine::getFeatureListSummary() {
    if (!summaries.p_flSummary) {
        dprintfx(D_FULLDEBUG, "Summary FeatureList on machine %s.\n", name().c_str());
        auto* s = new FeatureListSummary_t(get_feature_list());
        std::sort(s->begin(), s->end());
        summaries.p_flSummary = s;
    }
    return *summaries.p_flSummary;
}

PoolListSummary_t& cmMachine::getPoolListSummary() {
    if (!summaries.p_plSummary) {
        dprintfx(D_FULLDEBUG, "Summary PoolList on machine %s.\n", name().c_str());
        auto* s = new PoolListSummary_t(get_pool_list());
        std::sort(s->begin(), s->end());
        summaries.p_plSummary = s;
    }
    return *summaries.p_plSummary;
}

RunclassSummary_t& cmMachine::getRunclassSummary() {
    if (!summaries.p_runclassSummary) {
        dprintfx(D_FULLDEBUG, "Summary Runclass on machine %s.\n", name().c_str());
        auto* s = new RunclassSummary_t;
        if (runpolicy)
            for (ZvRunclass* rc : runpolicy->runclasses()) {
                (*s)[rc->name()] = {rc->flags(), rc->max_starters()};
                dprintfx(D_FULLDEBUG, "\trunpolicy, <%s, %d, %d>\n", rc->name().c_str(), rc->flags(),
                         rc->max_starters());
            }
        summaries.p_runclassSummary = s;
    }
    return *summaries.p_runclassSummary;
}

const string& cmMachine::getSTARTExpr() {
    if (start_expr_text.empty() && runpolicy && runpolicy->start_expr()) start_expr_text = runpolicy->start_text();
    return start_expr_text;
}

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
    pcore_sibling_count = -1;
    start_expr_text = "";
}
