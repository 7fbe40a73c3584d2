// The daemon's own attributes of a routed step: the clusters that have a
// scale-across step (40120, encoded for job queries on the main cluster),
// the last dispatch time (40003), the preempt wait list (40078) and the
// scale-across totals (40123, 40124); and the state a schedd's full job
// list reports.
#include <algorithm>
#include <cctype>
#include <string>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvStream.h"

namespace {
constexpr unsigned JOB_QUERY_ROUTE = 0x3100001f;
constexpr unsigned SCHEDD_JOB_LIST_ROUTE = 0x32000019;

// Most cores or CPUs per task a task-affinity request may name.
constexpr int MAX_AFFINITY_UNITS = 1024;
// Core request kinds and resource-set request types.
constexpr int CORE_UNITS = 1, CPU_UNITS = 2;
constexpr int MCM_SET = 0, CPU_SET = 1, OWN_SET = 2, ANY_SET = 3;

// "core(n)" or "cpu(n)" (the count 1 when left out): the core request's
// kind and units per task; false for another text.
bool parse_task_affinity(const std::string& text, int& kind, int& units) {
    std::string t;
    for (char c : text)
        if (c != ' ' && c != '\t') t += (char)std::tolower((unsigned char)c);
    kind = 0;
    units = 0;
    if (t.empty()) return true;
    size_t open = t.find('(');
    std::string word = t.substr(0, open);
    if (word == "core") kind = CORE_UNITS;
    else if (word == "cpu") kind = CPU_UNITS;
    else return false;
    if (open == std::string::npos) {
        units = 1;
        return true;
    }
    if (t.back() != ')' || t.size() < open + 3) return false;
    int n = 0;
    for (size_t i = open + 1; i + 1 < t.size(); ++i) {
        if (!std::isdigit((unsigned char)t[i])) return false;
        n = n * 10 + (t[i] - '0');
        if (n > MAX_AFFINITY_UNITS) return false;
    }
    if (n < 1) return false;
    units = n;
    return true;
}

// The resource-set request's type named by the step's resource-set text.
int resource_set_type(const string& text) {
    if (text.empty()) return ANY_SET;
    if (strcasecmp(text.c_str(), "RSET_MCM_AFFINITY") == 0) return MCM_SET;
    if (strcasecmp(text.c_str(), "RSET_CONSUMABLE_CPUS") == 0) return CPU_SET;
    return OWN_SET;  // a resource set of the user's own
}

// This cluster is the main cluster of scale-across scheduling.
bool is_scale_across_main() {
    ClusterPin c = ZvConfig::this_cluster.get();
    if (!c->multicluster()) return false;
    const ZvStanza* local = c->local_cluster();
    return local && local == c->main_scale_across_cluster();
}
}  // namespace

int cmStep::encode(ZvStream& s) {
    unsigned route = s.routeFlag();
    int base = Step::encode(s);
    if (route != JOB_QUERY_ROUTE || !(stepVars()->flags & StepVars::SCALE_ACROSS) || !is_scale_across_main())
        return base;
    StepSubsystems& svc = step_subsystems();
    std::vector<ZvMCluster*> received;
    if (scaleAcrossData)
        for (StepCluster* e : scaleAcrossData->distribution.clusters)
            if (e->state == ScaleAcross::RECEIVED) received.push_back(e->cluster);
    if (received.empty()) return base;
    int code = ZV_StepScaleAcrossClusters;
    int ok = s.route(code);
    if (ok && dprintf_flag_is_set(D_XACTION))
        dprintfx(D_ALWAYS, "SDO encode var: %s(%d)\n", specification_name(code), code);
    if (ok) ok = svc.route_cluster_list(s, received);
    // The step's own list becomes the clusters sent, each with a reference.
    {
        WriteGuard g(scaleAcrossLock, "int cmStep::encode(ZvStream&)");
        setScaleAcrossClusters(received);
    }
    // A failed base encoding is reported as well as a failed cluster list.
    return base && ok;
}

Element* cmStep::fetch(ZV_Specification spec) {
    static const char* const me = "virtual Element* cmStep::fetch(ZV_Specification)";
    Element* e = nullptr;
    switch (static_cast<int>(spec)) {
    case ZV_StepLastDispatchTime: e = Element::allocate_int(static_cast<int32_t>(lastDispatchTime)); break;
    case ZV_StepPreemptWaitList: {
        std::vector<string> v;
        convertToStdVector(preemptWaitList.get(), v);
        e = Element::allocate_array(v);
        break;
    }
    default:
        e = Step::fetch(spec);
        if (!e)
            dprintfx(D_FULLDEBUG | D_CATALOG | D_ERROR, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     net_program_name(), me, specification_name(spec), static_cast<long>(spec));
    }
    if (!e)
        dprintfx(D_FULLDEBUG | D_CATALOG | D_ERROR, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", net_program_name(),
                 me, specification_name(spec), static_cast<long>(spec));
    return e;
}

// Only codes outside the step's field tables come here: a step decodes those
// tables' fields straight into its members (FieldTable.h).
int cmStep::insert(ZV_Specification spec, Element* e) {
    // A known code whose element is of another type fails the record.
    auto integer = [&](int& v) {
        if (e && e->type() == ELEM_INTEGER && e->form() == ELEM_FORM_SCALAR && e->get_int(v)) return true;
        dprintf_limited(nullptr, D_ALWAYS, "%s: attribute %s (%d) refused: a %s element where an integer was expected.\n",
                        "cmStep::insert", specification_name(spec), int(spec),
                        Element::type_to_string(e ? e->type() : 0));
        return false;
    };
    int v = 0;
    switch (static_cast<int>(spec)) {
    case ZV_StepScaleAcrossNodes:
    case ZV_StepScaleAcrossTasks: {
        bool ok = integer(v);
        if (e) e->deallocate();
        if (!ok) return 0;
        if (!scaleAcrossData) scaleAcrossData.set(new ScaleAcrossStepData(id(), &scaleAcrossLock.get()));
        (spec == ZV_StepScaleAcrossNodes ? scaleAcrossData->totalNodes : scaleAcrossData->totalTasks) = v;
        return 1;
    }
    case ZV_StepLastDispatchTime:
        if (!integer(v)) {
            if (e) e->deallocate();
            return 0;
        }
        if (v != 0) lastDispatchTime = v;
        return Step::insert(spec, e);
    default:
        return Step::insert(spec, e);
    }
}

bool cmStep::take_affinity_request() {
    int kind = 0, units = 0;
    if (!parse_task_affinity(taskAffinity.str().str(), kind, units)) {
        dprintf_limited(nullptr, D_ALWAYS, "%s: step %s refused: task affinity \"%s\" is neither core(n) nor cpu(n).\n",
                        "cmStep::verify_content", id().c_str(), taskAffinity.c_str());
        return false;
    }
    pcoreReq.kind = kind;
    pcoreReq.units_per_task = units;
    pcoreReq.cpus_per_core = cpusPerCore > 0 ? std::min(cpusPerCore, MAX_AFFINITY_UNITS) : 0;
    pcoreReq.parallel_threads = parallelThreads > 0 ? std::min(parallelThreads, MAX_AFFINITY_UNITS) : 0;
    pcellReq.type = resource_set_type(pcellInfo.str());
    pcellReq.step = this;
    pcellReq.pcore = pcoreReq;
    McmReq defaults;
    pcellReq.mcm.memory_kind = mcmAffinity.size() > 0 ? mcmAffinity[0] : defaults.memory_kind;
    pcellReq.mcm.adapter_kind = mcmAffinity.size() > 1 ? mcmAffinity[1] : defaults.adapter_kind;
    pcellReq.mcm.placement_kind = mcmAffinity.size() > 2 ? mcmAffinity[2] : defaults.placement_kind;
    pcellReq.mcm.pcell = &pcellReq;
    // Only a resource set or a task affinity engages the affinity tests.
    affinityMode = pcellReq.type != ANY_SET || kind != 0 ? AFFINITY_REQUESTED : 0;
    return true;
}

int cmStep::verify_content() {
    int result = Step::verify_content();
    if (result && !take_affinity_request()) result = 0;
    Thread* t = Thread::current();
    TransAction* tr = t ? t->transaction() : nullptr;
    ZvStream* s = tr ? tr->getStream() : nullptr;
    if (s && s->routeFlag() == SCHEDD_JOB_LIST_ROUTE) {
        stateCopy = state;
        dprintfx(D_ALWAYS, "ZV: Step %s: %s from Schedd\n", id().c_str(), stateName());
    }
    return result;
}
