/*
 * Registers a create function for each policy context kind with the context factory, directly for
 * four kinds and through the helper of each other group.
 */
#include "zvapi/model/policy/PolicySpecs.h"

#include <mutex>

#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/FairShareData.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/ContextFactory.h"

void register_policy_specifications() {
    static std::once_flag once;
    // Later calls do nothing. register_modify_parms() has a once flag of its own, so calling it
    // inside this block cannot deadlock and an earlier direct call does no harm.
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        f.add_context_allocator(ZV_KIND_FAIRSHARE_DATA, []() -> Context* { return new FairShareData(); });
        f.add_context_allocator(ZV_KIND_FAIRSHARE_PARMS, []() -> Context* { return new ZvFairShareParms(); });
        f.add_context_allocator(ZV_KIND_CMD_PARMS, []() -> Context* { return new CmdParms(); });
        f.add_context_allocator(ZV_KIND_QUERY_PARMS, []() -> Context* { return new QueryParms(); });
        register_job_control_parms();
        register_modify_parms();
        register_ctl_parms();
    });
}
