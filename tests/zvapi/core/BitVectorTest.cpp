#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "zvapi/core/BitArray.h"
#include "zvapi/core/BitVector.h"

namespace {
// Reference form: one bool per bit of the size.
std::vector<bool> bits_of(const BitVector& v) {
    std::vector<bool> r(v.size());
    for (int i = 0; i < v.size(); ++i) r[i] = v.test(i);
    return r;
}
BitVector random_set(std::mt19937& rng) {
    BitVector v(static_cast<int>(rng() % 200));
    for (int i = 0; i < v.size(); ++i)
        if (rng() % 3 == 0) v.set(i);
    return v;
}
bool ref_test(const std::vector<bool>& r, int i) { return i >= 0 && i < static_cast<int>(r.size()) && r[i]; }
}  // namespace

TEST(BitVector, FixedWidthAndResize) {
    BitVector v(40);
    EXPECT_EQ(v.size(), 40);
    EXPECT_TRUE(v.none());
    EXPECT_EQ(v.set(39), 1);
    EXPECT_EQ(v.set(40), 0);  // outside the width: refused
    EXPECT_EQ(v.set(-1), 0);
    EXPECT_EQ(v.size(), 40);
    EXPECT_FALSE(v.test(40));
    EXPECT_FALSE(v.test(1000));
    EXPECT_FALSE(v[-3]);
    v.flip(40);  // outside: nothing
    EXPECT_EQ(v.count(), 1);

    // Shrinking drops bits for good; growing again shows them clear.
    v.set(33);
    EXPECT_EQ(v.resize(34), 1);
    EXPECT_EQ(v.to_string(), "33");
    EXPECT_EQ(v.resize(64), 1);
    EXPECT_EQ(v.to_string(), "33");
    EXPECT_EQ(v.resize(-1), 0);
    EXPECT_EQ(v.resize(BitVector::MaxBits + 1), 0);
    EXPECT_EQ(v.size(), 64);

    // All-set stays within the size, also for a partial last word.
    BitVector all(37, 1);
    EXPECT_EQ(all.count(), 37);
    EXPECT_EQ(all.last(), 36);
    all.resize(70);
    EXPECT_EQ(all.count(), 37);
    all.reset();
    EXPECT_TRUE(all.none());
    EXPECT_EQ(all.size(), 70);
}

// Operations on random sets of different sizes, checked bit by bit.
TEST(BitVector, OperationsMatchReference) {
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        BitVector a = random_set(rng), b = random_set(rng);
        std::vector<bool> ra = bits_of(a), rb = bits_of(b);
        int n = std::max(a.size(), b.size());
        BitVector o = a | b, x = a & b, e = a ^ b, d = a - b, c = ~a;
        for (BitVector* r : {&o, &x, &e, &d}) ASSERT_EQ(r->size(), n);
        ASSERT_EQ(c.size(), a.size());
        bool inter = false, contains = true, equal = true;
        int count = 0, last = -1;
        for (int i = 0; i < n + 40; ++i) {
            bool p = ref_test(ra, i), q = ref_test(rb, i);
            ASSERT_EQ(o.test(i), p || q) << i;
            ASSERT_EQ(x.test(i), p && q) << i;
            ASSERT_EQ(e.test(i), p != q) << i;
            ASSERT_EQ(d.test(i), p && !q) << i;
            ASSERT_EQ(c.test(i), i < a.size() && !p) << i;
            inter |= p && q;
            contains &= !q || p;
            equal &= p == q;
            if (p) ++count, last = i;
        }
        EXPECT_EQ(a.intersects(b), inter);
        EXPECT_EQ(a.contains(b), contains);
        EXPECT_EQ(a == b, equal);
        EXPECT_EQ(a.count(), count);
        EXPECT_EQ(a.last(), last);
        // first/next visit exactly the set bits in order.
        std::vector<int> seen, want;
        for (int i = a.first(); i >= 0; i = a.next(i)) seen.push_back(i);
        for (int i = 0; i < a.size(); ++i)
            if (ra[i]) want.push_back(i);
        ASSERT_EQ(seen, want);
        // The text form reads back to an equal set.
        BitVector back;
        ASSERT_TRUE(back.from_string(a.to_string().c_str()));
        EXPECT_TRUE(back == a) << a.to_string().c_str();
    }
}

// Every bit set, in widths around the word edges: the count of full words
// (two at a time) and of a last odd word.
TEST(BitVector, CountOfFullVectors) {
    for (int n : {0, 1, 31, 32, 33, 63, 64, 65, 96, 97, 1000, 10000}) {
        BitVector v(n, 1);
        EXPECT_EQ(v.count(), n) << n;
        v.reset(n - 1);
        EXPECT_EQ(v.count(), n > 0 ? n - 1 : 0) << n;
    }
}

// Counts of wide sets in several patterns, against a count bit by bit:
// sizes around the word groups the count takes together (4 words, and
// 124 words before its sums are folded) and their remainders.
TEST(BitVector, CountOfWideSetsMatchesBitByBit) {
    std::mt19937 rng(7);
    enum Pattern { DENSE, SPARSE, ALL, HIGH_BITS };
    for (int n : {95, 127, 128, 129, 160, 3967, 3968, 3969, 4000, 4096, 7936, 7937, 10000, 65541}) {
        for (Pattern p : {DENSE, SPARSE, ALL, HIGH_BITS}) {
            BitVector v(n);
            for (int i = 0; i < n; ++i) {
                const bool on = p == DENSE ? rng() % 4 != 0 : p == SPARSE ? rng() % 97 == 0 : p == ALL || i % 32 >= 24;
                if (on) v.set(i);
            }
            int want = 0;
            for (int i = 0; i < n; ++i) want += v.test(i);
            EXPECT_EQ(v.count(), want) << n << " bits, pattern " << p;
            BitVector copy = v;
            copy.reset(n - 1);
            copy.set(0);
            EXPECT_EQ(copy.count(), want - (int)v.test(n - 1) + (int)!v.test(0)) << n << " bits, pattern " << p;
        }
    }
}

TEST(BitVector, EqualityIgnoresSize) {
    BitVector a(10), b(300);
    EXPECT_TRUE(a == b);
    a.set(3);
    b.set(3);
    EXPECT_TRUE(a == b);
    b.set(299);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b.contains(a));
    EXPECT_FALSE(a.contains(b));
    EXPECT_EQ(a.next(3), -1);
    EXPECT_EQ(b.next(3), 299);
    EXPECT_EQ(b.next(299), -1);
    EXPECT_EQ(BitVector().first(), -1);
    EXPECT_EQ(BitVector().last(), -1);
}

TEST(BitVector, TextForm) {
    struct Case { const char* text; bool ok; const char* printed; int size; };
    const Case cases[] = {
        {"", true, "", 0},
        {"5", true, "5", 6},
        {"0-3,5,8-9", true, "0-3,5,8-9", 10},
        {" 8 - 9 , 0-3 ,5 ", true, "0-3,5,8-9", 10},
        {"1,2,3,31,32,33", true, "1-3,31-33", 34},
        {"3-3", true, "3", 4},
        {"3-1", false, nullptr, 0},
        {"1,", false, nullptr, 0},
        {",1", false, nullptr, 0},
        {"1-", false, nullptr, 0},
        {"a", false, nullptr, 0},
        {"-1", false, nullptr, 0},
        {"1;2", false, nullptr, 0},
        {"16777216", false, nullptr, 0},
        {"99999999999999999999", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BitVector v(2);
        v.set(1);
        EXPECT_EQ(v.from_string(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(v.to_string(), c.printed);
            EXPECT_EQ(v.size(), std::max(2, c.size));
        } else {
            EXPECT_EQ(v.to_string(), "1");  // unchanged
            EXPECT_EQ(v.size(), 2);
        }
    }
    EXPECT_FALSE(BitVector().from_string(nullptr));
}

TEST(BitVector, WordsRoundTrip) {
    BitVector v(70);
    for (int b : {0, 31, 32, 69}) v.set(b);
    ASSERT_EQ(v.words().size(), 3u);
    EXPECT_EQ(v.words()[0], 0x80000001u);
    EXPECT_EQ(v.words()[1], 0x1u);
    EXPECT_EQ(v.words()[2], 0x20u);

    BitVector w;
    EXPECT_EQ(w.set_words(v.size(), v.words().data(), 3), 1);
    EXPECT_TRUE(w == v);
    EXPECT_EQ(w.size(), 70);

    // Word counts that do not fit the size are refused; stray bits past the
    // size are dropped.
    uint32_t words[3] = {1, 2, 0xffffffffu};
    EXPECT_EQ(w.set_words(70, words, 2), 0);
    EXPECT_EQ(w.set_words(70, words, 4), 0);
    EXPECT_EQ(w.set_words(-1, words, 0), 0);
    EXPECT_EQ(w.set_words(BitVector::MaxBits + 1, words, 3), 0);
    EXPECT_EQ(w.set_words(3, nullptr, 1), 0);
    EXPECT_TRUE(w == v);
    EXPECT_EQ(w.set_words(68, words, 3), 1);
    EXPECT_EQ(w.to_string(), "0,33,64-67");
    EXPECT_EQ(w.set_words(0, nullptr, 0), 1);
    EXPECT_EQ(w.size(), 0);
}

// A copy shares its original's words until one of them changes: every
// change, made to either side, shows on that side alone.
TEST(BitVector, CopiesChangeApart) {
    const BitVector other = [] {
        BitVector v(100);
        v.set(3);
        v.set(64);
        v.set(99);
        return v;
    }();
    struct Case {
        const char* what;
        std::function<void(BitVector&)> change;
    } cases[] = {
        {"set", [](BitVector& v) { v.set(7); }},
        {"reset", [](BitVector& v) { v.reset(33); }},
        {"flip", [](BitVector& v) { v.flip(0); }},
        {"set all", [](BitVector& v) { v.set(); }},
        {"reset all", [](BitVector& v) { v.reset(); }},
        {"grow", [](BitVector& v) { v.resize(300); v.set(299); }},
        {"shrink", [](BitVector& v) { v.resize(20); }},
        {"or", [&other](BitVector& v) { v |= other; }},
        {"and", [&other](BitVector& v) { v &= other; }},
        {"xor", [&other](BitVector& v) { v ^= other; }},
        {"and not", [&other](BitVector& v) { v -= other; }},
        {"xor itself", [](BitVector& v) { v ^= v; }},
        {"read", [](BitVector& v) { (void)v.from_string("1-5,40"); }},
        {"words", [](BitVector& v) { const uint32_t w[] = {1, 2, 4, 8}; (void)v.set_words(100, w, 4); }},
        {"assign", [&other](BitVector& v) { v = other; }},
    };
    for (const Case& c : cases) {
        BitVector a(100);
        a.set(1);
        a.set(33);
        a.set(70);
        const std::string before = a.to_string().str();
        // The copy changes, the original stays.
        BitVector b(a);
        c.change(b);
        EXPECT_EQ(a.to_string().str(), before) << c.what;
        EXPECT_EQ(a.size(), 100) << c.what;
        // The original changes, its copy stays.
        BitVector d;
        d = a;
        BitVector expected(b);
        BitVector e = a;
        c.change(a);
        EXPECT_EQ(d.to_string().str(), before) << c.what;
        EXPECT_EQ(e.to_string().str(), before) << c.what;
        EXPECT_EQ(a, expected) << c.what << ": the same change gives the same bits";
        EXPECT_EQ(a.size(), expected.size()) << c.what;
        EXPECT_EQ(bits_of(a), bits_of(expected)) << c.what;
    }
    // The last holder writes in place; a moved-from set is empty.
    BitVector m(64);
    m.set(5);
    BitVector n(std::move(m));
    EXPECT_EQ(n.to_string(), "5");
    EXPECT_EQ(m.size(), 0);
    EXPECT_FALSE(m.test(5));
    // A set that grows bit by bit keeps its bits.
    BitArray grown;
    for (int i = 0; i < 5000; i += 7) grown.set(i);
    EXPECT_EQ(grown.count(), (5000 + 6) / 7);
    EXPECT_TRUE(grown.test(4998));
    EXPECT_FALSE(grown.test(4999));
}

// Sets that never had a bit set share one store of zero words: the first
// change of one of them, by any operation, shows in that set alone, in
// widths below, at and above the shared store's.
TEST(BitVector, FreshSetsChangeApart) {
    const BitVector ones = [] {
        BitVector v(200);
        v.set(0);
        v.set(150);
        return v;
    }();
    struct Case {
        const char* what;
        std::function<void(BitVector&)> change;
        int bit;  // a bit that the change sets
    } cases[] = {
        {"set", [](BitVector& v) { v.set(5); }, 5},
        {"flip", [](BitVector& v) { v.flip(6); }, 6},
        {"set all", [](BitVector& v) { v.set(); }, 1},
        {"or", [&ones](BitVector& v) { v |= ones; }, 150},
        {"xor", [&ones](BitVector& v) { v ^= ones; }, 0},
        {"complement", [](BitVector& v) { v = ~v; }, 2},
        {"grow and set", [](BitVector& v) { v.resize(v.size() + 40); v.set(v.size() - 1); }, -1},
        {"read", [](BitVector& v) { (void)v.from_string("3,7"); }, 7},
        {"words", [](BitVector& v) {
             std::vector<uint32_t> w((size_t)BitVector::words_for(v.size()), 0u);
             w[0] = 8;
             (void)v.set_words(v.size(), w.data(), (int)w.size());
         }, 3},
        {"reserve and set", [](BitVector& v) { v.reserve(v.size() * 2); v.set(4); }, 4},
    };
    for (int width : {200, BitVector::ZeroBits, BitVector::ZeroBits + 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(width));
            BitVector a(width), b(width);
            BitVector sized;
            sized.resize(width);
            BitVector copy(a);
            BitArray grown;
            grown.resize(width);
            c.change(a);
            const int bit = c.bit >= 0 ? c.bit : a.size() - 1;
            EXPECT_TRUE(a.test(bit));
            for (const BitVector* other : std::vector<const BitVector*>{&b, &sized, &copy, &grown}) {
                EXPECT_TRUE(other->none());
                EXPECT_EQ(other->size(), width);
            }
            EXPECT_TRUE(BitVector(width).none());
            // Reset to empty and changed again, the set is still its own.
            a.reset();
            EXPECT_TRUE(a.none());
            c.change(a);
            EXPECT_TRUE(a.test(c.bit >= 0 ? c.bit : a.size() - 1));
            EXPECT_TRUE(b.none());
        }
    }
}

// Room made ahead keeps the size and the bits, and the set grows into it
// bit by bit as it would without.
TEST(BitVector, ReserveKeepsSizeAndBits) {
    for (int start : {0, 10, 100}) {
        SCOPED_TRACE(start);
        BitVector v(start);
        if (start > 0) v.set(start - 1);
        const BitVector before(v);
        v.reserve(5000);
        EXPECT_EQ(v.size(), start);
        EXPECT_EQ(v, before);
        EXPECT_EQ(before.count(), start > 0 ? 1 : 0);
        for (int bit = start; bit < 5000; bit += 3) {
            v.resize(bit + 1);
            v.set(bit);
        }
        EXPECT_EQ(v.size(), 4999 - (4999 - start) % 3 + 1);
        EXPECT_EQ(v.count(), (start > 0 ? 1 : 0) + (4999 - start) / 3 + 1);
        EXPECT_EQ(before.count(), start > 0 ? 1 : 0);
        // Smaller room than the set has changes nothing.
        const BitVector grown(v);
        v.reserve(1);
        EXPECT_EQ(v, grown);
        EXPECT_EQ(v.size(), grown.size());
    }
}
