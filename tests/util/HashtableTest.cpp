#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "util/Hashtable.h"

namespace {

TEST(Hashtable, ConstructionPicksLadderEntry) {
    struct Case {
        int size;
        uint64_t buckets;
        uint64_t threshold;
    } cases[] = {
        {0, 17, 12}, {17, 17, 12}, {18, 47, 35}, {19, 47, 35}, {-5, 17, 12},
        {114, 383, 287}, {400, 743, 557}, {1000, 1583, 1187},
    };
    for (const auto& c : cases) {
        Hashtable<int, int> t(c.size, 0.75f);
        EXPECT_EQ(t.bucket_count(), c.buckets) << c.size;
        EXPECT_EQ(t.threshold(), c.threshold) << c.size;
        EXPECT_EQ(t.size(), 0u);
    }
}

TEST(Hashtable, LadderEnds) {
    EXPECT_EQ(zvhash::prime_not_below(3246913403ULL), 3246913403ULL);
    EXPECT_EQ(zvhash::prime_not_below(3246913404ULL), 3246913403ULL) << "no larger entry";
    EXPECT_EQ(zvhash::prime_not_below(48), 113u);
}

TEST(Hashtable, GrowsOnTheInsertThatReachesThreshold) {
    Hashtable<string, int> t(19, 0.75f);
    for (int i = 0; i < 34; ++i) t.insert(string::format("key%d", i), i);
    EXPECT_EQ(t.bucket_count(), 47u);
    t.insert(string("key34"), 34);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(t.threshold(), 84u);
    EXPECT_EQ(t.size(), 35u);
    for (int i = 0; i < 35; ++i) {
        int* v = t.find(string::format("key%d", i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, i);
    }
    // Keep growing along the ladder.
    for (int i = 35; i < 286; ++i) t.insert(string::format("key%d", i), i);
    EXPECT_EQ(t.bucket_count(), 383u);
    EXPECT_EQ(t.size(), 286u);
    t.insert(string("one more"), 0);
    EXPECT_EQ(t.bucket_count(), 743u);
}

TEST(Hashtable, ReplacingAtThresholdStillRebuilds) {
    Hashtable<int, int> t(19, 0.75f);
    for (int i = 0; i < 34; ++i) t.insert(i, i);
    t.insert(5, 500);
    EXPECT_EQ(t.size(), 34u);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(*t.find(5), 500);
}

TEST(Hashtable, HashFunctions) {
    hashfunction<string> hs;
    hashfunction<int> hi;
    EXPECT_EQ(hs(string("abc")), 3014u);
    EXPECT_EQ(hs(string("abc")) % 47, 6u);
    EXPECT_EQ(hs(string("")), 0u);
    EXPECT_EQ(hi(-1), 18446744073709551615ULL);
    EXPECT_EQ(hi(-1) % 47, 24u);
    // Bytes are taken unsigned.
    EXPECT_EQ(hs(string("\xff")), 255u);
}

TEST(Hashtable, FindChangeRemoveClear) {
    Hashtable<string, int> t(19, 0.75f);
    EXPECT_EQ(t.find(string("absent")), nullptr);
    EXPECT_EQ(t.remove(string("absent")), 0);
    t.insert(string("a"), 1);
    t.insert(string("b"), 2);
    *t.find(string("a")) = 10;
    EXPECT_EQ(*t.find(string("a")), 10);
    EXPECT_EQ(t.remove(string("a")), 1);
    EXPECT_EQ(t.find(string("a")), nullptr);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.remove(string("a")), 0);
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.bucket_count(), 47u);
    EXPECT_TRUE(t.begin() == t.end());
    t.insert(string("c"), 3);
    EXPECT_EQ(*t.find(string("c")), 3);
}

// Key type whose equality is identity but whose hash is by name, as adapter
// pointers are.
struct Named {
    const char* name;
};
struct NamedHash {
    uint64_t operator()(const Named* n) const { return zvhash::hash_text(n->name); }
};

TEST(Hashtable, EqualNamesStayDistinctKeys) {
    Named x{"en0"}, y{"en0"};
    Hashtable<const Named*, int, NamedHash> t(19, 0.75f);
    t.insert(&x, 1);
    t.insert(&y, 2);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(*t.find(&x), 1);
    EXPECT_EQ(*t.find(&y), 2);
    int in_bucket = 0;
    for (auto it = t.begin(); it != t.end(); ++it) ++in_bucket;
    EXPECT_EQ(in_bucket, 2);
}

TEST(Hashtable, IterationOrderAndGrowth) {
    Hashtable<int, int> empty(19, 0.75f);
    EXPECT_TRUE(empty.begin() == empty.end());

    // Keys 1, 48, 95 share bucket 1 of 47; key 0 is bucket 0, key 46 the last.
    Hashtable<int, int> t(19, 0.75f);
    for (int k : {95, 46, 1, 48, 0}) t.insert(k, k * 2);
    std::vector<int> order;
    for (auto it = t.begin(); it != t.end(); ++it) {
        order.push_back(it.key());
        EXPECT_EQ(it.value(), it.key() * 2);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 95, 1, 48, 46}));

    // A rebuild visits the old buckets in index order: keys 228, 115, 2
    // (buckets 40, 21, 2 of 47) all land in bucket 2 of 113 as 2, 115, 228.
    // Keys 5314 and 3 share bucket 3 in both sizes and keep their order.
    Hashtable<int, int> g(19, 0.75f);
    for (int k : {228, 115, 2, 5314, 3}) g.insert(k, 0);
    for (int k = 1000; g.bucket_count() == 47; ++k) g.insert(k, 0);
    ASSERT_EQ(g.bucket_count(), 113u);
    std::vector<int> moved, kept;
    for (auto it = g.begin(); it != g.end(); ++it) {
        if (it.key() == 2 || it.key() == 115 || it.key() == 228) moved.push_back(it.key());
        if (it.key() == 3 || it.key() == 5314) kept.push_back(it.key());
    }
    EXPECT_EQ(moved, (std::vector<int>{2, 115, 228}));
    EXPECT_EQ(kept, (std::vector<int>{5314, 3}));

    std::map<int, int> seen;
    for (auto it = g.begin(); it != g.end(); ++it) seen[it->key]++;
    EXPECT_EQ(seen.size(), g.size());
}

TEST(Hashtable, OddLoadFactorDoesNotBreak) {
    Hashtable<int, int> t(19, -1.0f);
    EXPECT_EQ(t.threshold(), 0u);
    for (int i = 0; i < 5; ++i) t.insert(i, i);
    EXPECT_EQ(t.size(), 5u);
    EXPECT_EQ(*t.find(4), 4);
}

}  // namespace
