/*
 * Checks that a cluster attribute, with its machines and their status, survives being written to a
 * record and read back. The tests fill an object, encode it as an Element and let the context
 * factory make the receiving object from the kind number in the record. That needs the allocator
 * to be registered before decoding, which the shared helper does on each call. A status is also
 * sent by itself, into an object that already exists.
 */
#include <gtest/gtest.h>

#include "util/StreamTestUtil.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/machine/ZvClusterAttribute.h"
#include "zvapi/net/ContextFactory.h"

namespace {

using zvtest::decoder;
using zvtest::encode_record;

TEST(ZvClusterAttribute, CreateNewLooksItsMachinesUp) {
    // adopt takes over the reference that createNew hands out, so the object is released when made
    // goes out of scope.
    auto made = Ref<Context>::adopt(ZvClusterAttribute::createNew(), "test");
    auto* ca = dynamic_cast<ZvClusterAttribute*>(made.get());
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->sub_type(), 76);
    EXPECT_EQ(ca->machines.locate, 1);
    EXPECT_EQ(ca->machines.count(), 0);
    EXPECT_EQ(ZvClusterAttribute().machines.locate, 0) << "only createNew sets locate";
}

// Sends a cluster attribute as an element and reads it back as the kind
// registered for 76 makes it; null when either way fails.
Ref<ZvClusterAttribute> out_and_back(ZvClusterAttribute& out) {
    // Registered here and not in one test, so the tests that use this helper can run alone or in
    // any order.
    context_factory().add_context_allocator(ZV_KIND_CLUSTER_ATTRIBUTE, &ZvClusterAttribute::createNew);
    int ok = 0;
    std::string bytes = encode_record([&](ZvStream& s) { return s.route(static_cast<Element&>(out)); }, &ok);
    auto r = decoder(bytes);
    Element* e = nullptr;
    if (!ok || !Element::route_decode(*r, e)) return Ref<ZvClusterAttribute>();
    auto in = Ref<Context>::adopt(dynamic_cast<Context*>(e), "test");
    // The result takes its own reference before in drops the adopted one, so the object outlives
    // this function.
    return Ref<ZvClusterAttribute>(dynamic_cast<ZvClusterAttribute*>(in.get()), "test");
}

TEST(ZvClusterAttribute, TravelsAsObjectKind76) {
    ZvClusterAttribute out;
    out.machines.locate = 1;
    auto ca = out_and_back(out);
    ASSERT_TRUE(ca);
    EXPECT_EQ(ca->machines.locate, 1);
    EXPECT_EQ(ca->machines.count(), 0);
}

struct NamedMachine : ZvMachine {
    explicit NamedMachine(const char* n) { name_ = n; }
};

TEST(ZvClusterAttribute, MachinesTravelWithTheirStatus) {
    // Declared outside the block so that the sender's machine, status and attribute are gone
    // before the checks: what is read below has to belong to the decoded object.
    Ref<ZvClusterAttribute> ca;
    {
        auto m = Ref<NamedMachine>::make("test", "node07");
        auto st = Ref<Status>::make("test");
        st->state = 4;
        ZvClusterAttribute out;  // sends locate 0: the receiver makes its machines
        out.machines.insert_last(m.get(), st.get());
        ca = out_and_back(out);
    }
    ASSERT_TRUE(ca);
    ASSERT_EQ(ca->machines.count(), 1);
    // An entry of the list pairs the machine (object) with its status (attribute).
    auto* as = ca->machines.list().first()->element;
    EXPECT_STREQ(as->object->name().c_str(), "node07");
    ASSERT_NE(as->attribute, nullptr);
    EXPECT_EQ(as->attribute->state, 4);
}

TEST(ZvClusterAttribute, StatusCarriesItsState) {
    Status out;
    out.state = 4;
    std::string bytes = encode_record([&](ZvStream& s) { return s.route(static_cast<Element&>(out)); });
    Status in;
    auto r = decoder(bytes);
    // Routes into an existing Status on a decoding stream, so neither the factory nor a
    // registration is involved.
    ASSERT_EQ(r->route(static_cast<Element&>(in)), 1);
    EXPECT_EQ(in.state, 4);
}

}  // namespace
