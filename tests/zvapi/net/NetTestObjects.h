// Small routable objects shared by the wire-layer tests.
#pragma once

#include <vector>

#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/ZvStream.h"

enum { KIND_TEST_INNER = 901, KIND_TEST_OUTER = 902 };

struct InnerCtx : Context {
    int n = 0;
    string label;
    int sub_type() const override { return KIND_TEST_INNER; }
    int encode(ZvStream& s) override {
        return route_variable(s, ZV_Specification(9101)) && route_variable(s, ZV_Specification(9102));
    }
    Element* fetch(ZV_Specification spec) override {
        if (spec == 9101) return Element::allocate_int(n);
        if (spec == 9102) return Element::allocate_string(label);
        return nullptr;
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (spec == 9101) return e->get_int(n);
        if (spec == 9102) return e->get_string(label);
        return 1;
    }
    static Context* make() { return new InnerCtx; }
};

struct OuterCtx : Context {
    int i = 0;
    int64_t big = 0;
    string text;
    std::vector<string> names;
    std::vector<int> nums;
    InnerCtx* inner = nullptr;
    ~OuterCtx() override { delete inner; }
    int sub_type() const override { return KIND_TEST_OUTER; }
    int encode(ZvStream& s) override {
        for (int sp : {9201, 9202, 9203, 9204, 9205})
            if (!route_variable(s, ZV_Specification(sp))) return 0;
        if (inner) {
            int code = 9206;
            if (!s.route(code) || !s.route(static_cast<Element*>(inner))) return 0;
        }
        return 1;
    }
    Element* fetch(ZV_Specification spec) override {
        switch (int(spec)) {
        case 9201: return Element::allocate_int(i);
        case 9202: return Element::allocate_int64(big);
        case 9203: return Element::allocate_string(text);
        case 9204: return Element::allocate_array(names);
        case 9205: return Element::allocate_array(nums);
        }
        return nullptr;
    }
    int decode(ZV_Specification spec, ZvStream& s) override {
        if (spec == 9206) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return 0;
            auto* in = dynamic_cast<InnerCtx*>(e);
            if (!in) {
                delete e;
                return 0;
            }
            delete inner;
            inner = in;
            return 1;
        }
        return Context::decode(spec, s);
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        switch (int(spec)) {
        case 9201: return e->get_int(i);
        case 9202: return e->get_int64(big);
        case 9203: return e->get_string(text);
        case 9204: return e->to_vector(names);
        case 9205: return e->to_vector(nums);
        }
        return 1;
    }
    static Context* make() { return new OuterCtx; }
};

inline void register_test_kinds() {
    context_factory().add_context_allocator(KIND_TEST_INNER, &InnerCtx::make);
    context_factory().add_context_allocator(KIND_TEST_OUTER, &OuterCtx::make);
}

inline OuterCtx* sample_outer() {
    auto* o = new OuterCtx;
    o->i = -42;
    o->big = int64_t(1) << 40;
    o->text = "hello, world";
    o->names = {"a", "", "long name with spaces"};
    o->nums = {1, 2, 3, 2147483647};
    o->inner = new InnerCtx;
    o->inner->n = 7;
    o->inner->label = "nested";
    return o;
}

inline bool same(const OuterCtx& a, const OuterCtx& b) {
    if (a.i != b.i || a.big != b.big || a.text != b.text || a.names != b.names || a.nums != b.nums) return false;
    if (!a.inner || !b.inner) return a.inner == b.inner;
    return a.inner->n == b.inner->n && a.inner->label == b.inner->label;
}
