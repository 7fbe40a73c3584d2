#include <gtest/gtest.h>

#include "FieldTableCheck.h"
#include "NetTestObjects.h"
#include "TestLog.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/TransAction.h"

namespace {

ZV_SPECIFICATION(TestAllFlag, 9401);
ZV_SPECIFICATION(TestAllSize, 9402);
ZV_SPECIFICATION(TestAllTimes, 9403);
ZV_SPECIFICATION(TestAllHeld, 9404);
ZV_SPECIFICATION(TestAllBits, 9405);
ZV_SPECIFICATION(TestAllState, 9406);
ZV_SPECIFICATION(TestAllDouble, 9407);
ZV_SPECIFICATION(TestAllSeen, 9408);
ZV_SPECIFICATION(TestAllSpecial, 9409);
ZV_SPECIFICATION(TestAllCount, 9410);
ZV_SPECIFICATION(TestAllUsage, 9411);
ZV_SPECIFICATION(TestAllNames, 9412);
ZV_SPECIFICATION(TestAllCalls, 9413);
ZV_SPECIFICATION(TestDerivedExtra, 9501);

enum class Colour { Red = 1, Blue = 2 };
constexpr int KIND_TEST_ALL = 904, KIND_TEST_DERIVED = 905;

// Every kind of field, and one code written by hand.
struct AllKinds : Routed<AllKinds> {
    bool flag = false;
    unsigned long size = 0;
    std::vector<int64_t> times;
    InnerCtx held;  // routed in place
    BitArray bits;
    Colour colour = Colour::Red;
    int state = 0;
    float load = 0;
    int seen = 0;
    int special = 0;
    int64_t usage[3] = {};
    string names[2];
    int calls = 0;
    int doubled() {  // a getter that is not const
        ++calls;
        return special * 2;
    }
    int sub_type() const override { return KIND_TEST_ALL; }
    static const FieldTable<AllKinds>& fields() {
        static const FieldTable<AllKinds> t = {
            {ZV_TestAllFlag, &AllKinds::flag},
            {ZV_TestAllSize, &AllKinds::size},
            {ZV_TestAllTimes, &AllKinds::times},
            {ZV_TestAllHeld, &AllKinds::held},
            {ZV_TestAllBits, &AllKinds::bits},
            {ZV_TestAllState, [](const AllKinds& a) { return a.state; },
             [](AllKinds& a, int v) {
                 a.state = v;
                 return v >= 0;
             }},
            {ZV_TestAllDouble, &AllKinds::load},
            {ZV_TestAllSeen, &AllKinds::seen, FIELD_NO_ENCODE},
            {ZV_TestAllCount, [](const AllKinds& a) { return int(a.times.size()); }},
            {ZV_TestAllUsage, &AllKinds::usage},
            {ZV_TestAllNames, &AllKinds::names},
            {ZV_TestAllCalls, [](AllKinds& a) { return a.doubled(); }},
        };
        return t;
    }
    int encode(ZvStream& s) override {
        // 9409 travels only when set.
        if (special && !route_variable(s, ZV_TestAllSpecial)) return 0;
        return Routed::encode(s);
    }
    using Routed::fetch;  // by name
    Element* fetch(ZV_Specification spec) override {
        if (spec == ZV_TestAllSpecial) return Element::allocate_int(special);
        return Routed::fetch(spec);
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (spec == ZV_TestAllSpecial) return e->get_int(special);
        return Routed::do_insert(spec, e);
    }
    static Context* make() { return new AllKinds; }
};

AllKinds* sample_all() {
    auto* a = new AllKinds;
    a->flag = true;
    a->size = (1ul << 40) + 3;
    a->times = {-1, int64_t(1) << 50};
    a->held.n = 4;
    a->held.label = "in place";
    a->bits.resize(70);
    a->bits.set(69);
    a->state = 3;
    a->load = 1.5f;
    a->seen = 9;
    a->special = 11;
    a->usage[0] = -5;
    a->usage[2] = int64_t(1) << 40;
    a->names[1] = "second";
    return a;
}

// A class over another routed class, with fields of its own.
struct Derived : Routed<Derived, OuterCtx> {
    string extra;
    int sub_type() const override { return KIND_TEST_DERIVED; }
    static const FieldTable<Derived>& fields() {
        static const FieldTable<Derived> t = {{ZV_TestDerivedExtra, &Derived::extra}};
        return t;
    }
    static Context* make() { return new Derived; }
};

class FieldTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_test_kinds();
        context_factory().add_context_allocator(KIND_TEST_ALL, &AllKinds::make);
        context_factory().add_context_allocator(KIND_TEST_DERIVED, &Derived::make);
    }
};

template <class C>
Ref<C> round_trip(C& out) {
    std::string payload = zvtest::written_by([&](ZvStream& s) { return s.route(static_cast<Element*>(&out)); });
    Element* e = zvtest::decode_payload(payload);
    return Ref<C>(dynamic_cast<C*>(e), "round_trip");
}

TEST_F(FieldTableTest, GenericRoundTripOfEachTestClass) {
    std::unique_ptr<OuterCtx> outer(sample_outer());
    zvtest::check_field_table(*outer);
    zvtest::check_field_table(*outer->inner);
    std::unique_ptr<AllKinds> all(sample_all());
    zvtest::check_field_table(*all);
    Derived d;
    d.extra = "more";
    zvtest::check_field_table(d);
}

TEST_F(FieldTableTest, ValuesAndHandWrittenCodes) {
    std::unique_ptr<AllKinds> a(sample_all());
    Ref<AllKinds> got = round_trip(*a);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->flag);
    EXPECT_EQ(got->size, a->size);
    EXPECT_EQ(got->times, a->times);
    EXPECT_EQ(got->held.label, "in place");
    EXPECT_TRUE(got->bits[69]);
    EXPECT_EQ(got->state, 3);
    EXPECT_EQ(got->load, 1.5f);
    EXPECT_EQ(got->seen, 0) << "a fetch-only field does not travel";
    EXPECT_EQ(got->special, 11);
    EXPECT_EQ(got->usage[0], -5);
    EXPECT_EQ(got->usage[2], int64_t(1) << 40);
    EXPECT_EQ(got->names[1], "second");
    EXPECT_GE(a->calls, 1);
    // Fetch and insert by code and by name reach the table.
    Element* e = a->fetch(ZV_TestAllSeen);
    int v = 0;
    ASSERT_TRUE(e && e->get_int(v));
    EXPECT_EQ(v, 9);
    e->deallocate();
    e = a->fetch("TestAllDouble");
    double dv = 0;
    ASSERT_TRUE(e && e->get_double(dv));
    EXPECT_EQ(dv, 1.5);
    e->deallocate();
    EXPECT_EQ(a->insert(ZV_TestAllSeen, Element::allocate_int(12)), 1);
    EXPECT_EQ(a->seen, 12);
    // A setter refuses a value it does not take.
    LogCapture cap;
    EXPECT_EQ(a->insert(ZV_TestAllState, Element::allocate_int(-1)), 0);
    EXPECT_TRUE(cap.contains("attribute TestAllState (9406) refused: the value is out of range."));
    EXPECT_EQ(a->insert(ZV_TestAllFlag, Element::allocate_string("x")), 0);
    EXPECT_TRUE(cap.contains("attribute TestAllFlag (9401) refused: a String element (55:1) where an integer (29:1) "
                             "was expected."));
    // A fixed array takes exactly its size.
    EXPECT_EQ(a->insert(ZV_TestAllUsage, Element::allocate_array(std::vector<int64_t>{1, 2})), 0);
    EXPECT_TRUE(cap.contains("attribute TestAllUsage (9411) refused: 2 values where 3 belong."));
    EXPECT_EQ(a->insert(ZV_TestAllUsage, Element::allocate_array(std::vector<int64_t>{1, 2, 3})), 1);
    EXPECT_EQ(a->usage[2], 3);
    // The read-only count takes nothing.
    EXPECT_EQ(a->insert(ZV_TestAllCount, Element::allocate_int(40)), 1);
}

TEST_F(FieldTableTest, DerivedClassesRouteTheBaseFieldsToo) {
    Derived d;
    d.i = 5;
    d.text = "base";
    d.inner = Ref<InnerCtx>::make("test");
    d.inner->n = 8;
    d.extra = "own";
    Ref<Derived> got = round_trip(d);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->i, 5);
    EXPECT_EQ(got->text, "base");
    EXPECT_EQ(got->extra, "own");
    ASSERT_TRUE(got->inner);
    EXPECT_EQ(got->inner->n, 8);
    EXPECT_EQ(got->inner->display_ref(), 1) << "the field holds the only reference";
}

TEST_F(FieldTableTest, NestedObjectOfAnotherClassIsRefused) {
    // An AllKinds where an InnerCtx belongs.
    std::string payload = zvtest::xdr_ints({ELEM_CONTEXT, KIND_TEST_OUTER, int(ZV_TestOuterInner), ELEM_CONTEXT,
                                             KIND_TEST_ALL, 0, 0});
    LogCapture cap;
    EXPECT_EQ(zvtest::decode_payload(payload), nullptr);
    EXPECT_TRUE(cap.contains("attribute TestOuterInner (9206) refused")) << cap.text();
}

// verify_content, do_init and the thread's current transaction.
ZV_SPECIFICATION(TestCheckedValue, 9601);
constexpr int KIND_TEST_CHECKED = 906;
std::atomic<int> inits{0};
struct Checked : Routed<Checked> {
    int value = 0;
    unsigned seen_flag = 0;
    int sub_type() const override { return KIND_TEST_CHECKED; }
    static const FieldTable<Checked>& fields() {
        static const FieldTable<Checked> t = {{ZV_TestCheckedValue, &Checked::value}};
        return t;
    }
    void do_init() override { inits++; }
    int verify_content() override {
        TransAction* t = TransAction::current();
        seen_flag = t ? t->routeFlag() : 0;
        return value >= 0;
    }
    static Context* make() { return new Checked; }
};

struct DecodingRequest : TransAction {
    explicit DecodingRequest(std::string p) : TransAction(25), payload(std::move(p)) {
        route_code_hi = 3;
        route_code_lo = 2;
    }
    void do_command() override {
        Element* e = zvtest::decode_payload(payload);
        got = Ref<Checked>(dynamic_cast<Checked*>(e), "DecodingRequest");
    }
    int set_thread_control() override { return 0; }
    std::string payload;
    Ref<Checked> got;
};

TEST_F(FieldTableTest, VerifyContentRefusesAndReadsTheRouteFlag) {
    context_factory().add_context_allocator(KIND_TEST_CHECKED, &Checked::make);
    auto encode = [](int v) {
        Checked c;
        c.value = v;
        return zvtest::written_by([&](ZvStream& s) { return s.route(static_cast<Element*>(&c)); });
    };
    inits = 0;
    auto ok = Ref<DecodingRequest>::make("test", encode(4));
    EXPECT_EQ(TransAction::current(), nullptr);
    TransAction::drive_execute(ok.get());
    EXPECT_EQ(TransAction::current(), nullptr) << "the thread's transaction is put back";
    ASSERT_TRUE(ok->got);
    EXPECT_EQ(ok->got->value, 4);
    EXPECT_EQ(ok->got->seen_flag, 0x32000019u);
    EXPECT_EQ(inits, 1);

    LogCapture cap;
    auto bad = Ref<DecodingRequest>::make("test", encode(-1));
    TransAction::drive_execute(bad.get());
    EXPECT_FALSE(bad->got);
    EXPECT_TRUE(cap.contains("a context of kind 906 was refused: its content does not verify."));
    // Outside a request there is no route flag to read.
    Element* e = zvtest::decode_payload(encode(1));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<Checked*>(e)->seen_flag, 0u);
    static_cast<Checked*>(e)->free_if_unheld();
}

TEST(Specifications, ACodeDeclaredTwiceIsNoted) {
    size_t before = specification_conflicts().size();
    declare_specification_name(9801, "TestFirstName");
    declare_specification_name(9801, "TestFirstName");
    EXPECT_EQ(specification_conflicts().size(), before);
    declare_specification_name(9801, "TestOtherName");
    ASSERT_EQ(specification_conflicts().size(), before + 1);
    EXPECT_EQ(specification_conflicts().back(), "9801: TestFirstName / TestOtherName");
    EXPECT_STREQ(specification_name(9801), "TestFirstName");
}

TEST(Elements, DoubleElement) {
    Element* d = Element::allocate_double(0.125);
    EXPECT_EQ(d->type(), ELEM_FLOAT);
    EXPECT_STREQ(Element::type_to_string(d->type()), "Float");
    std::string bytes = zvtest::written_by([&](ZvStream& s) { return d->route(s); });
    EXPECT_EQ(bytes.substr(0, 8), zvtest::xdr_ints({27, 1}));
    EXPECT_EQ(bytes.size(), 16u);
    Element* got = zvtest::decode_payload(bytes);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->equals(d));
    int i = 0;
    EXPECT_FALSE(got->get_int(i));
    got->deallocate();
    d->deallocate();
}

}  // namespace
