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
    if (!e || e->type() != ELEM_STRING || e->form() != ELEM_FORM_SCALAR) return false;
    if (const string* t = e->string_value()) return strcmpx(t->c_str(), marker) == 0;
    string v;
    return e->get_string(v) && strcmpx(v.c_str(), marker) == 0;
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
        if (const string* t = e->string_value()) {
            std::string sig;
            sig.reserve(t->str().size() + 1);
            sig += 's';
            sig += t->str();
            return sig;
        }
        string v;
        if (e->get_string(v)) return "s" + v.str();
    }
    return std::string();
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
// decode mode; an element without one leaves the mode as it was. 0 only
// when no element can be read.
inline int read_mode_attribute(ZvStream& s) {
    ElementScratch scratch;
    Element* e = nullptr;
    if (!Element::route_decode(s, e, scratch)) return 0;
    int mode = 0;
    if (e->get_int(mode)) s.decodeMode = mode;
    Element::free_decoded(e);
    return 1;
}

// A setting of the attribute form: its code, then an integer element; the
// list's own value (override 2) goes through route_variable, which fetches it
// and traces under `where`.
inline int route_setting(Context& list, ZvStream& s, ZV_Specification spec, int override_value, int own,
                         const char* where) {
    if (override_value == 2) return list.route_variable(s, spec, where);
    int code = spec;
    IntegerElement v(flag_value(override_value, own));
    return s.route(code) && v.route(s);
}

// The settings at the head of the fast forms, as XDR ints: the locate value
// (left out for a peer below 100), the delete value (lists that have one),
// the decode mode.
inline int write_fast_settings(ZvStream& s, int peer, int locate, int* del, int mode) {
    if (!(peer >= 0 && peer < 100) && !s.route(locate)) return 0;
    if (del && !s.route(*del)) return 0;
    return s.route(mode);
}

// A list's delete flag. What its owner set and what the peer sent are kept
// apart: the flag's value (read, sent) is the latest of the two, the
// owner's own members follow the owner's setting alone.
class DeleteFlag {
public:
    DeleteFlag& operator=(int v) {
        own_ = value_ = v;
        return *this;
    }
    operator int() const { return value_; }
    void receive(int v) { value_ = v; }
    int own() const { return own_; }

private:
    int own_ = 0;
    int value_ = 0;
};

// Reads them back, each as it arrives: the locate value always, the
// delete value for a list that has one, then the mode, which becomes the
// stream's. A failed read answers 0; a failed flag read leaves the stream's
// mode at 1, a failed mode read too unless `keep_mode` (attributed lists).
inline int read_fast_settings(ZvStream& s, int& locate, DeleteFlag* del, bool keep_mode = false) {
    int v = 0;
    int ok = s.route(v);
    if (ok) locate = v;
    if (ok && del) {
        ok = s.route(v);
        if (ok) del->receive(v);
    }
    if (!ok) {
        s.decodeMode = 1;
        return 0;
    }
    int mode = 1;
    if (!s.route(mode)) {
        if (!keep_mode) s.decodeMode = 1;
        return 0;
    }
    s.decodeMode = mode;
    return 1;
}

// Reads the key element ahead of a member. 1: a key, which the caller
// frees with Element::free_decoded; 0: the end marker (freed) or no element; -1: the
// stream failed. With `scratch` a plain key is made there (it lives as
// long as the scratch is not used again).
inline int read_key(ZvStream& s, Element*& key, const char* marker, ElementScratch* scratch = nullptr) {
    key = nullptr;
    if (!(scratch ? Element::route_decode(s, key, *scratch) : Element::route_decode(s, key))) return -1;
    if (!key) return 0;
    if (is_marker(key, marker)) {
        Element::free_decoded(key);
        key = nullptr;
        return 0;
    }
    return 1;
}
}  // namespace zvlist
