// A resource list's summary (what the checks of node selection read instead
// of the resources) follows every change of the list and of its resources.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "util/VirtualSpaces.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/model/machine/ZvResource.h"

namespace {

// Interning gives an id even to a name no list holds, so asking for an absent name yields null and
// not an error. The tests call this afresh after a change instead of keeping the pointer from
// before it.
const ZvResourceList::Brief* brief(const ZvResourceList& l, const char* name) {
    return l.summary().find(resource_ids::intern(name));
}

// Two planning spaces for the amounts made in the test, one again after it.
struct TwoSpaces {
    TwoSpaces() { virtual_spaces().reset(2); }
    // Runs even when a failed ASSERT leaves the test early, so later tests do not inherit two
    // spaces.
    ~TwoSpaces() { virtual_spaces().reset(1); }
};

TEST(ResourceListSummary, FollowsEveryChangeOfAResource) {
    // Declared before the list and the amounts, so two spaces exist when those are made and the
    // count goes back to one after they are destroyed.
    TwoSpaces spaces;
    ZvResourceList list;
    ZvResource* a = new ZvResource(string("SumTestA"), 100);
    list.add(a);
    list.add(new ZvResource(string("SumTestB"), 50));
    ASSERT_TRUE(list.summary().complete);
    ASSERT_NE(brief(list, "SumTestA"), nullptr);
    EXPECT_EQ(brief(list, "SumTestA")->initial, 100);
    EXPECT_EQ(brief(list, "SumTestB")->initial, 50);

    struct Change {
        const char* what;
        std::function<void()> make;
        int64_t initial;
        bool uniform;
        int64_t used;  // when uniform
    };
    ResourceAmount<int64_t> other(AMOUNT_IN_USE);
    other.setReal(7);
    ZvResource report(string("SumTestA"), 60);
    // The rows run in order on one resource, and each expects what the earlier ones left: 10 used,
    // set to 4, less 4 gives 0. Five more in space 1 alone makes the two spaces differ, so uniform
    // is false and the used column is not compared. The copy_values row takes the initial 60 from
    // the report but keeps the 7 that the assignment brought.
    const std::vector<Change> changes = {
        {"increaseReal", [&] { a->used.increaseReal(10); }, 100, true, 10},
        {"setReal", [&] { a->used.setReal(4); }, 100, true, 4},
        {"decreaseReal", [&] { a->used.decreaseReal(4); }, 100, true, 0},
        {"increaseVirtual in space 1", [&] { a->used.increaseVirtual(5, 1, 1); }, 100, false, 0},
        {"resetVirtual", [&] { a->used.resetVirtual(1); }, 100, true, 0},
        {"decreaseVirtual in space 1", [&] { a->used.decreaseVirtual(3, 1, 1); }, 100, false, 0},
        {"assignment", [&] { a->used = other; }, 100, true, 7},
        {"initial", [&] { a->initial(80); }, 80, true, 7},
        {"copy_values", [&] { a->copy_values(report); }, 60, true, 7},
        {"increaseVirtual in space 0", [&] { a->used.increaseVirtual(2, 0, 0); }, 60, false, 0},
        {"setReal over every space", [&] { a->used.setReal(9); }, 60, true, 9},
    };
    for (const Change& c : changes) {
        c.make();
        // Looked up without touching the list itself: the change was made through the resource, so
        // the summary has to learn of it from there.
        const ZvResourceList::Brief* b = brief(list, "SumTestA");
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_TRUE(list.summary().complete) << c.what;
        EXPECT_EQ(b->initial, c.initial) << c.what;
        EXPECT_EQ(b->uniform, c.uniform) << c.what;
        if (c.uniform) {
            EXPECT_EQ(b->used, c.used) << c.what;
            EXPECT_EQ(a->used.getVirtual(), c.used) << c.what << ": the summary says what the amount says";
        }
    }
}

TEST(ResourceListSummary, FollowsTheListsChanges) {
    ZvResourceList list;
    list.add(new ZvResource(string("SumListA"), 1));
    list.add(new ZvResource(string("SumListB"), 2));
    ASSERT_NE(brief(list, "SumListB"), nullptr);
    EXPECT_EQ(brief(list, "SumListC"), nullptr);

    ZvResourceList more;
    more.add(new ZvResource(string("SumListC"), 3));
    more.add(new ZvResource(string("SumListA"), 11));
    // SumListC is new to the list and is added, while SumListA is already there and has its
    // initial value 1 overwritten by 11.
    list.merge_from(more);
    ASSERT_NE(brief(list, "SumListC"), nullptr) << "a name merged in";
    EXPECT_EQ(brief(list, "SumListC")->initial, 3);
    EXPECT_EQ(brief(list, "SumListA")->initial, 11) << "the values of a name merged";

    ZvResourceList report;
    report.add(new ZvResource(string("SumListA"), 21));
    list.replace_from(report);
    EXPECT_EQ(brief(list, "SumListB"), nullptr) << "a name the report lost";
    EXPECT_EQ(brief(list, "SumListC"), nullptr);
    EXPECT_EQ(brief(list, "SumListA")->initial, 21);

    list.clear();
    EXPECT_TRUE(list.summary().complete);
    // An empty list counts as complete: with nothing in it, there is nothing the summary could
    // miss.
    EXPECT_EQ(list.summary().count, 0);
}

// A resource filed in a second list tells only that one; the first no
// longer answers from its summary.
TEST(ResourceListSummary, AResourceFiledInAnotherListLeavesTheFirstIncomplete) {
    ZvResourceList first;
    ZvResource* r = new ZvResource(string("SumSharedA"), 10);
    first.add(r);
    ASSERT_TRUE(first.summary().complete);
    ZvResourceList second;
    // Both lists now hold r, but its later changes are reported to second, the list it was filed
    // in last.
    second.merge_from(first);
    r->used.increaseReal(4);
    EXPECT_FALSE(first.summary().complete);
    ASSERT_TRUE(second.summary().complete);
    EXPECT_EQ(brief(second, "SumSharedA")->used, 4);
    // Emptying second does not tie r to first again. First still holds r, which is why r can be
    // changed on the next line.
    second.clear();
    r->used.increaseReal(1);
    EXPECT_FALSE(first.summary().complete) << "still holds a resource it is not told of";
    first.clear();
    EXPECT_TRUE(first.summary().complete);
}

TEST(ResourceListSummary, MoreIdsThanItHoldsIsNotComplete) {
    ZvResourceList list;
    // The bound is inclusive, so MOST + 1 different names go in, one more than the summary has
    // room for.
    for (int i = 0; i <= ZvResourceList::Summary::MOST; ++i)
        list.add(new ZvResource(string::format("SumMany%d", i), i));
    EXPECT_FALSE(list.summary().complete);
}

}  // namespace
