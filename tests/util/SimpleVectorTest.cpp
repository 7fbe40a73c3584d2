/*
 * Pins down how SimpleVector counts, grows and hands over its buffer, including the answers it
 * gives for bad indexes and for vectors that may not grow. Two rules run through the tests: the
 * non-const index can raise the count while the const one leaves it alone, and an increment of 0
 * makes the capacity fixed. Most tests therefore look at size and capacity along with the
 * contents, and the order of their steps matters because a mere read through a non-const vector
 * can change its size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/SimpleVector.h"

namespace {

template <class T>
std::vector<T> contents(const SimpleVector<T>& v) {
    // Reads through the const index, so taking the contents does not change the vector's count.
    std::vector<T> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

int ascending(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    // Compares instead of subtracting, since x - y can overflow for ints far apart.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int ascending_str(const void* a, const void* b) {
    return strcmpx(((const string*)a)->c_str(), ((const string*)b)->c_str());
}

TEST(SimpleVector, AppendingGrowsByDoubling) {
    SimpleVector<int> v(0, 5);
    EXPECT_EQ(v.capacity(), 0);
    // Capacity after each append: a full vector goes from 0 to 1 and then doubles, so the ninth
    // element takes it from 8 to 16. The increment of 5 does not set the step.
    const int caps[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(v.insert(i * 10), i);
        EXPECT_EQ(v.size(), i + 1);
        EXPECT_EQ(v.capacity(), caps[i]) << "after element " << i;
    }
    EXPECT_EQ(contents(v), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(SimpleVector, GrowingIndexPastCapacity) {
    SimpleVector<int> v(0, 5);
    // Twice the capacity of 0 does not reach index 10, so the capacity becomes index + 1 and the
    // count follows.
    v[10] = 7;
    EXPECT_EQ(v.capacity(), 11);
    EXPECT_EQ(v.size(), 11);
    EXPECT_EQ(v[10], 7);
    // Within capacity, past count: count follows, capacity stays.
    SimpleVector<int> w(8, 5);
    w[5] = 1;
    EXPECT_EQ(w.size(), 6);
    EXPECT_EQ(w.capacity(), 8);
    // Next growth: doubling when the index is below twice the capacity.
    w[9] = 2;
    EXPECT_EQ(w.capacity(), 16);
    EXPECT_EQ(w.size(), 10);
    // 40 is not below twice 16, so the capacity becomes exactly 41 instead of 32.
    w[40] = 3;
    EXPECT_EQ(w.capacity(), 41);
}

TEST(SimpleVector, NegativeAndOutOfRangeIndexes) {
    SimpleVector<int> v(0, 5);
    v.insert(1);
    v.insert(2);
    v.insert(3);  // capacity 4
    ASSERT_EQ(v.capacity(), 4);
    // A negative index is taken as slot 0, and the count stays.
    EXPECT_EQ(&v[-3], &v[0]);
    EXPECT_EQ(v.size(), 3);
    // The same vector seen as const, to pick the read-only index.
    const SimpleVector<int>& cv = v;
    EXPECT_EQ(&cv[-3], &cv[0]);
    EXPECT_EQ(&cv[3], &v[3]) << "read-only index between count and capacity gives that slot";
    EXPECT_EQ(v.size(), 4) << "(the growing index above raised the count)";
    // Index 4 equals the capacity, the first one out of range, and falls back to slot 0.
    EXPECT_EQ(&cv[4], &cv[0]);
    EXPECT_EQ(&cv[100], &cv[0]);
    EXPECT_EQ(v.capacity(), 4);
}

TEST(SimpleVector, ReadOnlyIndexOnEmptyVectorStaysInside) {
    const SimpleVector<int> empty(0, 5);
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[-1], 0);
    EXPECT_EQ(empty[7], 0);
    const SimpleVector<string> es(0, 5);
    EXPECT_STREQ(es[0].c_str(), "");
    EXPECT_EQ(es.size(), 0);
    // Fixed-size without a buffer: the growing index has no slot either.
    SimpleVector<string> fixed(0, 0);
    // With capacity 0 and increment 0 there is no slot and no growth, so the write must land
    // outside the elements and leave the count at 0.
    fixed[3] = "x";
    EXPECT_EQ(fixed.size(), 0);
    EXPECT_EQ(fixed.capacity(), 0);
    // The answer 0 is also what a first successful insert gives, so only the count tells that
    // nothing was stored.
    EXPECT_EQ(fixed.insert("y"), 0);
    EXPECT_EQ(fixed.size(), 0);
}

TEST(SimpleVector, Resize) {
    SimpleVector<int> v(8, 5);
    for (int i = 0; i < 5; ++i) v.insert(i);
    EXPECT_EQ(v.resize(3), 3);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.capacity(), 8);
    EXPECT_EQ(v.resize(-1), -1);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.resize(6), 6) << "raising within capacity";
    // Slot 4 was written before resize(3), and neither lowering nor raising the count touched it.
    EXPECT_EQ(v[4], 4) << "slots past the count keep their values";
    EXPECT_EQ(v.resize(8), 8);
    // A target equal to the capacity already makes the vector grow, so 8 doubles it to 16 although
    // eight elements would have fit.
    EXPECT_EQ(v.capacity(), 16);
    EXPECT_EQ(v.size(), 8);
    EXPECT_EQ(v[2], 2);
}

TEST(SimpleVector, FixedSizeVector) {
    SimpleVector<int> v(4, 0);
    for (int i = 0; i < 4; ++i) v.insert(i + 1);
    EXPECT_EQ(v.size(), 4);
    // A full fixed-size vector overwrites its last slot, here 4 with 99, and answers 4, the same
    // index an append would have given.
    EXPECT_EQ(v.insert(99), 4);
    EXPECT_EQ(v.size(), 4);
    EXPECT_EQ(v[3], 99);
    // Resizing to the capacity itself asks for growth, which increment 0 forbids.
    EXPECT_EQ(v.resize(4), -1);
    EXPECT_EQ(v.capacity(), 4);
    // With no growth possible, an index past the end is held to the last slot.
    EXPECT_EQ(&v[10], &v[3]);
}

TEST(SimpleVector, InsertOwnElementSurvivesGrowth) {
    SimpleVector<string> v(0, 5);
    v.insert("first");
    // v[0] refers into the vector's own buffer, which is replaced when the count is 1, 2 and 4.
    // The value has to outlive that move.
    for (int i = 0; i < 6; ++i) v.insert(v[0]);
    EXPECT_EQ(v.size(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(v[i].c_str(), "first");
}

TEST(SimpleVector, InsertVector) {
    SimpleVector<int> a(0, 5), b(0, 5), empty(0, 5);
    a.insert(1);
    a.insert(2);
    a.insert(3);  // capacity 4
    for (int i = 10; i < 16; ++i) b.insert(i);
    a.insert(b);
    // 3 + 6 elements give 9, where repeated doubling from 4 would have given 16.
    EXPECT_EQ(a.capacity(), 9) << "one growth straight to n + m";
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 10, 11, 12, 13, 14, 15}));
    a.insert(empty);
    EXPECT_EQ(a.size(), 9);
    // Appending a vector to itself.
    SimpleVector<string> s(0, 5);
    s.insert("x");
    s.insert("y");
    // The number of elements to add has to be fixed before the first is appended, or the copy
    // would chase its own growing end.
    s.insert(s);
    std::vector<std::string> got;
    for (int i = 0; i < s.size(); ++i) got.push_back(s[i].str());
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "x", "y"}));
}

TEST(SimpleVector, RemoveAndFastRemove) {
    SimpleVector<int> v(0, 5);
    for (int x : {1, 2, 3, 4}) v.insert(x);
    EXPECT_EQ(v.remove(1), 0);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(v.remove(2), 0);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 3}));
    // This read goes through the growing index, so it also raises the count from 2 to 3; the next
    // line then tries index 3.
    EXPECT_EQ(v[2], 4) << "old last slot keeps its value out of use";
    EXPECT_EQ(v.remove(v.size()), -1);
    EXPECT_EQ(v.remove(-1), -1);

    SimpleVector<string> s(0, 5);
    for (const char* x : {"a", "b", "c"}) s.insert(x);
    // The last element fills the gap, giving c, b: cheaper than shifting, but the order is lost.
    EXPECT_EQ(s.fast_remove(0), 0);
    ASSERT_EQ(s.size(), 2);
    EXPECT_STREQ(s[0].c_str(), "c");
    EXPECT_STREQ(s[1].c_str(), "b");
    EXPECT_EQ(s.fast_remove(2), -1);
    EXPECT_EQ(s.fast_remove(1), 0);
    EXPECT_EQ(s.size(), 1);
    SimpleVector<int> empty(0, 5);
    EXPECT_EQ(empty.remove(0), -1);
    EXPECT_EQ(empty.fast_remove(0), -1);
}

// Remembers only the first comparison: 1 if the sought value came first, -1 if not. It must be 0
// before a search for the record to be made.
int cmp_seen_first;
int cmp_record(const string& sought, const string& elem) {
    if (!cmp_seen_first) cmp_seen_first = strcmpx(sought.c_str(), "SOUGHT") == 0 ? 1 : -1;
    return stricmp(sought.c_str(), elem.c_str());
}

TEST(SimpleVector, FindAndLocate) {
    SimpleVector<string> s(0, 5);
    for (const char* x : {"alpha", "Beta", "gamma", "beta"}) s.insert(x);
    // find answers 1 or 0 for found or not, while locate answers an index or -1.
    EXPECT_EQ(s.find(string("beta")), 1);
    EXPECT_EQ(s.find(string("BETA")), 0) << "exact, case-sensitive";
    EXPECT_EQ(s.locate(string("beta"), 0), 3);
    EXPECT_EQ(s.locate(string("Beta"), 0), 1);
    EXPECT_EQ(s.locate(string("Beta"), 2), -1);
    EXPECT_EQ(s.locate(string("alpha"), s.size()), -1);
    cmp_seen_first = 0;
    EXPECT_EQ(s.find(string("SOUGHT"), cmp_record), 0);
    EXPECT_EQ(cmp_seen_first, 1) << "comparator gets the sought value first";
    // Ignoring case, "Beta" at index 1 matches before "beta" at 3.
    EXPECT_EQ(s.locate(string("BETA"), 0, cmp_record), 1);
    SimpleVector<string> empty(0, 5);
    EXPECT_EQ(empty.find(string("")), 0);

    SimpleVector<int> a(0, 5), b(0, 5);
    for (int x : {1, 2, 3}) a.insert(x);
    for (int x : {7, 3}) b.insert(x);
    // Searching for a vector succeeds when at least one of its elements is present: 7 is not, 3
    // is.
    EXPECT_EQ(a.find(b), 1);
    EXPECT_EQ(empty.size(), 0);
    SimpleVector<int> c(0, 5);
    c.insert(9);
    EXPECT_EQ(a.find(c), 0);

    int x = 1, y = 2;
    SimpleVector<int*> p(0, 5);
    p.insert(&x);
    int x2 = 1;
    EXPECT_EQ(p.find(&x), 1);
    EXPECT_EQ(p.find(&x2), 0) << "pointers match by identity";
    EXPECT_EQ(p.find(&y), 0);
}

TEST(SimpleVector, Qsort) {
    struct Case {
        std::vector<int> in;
        int unique;
        std::vector<int> out;
    } cases[] = {
        {{3, 1, 3, 2, 1}, 1, {1, 2, 3}},
        {{3, 1, 3, 2, 1}, 0, {1, 1, 2, 3, 3}},
        {{5}, 1, {5}},
        {{2, 2, 2}, 1, {2}},
        {{}, 1, {}},
    };
    for (const auto& c : cases) {
        SimpleVector<int> v(0, 5);
        for (int x : c.in) v.insert(x);
        // With unique set, duplicates are dropped after sorting and the count shrinks, in the
        // first case from 5 to 3.
        v.qsort(c.unique, ascending);
        EXPECT_EQ(contents(v), c.out);
    }
    SimpleVector<string> s(0, 5);
    for (const char* x : {"pear", "apple", "pear", "fig"}) s.insert(x);
    s.qsort(1, ascending_str);
    ASSERT_EQ(s.size(), 3);
    EXPECT_STREQ(s[0].c_str(), "apple");
    EXPECT_STREQ(s[1].c_str(), "fig");
    EXPECT_STREQ(s[2].c_str(), "pear");
}

TEST(SimpleVector, AssignHandsOver) {
    SimpleVector<string> a(0, 3), b(0, 7);
    a.insert("one");
    a.insert("two");
    a.insert("three");
    b.insert("old");
    // The argument is the target: b loses its old element and takes over the three strings, the
    // capacity and the increment, while a is left empty with only its increment.
    a.assign(&b);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity(), 4);
    EXPECT_EQ(b.increment(), 3);
    EXPECT_STREQ(b[2].c_str(), "three");
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.increment(), 3);
    a.insert("again");
    EXPECT_EQ(a.size(), 1);
    // A target of another element type is left alone.
    SimpleVector<int> other(0, 5);
    other.insert(4);
    // The element types differ, so nothing moves and b keeps its elements.
    b.assign(&other);
    EXPECT_EQ(other.size(), 1);
    EXPECT_EQ(b.size(), 3);
}

TEST(SimpleVector, CopyAndClear) {
    SimpleVector<string> a(2, 3);
    a.insert("x");
    a.insert("y");
    a.insert("z");
    SimpleVector<string> b(0, 5);
    b = a;
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity(), a.capacity());
    EXPECT_EQ(b.increment(), 3);
    a[0] = "changed";
    EXPECT_STREQ(b[0].c_str(), "x") << "deep copy";
    // Freeing the old buffer before copying would lose the elements here.
    b = b;
    EXPECT_EQ(b.size(), 3);
    EXPECT_STREQ(b[2].c_str(), "z");
    SimpleVector<string> c(b);
    EXPECT_EQ(c.size(), 3);
    EXPECT_STREQ(c[1].c_str(), "y");
    c.clear();
    EXPECT_EQ(c.size(), 0);
    // Unlike resize, clear gives up the capacity too; the increment stays, so the vector can still
    // grow.
    EXPECT_EQ(c.capacity(), 0);
    EXPECT_EQ(c.increment(), 3);
    c.insert("w");
    EXPECT_EQ(c.capacity(), 1);
    SimpleVector<int> empty(0, 5), e2(4, 5);
    e2 = empty;
    EXPECT_EQ(e2.capacity(), 0);
    EXPECT_EQ(e2.size(), 0);
}

TEST(SimpleVector, ConvertToStdVector) {
    SimpleVector<string> s(0, 5);
    s.insert("a");
    s.insert("b");
    std::vector<string> out{string("junk")};
    convertToStdVector(s, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[1].c_str(), "b");
    SimpleVector<int> empty(0, 5);
    std::vector<int> iv{1, 2, 3};
    convertToStdVector(empty, iv);
    EXPECT_TRUE(iv.empty());
}

TEST(SimpleVector, GrowthPastIntRangeFails) {
    SimpleVector<char> v(0, 5);
    // Index INT32_MAX would need a capacity one above what an int holds. The growth throws before
    // the count is raised.
    EXPECT_THROW(v[INT32_MAX] = 'x', std::bad_alloc);
    EXPECT_EQ(v.size(), 0);
}

}  // namespace
