/*
 * Defines the wire fields of the job-control parameter objects, the preempt method names and the
 * registration that lets the context factory create each kind. On arrival the factory makes an
 * empty object from its kind number, and the field table then fills it. A list field replaces what
 * the list held, because string_list_field clears it before inserting.
 */
#include "zvapi/model/policy/JobControlParms.h"

#include <mutex>
#include <strings.h>

#include "zvapi/net/ContextFactory.h"

int ZvHoldParms::sub_type() const { return ZV_KIND_HOLD_PARMS; }

const FieldTable<ZvHoldParms>& ZvHoldParms::fields() {
    typedef ZvHoldParms P;
    // Built on the first call and shared by all later ones; the language makes that first build
    // thread-safe.
    static const FieldTable<ZvHoldParms> t = {
        {ZV_HoldType, &P::hold_type},
        string_list_field(ZV_HoldUserList, &P::userlist),
        string_list_field(ZV_HoldHostList, &P::hostlist),
        string_list_field(ZV_HoldStepList, &P::steplist),
        string_list_field(ZV_HoldJobList, &P::joblist),
    };
    return t;
}

int ZvCancelParms::sub_type() const { return ZV_KIND_CANCEL_PARMS; }

const FieldTable<ZvCancelParms>& ZvCancelParms::fields() {
    typedef ZvCancelParms P;
    static const FieldTable<ZvCancelParms> t = {
        string_list_field(ZV_CancelUserList, &P::userlist),
        string_list_field(ZV_CancelHostList, &P::hostlist),
        string_list_field(ZV_CancelStepList, &P::steplist),
        string_list_field(ZV_CancelJobList, &P::joblist),
        {ZV_CancelMessage, &P::message},
    };
    return t;
}

int ZvPrioParms::sub_type() const { return ZV_KIND_PRIO_PARMS; }

const FieldTable<ZvPrioParms>& ZvPrioParms::fields() {
    typedef ZvPrioParms P;
    // No range check is attached to prio_value here: under PRIO_RELATIVE it is an amount added to
    // the old priority, not a priority itself.
    static const FieldTable<ZvPrioParms> t = {
        {ZV_PrioType, &P::prio_type},
        {ZV_PrioValue, &P::prio_value},
        string_list_field(ZV_PrioStepList, &P::steplist),
        string_list_field(ZV_PrioJobList, &P::joblist),
    };
    return t;
}

int ZvFavorjobParms::sub_type() const { return ZV_KIND_FAVORJOB_PARMS; }

const FieldTable<ZvFavorjobParms>& ZvFavorjobParms::fields() {
    typedef ZvFavorjobParms P;
    static const FieldTable<ZvFavorjobParms> t = {
        {ZV_FavorjobType, &P::favor_type},
        string_list_field(ZV_FavorjobStepList, &P::steplist),
        string_list_field(ZV_FavorjobJobList, &P::joblist),
    };
    return t;
}

int ZvFavoruserParms::sub_type() const { return ZV_KIND_FAVORUSER_PARMS; }

const FieldTable<ZvFavoruserParms>& ZvFavoruserParms::fields() {
    typedef ZvFavoruserParms P;
    static const FieldTable<ZvFavoruserParms> t = {
        {ZV_FavoruserType, &P::favor_type},
        string_list_field(ZV_FavoruserUserList, &P::userlist),
    };
    return t;
}

int ZvPreemptParms::sub_type() const { return ZV_KIND_PREEMPT_PARMS; }

const FieldTable<ZvPreemptParms>& ZvPreemptParms::fields() {
    typedef ZvPreemptParms P;
    // The single step and the four lists travel side by side, and nothing here clears the lists
    // when step_id is set; its precedence is left to the code that reads the object.
    static const FieldTable<ZvPreemptParms> t = {
        {ZV_PreemptStepId, &P::step_id},
        {ZV_PreemptType, &P::preempt_type},
        {ZV_PreemptMethod, &P::method},
        string_list_field(ZV_PreemptUserList, &P::userlist),
        string_list_field(ZV_PreemptHostList, &P::hostlist),
        string_list_field(ZV_PreemptJobList, &P::joblist),
        string_list_field(ZV_PreemptStepList, &P::steplist),
    };
    return t;
}

namespace {
struct MethodName {
    const char* shortName;
    const char* name;
};
// The position is the method number, so the order must follow the PREEMPT_ constants: index 1 is
// both "vc" and "vacate". Adding a method means raising PREEMPT_METHODS as well, as both lookups
// are bounded by it.
const MethodName methods[PREEMPT_METHODS] = {
    {"su", "suspend"}, {"vc", "vacate"}, {"rm", "remove"}, {"sh", "system hold"}, {"uh", "user hold"},
};
}  // namespace

const char* preemptMethodName(int method) {
    // Checked before indexing, since the method field of a request is a plain int that can hold
    // any number.
    if (method < 0 || method >= PREEMPT_METHODS) return "unknown";
    return methods[method].name;
}

int preemptMethodEnum(const char* name) {
    if (!name) return -1;
    // Only the short names are compared: "VC" gives 1, while "vacate" gives -1, so the output of
    // preemptMethodName cannot be fed back in here.
    for (int i = 0; i < PREEMPT_METHODS; i++)
        if (strcasecmp(name, methods[i].shortName) == 0) return i;
    return -1;
}

int ZvDaemonInfoParms::sub_type() const { return ZV_KIND_DAEMON_INFO_PARMS; }

const FieldTable<ZvDaemonInfoParms>& ZvDaemonInfoParms::fields() {
    static const FieldTable<ZvDaemonInfoParms> t = {
        {ZV_DaemonInfoDataKinds, &ZvDaemonInfoParms::data_kinds},
    };
    return t;
}

void register_job_control_parms() {
    static std::once_flag once;
    // The body must not construct any of these objects. Their CmdParms constructor calls
    // register_policy_specifications, which leads back here, and entering the same call_once while
    // it runs deadlocks.
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        // Each kind is paired with the class whose sub_type returns it; a mismatch would create
        // the wrong class for an arriving element. The objects start with command type 0 until
        // their fields are read.
        f.add_context_allocator(ZV_KIND_HOLD_PARMS, []() -> Context* { return new ZvHoldParms(); });
        f.add_context_allocator(ZV_KIND_CANCEL_PARMS, []() -> Context* { return new ZvCancelParms(); });
        f.add_context_allocator(ZV_KIND_PRIO_PARMS, []() -> Context* { return new ZvPrioParms(); });
        f.add_context_allocator(ZV_KIND_FAVORJOB_PARMS, []() -> Context* { return new ZvFavorjobParms(); });
        f.add_context_allocator(ZV_KIND_FAVORUSER_PARMS, []() -> Context* { return new ZvFavoruserParms(); });
        f.add_context_allocator(ZV_KIND_PREEMPT_PARMS, []() -> Context* { return new ZvPreemptParms(); });
        f.add_context_allocator(ZV_KIND_DAEMON_INFO_PARMS, []() -> Context* { return new ZvDaemonInfoParms(); });
    });
}
