#include "zvapi/net/Context.h"

#include <cstdio>

#include "zvapi/core/Log.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/ZvStream.h"

int Context::route_body(ZvStream& s) {
    if (s.encoding()) {
        int end = ZV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (!s.decoding()) return 1;
    for (;;) {
        int code = 0;
        if (!s.route(code)) return 0;
        if (code == ZV_EndOfContext) return 1;
        if (!decode(static_cast<ZV_Specification>(code), s)) return 0;
    }
}

int Context::encode(ZvStream&) { return 1; }

int Context::decode(ZV_Specification spec, ZvStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (e->type() != ELEM_CONTEXT) {
        insert(spec, e);
        return 1;
    }
    // insert leaves contexts alone: the reference held here across it frees
    // a new object that nobody kept (by taking a reference of its own).
    Context* c = static_cast<Context*>(e);
    static const char* const label = "virtual int Context::decode(ZV_Specification, ZvStream&)";
    c->get_ref(label);
    insert(spec, e);
    c->rel_ref(label);
    return 1;
}

Element* Context::fetch(ZV_Specification) { return nullptr; }
Element* Context::fetch(const char*) { return nullptr; }

int Context::insert(ZV_Specification spec, Element* e) {
    int rc = do_insert(spec, e);
    if (e) e->deallocate();
    return rc;
}

int Context::do_insert(ZV_Specification, Element*) { return 1; }

int Context::route_variable(ZvStream& s, ZV_Specification spec, const char* where) {
    int code = spec;
    Element* e = fetch(spec);
    int ok = e != nullptr && s.route(code) && e->route(s);
    if (e) e->deallocate();
    if (where) {
        if (ok)
            dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", net_program_name(), specification_name(spec),
                     static_cast<long>(spec), where);
        else
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", net_program_name(),
                     specification_name(spec), static_cast<long>(spec), where);
    }
    return ok;
}

int Context::routeFastPath(ZvStream& s) { return route_body(s); }

Context* Context::allocate_context(int sub_type) { return context_factory().allocate(sub_type); }

string Context::ref_id() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return string(buf);
}

uint64_t Context::ref_trace_flags() const { return D_REFCOUNT; }

int Context::get_ref(const char* label) {
    int n = refs_.fetch_add(1) + 1;
    if (dprintf_flag_is_set(ref_trace_flags()))
        dprintfx(ref_trace_flags(), "+REF(%s): %s: count incremented to %d, label %s.\n", ref_kind(),
                 ref_id().c_str(), n, label ? label : "NULL");
    return n;
}

int Context::rel_ref(const char* label) {
    int n = refs_.fetch_sub(1) - 1;
    if (dprintf_flag_is_set(ref_trace_flags()))
        dprintfx(ref_trace_flags(), "-REF(%s): %s: count decremented to %d, label %s.\n", ref_kind(),
                 ref_id().c_str(), n, label ? label : "NULL");
    if (n < 0) NET_FATAL("%s: reference count of %s %s fell below zero (%d), label %s.", "Context::rel_ref",
                         ref_kind(), ref_id().c_str(), n, label ? label : "NULL");
    if (n == 0) delete this;
    return n;
}
