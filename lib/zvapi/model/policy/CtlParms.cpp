/*
 * Lists the fields that a control order adds to CmdParms and registers the creator for its kind.
 */
#include "zvapi/model/policy/CtlParms.h"

#include <mutex>

#include "zvapi/net/ContextFactory.h"

int CtlParms::sub_type() const { return ZV_KIND_CTL_PARMS; }

const FieldTable<CtlParms>& CtlParms::fields() {
    static const FieldTable<CtlParms> t = {
        {ZV_CtlOrder, &CtlParms::order},
        string_list_field(ZV_CtlClassList, &CtlParms::classlist),
        {ZV_CtlEventName, &CtlParms::event_name},
    };
    return t;
}

void register_ctl_parms() {
    static std::once_flag once;
    // Threads that race here wait until the one registration has finished, so none goes on without
    // it.
    std::call_once(once, [] { context_factory().add_context_allocator(ZV_KIND_CTL_PARMS, []() -> Context* { return new CtlParms(); }); });
}
