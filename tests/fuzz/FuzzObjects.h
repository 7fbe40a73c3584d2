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
#include "zvapi/net/FieldTable.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/model/job/JobSpecs.h"

namespace zvfuzz {

enum { KIND_LEAF = 9701, KIND_NODE = 9702, KIND_MEMBER = 9703, KIND_SHARED = 9704, KIND_STATE = 9705 };
ZV_SPECIFICATION(FuzzInt, 9711);
ZV_SPECIFICATION(FuzzInt64, 9712);
ZV_SPECIFICATION(FuzzText, 9713);
ZV_SPECIFICATION(FuzzInts, 9714);
ZV_SPECIFICATION(FuzzTexts, 9715);
ZV_SPECIFICATION(FuzzReal, 9716);
ZV_SPECIFICATION(FuzzChild, 9721);
ZV_SPECIFICATION(FuzzList, 9722);
ZV_SPECIFICATION(FuzzAList, 9723);
ZV_SPECIFICATION(FuzzBits, 9724);
ZV_SPECIFICATION(FuzzName, 9731);
ZV_SPECIFICATION(FuzzValue, 9732);

struct Leaf : Routed<Leaf> {
    int i = 0;
    int64_t big = 0;
    string text;
    std::vector<int> ints;
    std::vector<string> texts;
    double real = 0;
    int sub_type() const override { return KIND_LEAF; }
    static const FieldTable<Leaf>& fields() {
        static const FieldTable<Leaf> t = {
            {ZV_FuzzInt, &Leaf::i},       {ZV_FuzzInt64, &Leaf::big},   {ZV_FuzzText, &Leaf::text},
            {ZV_FuzzInts, &Leaf::ints},   {ZV_FuzzTexts, &Leaf::texts}, {ZV_FuzzReal, &Leaf::real},
        };
        return t;
    }
    int routeFastPath(ZvStream& s) override { return s.route(i) && s.route(text); }
    static Context* make() { return new Leaf; }
};

// A list member keyed by its name.
struct Member : zvtest::NamedValue<ZV_FuzzName, ZV_FuzzValue> {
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

struct State : Routed<State> {
    int state = 0;
    int sub_type() const override { return KIND_STATE; }
    static const FieldTable<State>& fields() {
        static const FieldTable<State> t = {{ZV_FuzzValue, &State::state}};
        return t;
    }
    int routeFastPath(ZvStream& s) override { return s.route(state); }
    static Context* make() { return new State; }
};

// Holds nested contexts (taking a reference on each), a list of members,
// an attributed list and a bit set.
// The children are a code of their own repeated: written by hand.
struct Node : Routed<Node> {
    std::vector<Ref<Context>> children;
    ContextList<Member> members;
    AttributedList<Member, State> states;
    BitArray bits;
    int value = 0;
    int sub_type() const override { return KIND_NODE; }
    static const FieldTable<Node>& fields() {
        static const FieldTable<Node> t = {
            {ZV_FuzzValue, &Node::value},
            {ZV_FuzzList, &Node::members},
            {ZV_FuzzAList, &Node::states},
            {ZV_FuzzBits, &Node::bits},
        };
        return t;
    }
    int encode(ZvStream& s) override {
        for (auto& c : children) {
            int code = ZV_FuzzChild;
            if (!s.route(code) || !s.route(static_cast<Element*>(c.get()))) return 0;
        }
        return Routed::encode(s);
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (spec != ZV_FuzzChild) return Routed::do_insert(spec, e);
        if (e->type() == ELEM_CONTEXT) {
            if (children.size() >= 64) return 0;
            children.emplace_back(static_cast<Context*>(e), "child");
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
        register_job_model();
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
inline void free_decoded(Element* e) { Element::free_decoded(e); }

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
