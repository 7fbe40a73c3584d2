/*
 * Routes a context as a run of code and element pairs, and keeps attributes by name beside them.
 * On decoding, route_body reads a code, decode makes the element, and insert hands it to do_insert
 * and then deallocates it, until the end code brings in verify_content. On encoding, a derived
 * encode can write each attribute with route_variable, which takes it from fetch. Named attributes
 * are stored and handed out as copies under one lock; the default encode does not send them.
 */
#include "zvapi/net/Context.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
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
        if (code == ZV_EndOfContext) {
            if (verify_content()) return 1;
            dprintf_limited(s.peerKey(), D_ALWAYS, "%s: a context of kind %d was refused: its content does not verify.\n",
                            "int Context::route_body(ZvStream&)", sub_type());
            return 0;
        }
        if (!decode(static_cast<ZV_Specification>(code), s)) return 0;
    }
}

int Context::encode(ZvStream&) { return 1; }

int Context::decode(ZV_Specification spec, ZvStream& s) {
    // A plain element is decoded on the stack: insert never keeps one.
    ElementScratch scratch;
    // Null makes route_decode build a new element instead of decoding into an existing one.
    Element* e = nullptr;
    if (!Element::route_decode(s, e, scratch)) return 0;
    if (e->type() != ELEM_CONTEXT) return insert(spec, e);
    // insert leaves contexts alone: the reference held here across it frees
    // a new object that nobody kept (by taking a reference of its own).
    Ref<Context> held(static_cast<Context*>(e), "virtual int Context::decode(ZV_Specification, ZvStream&)");
    return insert(spec, e);
}

Element* Context::fetch(ZV_Specification) { return nullptr; }
Element* Context::fetch(const char* name) { return fetch_attribute(name); }

// ---- attributes by name

struct Context::Attributes {
    std::vector<std::pair<string, Element*>> items;
};

namespace {
// One lock for the attributes of every context: they are few and short.
std::mutex& attributes_lock() {
    static std::mutex m;
    return m;
}
// Integers are copied into the 64-bit form, whichever form they came in. The result is null for
// another kind of element or when its getter returns 0.
Element* copy_of(const Element* e) {
    int64_t i = 0;
    double d = 0;
    string t;
    switch (e->type()) {
    case ELEM_INTEGER:
        return e->get_int64(i) ? Element::allocate_int64(i) : nullptr;
    case ELEM_STRING:
        return e->get_string(t) ? Element::allocate_string(t) : nullptr;
    case ELEM_FLOAT:
        return e->get_double(d) ? Element::allocate_double(d) : nullptr;
    default:
        return nullptr;
    }
}
}  // namespace

// Takes no lock: by now no other thread may be using the object.
Context::~Context() {
    if (!attributes_) return;
    for (auto& a : attributes_->items) a.second->deallocate();
    delete attributes_;
}

int Context::addAttribute(const string& name, Element* e) {
    if (!e) return 0;
    // From here on e is given up even when the call fails, so the caller must not use it again.
    // Storing a copy means that an element made on the stack can be passed too.
    Element* kept = copy_of(e);
    e->deallocate();
    if (!kept) return 0;
    std::lock_guard<std::mutex> g(attributes_lock());
    if (!attributes_) attributes_ = new Attributes;
    for (auto& a : attributes_->items) {
        if (a.first == name) {
            a.second->deallocate();
            a.second = kept;
            return 1;
        }
    }
    attributes_->items.emplace_back(name, kept);
    return 1;
}

Element* Context::fetch_attribute(const char* name) const {
    if (!name) return nullptr;
    // The copy is made under the lock, because a second addAttribute of the same name deallocates
    // the stored element. The caller deallocates the copy.
    std::lock_guard<std::mutex> g(attributes_lock());
    if (!attributes_) return nullptr;
    for (auto& a : attributes_->items)
        if (a.first == name) return copy_of(a.second);
    return nullptr;
}

int Context::insert(ZV_Specification spec, Element* e) {
    int rc = do_insert(spec, e);
    if (e) e->deallocate();
    return rc;
}

// The default accepts and drops the attribute, so a code that a context does not know does not
// fail the decode.
int Context::do_insert(ZV_Specification, Element*) { return 1; }

int Context::route_variable(ZvStream& s, ZV_Specification spec, const char* where) {
    int code = spec;
    Element* e = fetch(spec);
    // A missing attribute fails here before its code is written, so nothing goes out for it.
    int ok = e != nullptr && s.route(code) && e->route(s);
    if (e) e->deallocate();
    if (where) {
        // The names (each behind a process-wide lock) only for a line that prints.
        if (ok)
            DPRINTF_IF(0x400, "%s: Routed %s (%ld) in %s\n", net_program_name(), specification_name(spec),
                       static_cast<long>(spec), where);
        else
            dprintf_limited(s.peerKey(), 0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", net_program_name(),
                            specification_name(spec), static_cast<long>(spec), where);
    }
    return ok;
}

int Context::routeFastPath(ZvStream& s) { return route_body(s); }

Context* Context::allocate_context(int sub_type) {
    Context* c = context_factory().allocate(sub_type);
    if (c) c->do_init();
    return c;
}
