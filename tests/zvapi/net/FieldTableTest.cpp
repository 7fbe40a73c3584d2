/*
 * Tests the tables that map attribute codes to class members, getters and setters. AllKindsOf
 * exists twice, decoding through the insert chain or straight into its members, and the same
 * payloads go through both so that results and log text can be compared. Payloads are encoded
 * objects or hand-built words: a context header, then code and element per attribute, then a 0.
 * The fixture registers the kinds first, as decoding builds objects by kind. The later tests cover
 * content checks inside a running TransAction, names declared twice and the double element.
 */
#include <gtest/gtest.h>

#include "FieldTableCheck.h"
#include "NetTestObjects.h"
#include "TestLog.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/TransAction.h"

namespace {

// The tests below also write many of these codes as bare numbers in payloads and expected log
// lines, so a change here has to be made there too. 9409 has no row in the table; AllKindsOf
// handles it by hand.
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
// Each class needs a number of its own, since the factory picks the class by it; 906 belongs to
// Checked further down.
constexpr int KIND_TEST_ALL = 904, KIND_TEST_DERIVED = 905, KIND_TEST_ALL_DIRECT = 907;

// Every kind of field, and one code written by hand; decoded through the
// insert chain, or (Direct) straight into its members.
template <bool Direct>
struct AllKindsOf : Routed<AllKindsOf<Direct>> {
    using Base = Routed<AllKindsOf<Direct>>;
    using DirectDecoding = std::conditional_t<Direct, AllKindsOf, void>;
    bool flag = false;
    // Sent as 64 bits, but a plain 32-bit integer is accepted too and widened with its sign.
    unsigned long size = 0;
    std::vector<int64_t> times;
    InnerCtx held;  // routed in place
    BitArray bits;
    Colour colour = Colour::Red;
    int state = 0;
    // Travels as a double, so decoding has to refuse a value too large for a float.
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
    int sub_type() const override { return Direct ? KIND_TEST_ALL_DIRECT : KIND_TEST_ALL; }
    static const FieldTable<AllKindsOf>& fields() {
        // Built once, at the first call, and shared by all objects of the class. A row with a
        // getter alone, like TestAllCount, is sent but ignored when received.
        static const FieldTable<AllKindsOf> t = {
            {ZV_TestAllFlag, &AllKindsOf::flag},
            {ZV_TestAllSize, &AllKindsOf::size},
            {ZV_TestAllTimes, &AllKindsOf::times},
            {ZV_TestAllHeld, &AllKindsOf::held},
            {ZV_TestAllBits, &AllKindsOf::bits},
            {ZV_TestAllState, [](const AllKindsOf& a) { return a.state; },
             [](AllKindsOf& a, int v) {
                 a.state = v;
                 return v >= 0;
             }},
            {ZV_TestAllDouble, &AllKindsOf::load},
            {ZV_TestAllSeen, &AllKindsOf::seen, FIELD_NO_ENCODE},
            {ZV_TestAllCount, [](const AllKindsOf& a) { return int(a.times.size()); }},
            {ZV_TestAllUsage, &AllKindsOf::usage},
            {ZV_TestAllNames, &AllKindsOf::names},
            {ZV_TestAllCalls, [](AllKindsOf& a) { return a.doubled(); }},
        };
        return t;
    }
    // route_variable needs an element from fetch, so encode, fetch and do_insert all have to know
    // 9409. A special of 0 is not sent, and the receiver keeps its default 0.
    int encode(ZvStream& s) override {
        // 9409 travels only when set.
        if (special && !this->route_variable(s, ZV_TestAllSpecial)) return 0;
        return Base::encode(s);
    }
    using Base::fetch;  // by name
    Element* fetch(ZV_Specification spec) override {
        if (spec == ZV_TestAllSpecial) return Element::allocate_int(special);
        return Base::fetch(spec);
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (spec == ZV_TestAllSpecial) return e->get_int(special);
        return Base::do_insert(spec, e);
    }
    static Context* make() { return new AllKindsOf; }
};
using AllKinds = AllKindsOf<false>;
using AllKindsDirect = AllKindsOf<true>;

template <class A = AllKinds>
A* sample_all() {
    // Gives the encoded fields values that differ from a fresh object's, so one lost on the way
    // shows. The caller owns the object.
    auto* a = new A;
    a->flag = true;
    // Fills both halves of the 64 bits: 256 in the upper one, 3 in the lower.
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
        // Lists only its own field; those of OuterCtx come in through the second argument of
        // Routed.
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
        context_factory().add_context_allocator(KIND_TEST_ALL_DIRECT, &AllKindsDirect::make);
        context_factory().add_context_allocator(KIND_TEST_DERIVED, &Derived::make);
    }
};

template <class C>
Ref<C> round_trip(C& out) {
    std::string payload = zvtest::written_by([&](ZvStream& s) { return s.route(static_cast<Element*>(&out)); });
    // Null when the payload is refused; the Ref is then empty, so callers must check it. Otherwise
    // the Ref keeps the object alive.
    Element* e = zvtest::decode_payload(payload);
    return Ref<C>(dynamic_cast<C*>(e), "round_trip");
}

TEST_F(FieldTableTest, GenericRoundTripOfEachTestClass) {
    std::unique_ptr<OuterCtx> outer(sample_outer());
    zvtest::check_field_table(*outer);
    zvtest::check_field_table(*outer->inner);
    std::unique_ptr<AllKinds> all(sample_all());
    zvtest::check_field_table(*all);
    std::unique_ptr<AllKindsDirect> direct(sample_all<AllKindsDirect>());
    zvtest::check_field_table(*direct);
    Derived d;
    d.extra = "more";
    zvtest::check_field_table(d);
}

template <class A>
void values_and_hand_written_codes() {
    std::unique_ptr<A> a(sample_all<A>());
    Ref<A> got = round_trip(*a);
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
    // The inserted element is handed over; the test does not free it, whether taken or refused.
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

TEST_F(FieldTableTest, ValuesAndHandWrittenCodes) {
    values_and_hand_written_codes<AllKinds>();
    values_and_hand_written_codes<AllKindsDirect>();
}

// Attributes on the wire, each in a record of its own after a sample's
// body: what a class that decodes directly takes, refuses and logs is what
// the insert chain takes, refuses and logs.
TEST_F(FieldTableTest, DirectDecodingTakesAndRefusesAsTheInsertChain) {
    using zvtest::xdr_ints;
    // The upper word of an infinite double. Likewise 0x3ff80000 starts 1.5, and 0x47f00000 starts
    // 2 to the power 128 (exponent field 1151 less 1023), finite as a double but just past the
    // largest float.
    const uint32_t inf = 0x7ff00000u;
    // An attribute is its code, the element's type and form, then the value: 9401, 29, 1, 7 is the
    // integer 7 for the flag. A 64-bit value takes two words, upper first, so 1, 5 is 4294967301.
    struct Case {
        const char* what;
        std::string attribute;
        bool taken;
        const char* logged;  // "" for nothing
    } cases[] = {
        {"an integer for a flag", xdr_ints({9401, 29, 1, 7}), true, ""},
        {"a text for a flag", xdr_ints({9401, 55, 1, 1}) + std::string("x\0\0\0", 4), false,
         "attribute TestAllFlag (9401) refused: a String element (55:1) where an integer (29:1) was expected."},
        {"a 64-bit value as a plain integer", xdr_ints({9402, 29, 1, -7}), true, ""},
        {"a 64-bit value", xdr_ints({9402, 29, 2, 1, 5}), true, ""},
        {"a 64-bit value as an array", xdr_ints({9402, 29, 3, 0}), false,
         "attribute TestAllSize (9402) refused: a Integer element (29:3) where a 64-bit integer (29:2 or 29:1) was "
         "expected."},
        {"a real", xdr_ints({9407, 27, 1, 0x3ff80000, 0}), true, ""},
        {"an infinite real", xdr_ints({9407, 27, 1, int(inf), 0}), false,
         "attribute TestAllDouble (9407) refused: a Float element (27:1) where a finite real number (27:1) was "
         "expected."},
        {"a real past a float", xdr_ints({9407, 27, 1, 0x47f00000, 0}), false, "attribute TestAllDouble (9407) refused"},
        {"a value the setter refuses", xdr_ints({9406, 29, 1, -1}), false,
         "attribute TestAllState (9406) refused: the value is out of range."},
        {"a short fixed array", xdr_ints({9411, 29, 4, 2, 0, 1, 0, 2}), false,
         "attribute TestAllUsage (9411) refused: 2 values where 3 belong."},
        {"a value for a read-only field", xdr_ints({9410, 55, 1, 0}), true, ""},
        {"an object for a value", xdr_ints({9401, 17, KIND_TEST_OUTER, 0}), false,
         "attribute TestAllFlag (9401) refused: a Context element (17:"},
        {"an element of no kind", xdr_ints({9401, 29, 9, 0}), false, "unknown element type 29:9 received."},
        {"a value cut short", xdr_ints({9402, 29, 2, 1}), false, ""},
    };
    for (const Case& c : cases) {
        std::string seen[2];
        bool took[2];
        int i = 0;
        for (int kind : {KIND_TEST_ALL, KIND_TEST_ALL_DIRECT}) {
            LogCapture cap;
            // The final 0 ends the attributes. In the case cut short it is read as the lower half
            // of the 64-bit value instead, so the record runs out with no end mark and is refused.
            Element* e = zvtest::decode_payload(xdr_ints({ELEM_CONTEXT, kind}) + c.attribute + xdr_ints({0}));
            took[i] = e != nullptr;
            seen[i] = cap.text();
            if (e) static_cast<Context*>(e)->free_if_unheld();
            EXPECT_EQ(took[i], c.taken) << c.what << (kind == KIND_TEST_ALL ? " (insert chain)" : " (direct)");
            // No expected text means no check here; a line logged by one kind alone still fails
            // the comparison after the loop.
            if (*c.logged) {
                EXPECT_NE(seen[i].find(c.logged), std::string::npos) << c.what << ": " << seen[i];
            }
            i++;
        }
        EXPECT_EQ(seen[0], seen[1]) << c.what;
    }
    // The values taken are the same too.
    for (int kind : {KIND_TEST_ALL, KIND_TEST_ALL_DIRECT}) {
        // The codes come in another order than in the table, and still reach their members. The
        // names are a count of 2, then each length and text, padded with zeros to four bytes.
        Element* e = zvtest::decode_payload(xdr_ints({ELEM_CONTEXT, kind, 9402, 29, 1, -7, 9401, 29, 1, 2, 9407, 27, 1,
                                                      0x3ff80000, 0, 9412, 55, 3, 2, 1}) +
                                            std::string("a\0\0\0", 4) + xdr_ints({2}) + std::string("bc\0\0", 4) +
                                            xdr_ints({0}));
        ASSERT_NE(e, nullptr);
        Context* c = static_cast<Context*>(e);
        auto* direct = dynamic_cast<AllKindsDirect*>(c);
        auto* chain = dynamic_cast<AllKinds*>(c);
        unsigned long size = direct ? direct->size : chain->size;
        bool flag = direct ? direct->flag : chain->flag;
        float load = direct ? direct->load : chain->load;
        string second = direct ? direct->names[1] : chain->names[1];
        // The sign was carried into the upper half; with zeros there the result would be
        // 4294967289.
        EXPECT_EQ(size, static_cast<unsigned long>(-7));
        EXPECT_TRUE(flag);
        EXPECT_EQ(load, 1.5f);
        EXPECT_EQ(second, "bc");
        c->free_if_unheld();
    }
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

// The nested object is of a registered kind and well formed, with its own ending 0; what refuses
// it is the class the field expects. The refusal takes the whole outer object with it.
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
    // Runs once the attributes are in, since it judges value. A result of 0 refuses the object. It
    // also notes the route flag of the thread's transaction, or 0 when there is none.
    int verify_content() override {
        TransAction* t = TransAction::current();
        seen_flag = t ? t->routeFlag() : 0;
        return value >= 0;
    }
    static Context* make() { return new Checked; }
};

// Decodes its payload inside do_command, while it is the thread's current transaction, so that
// Checked can see its route flag.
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
    // Runs the request on this thread and returns when it is done, so got can be read at once.
    TransAction::drive_execute(ok.get());
    EXPECT_EQ(TransAction::current(), nullptr) << "the thread's transaction is put back";
    ASSERT_TRUE(ok->got);
    EXPECT_EQ(ok->got->value, 4);
    // Request 25 is 0x19 in the low bits, route_code_hi 3 fills the top four bits and
    // route_code_lo 2 the next four.
    EXPECT_EQ(ok->got->seen_flag, 0x32000019u);
    // Just the decoded object; the Checked that encode fills to make the payload does not pass
    // through do_init.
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
    // The list is shared by the whole program, so the test compares with its size beforehand. The
    // conflict it adds stays there, so 9801 must not be a code in a field table that
    // check_field_table visits.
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
    // Four bytes each for type and form, and eight for the value.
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
