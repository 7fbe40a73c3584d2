/*
 * Checks the stream form of Vector: a header of count and increment, then the elements. Vectors
 * are encoded into a memory record, compared with the expected integers or bytes, and decoded into
 * vectors whose earlier state differs, so that what decoding replaces can be seen. Further tests
 * cover refused input, the element types that have a stream form, the plain base vector that
 * routes nothing, and object pointers, whose decoded objects the caller must delete.
 */
#include <gtest/gtest.h>

#include "StreamTestUtil.h"
#include "util/Vector.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"

namespace {

using zvtest::as_ints;
using zvtest::decoder;
using zvtest::encode_record;
using zvtest::xdr_ints;

TEST(Vector, EmptyEncodesCountAndIncrement) {
    Vector<int> v(0, 5);
    int ok = 0;
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(bytes, xdr_ints({0, 5}));
}

TEST(Vector, IntLayoutAndRoundTrip) {
    Vector<int> v(0, 5);
    for (int x : {7, -1, 300}) v.insert(x);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); });
    EXPECT_EQ(as_ints(bytes), (std::vector<int>{3, 5, 7, -1, 300}));

    Vector<int> got(0, 3);
    // Ten old elements take the capacity to 16; the decode has to bring the count and capacity
    // down to the three that arrive.
    for (int i = 0; i < 10; ++i) got.insert(100 + i);
    auto r = decoder(bytes);
    ASSERT_EQ(got.route(*r), 1);
    EXPECT_EQ(got.size(), 3);
    EXPECT_EQ(got.capacity(), 3);
    // The increment comes from the record and replaces the receiver's own 3.
    EXPECT_EQ(got.increment(), 5);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -1);
    EXPECT_EQ(got[2], 300);
}

TEST(Vector, DecodeRefusals) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"negative count", xdr_ints({-1, 5})},
        {"count without increment", xdr_ints({2})},
        {"fewer elements than the count", xdr_ints({3, 5, 1, 2})},
        {"huge count, no elements", xdr_ints({2000000000, 5, 1})},
        {"nothing", std::string()},
    };
    for (const auto& c : cases) {
        Vector<int> v(0, 5);
        auto r = decoder(c.bytes);
        EXPECT_EQ(v.route(*r), 0) << c.what;
        EXPECT_LE(v.capacity(), 1024) << c.what << ": capacity follows what arrived";
        // Elements read before the failure may stay, for example 1 and 2 when the count promised
        // three; callers must go by the answer of route.
        EXPECT_LE(v.size(), 2) << c.what;
    }
}

TEST(Vector, LargeDecodeGrowsToExactCount) {
    Vector<int> v(0, 5);
    for (int i = 0; i < 5000; ++i) v.insert(i * 3);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); });
    Vector<int> got(0, 5);
    auto r = decoder(bytes);
    ASSERT_EQ(got.route(*r), 1);
    EXPECT_EQ(got.size(), 5000);
    // Doubling would have ended at 8192; a complete decode leaves the capacity at the count sent.
    EXPECT_EQ(got.capacity(), 5000);
    for (int i = 0; i < 5000; i += 777) EXPECT_EQ(got[i], i * 3);
}

TEST(Vector, ElementTypes) {
    Vector<unsigned> u(0, 5);
    u.insert(4000000000u);
    Vector<unsigned long> ul(0, 5);
    ul.insert(1UL << 40);
    Vector<string> st(0, 5);
    st.insert("alpha");
    st.insert("");
    Vector<std::pair<string, int>> pr(0, 5);
    pr.insert(std::make_pair(string("node"), 12));
    // Four vectors share one record and must be read back in this order. The first takes 12 bytes
    // (count, increment, one 4-byte element) and the second's header 8, so its element starts at
    // byte 20. In big-endian order 1 << 40 puts its single 1 in the third of eight bytes.
    std::string bytes = encode_record([&](ZvStream& s) { return u.route(s) && ul.route(s) && st.route(s) && pr.route(s); });
    // unsigned long elements take 8 bytes.
    EXPECT_EQ(bytes.substr(20, 8), std::string("\0\0\x01\0\0\0\0\0", 8));
    Vector<unsigned> u2;
    Vector<unsigned long> ul2;
    Vector<string> st2;
    Vector<std::pair<string, int>> pr2;
    auto r = decoder(bytes);
    ASSERT_TRUE(u2.route(*r) && ul2.route(*r) && st2.route(*r) && pr2.route(*r));
    EXPECT_EQ(u2[0], 4000000000u);
    EXPECT_EQ(ul2[0], 1UL << 40);
    ASSERT_EQ(st2.size(), 2);
    EXPECT_STREQ(st2[0].c_str(), "alpha");
    EXPECT_STREQ(st2[1].c_str(), "");
    EXPECT_STREQ(pr2[0].first.c_str(), "node");
    EXPECT_EQ(pr2[0].second, 12);
}

TEST(Vector, TypesWithoutAStreamFormFail) {
    // A type the stream has no routing for: the vector still compiles, and routing fails only once
    // there is an element to send.
    struct Opaque {
        int x = 0;
    };
    Vector<Opaque> v(0, 5);
    v.insert(Opaque{});
    int ok = 1;
    encode_record([&](ZvStream& s) { return v.route(s); }, &ok);
    EXPECT_EQ(ok, 0);
    Vector<Opaque> empty(0, 5);
    encode_record([&](ZvStream& s) { return empty.route(s); }, &ok);
    EXPECT_EQ(ok, 1) << "only the header";
}

TEST(Vector, PlainSimpleVectorRoutesNothing) {
    SimpleVector<int> v(0, 5);
    v.insert(1);
    int ok = 0;
    // The cast picks the stream's routing of a general routable object. The base vector reports
    // success without writing a byte.
    std::string bytes = encode_record([&](ZvStream& s) { return s.route(static_cast<StreamRoutable&>(v)); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(bytes.empty());
    // These bytes would be a valid one-element Vector, yet the base leaves them alone and keeps
    // its own element.
    auto r = decoder(xdr_ints({1, 5, 9}));
    EXPECT_EQ(v.route(*r), 1);
    EXPECT_EQ(v.size(), 1);
    // Through the stream's routing of a generic vector, a Vector encodes.
    Vector<int> w(0, 5);
    w.insert(8);
    // Even through the base type the call must reach Vector's own routing.
    GenericVector& g = w;
    bytes = encode_record([&](ZvStream& s) { return s.route(g); });
    EXPECT_EQ(as_ints(bytes), (std::vector<int>{1, 5, 8}));
}

TEST(Vector, RouteSize) {
    Vector<int> v(0, 4);
    v.insert(1);
    v.insert(2);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route_size(s); });
    EXPECT_EQ(as_ints(bytes), (std::vector<int>{2, 4}));
    Vector<int> got(0, 5);
    auto r = decoder(bytes);
    ASSERT_EQ(got.route_size(*r), 1);
    EXPECT_EQ(got.size(), 2);
    // The header alone already sets the count and makes room for exactly two slots; their values
    // are not part of it.
    EXPECT_EQ(got.capacity(), 2);
    EXPECT_EQ(got.increment(), 4);
    auto big = decoder(xdr_ints({10000000, 5}));
    EXPECT_EQ(got.route_size(*big), 0) << "no header alone buys ten million slots";
}

enum { KIND_VEC_ITEM = 9301 };
// Carries n as a single attribute: encode names it, fetch hands out its value and do_insert takes
// it back in on decoding.
struct Item : Context {
    int n = 0;
    int sub_type() const override { return KIND_VEC_ITEM; }
    int encode(ZvStream& s) override { return route_variable(s, ZV_Specification(9311)); }
    Element* fetch(ZV_Specification spec) override { return spec == 9311 ? Element::allocate_int(n) : nullptr; }
    int do_insert(ZV_Specification spec, Element* e) override { return spec == 9311 ? e->get_int(n) : 1; }
    static Context* make() { return new Item; }
};

TEST(Vector, ObjectPointers) {
    // Decoding pointers has to create the objects, so the maker for this kind is registered first.
    context_factory().add_context_allocator(KIND_VEC_ITEM, Item::make);
    Item a, b;
    a.n = 11;
    b.n = 22;
    Vector<Item*> v(0, 5);
    v.insert(&a);
    v.insert(&b);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); });
    Vector<Item*> got(0, 5);
    auto r = decoder(bytes);
    ASSERT_EQ(got.route(*r), 1);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0]->n, 11);
    EXPECT_EQ(got[1]->n, 22);
    // The decode allocated these, and the vector does not delete what it points to; a and b above
    // are on the stack and must not be deleted.
    for (int i = 0; i < got.size(); ++i) delete got[i];
    Vector<Item*> withnull(0, 5);
    withnull.insert(nullptr);
    // Preset to 1 so that the 0 below shows the null element was refused.
    int ok = 1;
    encode_record([&](ZvStream& s) { return withnull.route(s); }, &ok);
    EXPECT_EQ(ok, 0);
}

}  // namespace
