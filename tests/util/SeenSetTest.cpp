#include "util/SeenSet.h"

#include <gtest/gtest.h>

#include <vector>

// Values met while the list is short stay met once the set takes over,
// and a value is new exactly once whichever side holds it.
TEST(SeenSet, EachValueIsFirstOnceAcrossTheSwitchToTheSet) {
    SeenSet<int, std::hash<int>, 4> seen;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 10; ++v) EXPECT_EQ(seen.first(v), round == 0) << "value " << v << " round " << round;
    EXPECT_TRUE(seen.first(-1));
    EXPECT_FALSE(seen.first(3));
}

namespace {
struct Numbered {
    long number;
};
struct NumberOf {
    long operator()(const Numbered* p) const { return p->number; }
};
}  // namespace

// Past the short list each object is found by its number: an object is new
// exactly once, also when another object carries the same number, when the
// number is negative or far beyond the slots so far, and for the null
// pointer.
TEST(NumberedSeenSet, EachObjectIsFirstOnceWhateverItsNumber) {
    std::vector<Numbered> objects;
    for (long n = 0; n < 40; ++n) objects.push_back({n});
    objects.push_back({5});      // the number of another object
    objects.push_back({5});      // and a third one of it
    objects.push_back({-3});     // no number
    objects.push_back({100000});  // far past the slots
    std::vector<Numbered*> offered;
    for (Numbered& o : objects) offered.push_back(&o);
    offered.push_back(nullptr);
    NumberedSeenSet<Numbered, NumberOf, 4> seen;
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < offered.size(); ++i)
            EXPECT_EQ(seen.first(offered[i]), round == 0) << "object " << i << " round " << round;
}

// Objects offered while the list is short keep their mark when the slots
// take over, and a later object of the same number as one of them is new.
TEST(NumberedSeenSet, TheShortListsObjectsStayMetAfterTheSwitch) {
    Numbered a{7}, b{3}, c{7}, d{9}, e{3};
    NumberedSeenSet<Numbered, NumberOf, 2> seen;
    EXPECT_TRUE(seen.first(&a));
    EXPECT_TRUE(seen.first(&b));
    EXPECT_TRUE(seen.first(&c));  // the switch, with a's number taken
    EXPECT_FALSE(seen.first(&a));
    EXPECT_FALSE(seen.first(&b));
    EXPECT_FALSE(seen.first(&c));
    EXPECT_TRUE(seen.first(&d));
    EXPECT_TRUE(seen.first(&e));
    EXPECT_FALSE(seen.first(&e));
}

// Objects whose numbers all fall on the same few places of the table (long
// runs through its growth), mixed with ones without a number: each is new
// exactly once.
TEST(NumberedSeenSet, ObjectsOfCollidingNumbersAreEachFirstOnce) {
    std::vector<Numbered> objects;
    for (long i = 0; i < 500; ++i) objects.push_back({i % 3 == 0 ? -1 : i * 1024});
    NumberedSeenSet<Numbered, NumberOf, 3> seen;
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < objects.size(); ++i)
            EXPECT_EQ(seen.first(&objects[i]), round == 0) << "object " << i << " round " << round;
}

// Room made ahead (before any object, with a few in the short list, or once
// the table holds many) leaves each object new exactly once, also those the
// short list held before.
TEST(NumberedSeenSet, RoomMadeAheadKeepsEachObjectFirstOnce) {
    std::vector<Numbered> objects;
    for (long n = 0; n < 60; ++n) objects.push_back({n % 7 == 0 ? -1 : n * 3});
    struct Case {
        size_t offered_before;  // objects offered before the reservation
        size_t more;
    };
    for (const Case& c : {Case{0, 2}, Case{0, 100}, Case{3, 1}, Case{3, 50}, Case{20, 40}}) {
        NumberedSeenSet<Numbered, NumberOf, 4> seen;
        for (size_t i = 0; i < c.offered_before; ++i) EXPECT_TRUE(seen.first(&objects[i]));
        seen.reserve(c.more);
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < objects.size(); ++i)
                EXPECT_EQ(seen.first(&objects[i]), round == 0 && i >= c.offered_before)
                    << "object " << i << " round " << round << " after " << c.offered_before << " reserving " << c.more;
        EXPECT_TRUE(seen.first(nullptr));
        EXPECT_FALSE(seen.first(nullptr));
    }
}
