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

// Routes a list as a context. Decoding puts the stream's decode mode back
// afterwards, so that a nested list cannot change the mode of the list
// that holds it.
template <class List>
int route_keeping_mode(List& list, ZvStream& s) {
    if (!s.decoding()) return list.Context::route(s);
    int mode = s.decodeMode;
    int rc = list.Context::route(s);
    s.decodeMode = mode;
    return rc;
}

// The fast form by the stream's direction; a freeing stream gives 0.
template <class List>
int route_fast(List& list, ZvStream& s) {
    if (s.encoding()) return list.encodeFastPath(s);
    if (s.decoding()) return list.decodeFastPath(s);
    return 0;
}

// The element of a decode-mode attribute: its integer becomes the stream's
// decode mode. 0 when no element, or no integer, arrives.
inline int read_mode_attribute(ZvStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int mode = 0;
    int ok = e->get_int(mode);
    discard_new(e);
    if (ok) s.decodeMode = mode;
    return ok;
}

// Reads the key element ahead of a member. 1: a key, which the caller
// frees with discard_new; 0: the end marker (freed) or no element; -1: the
// stream failed.
inline int read_key(ZvStream& s, Element*& key, const char* marker) {
    key = nullptr;
    if (!Element::route_decode(s, key)) return -1;
    if (!key) return 0;
    if (is_marker(key, marker)) {
        discard_new(key);
        key = nullptr;
        return 0;
    }
    return 1;
}

// Guards the nesting of list bodies that are not routed as elements.
struct Nest {
    explicit Nest(ZvStream& s) : s_(s), ok(s.enterElement()) {}
    ~Nest() { s_.leaveElement(); }
    ZvStream& s_;
    bool ok;
};
}  // namespace zvlist
