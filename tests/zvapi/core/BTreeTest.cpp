#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zvapi/core/BTree.h"

namespace {

int int_compare(const void* stored, const void* key) {
    int a = *static_cast<const int*>(stored), b = *static_cast<const int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A path vector shaped like the system's own growable array: int sizes,
// resize answering an int, and an index that grows the vector.
template <class T>
class IntIndexedVector {
public:
    int size() const { return count_; }
    int resize(int n) {
        if (n < 0) return -1;
        if (n > static_cast<int>(slots_.size())) slots_.resize(n + 1);
        count_ = n;
        return n;
    }
    T& operator[](int i) {
        if (i >= static_cast<int>(slots_.size())) slots_.resize(i + 1);
        if (i >= count_) count_ = i + 1;
        return slots_[i];
    }
private:
    std::vector<T> slots_;
    int count_ = 0;
};

// Inserts `key` through a failed lookup; false when it was already there.
template <class Path>
bool add(BT_Path& bt, Path& path, int* key) {
    if (bt.locate_value(path, key)) return false;
    return bt.insert_element(path, key) == 1;
}

template <class Path>
std::vector<int> walk(BT_Path& bt, Path& path) {
    std::vector<int> out;
    for (void* m = bt.locate_first(path); m; m = bt.locate_next(path)) out.push_back(*static_cast<int*>(m));
    return out;
}

}  // namespace

// Random inserts, lookups and deletes over 100,000 keys, checked against
// std::set, for the default node size and for small nodes (deep trees).
TEST(BTree, RandomOperationsMatchStdSet) {
    const int N = 100000;
    std::vector<int> keys(N);
    for (int i = 0; i < N; ++i) keys[i] = 2 * i;  // odd values are never present
    for (int entries : {BTree::DefaultEntries, 3, 4}) {
        SCOPED_TRACE(entries);
        std::mt19937 rng(1234 + entries);
        std::vector<int> order(N);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);

        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        std::set<int> ref;
        for (int i : order) {
            ASSERT_TRUE(add(bt, path, &keys[i]));
            ref.insert(keys[i]);
            // The path is left at the new member.
            void* after = bt.locate_next(path);
            auto it = ref.upper_bound(keys[i]);
            ASSERT_EQ(after ? *static_cast<int*>(after) : -1, it == ref.end() ? -1 : *it);
        }
        ASSERT_EQ(tree.count(), N);
        ASSERT_TRUE(tree.check());
        EXPECT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end()));
        std::vector<int> visited;
        tree.each([&visited](void* m) { visited.push_back(*static_cast<int*>(m)); });
        EXPECT_EQ(visited, std::vector<int>(ref.begin(), ref.end())) << "each visits in order, as the path walks";

        // A second insert of a present key is refused by the lookup.
        EXPECT_FALSE(add(bt, path, &keys[17]));
        EXPECT_EQ(tree.count(), N);

        // Every present key is found as the very member stored; every absent
        // key misses and leaves the path where it belongs.
        for (int i = 0; i < N; i += 7) {
            ASSERT_EQ(bt.locate_value(path, &keys[i]), &keys[i]);
            int odd = keys[i] + 1;
            ASSERT_EQ(bt.locate_value(path, &odd), nullptr);
            void* succ = bt.locate_next(path);
            auto it = ref.lower_bound(odd);
            ASSERT_EQ(succ ? *static_cast<int*>(succ) : -1, it == ref.end() ? -1 : *it);
        }

        // Delete a random half, then the rest.
        std::shuffle(order.begin(), order.end(), rng);
        for (int k = 0; k < N; ++k) {
            int* key = &keys[order[k]];
            ASSERT_EQ(bt.locate_value(path, key), key);
            ASSERT_EQ(bt.delete_element(path), 1);
            ref.erase(*key);
            ASSERT_EQ(bt.locate_value(path, key), nullptr);
            if (k == N / 2) {
                ASSERT_TRUE(tree.check());
                ASSERT_EQ(tree.count(), static_cast<int>(ref.size()));
                ASSERT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end()));
                std::vector<int> left;
                tree.each([&left](void* m) { left.push_back(*static_cast<int*>(m)); });
                ASSERT_EQ(left, std::vector<int>(ref.begin(), ref.end()));
            }
        }
        EXPECT_EQ(tree.count(), 0);
        EXPECT_TRUE(tree.check());
        EXPECT_EQ(tree.height(), 1);
        EXPECT_EQ(bt.locate_first(path), nullptr);
    }
}

// A miss leaves the path at the insertion point: inserting right after it
// puts the key in order, at the front, in the middle and at the end, in an
// empty tree and in trees of one or several levels.
TEST(BTree, MissLeavesPathAtInsertionPoint) {
    struct Case { const char* what; int present; int key; };
    const Case cases[] = {
        {"empty tree", 0, 5},          {"front of one leaf", 2, -1},
        {"end of one leaf", 2, 99},    {"front of deep tree", 200, -1},
        {"middle of deep tree", 200, 101}, {"end of deep tree", 200, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> keys(c.present);
        BTree tree(int_compare, 3);
        BT_Path bt(&tree);
        IntIndexedVector<BT_Path::PList> path;
        std::set<int> ref;
        for (int i = 0; i < c.present; ++i) {
            keys[i] = 2 * i;
            ASSERT_TRUE(add(bt, path, &keys[i]));
            ref.insert(keys[i]);
        }
        int key = c.key;
        ASSERT_EQ(bt.locate_value(path, &key), nullptr);
        ASSERT_EQ(bt.insert_element(path, &key), 1);
        ref.insert(key);
        EXPECT_TRUE(tree.check());
        EXPECT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end()));
        EXPECT_EQ(bt.locate_value(path, &key), &key);
    }
}

// Removing members during a walk: the path stays at the removed member's
// place and the walk goes on with the member after it.
TEST(BTree, DeleteDuringWalkContinuesInOrder) {
    std::vector<int> keys(1000);
    BTree tree(int_compare, 4);
    BT_Path bt(&tree);
    std::vector<BT_Path::PList> path;
    for (int i = 999; i >= 0; --i) {
        keys[i] = i;
        ASSERT_TRUE(add(bt, path, &keys[i]));
    }
    std::vector<int> seen;
    for (void* m = bt.locate_first(path); m;) {
        int v = *static_cast<int*>(m);
        seen.push_back(v);
        if (v % 3 != 0) {
            ASSERT_EQ(bt.delete_element(path), 1);
            ASSERT_TRUE(tree.check()) << v;
        }
        m = bt.locate_next(path);
    }
    std::vector<int> all(1000);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all);
    std::vector<int> left = walk(bt, path);
    EXPECT_EQ(static_cast<int>(left.size()), tree.count());
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int v) { return v % 3 == 0; }));
    EXPECT_EQ(left.size(), 334u);

    // Deleting the last member leaves the path at the end.
    int last = 999;
    ASSERT_EQ(bt.locate_value(path, &last), &keys[999]);
    ASSERT_EQ(bt.delete_element(path), 1);
    EXPECT_EQ(bt.locate_next(path), nullptr);
    EXPECT_EQ(bt.locate_next(path), nullptr);
}

// Walking backwards from every member of deep and shallow trees meets the
// members in reverse order; the first member has none before it.
TEST(BTree, PriorWalksBackInOrder) {
    for (int entries : {3, 32}) {
        std::vector<int> keys(2000);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        std::mt19937 rng(7);
        std::vector<int> order(keys.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            keys[i] = i * 2;
            ASSERT_TRUE(add(bt, path, &keys[i]));
        }
        for (int i = 0; i < 2000; i += 37) {
            ASSERT_EQ(bt.locate_value(path, &keys[i]), &keys[i]);
            void* p = bt.locate_prior(path);
            if (i == 0) {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(bt.locate_next(path), &keys[1]);  // the path stayed at the first
            } else {
                ASSERT_EQ(p, &keys[i - 1]) << entries << " " << i;
                EXPECT_EQ(bt.locate_next(path), &keys[i]);
            }
        }
        int last = 3998;
        ASSERT_EQ(bt.locate_value(path, &last), &keys[1999]);
        std::vector<int> back;
        for (void* m = &keys[1999]; m; m = bt.locate_prior(path)) back.push_back(*static_cast<int*>(m));
        ASSERT_EQ(back.size(), 2000u);
        EXPECT_TRUE(std::is_sorted(back.rbegin(), back.rend()));
    }
}

// Operations on a path in the wrong state or one that no longer matches the
// tree are refused and change nothing.
TEST(BTree, WrongOrStalePathsAreRefused) {
    std::vector<int> keys(300);
    BTree tree(int_compare, 3);
    BT_Path bt(&tree);
    std::vector<BT_Path::PList> path, other;
    for (int i = 0; i < 300; ++i) {
        keys[i] = i;
        ASSERT_TRUE(add(bt, path, &keys[i]));
    }
    // Insert needs an insertion point, delete needs a member.
    int k = 150, absent = 1000;
    ASSERT_NE(bt.locate_value(path, &k), nullptr);
    EXPECT_EQ(bt.insert_element(path, &absent), 0);
    ASSERT_EQ(bt.locate_value(path, &absent), nullptr);
    EXPECT_EQ(bt.delete_element(path), 0);
    EXPECT_EQ(tree.count(), 300);

    // Never-placed and emptied paths.
    EXPECT_EQ(bt.locate_next(other), nullptr);
    EXPECT_EQ(bt.delete_element(other), 0);
    ASSERT_NE(bt.locate_value(path, &k), nullptr);
    BT_Path::reset(path);
    EXPECT_EQ(path.size(), 0u);
    EXPECT_EQ(bt.delete_element(path), 0);

    // After destroy every old path is refused without being followed.
    ASSERT_NE(bt.locate_value(path, &k), nullptr);
    ASSERT_EQ(bt.locate_first(other), &keys[0]);
    tree.destroy();
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.check());
    EXPECT_EQ(bt.locate_next(path), nullptr);
    EXPECT_EQ(path.size(), 0u);
    EXPECT_EQ(bt.delete_element(other), 0);
    EXPECT_EQ(bt.insert_element(other, &absent), 0);
    EXPECT_EQ(bt.locate_first(path), nullptr);

    // The emptied tree is usable again.
    ASSERT_TRUE(add(bt, path, &keys[5]));
    EXPECT_EQ(walk(bt, path), std::vector<int>{5});

    // A path with no tree, or a tree with no order, finds nothing.
    BT_Path unbound;
    EXPECT_EQ(unbound.locate_first(path), nullptr);
    EXPECT_EQ(unbound.insert_element(path, &absent), 0);
    BTree unordered;
    BT_Path up(&unordered);
    EXPECT_EQ(up.locate_value(path, &k), nullptr);
    EXPECT_EQ(up.insert_element(path, &k), 0);
}

namespace {
struct Rec {
    char name[16];
    int value;
};
int rec_compare(const void* stored, const void* key) {
    return std::strcmp(static_cast<const Rec*>(stored)->name, static_cast<const Rec*>(key)->name);
}
int rec_name_compare(const void* stored, const void* key) {
    return std::strcmp(static_cast<const Rec*>(stored)->name, static_cast<const char*>(key));
}
}  // namespace

// A lookup may use another comparison of the same order with a different key
// type; a null comparison uses the tree's own. Members are never freed.
TEST(BTree, KeyOfAnotherTypeAndMembersNotOwned) {
    Rec recs[] = {{"delta", 4}, {"alpha", 1}, {"charlie", 3}, {"bravo", 2}};
    auto* tree = new BTree(rec_compare);
    BT_Path bt(tree);
    std::vector<BT_Path::PList> path;
    for (Rec& r : recs) {
        ASSERT_EQ(bt.locate_value(path, &r, nullptr), nullptr);
        ASSERT_EQ(bt.insert_element(path, &r), 1);
    }
    EXPECT_EQ(bt.count(), 4);
    Rec* c = static_cast<Rec*>(bt.locate_value(path, "charlie", rec_name_compare));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 3);
    EXPECT_EQ(static_cast<Rec*>(bt.locate_next(path))->value, 4);
    EXPECT_EQ(bt.locate_value(path, "bz", rec_name_compare), nullptr);
    EXPECT_EQ(static_cast<Rec*>(bt.locate_next(path))->value, 3);
    // Destroying the tree leaves the (stack) members alone.
    delete tree;
    EXPECT_STREQ(recs[0].name, "delta");
}

// Nodes hold the configured number of entries, so height grows with the
// logarithm of the count.
TEST(BTree, HeightFollowsNodeSize) {
    const int N = 100000;
    std::vector<int> keys(N);
    std::iota(keys.begin(), keys.end(), 0);
    struct Case { int entries; int max_height; };
    for (Case c : {Case{32, 4}, Case{3, 17}, Case{1, 17}, Case{100000, 3}}) {
        BTree tree(int_compare, c.entries);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        for (int& k : keys) ASSERT_TRUE(add(bt, path, &k));
        EXPECT_GE(tree.entries(), BTree::MinEntries);
        EXPECT_LE(tree.entries(), BTree::MaxEntries);
        EXPECT_LE(tree.height(), c.max_height) << c.entries;
        EXPECT_TRUE(tree.check());
    }
}

// The stamp changes with every change of the members or their order and
// with nothing else, and no two trees share one.
TEST(BTree, StampChangesWithTheMembersOnly) {
    BTree tree(int_compare, 3);
    BTree other(int_compare, 3);
    EXPECT_NE(tree.stamp(), other.stamp());
    BT_Path bt(&tree);
    IntIndexedVector<BT_Path::PList> path;
    std::vector<int> keys(20);
    uint64_t last = tree.stamp();
    auto changed = [&] {
        bool c = tree.stamp() != last;
        last = tree.stamp();
        return c;
    };
    for (int i = 0; i < 20; ++i) {
        keys[i] = i;
        ASSERT_TRUE(add(bt, path, &keys[i]));
        EXPECT_TRUE(changed()) << "insert " << i;
    }
    int key = 7;
    ASSERT_EQ(bt.locate_value(path, &key), &keys[7]);
    EXPECT_EQ(walk(bt, path).size(), 20u);
    tree.each([](void*) {});
    EXPECT_FALSE(changed()) << "reads";
    ASSERT_EQ(bt.locate_value(path, &key), &keys[7]);
    ASSERT_EQ(bt.delete_element(path), 1);
    EXPECT_TRUE(changed()) << "erase";
    key = 100;
    ASSERT_EQ(bt.locate_value(path, &key), nullptr);
    EXPECT_FALSE(changed()) << "a miss";
    tree.set_compare(int_compare);
    EXPECT_TRUE(changed()) << "a new order";
    tree.destroy();
    EXPECT_TRUE(changed()) << "emptied";
}

// The lowest rank changed since a stamp: unknown before it is first asked,
// after a reset and past the kept changes; otherwise the lowest rank of
// the insertions (their rank after) and removals (their rank before) since,
// through leaf changes and splits and merges of small nodes alike.
TEST(BTree, LowestChangeSinceAStamp) {
    BTree tree(int_compare, 3);
    BT_Path bt(&tree);
    IntIndexedVector<BT_Path::PList> path;
    std::vector<int> keys(200);
    for (int i = 0; i < 200; ++i) keys[i] = 2 * i;  // even keys, odd gaps
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(add(bt, path, &keys[i]));
    const uint64_t before = tree.stamp();
    EXPECT_EQ(tree.lowest_change_since(before), 100) << "no change";
    uint64_t s = tree.stamp();
    int odd[] = {121, 41, 199};  // ranks 61, 21 and 102 once inserted in turn
    ASSERT_TRUE(add(bt, path, &odd[0]));
    EXPECT_EQ(tree.lowest_change_since(s), 61);
    ASSERT_TRUE(add(bt, path, &odd[1]));
    EXPECT_EQ(tree.lowest_change_since(s), 21);
    const uint64_t mid = tree.stamp();
    ASSERT_TRUE(add(bt, path, &odd[2]));
    EXPECT_EQ(tree.lowest_change_since(mid), 102);
    EXPECT_EQ(tree.lowest_change_since(s), 21);
    // A removal counts at its rank before.
    s = tree.stamp();
    int key = 10;  // rank 5
    ASSERT_EQ(bt.locate_value(path, &key), &keys[5]);
    ASSERT_EQ(bt.delete_element(path), 1);
    EXPECT_EQ(tree.lowest_change_since(s), 5);
    // Past the kept changes the answer is unknown; recent ones still count.
    s = tree.stamp();
    std::vector<int> many(1100);
    for (int i = 0; i < 1100; ++i) {
        many[i] = 1000 + i;
        ASSERT_TRUE(add(bt, path, &many[i]));
    }
    EXPECT_EQ(tree.lowest_change_since(s), -1);
    const uint64_t late = tree.stamp();
    int last_key = 5000;
    ASSERT_TRUE(add(bt, path, &last_key));
    EXPECT_EQ(tree.lowest_change_since(late), tree.count() - 1);
    tree.set_compare(int_compare);
    EXPECT_EQ(tree.lowest_change_since(late), -1) << "a new order";
    tree.destroy();
    EXPECT_EQ(tree.lowest_change_since(tree.stamp()), 0) << "emptied, asked at its new stamp";
    // A tree never asked answers unknown for an older stamp the first time.
    BTree fresh(int_compare, 3);
    BT_Path fb(&fresh);
    IntIndexedVector<BT_Path::PList> fp;
    const uint64_t f0 = fresh.stamp();
    ASSERT_TRUE(add(fb, fp, &keys[0]));
    EXPECT_EQ(fresh.lowest_change_since(f0), -1);
}

// Every single insertion and removal is logged at its exact rank, at
// every position of trees several levels deep (members in leaves and in
// inner nodes, ranks counted from either side of a node), as a sorted
// reference counts it.
TEST(BTree, EachChangeIsLoggedAtItsRank) {
    const int N = 600;
    std::vector<int> keys(N);
    for (int i = 0; i < N; ++i) keys[i] = i;
    for (int entries : {3, 4, 7, BTree::DefaultEntries}) {
        SCOPED_TRACE(entries);
        std::mt19937 rng(7 + entries);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        IntIndexedVector<BT_Path::PList> path;
        std::set<int> ref;
        (void)tree.lowest_change_since(tree.stamp());  // changes are kept from now on
        for (int round = 0; round < 4000; ++round) {
            int* k = &keys[rng() % N];
            const uint64_t s = tree.stamp();
            if (ref.count(*k)) {
                const int rank = (int)std::distance(ref.begin(), ref.find(*k));
                ASSERT_EQ(bt.locate_value(path, k), k);
                ASSERT_EQ(bt.delete_element(path), 1);
                ref.erase(*k);
                ASSERT_EQ(tree.lowest_change_since(s), rank) << "removal of " << *k;
            } else {
                ASSERT_TRUE(add(bt, path, k));
                ref.insert(*k);
                const int rank = (int)std::distance(ref.begin(), ref.find(*k));
                ASSERT_EQ(tree.lowest_change_since(s), rank) << "insertion of " << *k;
            }
        }
        ASSERT_TRUE(tree.check());
        tree.destroy();
    }
}

namespace {
// A key that orders as int_compare: coarse majors, and a minor that only
// some values carry (the others leave ties of majors to the comparison).
BTreeKey coarse_key(const void* m) {
    const int v = *static_cast<const int*>(m);
    return {(uint64_t)(v / 8), v % 3 == 0 ? 0 : (uint64_t)v + 1};
}
}  // namespace

// Kept keys move with their members through every split, merge and
// rotation (check() compares each kept key with its member's), and lookups
// and the fused remove/insert answer as std::set does, for small nodes
// (deep trees, many merges) and the default.
TEST(BTree, KeptKeysFollowTheirMembers) {
    const int N = 3000;
    std::vector<int> keys(N);
    for (int i = 0; i < N; ++i) keys[i] = 2 * i;
    for (int entries : {3, 4, BTree::DefaultEntries}) {
        SCOPED_TRACE(entries);
        std::mt19937 rng(99 + entries);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        // Keys taken for members already present.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(add(bt, path, &keys[i]));
        tree.set_key(&coarse_key);
        ASSERT_TRUE(tree.check());
        std::set<int> ref(keys.begin(), keys.begin() + 50);
        for (int round = 0; round < 20000; ++round) {
            int i = (int)(rng() % N);
            int* k = &keys[i];
            if (ref.count(*k)) {
                ASSERT_EQ(bt.remove_value(path, k), k);
                ref.erase(*k);
                ASSERT_EQ(bt.remove_value(path, k), nullptr);
            } else {
                ASSERT_EQ(bt.insert_value(path, k), 1);
                ref.insert(*k);
                ASSERT_EQ(bt.insert_value(path, k), 0);
            }
            if (round % 500 == 0) {
                ASSERT_TRUE(tree.check()) << round;
            }
            int odd = 2 * (int)(rng() % N) + 1;
            ASSERT_EQ(bt.locate_value(path, &odd), nullptr);
            int probe = 2 * (int)(rng() % N);
            ASSERT_EQ(bt.locate_value(path, &probe) != nullptr, ref.count(probe) == 1) << probe;
        }
        ASSERT_TRUE(tree.check());
        EXPECT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end()));
        // A kept key that no longer matches its member is found by check().
        if (!ref.empty()) {
            int* first = static_cast<int*>(bt.locate_first(path));
            *first -= 16;
            EXPECT_FALSE(tree.check());
            *first += 16;
        }
        // A new order drops the keys.
        tree.set_compare(int_compare);
        EXPECT_EQ(tree.key(), nullptr);
        EXPECT_TRUE(tree.check());
        // Nodes made without keys beside nodes made with them take keys
        // again, and keep them through further splits and merges.
        auto churn = [&] {
            for (int round = 0; round < 3000; ++round) {
                int* k = &keys[rng() % N];
                if (ref.count(*k)) {
                    ASSERT_EQ(bt.remove_value(path, k), k);
                    ref.erase(*k);
                } else {
                    ASSERT_EQ(bt.insert_value(path, k), 1);
                    ref.insert(*k);
                }
            }
        };
        ASSERT_NO_FATAL_FAILURE(churn());
        tree.set_key(&coarse_key);
        ASSERT_TRUE(tree.check());
        ASSERT_NO_FATAL_FAILURE(churn());
        ASSERT_TRUE(tree.check());
        EXPECT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end()));
    }
}

namespace {
// A key that orders as int_compare with a minor on every value.
BTreeKey full_key(const void* m) {
    const int v = *static_cast<const int*>(m);
    return {(uint64_t)(v / 8), (uint64_t)v + 1};
}
}  // namespace

// Runs of removals from one place (the front, the back, the middle), where a
// refill from a sibling evens the two nodes out, leave a whole tree after
// every removal, with kept keys as without.
TEST(BTree, RunsOfRemovalsKeepTheTreeWhole) {
    const int N = 1500;
    std::vector<int> values(N);
    for (int i = 0; i < N; ++i) values[i] = i;
    enum Where { FRONT, BACK, MIDDLE };
    for (BTree::KeyFn key : {(BTree::KeyFn) nullptr, &full_key})
        for (int entries : {3, 4, 5, 8, BTree::DefaultEntries})
            for (Where where : {FRONT, BACK, MIDDLE}) {
                SCOPED_TRACE(std::to_string(entries) + " " + std::to_string(where) + (key ? " keys" : ""));
                BTree tree(int_compare, entries);
                tree.set_key(key);
                BT_Path bt(&tree);
                std::vector<BT_Path::PList> path;
                for (int& v : values) ASSERT_TRUE(add(bt, path, &v));
                std::set<int> ref(values.begin(), values.end());
                BTreeWalk finger;
                while (!ref.empty()) {
                    auto at = where == FRONT ? ref.begin()
                              : where == BACK ? std::prev(ref.end())
                                              : std::next(ref.begin(), (long)ref.size() / 2);
                    const int v = *at;
                    ASSERT_EQ(bt.remove_near(finger, &values[v]), &values[v]);
                    ref.erase(at);
                    ASSERT_TRUE(tree.check()) << v;
                    ASSERT_EQ(tree.count(), (int)ref.size());
                    if (ref.size() % 97 == 0) { ASSERT_EQ(walk(bt, path), std::vector<int>(ref.begin(), ref.end())); }
                }
                EXPECT_EQ(tree.height(), 1);
            }
}

// Refiling through fingers, as a start's load raise does: runs of
// neighbouring members are taken out one after the other and filed again
// one after the other elsewhere, interleaved, with single members at random
// places and changes through another path between the runs (which leave the
// fingers stale). Every answer, the order and the structure agree with
// std::set, for small and default nodes and without, with partial and with
// full kept keys.
TEST(BTree, FingersRefileRunsAsLookupsDo) {
    const int N = 4000;
    std::vector<int> values(N);
    for (int i = 0; i < N; ++i) values[i] = i;
    struct Keys {
        const char* name;
        BTree::KeyFn key;
    };
    for (Keys k : {Keys{"no keys", nullptr}, Keys{"coarse keys", &coarse_key}, Keys{"full keys", &full_key}}) {
        for (int entries : {3, 4, BTree::DefaultEntries}) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(entries));
            std::mt19937 rng(7 + entries);
            BTree tree(int_compare, entries);
            tree.set_key(k.key);
            BT_Path bt(&tree);
            std::vector<BT_Path::PList> other;
            std::set<int> ref;
            for (int i = 0; i < N; i += 2) {
                ASSERT_EQ(bt.insert_value(other, &values[i]), 1);
                ref.insert(i);
            }
            BTreeWalk pulled, put;
            for (int round = 0; round < 300; ++round) {
                // A run from a random present member on, each refiled at once
                // into a run of absent values from another random place.
                auto from = ref.lower_bound((int)(rng() % N));
                std::vector<int> run;
                for (; from != ref.end() && run.size() < 1 + rng() % 40; ++from) run.push_back(*from);
                int to = (int)(rng() % N);
                for (int v : run) {
                    ASSERT_EQ(bt.remove_near(pulled, &values[v]), &values[v]);
                    ref.erase(v);
                    while (to < N && ref.count(to)) ++to;
                    if (to >= N) continue;
                    ASSERT_EQ(bt.insert_near(put, &values[to]), 1);
                    ref.insert(to);
                    ++to;
                }
                // Answers for an absent member, a present one and a random one.
                int absent = (int)(rng() % N), present = *ref.lower_bound(0);
                while (ref.count(absent)) absent = (absent + 1) % N;
                ASSERT_EQ(bt.remove_near(pulled, &values[absent]), nullptr);
                ASSERT_EQ(bt.insert_near(put, &values[present]), 0);
                int any = (int)(rng() % N);
                if (ref.count(any)) {
                    ASSERT_EQ(bt.remove_near(pulled, &values[any]), &values[any]);
                    ref.erase(any);
                } else {
                    ASSERT_EQ(bt.insert_near(put, &values[any]), 1);
                    ref.insert(any);
                }
                // Changes made through another path.
                int x = (int)(rng() % N);
                if (ref.count(x)) {
                    ASSERT_EQ(bt.remove_value(other, &values[x]), &values[x]);
                    ref.erase(x);
                } else {
                    ASSERT_EQ(bt.insert_value(other, &values[x]), 1);
                    ref.insert(x);
                }
                ASSERT_EQ(tree.count(), (int)ref.size());
                if (round % 25 == 0) {
                    ASSERT_TRUE(tree.check()) << round;
                }
            }
            ASSERT_TRUE(tree.check());
            EXPECT_EQ(walk(bt, other), std::vector<int>(ref.begin(), ref.end()));
            // Fingers over an emptied tree are refused, never followed.
            tree.destroy();
            EXPECT_EQ(bt.remove_near(pulled, &values[0]), nullptr);
            EXPECT_EQ(bt.insert_near(put, &values[5]), 1);
            EXPECT_EQ(bt.insert_near(put, &values[6]), 1);
            EXPECT_EQ(walk(bt, other), (std::vector<int>{5, 6}));
            EXPECT_TRUE(tree.check());
        }
    }
}

// A walk from a rank meets the members from that rank on, in order, inner
// members and leaf members alike; a rank past the end meets none.
TEST(BTree, WalkFromARankMeetsTheRestInOrder) {
    for (int entries : {3, 32}) {
        std::vector<int> keys(500);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        std::vector<int> order(keys.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
        for (int i : order) {
            keys[i] = i;
            ASSERT_TRUE(add(bt, path, &keys[i]));
        }
        for (int from : {-1, 0, 1, 2, 3, 31, 32, 33, 250, 498, 499, 500, 600}) {
            std::vector<int> met;
            tree.each_while_from(from, [&](void* m) {
                met.push_back(*static_cast<int*>(m));
                return true;
            });
            std::vector<int> want;
            for (int k = std::max(from, 0); k < 500; ++k) want.push_back(k);
            EXPECT_EQ(met, want) << entries << " " << from;
        }
        // It stops where f says.
        int seen = 0;
        EXPECT_FALSE(tree.each_while_from(100, [&](void*) { return ++seen < 5; }));
        EXPECT_EQ(seen, 5);
    }
}

// A member whose key changed in place stays while its neighbours still
// bracket it and moves otherwise, in deep and shallow trees; a path away
// from it changes nothing, and a key equal to another member's leaves it
// out of the tree.
TEST(BTree, SettleMovesOnlyWhatLeftItsPlace) {
    for (int entries : {3, 32}) {
        SCOPED_TRACE(entries);
        std::vector<int> keys(500);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        BT_Path::LocalPath path;
        for (int i = 0; i < 500; ++i) {
            keys[i] = i * 10;
            ASSERT_TRUE(add(bt, path, &keys[i]));
        }
        struct Case {
            int at, to, want;
        } cases[] = {{250, 2505, 1}, {250, 2495, 1}, {0, -7, 1},     {499, 9999, 1},
                     {250, 2511, 2}, {250, -3, 2},   {0, 4001, 2}, {499, 5, 2}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.at);
            ASSERT_EQ(bt.locate_value(path, &keys[c.at]), &keys[c.at]);
            keys[c.at] = c.to;
            EXPECT_EQ(bt.settle(path, &keys[c.at]), c.want);
            std::vector<int> all = walk(bt, path);
            EXPECT_EQ(all.size(), 500u);
            EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
            EXPECT_EQ(bt.locate_value(path, &keys[c.at]), &keys[c.at]);
        }
        // A path at another member: nothing changes.
        ASSERT_EQ(bt.locate_value(path, &keys[100]), &keys[100]);
        EXPECT_EQ(bt.settle(path, &keys[101]), 0);
        EXPECT_EQ(tree.count(), 500);
        // Two members may not compare equal: the moved one is left out.
        ASSERT_EQ(bt.locate_value(path, &keys[300]), &keys[300]);
        keys[300] = keys[200];
        EXPECT_EQ(bt.settle(path, &keys[300]), 0);
        EXPECT_EQ(tree.count(), 499);
        EXPECT_TRUE(tree.check());
    }
}

namespace {
long compares_made = 0;
int counting_compare(const void* stored, const void* key) {
    ++compares_made;
    return int_compare(stored, key);
}
}  // namespace

// Members re-keyed one after another in their old order, each found and
// filed again through two fingers kept from one to the next: the tree ends
// in the new order whatever the change, and where the order is kept or
// reversed each member costs a few comparisons instead of two lookups. A
// tree changed by other means between two members, or another tree's
// fingers, only cost the lookups.
TEST(BTree, FingersRefileMembersInTurn) {
    const int N = 2000;
    enum Change { SHIFT, REVERSE, SHUFFLE, SHUFFLE_WITH_OTHERS, OTHER_TREE };
    struct Case {
        Change change;
        long most_per_member;  // 0: not bounded
    } cases[] = {{SHIFT, 4}, {REVERSE, 8}, {SHUFFLE, 0}, {SHUFFLE_WITH_OTHERS, 0}, {OTHER_TREE, 0}};
    for (int entries : {3, 4, BTree::DefaultEntries})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(entries) + " " + std::to_string(c.change));
            std::vector<int> keys(N), others(N);
            BTree tree(counting_compare, entries), other(counting_compare, entries);
            BT_Path bt(&tree), ot(&other);
            BT_Path::LocalPath path;
            for (int i = 0; i < N; ++i) {
                keys[i] = 2 * i;
                others[i] = 2 * i + 1;
                ASSERT_TRUE(add(bt, path, &keys[i]));
                ASSERT_TRUE(add(ot, path, &others[i]));
            }
            std::vector<int> to(N);
            std::mt19937 rng(7);
            std::vector<int> perm(N);
            std::iota(perm.begin(), perm.end(), 0);
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int i = 0; i < N; ++i)
                to[i] = c.change == SHIFT || c.change == OTHER_TREE ? 2 * i + 1
                        : c.change == REVERSE                      ? 8 * N - 2 * i + 1
                                                                   : 4 * N + 2 * perm[i] + 1;
            BT_Path::Finger found, left, foreign_found, foreign_left;
            ASSERT_EQ(ot.locate_member(path, &others[5], foreign_found, foreign_left), &others[5]);
            ASSERT_EQ(ot.settle_near(path, &others[5], foreign_left), 1);
            compares_made = 0;
            for (int i = 0; i < N; ++i) {
                if (c.change == SHUFFLE_WITH_OTHERS && i % 3 == 0) {
                    // Another caller takes a member out and puts it back.
                    const int v = (i * 7919) % N;
                    ASSERT_EQ(bt.remove_value(path, &keys[v]), &keys[v]);
                    ASSERT_EQ(bt.insert_value(path, &keys[v]), 1);
                }
                if (c.change == OTHER_TREE) {
                    // Fingers of the other tree are refused, never followed.
                    found = foreign_found;
                    left = foreign_left;
                }
                ASSERT_EQ(bt.locate_member(path, &keys[i], found, left), &keys[i]) << i;
                keys[i] = to[i];
                ASSERT_NE(bt.settle_near(path, &keys[i], left), 0) << i;
                ASSERT_EQ(left.tree, &tree);
            }
            if (c.most_per_member) {
                EXPECT_LE(compares_made, c.most_per_member * N);
            }
            ASSERT_TRUE(tree.check());
            std::vector<int> want(to);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(walk(bt, path), want);
            EXPECT_EQ(walk(ot, path), std::vector<int>(others.begin(), others.end()));
        }
}

// A member's neighbours, at a leaf's edges, inside it and at inner members,
// are those of the order; a path that no longer matches the tree gives none
// and is left as it was.
TEST(BTree, NeighboursOfEveryMember) {
    for (int entries : {3, 4, BTree::DefaultEntries}) {
        SCOPED_TRACE(entries);
        const int N = 500;
        std::vector<int> keys(N);
        BTree tree(int_compare, entries);
        BT_Path bt(&tree);
        BT_Path::LocalPath path;
        for (int i = 0; i < N; ++i) {
            keys[i] = 2 * i;
            ASSERT_TRUE(add(bt, path, &keys[i]));
        }
        for (int i = 0; i < N; ++i) {
            ASSERT_EQ(bt.locate_value(path, &keys[i]), &keys[i]);
            void* before = &keys[i];
            void* after = &keys[i];
            bt.neighbours(path, before, after);
            EXPECT_EQ(before, i > 0 ? &keys[i - 1] : nullptr) << i;
            EXPECT_EQ(after, i + 1 < N ? &keys[i + 1] : nullptr) << i;
        }
        ASSERT_EQ(bt.locate_value(path, &keys[N / 2]), &keys[N / 2]);
        tree.destroy();
        const size_t depth = path.size();
        void* before = &keys[0];
        void* after = &keys[0];
        bt.neighbours(path, before, after);
        EXPECT_EQ(before, nullptr);
        EXPECT_EQ(after, nullptr);
        EXPECT_EQ(path.size(), depth);
    }
}
