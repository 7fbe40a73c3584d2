/*
 * Exercises fair-share accounting: the settings, the ageing and adding of usage records, the table
 * that holds them, and the parameter objects that carry queries and orders. Settings come from a
 * configuration loaded from text, so a test that depends on the interval or the total loads its
 * own values before making records. Encoding tests go through one helper that writes a record to
 * memory and decodes it again. Records are reference counted, and the tests hold them through a
 * Ref or by paired get_ref and rel_ref calls, except where the table is the sole owner.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/policy/FairShare.h"
#include "zvapi/model/policy/FairShareHashtable.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// Replaces the configuration that the FairShare functions read, so the values stay in force for
// later tests until another load. The interval is in hours. A failed ASSERT here returns from this
// function only; the calling test goes on.
void load_config(int total, int interval) {
    ConfigSource src;
    src.config_text = "FAIR_SHARE_TOTAL_SHARES = " + std::to_string(total) +
                      "\nFAIR_SHARE_INTERVAL = " + std::to_string(interval) + "\nADMIN_FILE =\n";
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load(src, &errs));
}

// Encodes with `enc`, then hands the bytes to `dec` on a decoding stream.
template <class Enc, class Dec>
void round_trip(Enc enc, Dec dec) {
    NetRecordStream out(XDR_ENCODE);
    // Encoding has to succeed even for records with bad values, so a refusal seen by a test comes
    // from the decoding side.
    ASSERT_TRUE(enc(out));
    ASSERT_TRUE(out.endofrecord(TRUE));
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();  // positions at the first record
    dec(in);
}

// Holds a test's reference on a record.
using Held = Ref<FairShareData>;

}  // namespace

TEST(FairShare, KeysSettingsAndOrderNames) {
    load_config(1000, 5);
    EXPECT_TRUE(FairShare::isOn());
    EXPECT_EQ(FairShare::fair_share_total_shares(), 1000);
    EXPECT_EQ(FairShare::fair_share_interval(), 5);
    EXPECT_EQ(FairShare::formKey("alice", 0), "USER_alice");
    EXPECT_EQ(FairShare::formKey("staff", 1), "GROUP_staff");
    EXPECT_STREQ(FairShare::order_name(0), "RESET");
    EXPECT_STREQ(FairShare::order_name(1), "RESTORE");
    // A total of 0 shares is what turns fair share off; the interval is unchanged.
    load_config(0, 5);
    EXPECT_FALSE(FairShare::isOn());
}

TEST(FairShareData, AgesWithHalfLifeOfTheIntervalAndAlignsSums) {
    load_config(1000, 1);  // one hour half-life
    FairShareData* a = new FairShareData("alice", 100.0, 1000, 0, 0, 40.0);
    // A new record starts with no references, so this Ref holds the first one and frees the record
    // at the end of the test.
    Held ra(a, "test");
    EXPECT_EQ(a->fsKey(), "USER_alice");
    // One half-life later both sums are halved, 100 to 50 and 40 to 20, and the stamp moves to
    // 1000 + 3600 = 4600.
    a->update(1000 + 3600);
    EXPECT_NEAR(a->fs_cpu, 50.0, 1e-9);
    EXPECT_NEAR(a->fs_jxu, 20.0, 1e-9);
    EXPECT_EQ(a->fs_time_stamp, 4600);
    a->update(10);  // never backwards
    EXPECT_EQ(a->fs_time_stamp, 4600);

    // An older record is aged to the newer stamp before it is added.
    FairShareData* b = new FairShareData("alice", 80.0, 1000, 0, 0, 0.0);
    Held rb(b, "test");
    // The 80 of b was stamped one half-life earlier and counts as 40 at 4600, so 50 + 40 = 90. The
    // minus below takes the same aged 40 away again.
    a->plus(*b);
    EXPECT_NEAR(a->fs_cpu, 90.0, 1e-9);
    a->minus(*b);
    EXPECT_NEAR(a->fs_cpu, 50.0, 1e-9);
    // A newer record moves this one forward first.
    FairShareData* c = new FairShareData("alice", 10.0, 4600 + 3600, 0, 0, 0.0);
    Held rc(c, "test");
    // c is stamped an hour after a, so a is aged first: 50 becomes 25, plus 10 gives 35, and a
    // takes over the stamp 8200.
    a->plus(*c);
    EXPECT_NEAR(a->fs_cpu, 35.0, 1e-9);
    EXPECT_EQ(a->fs_time_stamp, 8200);
    // Taking away more than there is leaves 0.
    FairShareData* big = new FairShareData("alice", 1e6, 8200, 0, 0, 1e6);
    Held rbig(big, "test");
    // Both stamps are 8200, so nothing is aged here and the result is exactly 0, not a negative
    // sum.
    a->minus(*big);
    EXPECT_EQ(a->fs_cpu, 0.0);
    EXPECT_EQ(a->fs_jxu, 0.0);
}

TEST(FairShareData, FastFormRoundTripAndRefusals) {
    load_config(1000, 5);
    // 12.25 and 7.5 have exact binary forms, so the checks below can compare with == and need no
    // tolerance.
    FairShareData* a = new FairShareData("staff", 12.25, 123456789, 1, 0, 7.5);
    Held ra(a, "test");
    FairShareData* b = new FairShareData();
    Held rb(b, "test");
    round_trip([&](ZvStream& s) { return a->routeFastPath(s); },
               [&](ZvStream& s) { ASSERT_TRUE(b->routeFastPath(s)); });
    EXPECT_EQ(b->fs_name, "staff");
    EXPECT_EQ(b->fs_type, 1);
    EXPECT_EQ(b->fs_cpu, 12.25);
    EXPECT_EQ(b->fs_jxu, 7.5);
    EXPECT_EQ(b->fs_time_stamp, 123456789);
    EXPECT_EQ(b->fsKey(), "GROUP_staff");

    // One fault per row: a type other than 0 or 1, a negative or NaN sum, and a name that is empty
    // or holds a space or tab.
    struct Bad {
        const char* name;
        int type;
        double cpu, jxu;
    } bad[] = {{"x", 2, 1, 1}, {"x", 0, -1, 1}, {"x", 0, 1, -0.5}, {"x", 0, NAN, 1},
               {"two words", 0, 1, 1}, {"", 0, 1, 1}, {"tab\tname", 1, 1, 1}};
    for (const Bad& c : bad) {
        FairShareData* src = new FairShareData();
        Held rs(src, "test");
        // The fields are set directly on an empty record, which puts the bad values in the stream
        // as they are.
        src->fs_name = c.name;
        src->fs_type = c.type;
        src->fs_cpu = c.cpu;
        src->fs_jxu = c.jxu;
        FairShareData* dst = new FairShareData();
        Held rd(dst, "test");
        round_trip([&](ZvStream& s) { return src->routeFastPath(s); },
                   [&](ZvStream& s) { EXPECT_FALSE(dst->routeFastPath(s)) << c.name << " " << c.type; });
    }
}

TEST(FairShareData, AttributeFormThroughTheFactory) {
    load_config(1000, 5);
    FairShareData* a = new FairShareData("bob", 0.1, 42, 0, 0, 1e-3);
    Held ra(a, "test");
    // Null, so route_decode makes the object itself from the kind it reads.
    Element* got = nullptr;
    round_trip([&](ZvStream& s) { return a->route(s); }, [&](ZvStream& s) { ASSERT_TRUE(Element::route_decode(s, got)); });
    FairShareData* b = dynamic_cast<FairShareData*>(got);
    ASSERT_NE(b, nullptr);
    Held rb(b, "test");
    EXPECT_EQ(b->fsKey(), "USER_bob");
    // 0.1 has no exact binary form, so equality holds only if the double travels without rounding.
    EXPECT_EQ(b->fs_cpu, 0.1);
    EXPECT_EQ(b->fs_jxu, 1e-3);
    EXPECT_EQ(b->fs_time_stamp, 42);
}

TEST(FairShareHashtable, HoldsOneReferencePerRecordAndRoutesItsRecords) {
    load_config(1000, 5);
    FairShareHashtable* t = new FairShareHashtable();
    EXPECT_EQ(t->name(), "NewTable");
    EXPECT_EQ(t->records().bucket_count(), 47u);
    FairShareData* a = new FairShareData("a", 1, 5, 0, 0, 0);
    FairShareData* a2 = new FairShareData("a", 2, 5, 0, 0, 0);
    FairShareData* g = new FairShareData("g", 3, 5, 1, 0, 0);
    // The test's own reference keeps a alive past its replacement, so its count can still be read:
    // 1 here, 2 once the table holds it, 1 again after a2 takes its key.
    a->get_ref("test");
    t->insert(a->fsKey(), a, "t");
    EXPECT_EQ(a->display_ref(), 2);
    t->insert(a2->fsKey(), a2, "t");  // replaces and releases a
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
    t->insert(g->fsKey(), g, "t");
    EXPECT_EQ(t->size(), 2);
    // a2 and g have no reference but the table's, so they are valid only while t lives and holds
    // them.
    EXPECT_EQ(t->do_find("USER_a"), a2);

    FairShareHashtable* copy = new FairShareHashtable("copy");
    round_trip([&](ZvStream& s) { return t->routeFastPath(s, "enc"); },
               [&](ZvStream& s) { ASSERT_TRUE(copy->routeFastPath(s, "dec")); });
    ASSERT_EQ(copy->size(), 2);
    EXPECT_EQ(copy->do_find("USER_a")->fs_cpu, 2.0);
    EXPECT_EQ(copy->do_find("GROUP_g")->fs_cpu, 3.0);
    // The copy's records are new objects, with the copy as their one owner.
    EXPECT_EQ(copy->do_find("GROUP_g")->display_ref(), 1);
    delete copy;

    // A count the decoder cannot trust, and a list that ends early: only
    // the records that arrived whole stay.
    for (int count : {-1, FairShareHashtable::MAX_RECORDS + 1}) {
        FairShareHashtable* x = new FairShareHashtable("x");
        // Sends a bare count with no records after it. Both -1 and MAX_RECORDS + 1 are refused,
        // and the table stays empty.
        round_trip([&](ZvStream& s) { return s.route(count); },
                   [&](ZvStream& s) { EXPECT_FALSE(x->routeFastPath(s, "dec")); });
        EXPECT_EQ(x->size(), 0);
        delete x;
    }
    FairShareHashtable* part = new FairShareHashtable("part");
    round_trip(
        [&](ZvStream& s) {
            // The count promises three records but two follow: decoding reports failure, yet the
            // two already read stay in the table.
            int n = 3;
            return s.route(n) && a2->routeFastPath(s) && g->routeFastPath(s);
        },
        [&](ZvStream& s) { EXPECT_FALSE(part->routeFastPath(s, "dec")); });
    EXPECT_EQ(part->size(), 2);
    delete part;
    // Last, because a2 and g, which t owns, are still encoded in the block above.
    delete t;
}

TEST(PolicyParms, QueryAndOrderParametersRoundTrip) {
    QueryParms* q = new QueryParms(0);
    // Held by hand and not by a Ref; the rel_ref at the end of the block is its counterpart.
    q->get_ref();
    q->user_name = "root";
    q->query_flags = 8 | 16;
    q->userlist.insert("alice");
    q->userlist.insert("bob");
    q->grouplist.insert("staff");
    q->requested_fields.insert(40003);
    Element* got = nullptr;
    round_trip([&](ZvStream& s) { return q->route(s); }, [&](ZvStream& s) { ASSERT_TRUE(Element::route_decode(s, got)); });
    QueryParms* r = dynamic_cast<QueryParms*>(got);
    ASSERT_NE(r, nullptr);
    r->get_ref();
    EXPECT_EQ(r->user_name, "root");
    EXPECT_EQ(r->query_flags, 24);
    ASSERT_EQ(r->userlist.size(), 2);
    EXPECT_EQ(r->userlist[1], "bob");
    EXPECT_EQ(r->grouplist[0], "staff");
    // Never set by the test, so this is the value a new QueryParms starts with, carried across.
    EXPECT_EQ(r->int1, -1);
    EXPECT_EQ(r->requested_fields[0], 40003);
    r->rel_ref();
    q->rel_ref();

    ZvFairShareParms* p = new ZvFairShareParms(0);
    p->get_ref();
    p->operation = 1;
    p->savedir_given = 1;
    p->savedir = "/some/dir";
    p->file_name = "fair_share.1";
    p->file_name_given = 1;
    ZvFairShareParms* in = new ZvFairShareParms(0);
    in->get_ref();
    // Unlike the null pointer above, e already points to an object, so route_decode fills that
    // one; the checks read the result through in.
    Element* e = in;
    round_trip([&](ZvStream& s) { return p->route(s); }, [&](ZvStream& s) { ASSERT_TRUE(Element::route_decode(s, e)); });
    EXPECT_EQ(in->operation, 1);
    EXPECT_EQ(in->savedir, "/some/dir");
    EXPECT_EQ(in->file_name, "fair_share.1");
    EXPECT_EQ(in->file_name_given, 1);
    in->rel_ref();
    p->rel_ref();
}
