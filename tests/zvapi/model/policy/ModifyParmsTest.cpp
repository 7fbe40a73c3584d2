// The modification and external-start parameters travel whole; a value
// exists only where all three value arrays have an entry, and is read only
// as its kind.
#include <gtest/gtest.h>

#include <string>

#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// Writes p to a record in memory, lets the factory make a new object from it and passes that to
// check. The object is freed on return, so check must copy what it wants to keep.
template <class P, class Check>
void round_trip(P& p, Check check) {
    NetRecordStream out(XDR_ENCODE);
    ASSERT_TRUE(p.route(out));
    ASSERT_TRUE(out.endofrecord(TRUE));
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();
    in.decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    P* got = dynamic_cast<P*>(e);
    ASSERT_NE(got, nullptr) << "kind " << p.sub_type() << " made another class";
    check(*got);
    Element::free_decoded(e);
}

TEST(ModifyParms, ValuesTravelAndAreReadByKind) {
    register_policy_specifications();
    auto p = Ref<ZvModifyParms>::make("test", 0);
    p->user_name = "ann";
    p->type_words = {21 | 0x10000};
    // Each add call appends one value, so the indexes follow the order of the calls: 0 is the
    // 64-bit number, 1 the text, 2 the -7.
    p->add_int64(int64_t(1) << 40);
    p->add_string("text");
    p->add_int(-7);
    p->steplist.insert("h.1.0");
    round_trip(*p, [](ZvModifyParms& g) {
        EXPECT_EQ(g.modify_type(), 21 | 0x10000);
        ASSERT_EQ(g.value_count(), 3);
        int64_t big = 0;
        int small = 0;
        string t;
        EXPECT_TRUE(g.to_int64(0, big));
        EXPECT_EQ(big, int64_t(1) << 40);
        // Refused and not cut down: the low 32 bits of 1 << 40 are all 0, so a plain cast would
        // pass for a real 0.
        EXPECT_FALSE(g.to_int(0, small)) << "a 64-bit value beyond 32 bits";
        EXPECT_FALSE(g.to_int(1, small)) << "a text is no number";
        EXPECT_TRUE(g.to_string(1, t));
        EXPECT_EQ(t, "text");
        EXPECT_TRUE(g.to_int(2, small));
        EXPECT_EQ(small, -7);
        EXPECT_FALSE(g.to_string(2, t));
        // Index 3 is one past the last value; the getters report that by returning false.
        EXPECT_FALSE(g.to_int(3, small));
        EXPECT_EQ(g.steplist.size(), 1);
    });
    // Arrays of different lengths (a peer's broken object): only the
    // common entries exist.
    auto q = Ref<ZvModifyParms>::make("test", 0);
    q->type_words = {3};
    // The lengths are 2, 1 and 2, so the shortest array, value_ints, sets the count to 1. Index 1
    // is then refused although two of the arrays have an entry there.
    q->value_kinds = {0, 0};
    q->value_ints = {30};
    q->value_texts = {string(), string()};
    round_trip(*q, [](ZvModifyParms& g) {
        EXPECT_EQ(g.value_count(), 1);
        int v = 0;
        EXPECT_FALSE(g.to_int(1, v));
    });
}

TEST(ModifyParms, StartParametersTravel) {
    register_policy_specifications();
    auto p = Ref<ZvStartParms>::make("test", 0);
    p->step_id = "h.1.0";
    p->machines = {string("a"), string("b")};
    p->protocols = {string("MPI")};
    p->subsystems = {string("US")};
    p->adapters = {string("sn0")};
    // -1 has all 64 bits set, so a network id cut to 32 bits or otherwise altered on the way would
    // not match the ~0 checked below.
    p->network_ids = {int64_t(-1)};
    p->network_types = {string("switch")};
    // Numbers that differ from their neighbours, 2 windows against 1 instance, so two fields
    // swapped in the routing would be noticed.
    p->windows_per_instance = {2};
    p->instances_per_task = {1};
    p->exclusive = {1};
    round_trip(*p, [](ZvStartParms& g) {
        EXPECT_EQ(g.step_id, "h.1.0");
        EXPECT_EQ(g.machines.size(), 2u);
        EXPECT_EQ(g.adapters[0], "sn0");
        EXPECT_EQ(uint64_t(g.network_ids[0]), ~uint64_t(0));
        EXPECT_EQ(g.windows_per_instance[0], 2);
        EXPECT_EQ(g.exclusive[0], 1);
    });
}

}  // namespace
