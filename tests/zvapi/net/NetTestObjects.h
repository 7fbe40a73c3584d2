// Small routable objects shared by the wire-layer tests.
#pragma once

#include <vector>

#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/FieldTable.h"
#include "zvapi/net/ZvStream.h"

// Each number is used twice, as the result of sub_type and as the key of the allocator in
// register_test_kinds, and the two must agree.
enum { KIND_TEST_INNER = 901, KIND_TEST_OUTER = 902 };

ZV_SPECIFICATION(TestInnerCount, 9101);
ZV_SPECIFICATION(TestInnerLabel, 9102);
ZV_SPECIFICATION(TestOuterInt, 9201);
ZV_SPECIFICATION(TestOuterBig, 9202);
ZV_SPECIFICATION(TestOuterText, 9203);
ZV_SPECIFICATION(TestOuterNames, 9204);
ZV_SPECIFICATION(TestOuterNums, 9205);
ZV_SPECIFICATION(TestOuterInner, 9206);
ZV_SPECIFICATION(TestOuterLoad, 9207);

struct InnerCtx : Routed<InnerCtx> {
    int n = 0;
    string label;
    int sub_type() const override { return KIND_TEST_INNER; }
    static const FieldTable<InnerCtx>& fields() {
        // Built once, on the first call, and shared by all objects of the type. A new member is
        // routed only if it also gets a row here.
        static const FieldTable<InnerCtx> t = {
            {ZV_TestInnerCount, &InnerCtx::n},
            {ZV_TestInnerLabel, &InnerCtx::label},
        };
        return t;
    }
    static Context* make() { return new InnerCtx; }
};

// Has one member for each kind of value the tests route: integers of two widths, text, lists, a
// double and a nested object.
struct OuterCtx : Routed<OuterCtx> {
    int i = 0;
    int64_t big = 0;
    string text;
    std::vector<string> names;
    std::vector<int> nums;
    double load = 0;
    Ref<InnerCtx> inner;
    int sub_type() const override { return KIND_TEST_OUTER; }
    static const FieldTable<OuterCtx>& fields() {
        static const FieldTable<OuterCtx> t = {
            {ZV_TestOuterInt, &OuterCtx::i},
            {ZV_TestOuterBig, &OuterCtx::big},
            {ZV_TestOuterText, &OuterCtx::text},
            {ZV_TestOuterNames, &OuterCtx::names},
            {ZV_TestOuterNums, &OuterCtx::nums},
            {ZV_TestOuterInner, &OuterCtx::inner},
            {ZV_TestOuterLoad, &OuterCtx::load},
        };
        return t;
    }
    static Context* make() { return new OuterCtx; }
};

inline void register_test_kinds() {
    context_factory().add_context_allocator(KIND_TEST_INNER, &InnerCtx::make);
    context_factory().add_context_allocator(KIND_TEST_OUTER, &OuterCtx::make);
}

// Picks awkward values: a negative int, 2 to the power 40, which needs more than 32 bits, an empty
// name in a list and the largest int. The caller receives a plain pointer from new.
inline OuterCtx* sample_outer() {
    auto* o = new OuterCtx;
    o->i = -42;
    o->big = int64_t(1) << 40;
    o->text = "hello, world";
    o->names = {"a", "", "long name with spaces"};
    o->nums = {1, 2, 3, 2147483647};
    o->load = 0.75;
    o->inner = Ref<InnerCtx>::make("sample_outer");
    o->inner->n = 7;
    o->inner->label = "nested";
    return o;
}

inline bool same(const OuterCtx& a, const OuterCtx& b) {
    // The double is compared exactly, which suits 0.75 because it has an exact binary form.
    if (a.i != b.i || a.big != b.big || a.text != b.text || a.names != b.names || a.nums != b.nums ||
        a.load != b.load)
        return false;
    // With at least one inner missing, the objects match only if both are missing.
    if (!a.inner || !b.inner) return a.inner == b.inner;
    return a.inner->n == b.inner->n && a.inner->label == b.inner->label;
}
