#include "zvapi/model/policy/CtlParms.h"

#include <cstring>
#include <mutex>
#include <unistd.h>

#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/ContextFactory.h"

CtlParms::CtlParms() : Routed(0) {
    register_ctl_parms();
    uid = static_cast<int>(getuid());
}

int CtlParms::sub_type() const { return ZV_KIND_CTL_PARMS; }

const FieldTable<CtlParms>& CtlParms::fields() {
    typedef CtlParms P;
    static const FieldTable<CtlParms> t = {
        {ZV_CtlOrder, &P::order},
        string_list_field(ZV_CtlClassList, &P::class_list),
        string_list_field(ZV_CtlOperands, &P::operands),
        {ZV_CtlUid, &P::uid},
    };
    return t;
}

namespace {
bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }
}  // namespace

int CtlParms::setCtlParms(int argc, char** argv, int index) {
    class_list.clear();
    operands.clear();
    order = -1;
    if (index < 0 || index >= argc || !argv[index]) return -2;
    const char* kw = argv[index];
    const int first = index + 1;
    const int count = argc - first;
    const char* op = count > 0 ? argv[first] : nullptr;
    // Keywords that take no operand.
    static const struct {
        const char* keyword;
        int code;
    } plain[] = {{"stop", CTL_STOP},       {"recycle", CTL_RECYCLE},   {"reconfig", CTL_RECONFIG},
                 {"flush", CTL_FLUSH},     {"suspend", CTL_SUSPEND},   {"version", CTL_VERSION},
                 {"ckconfig", CTL_CKCONFIG}, {"rmshm", CTL_RMSHM}};
    for (const auto& p : plain)
        if (is(kw, p.keyword)) {
            if (count != 0) return -2;
            order = p.code;
            return 0;
        }
    if (is(kw, "start")) {
        if (count == 0) order = CTL_START;
        else if (count == 1 && is(op, "drained")) order = CTL_START_DRAINED;
        else return -2;
        return 0;
    }
    if (is(kw, "dumplogs")) {
        if (count != 0) return -4;
        order = CTL_DUMPLOGS;
        return 0;
    }
    if (is(kw, "purge")) {
        if (count == 0) return -1;
        for (int i = first; i < argc; i++) operands.insert(string(argv[i]));
        order = CTL_PURGE;
        return 0;
    }
    if (is(kw, "capture")) {
        if (count == 0) return -3;
        if (count != 1) return -2;
        operands.insert(string(op));
        order = CTL_CAPTURE;
        return 0;
    }
    const bool drain = is(kw, "drain");
    if (drain || is(kw, "resume")) {
        if (count == 0) {
            order = drain ? CTL_DRAIN : CTL_RESUME;
            return 0;
        }
        if (is(op, "schedd")) {
            if (count != 1) return -2;
            order = drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD;
            return 0;
        }
        if (!is(op, "startd")) return -2;
        if (count == 1) {
            order = drain ? CTL_DRAIN_STARTD : CTL_RESUME_STARTD;
            return 0;
        }
        // "allclasses" stands alone as the first and only class.
        for (int i = first + 1; i < argc; i++) {
            if (is(argv[i], "allclasses") && (i != first + 1 || count != 2)) return -2;
            if (!argv[i][0]) return -2;
            class_list.insert(string(argv[i]));
        }
        order = drain ? CTL_DRAIN_CLASS : CTL_RESUME_CLASS;
        return 0;
    }
    return -2;
}

void register_ctl_parms() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_policy_specifications();
        context_factory().add_context_allocator(ZV_KIND_CTL_PARMS, []() -> Context* { return new CtlParms(); });
    });
}
