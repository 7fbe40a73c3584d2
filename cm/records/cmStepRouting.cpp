// The daemon's own attributes of a routed step: the clusters that have a
// scale-across step (40120, encoded for job queries on the main cluster),
// the last dispatch time (40003), the preempt wait list (40078) and the
// scale-across totals (40123, 40124); and the state a schedd's full job
// list reports.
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
        convertToStdVector(preemptWaitList, v);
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
        if (!scaleAcrossData) scaleAcrossData.set(new ScaleAcrossStepData(id(), &scaleAcrossLock));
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

int cmStep::verify_content() {
    int result = Step::verify_content();
    Thread* t = Thread::current();
    TransAction* tr = t ? t->transaction() : nullptr;
    ZvStream* s = tr ? tr->getStream() : nullptr;
    if (s && s->routeFlag() == SCHEDD_JOB_LIST_ROUTE) {
        stateCopy = state;
        dprintfx(D_ALWAYS, "ZV: Step %s: %s from Schedd\n", id().c_str(), stateName());
    }
    return result;
}
