// Stream helpers shared by the self-routing lists.
#pragma once

#include <string>

#include "zvapi/net/Context.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

namespace zvlist {
// The peer's protocol version, or -1 when no peer is known.
inline int peer_version(const ZvStream& s) { return s.peerVersion() > 0 ? s.peerVersion() : -1; }

// The value a list sends for one of its flags under a stream override.
inline int flag_value(int override_value, int own) {
    if (override_value == 2) return own;
    return override_value == 0 ? 0 : 1;
}

inline bool is_marker(const Element* e, const char* marker) {
    string v;
    return e && e->type() == ELEM_STRING && e->form() == ELEM_FORM_SCALAR && e->get_string(v) &&
           strcmpx(v.c_str(), marker) == 0;
}

inline int route_marker(ZvStream& s, const char* marker) {
    StringElement m{string(marker)};
    return m.route(s);
}

// A text naming a scalar key element, for the key index; empty when the
// element has no such form.
inline std::string key_signature(const Element* e) {
    if (!e) return std::string();
    if (e->type() == ELEM_INTEGER && e->form() == ELEM_FORM_SCALAR) {
        int v;
        if (e->get_int(v)) return "i" + std::to_string(v);
    } else if (e->type() == ELEM_INTEGER && e->form() == ELEM_FORM_INT64) {
        int64_t v;
        if (e->get_int64(v)) return "l" + std::to_string(v);
    } else if (e->type() == ELEM_STRING && e->form() == ELEM_FORM_SCALAR) {
        string v;
        if (e->get_string(v)) return "s" + v.str();
    }
    return std::string();
}

// Frees an element made while decoding; a context that nobody holds a
// reference on is deleted (deallocate leaves contexts alone).
inline void discard_new(Element* e) {
    if (!e) return;
    if (e->type() == ELEM_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        if (c->display_ref() == 0) delete c;
    } else {
        e->deallocate();
    }
}

// Guards the nesting of list bodies that are not routed as elements.
struct Nest {
    explicit Nest(ZvStream& s) : s_(s), ok(s.enterElement()) {}
    ~Nest() { s_.leaveElement(); }
    ZvStream& s_;
    bool ok;
};
}  // namespace zvlist
