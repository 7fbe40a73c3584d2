/*
 * Counts the holders of an object, traces each change when the object's debug class is on, and
 * deletes the object on the release that reaches 0.
 */
#include "zvapi/core/RefCounted.h"

#include <cstdio>

#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

string RefCounted::ref_id() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return string(buf);
}

uint64_t RefCounted::ref_trace_flags() const { return D_REFCOUNT; }

bool RefCounted::free_if_unheld() const {
    // Test and delete are two steps, so this is for an object that no other thread can reach.
    if (display_ref() != 0) return false;
    delete this;
    return true;
}

int RefCounted::get_ref(const char* label) const {
    // Relaxed order is enough to add a holder; the acq_rel in rel_ref lets the deleting thread see
    // what earlier holders wrote.
    int n = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t f = ref_trace_flags();
    if (f && dprintf_flag_is_set(f))
        dprintfx(f, "+REF(%s): %s: count incremented to %d, label %s.\n", ref_kind(), ref_id().c_str(), n,
                 label ? label : "NULL");
    return n;
}

int RefCounted::rel_ref(const char* label) const {
    uint64_t f = ref_trace_flags();
    // Kind and id are read before the count drops: another holder may free
    // the object as soon as it does.
    string id = f && dprintf_flag_is_set(f) ? ref_id() : string();
    const char* kind = ref_kind();
    int n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (f && dprintf_flag_is_set(f))
        dprintfx(f, "-REF(%s): %s: count decremented to %d, label %s.\n", kind, id.c_str(), n,
                 label ? label : "NULL");
    if (n < 0)
        zvexcept("%s: reference count of %s %s fell below zero (%d), label %s.", "RefCounted::rel_ref", kind,
                 ref_id().c_str(), n, label ? label : "NULL");
    // After this the object may be gone; only the local n is used.
    if (n == 0) delete this;
    return n;
}
