// Routable objects the decode fuzzers build: a leaf with every element
// kind, a node that keeps nested contexts and lists, and list members
// keyed by name (some shared through a registry, as clusters are).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "util/AttributedList.h"
#include "util/StreamTestUtil.h"
#include "util/ContextList.h"
#include "util/Vector.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/NetRecordStream.h"

namespace zvfuzz {

enum { KIND_LEAF = 9701, KIND_NODE = 9702, KIND_MEMBER = 9703, KIND_SHARED = 9704, KIND_STATE = 9705 };
enum {
    SPEC_INT = 9711, SPEC_INT64, SPEC_TEXT, SPEC_INTS, SPEC_TEXTS,
    SPEC_CHILD = 9721, SPEC_LIST, SPEC_ALIST, SPEC_BITS,
    SPEC_NAME = 9731, SPEC_VALUE,
};

struct Leaf : Context {
    int i = 0;
    int64_t big = 0;
    string text;
    std::vector<int> ints;
    std::vector<string> texts;
    int sub_type() const override { return KIND_LEAF; }
    int encode(ZvStream& s) override {
        for (int sp : {SPEC_INT, SPEC_INT64, SPEC_TEXT, SPEC_INTS, SPEC_TEXTS})
            if (!route_variable(s, ZV_Specification(sp))) return 0;
        return 1;
    }
    Element* fetch(ZV_Specification spec) override {
        switch (int(spec)) {
        case SPEC_INT: return Element::allocate_int(i);
        case SPEC_INT64: return Element::allocate_int64(big);
        case SPEC_TEXT: return Element::allocate_string(text);
        case SPEC_INTS: return Element::allocate_array(ints);
        case SPEC_TEXTS: return Element::allocate_array(texts);
        }
        return nullptr;
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        switch (int(spec)) {
        case SPEC_INT: return e->get_int(i);
        case SPEC_INT64: return e->get_int64(big);
        case SPEC_TEXT: return e->get_string(text);
        case SPEC_INTS: return e->to_vector(ints);
        case SPEC_TEXTS: return e->to_vector(texts);
        }
        return 1;
    }
    int routeFastPath(ZvStream& s) override { return s.route(i) && s.route(text); }
    static Context* make() { return new Leaf; }
};

// A list member keyed by its name.
struct Member : zvtest::NamedValue<SPEC_NAME, SPEC_VALUE> {
    Member() = default;
    explicit Member(const char* n) : NamedValue(n) {}
    int sub_type() const override { return KIND_MEMBER; }
    static Context* make() { return new Member; }
    static Member* allocate(Element* key) {
        string n;
        if (!key || !key->get_string(n)) return nullptr;
        return new Member(n.c_str());
    }
};

// Shared members: a fixed registry that locate hands references from.
struct SharedMember : Member {
    using Member::Member;
    int sub_type() const override { return KIND_SHARED; }
    static std::map<std::string, SharedMember*>& registry() {
        // Kept for the whole run.
        static auto* r = [] {
            auto* m = new std::map<std::string, SharedMember*>;
            for (const char* n : {"a", "b", "node1"}) {
                auto* o = new SharedMember(n);
                o->get_ref("registry");
                (*m)[n] = o;
            }
            return m;
        }();
        return *r;
    }
    static SharedMember* allocate(Element* key) {
        string n;
        if (!key || !key->get_string(n)) return nullptr;
        return new SharedMember(n.c_str());
    }
    static SharedMember* locate(Element* key) {
        string n;
        if (!key || !key->get_string(n)) return nullptr;
        auto it = registry().find(n.str());
        if (it == registry().end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    static Context* make() { return new SharedMember; }
};

struct State : Context {
    int state = 0;
    int sub_type() const override { return KIND_STATE; }
    int encode(ZvStream& s) override { return route_variable(s, ZV_Specification(SPEC_VALUE)); }
    Element* fetch(ZV_Specification spec) override {
        return int(spec) == SPEC_VALUE ? Element::allocate_int(state) : nullptr;
    }
    int do_insert(ZV_Specification spec, Element* e) override { return int(spec) == SPEC_VALUE ? e->get_int(state) : 1; }
    int routeFastPath(ZvStream& s) override { return s.route(state); }
    static Context* make() { return new State; }
};

// Holds nested contexts (taking a reference on each), a list of members,
// an attributed list and a bit set.
struct Node : Context {
    std::vector<Context*> children;
    ContextList<Member> members;
    AttributedList<Member, State> states;
    BitArray bits;
    int value = 0;
    ~Node() override {
        for (Context* c : children) c->rel_ref("child");
    }
    int sub_type() const override { return KIND_NODE; }
    int encode(ZvStream& s) override {
        if (!route_variable(s, ZV_Specification(SPEC_VALUE))) return 0;
        for (Context* c : children) {
            int code = SPEC_CHILD;
            if (!s.route(code) || !s.route(static_cast<Element*>(c))) return 0;
        }
        int code = SPEC_LIST;
        if (!s.route(code) || !members.route(s)) return 0;
        code = SPEC_ALIST;
        if (!s.route(code) || !states.route(s)) return 0;
        code = SPEC_BITS;
        return s.route(code) && s.route(bits);
    }
    int decode(ZV_Specification spec, ZvStream& s) override {
        switch (int(spec)) {
        case SPEC_LIST: return members.route(s);
        case SPEC_ALIST: return states.route(s);
        case SPEC_BITS: return s.route(bits);
        }
        return Context::decode(spec, s);
    }
    Element* fetch(ZV_Specification spec) override {
        return int(spec) == SPEC_VALUE ? Element::allocate_int(value) : nullptr;
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (int(spec) == SPEC_VALUE) return e->get_int(value);
        if (int(spec) == SPEC_CHILD && e->type() == ELEM_CONTEXT) {
            if (children.size() >= 64) return 0;
            auto* c = static_cast<Context*>(e);
            c->get_ref("child");
            children.push_back(c);
        }
        return 1;
    }
    int routeFastPath(ZvStream& s) override { return s.route(value) && members.routeFastPath(s); }
    static Context* make() { return new Node; }
};

inline void register_kinds() {
    static bool done = [] {
        context_factory().add_context_allocator(KIND_LEAF, &Leaf::make);
        context_factory().add_context_allocator(KIND_NODE, &Node::make);
        context_factory().add_context_allocator(KIND_MEMBER, &Member::make);
        context_factory().add_context_allocator(KIND_SHARED, &SharedMember::make);
        context_factory().add_context_allocator(KIND_STATE, &State::make);
        (void)SharedMember::registry();
        return true;
    }();
    (void)done;
    // Decoding may write into the shared members: every input starts alike.
    for (auto& [n, o] : SharedMember::registry()) {
        o->name = n.c_str();
        o->value = 0;
    }
}

// Frees an element that route_decode made (contexts are deleted when no
// one else holds them).
inline void free_decoded(Element* e) {
    if (!e) return;
    if (e->type() == ELEM_CONTEXT) {
        auto* c = static_cast<Context*>(e);
        if (c->display_ref() == 0) delete c;
    } else {
        e->deallocate();
    }
}

// A memory stream over one record holding `payload` (a last fragment).
inline NetRecordStream* record_decoder(const uint8_t* data, size_t size, int peer_version) {
    std::string rec(4, '\0');
    uint32_t mark = htonl(0x80000000u | (uint32_t)size);
    std::memcpy(&rec[0], &mark, 4);
    rec.append(reinterpret_cast<const char*>(data), size);
    auto* r = new NetRecordStream(rec.data(), (int)rec.size(), XDR_DECODE);
    r->setPeerVersion(peer_version);
    r->skiprecord();
    return r;
}

inline NetRecordStream* record_decoder(const std::string& payload, int peer_version) {
    return record_decoder(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), peer_version);
}

using zvtest::record_payload;

// Encodes with fn on a memory stream; its result.
template <class Fn>
int encode_with(Fn fn, int peer_version) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(peer_version);
    int rc = fn(w);
    w.endofrecord(TRUE);
    return rc;
}

}  // namespace zvfuzz
