/*
 * Sends containers through an in-memory XDR record and reads them back, checking both the exact
 * integers on the wire and what the receiving container holds. Encoding goes through a lambda
 * given to encode_record, decoding through a decoder over those bytes or over hand-made ones from
 * xdr_ints. The pointer tests also count live objects, so one that a failed decode made and did
 * not free shows as a count above zero.
 */
#include <gtest/gtest.h>

#include "StreamTestUtil.h"
#include "util/RoutableContainer.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"

namespace {

using zvtest::as_ints;
using zvtest::decoder;
using zvtest::encode_record;
using zvtest::xdr_ints;

TEST(RoutableContainer, BaseRoutesNothing) {
    RoutableContainerBase<std::vector<int>, int> base;
    base.push_back(3);
    // Starts at 1 so that the 0 expected below can only come from the failed encode.
    int ok = 1;
    encode_record([&](ZvStream& s) { return base.route(s); }, &ok);
    EXPECT_EQ(ok, 0);
    auto r = decoder(xdr_ints({1, 3}));
    EXPECT_EQ(base.route(*r), 0);
}

TEST(RoutableContainer, IntsOutAndBack) {
    RoutableContainer empty;
    EXPECT_EQ(as_ints(encode_record([&](ZvStream& s) { return empty.route(s); })), (std::vector<int>{0}));

    RoutableContainer v;
    for (int x : {7, -1, 300}) v.push_back(x);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); });
    EXPECT_EQ(as_ints(bytes), (std::vector<int>{3, 7, -1, 300}));
    RoutableContainer got;
    // Five old elements against three arriving ones: any that survived the decode would show in
    // the comparison.
    for (int i = 0; i < 5; ++i) got.push_back(100 + i);
    auto r = decoder(bytes);
    ASSERT_EQ(got.route(*r), 1);
    EXPECT_EQ(got, (std::vector<int>{7, -1, 300})) << "decoding replaces the contents";
}

TEST(RoutableContainer, DecodeRefusals) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"negative count", xdr_ints({-1})},
        {"fewer elements than the count", xdr_ints({3, 1, 2})},
        {"huge count, one element", xdr_ints({2000000000, 1})},
        {"nothing", std::string()},
    };
    for (const auto& c : cases) {
        RoutableContainer v;
        v.push_back(5);
        auto r = decoder(c.bytes);
        EXPECT_EQ(v.route(*r), 0) << c.what;
        EXPECT_TRUE(v.empty()) << c.what << ": nothing half-read is kept";
        // Two billion ints would need about 8 GB, so room must not be reserved on the word of the
        // count alone.
        EXPECT_LE(v.capacity(), (size_t)1024) << c.what << ": room follows what arrived";
    }
}

// A reference-counted usage that routes itself (not an element).
struct Usage {
    static int alive;
    Usage() { ++alive; }
    ~Usage() { --alive; }
    int cpus = 0;
    // Starts at one, so a single rel_ref deletes the object; holders release it instead of calling
    // delete.
    int refs = 1;
    int route(ZvStream& s) { return s.route(cpus); }
    void rel_ref(const char*) {
        if (--refs == 0) delete this;
    }
};
int Usage::alive = 0;

// Sends two objects whose `field` holds 4 and 9 and reads them back into
// `got`; answers the bytes sent.
template <class T>
std::string two_out_and_back(int T::*field, RoutablePtrContainer<T>& got) {
    // The sent objects live on the stack and v holds only their addresses. The objects in got are
    // made by the decode, and the caller has to free them.
    T a, b;
    a.*field = 4;
    b.*field = 9;
    RoutablePtrContainer<T> v;
    v.push_back(&a);
    v.push_back(&b);
    std::string bytes = encode_record([&](ZvStream& s) { return v.route(s); });
    auto r = decoder(bytes);
    EXPECT_EQ(got.route(*r), 1);
    EXPECT_EQ(got.size(), 2u);
    // ASSERT_EQ cannot be used in a function that returns a value, so this test guards the
    // indexing instead.
    if (got.size() == 2) {
        EXPECT_EQ(got[0]->*field, 4);
        EXPECT_EQ(got[1]->*field, 9);
    }
    return bytes;
}

TEST(RoutablePtrContainer, ObjectsThatRouteThemselves) {
    RoutablePtrContainer<Usage> got;
    std::string bytes = two_out_and_back(&Usage::cpus, got);
    EXPECT_EQ(as_ints(bytes), (std::vector<int>{2, 4, 9}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->refs, 1) << "a fresh object comes with the one reference it was made with";
    for (Usage* u : got) u->rel_ref("test");
    EXPECT_EQ(Usage::alive, 0);

    // A failed decode gives back what it made.
    RoutablePtrContainer<Usage> cut;
    // The count says 3 but only two values follow, so the decode fails on the third object after
    // two were read in full.
    auto rc = decoder(xdr_ints({3, 1, 2}));
    EXPECT_EQ(cut.route(*rc), 0);
    EXPECT_TRUE(cut.empty());
    EXPECT_EQ(Usage::alive, 0);

    RoutablePtrContainer<Usage> withnull;
    withnull.push_back(nullptr);
    int ok = 1;
    encode_record([&](ZvStream& s) { return withnull.route(s); }, &ok);
    EXPECT_EQ(ok, 0) << "a null pointer cannot be sent";
}

enum { KIND_ROUTABLE_ITEM = 9321 };
struct Item : Context {
    static int alive;
    Item() { ++alive; }
    ~Item() override { --alive; }
    int n = 0;
    int sub_type() const override { return KIND_ROUTABLE_ITEM; }
    // One attribute carries the whole object: encode names it, fetch supplies n for it, and
    // do_insert stores the arriving value back into n.
    int encode(ZvStream& s) override { return route_variable(s, ZV_Specification(9331)); }
    Element* fetch(ZV_Specification spec) override { return spec == 9331 ? Element::allocate_int(n) : nullptr; }
    int do_insert(ZV_Specification spec, Element* e) override { return spec == 9331 ? e->get_int(n) : 1; }
    static Context* make() { return new Item; }
};
int Item::alive = 0;

TEST(RoutablePtrContainer, Elements) {
    // Has to come before the first decode, which needs Item::make to create objects of this kind.
    context_factory().add_context_allocator(KIND_ROUTABLE_ITEM, Item::make);
    {
        RoutablePtrContainer<Item> got;
        std::string bytes = two_out_and_back(&Item::n, got);
        for (Item* i : got) delete i;

        // The second element cut short: the first one made is freed.
        RoutablePtrContainer<Item> cut;
        // Four bytes are one XDR unit, so the record ends inside the second item.
        auto rc = decoder(bytes.substr(0, bytes.size() - 4));
        EXPECT_EQ(cut.route(*rc), 0);
        EXPECT_TRUE(cut.empty());
    }
    EXPECT_EQ(Item::alive, 0);
}

}  // namespace
