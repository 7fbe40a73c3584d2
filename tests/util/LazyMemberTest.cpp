#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "util/LazyMember.h"
#include "util/UiList.h"
#include "util/Vector.h"

namespace {

struct Item {
    int n = 0;
};

int sum(const std::vector<int>& v) {
    int s = 0;
    for (int x : v) s += x;
    return s;
}

TEST(LazyMember, ReadsOfAnAbsentContainerAnswerAsAnEmptyOneAndMakeNothing) {
    const LazyMember<Vector<string>> names;
    EXPECT_EQ(names.size(), 0);
    EXPECT_EQ(names.increment(), Vector<string>().increment());
    EXPECT_EQ(names.locate(string("x")), -1);
    EXPECT_EQ(names.find(string("x")), 0);
    EXPECT_STREQ(names[3].c_str(), "");

    LazyMember<UiList<Item>> list;
    UiList<Item>::cursor_t c = nullptr;
    EXPECT_EQ(list.next(c), nullptr);
    EXPECT_EQ(list.count(), 0);
    Item a;
    // Taking out of, or destroying, an absent list changes nothing.
    EXPECT_EQ(list.delete_elem(&a), nullptr);
    EXPECT_EQ(list.delete_first(), nullptr);
    list.destroy();

    LazyMember<std::vector<int>> v;
    int seen = 0;
    for (int x : v) seen += x + 1;
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(sum(std::as_const(v)), 0);

    EXPECT_FALSE(names.made());
    EXPECT_FALSE(list.made());
    EXPECT_FALSE(v.made());
}

TEST(LazyMember, AChangeMakesTheContainerAndDoesWhatTheContainerDoes) {
    LazyMember<Vector<int>> order;
    order[2] = 7;  // the growing index of the vector
    ASSERT_TRUE(order.made());
    EXPECT_EQ(order.size(), 3);
    EXPECT_EQ(order[2], 7);
    EXPECT_EQ(order.insert(9), 3);
    order.clear();
    EXPECT_EQ(order.size(), 0);

    LazyMember<UiList<Item>> list;
    Item a{1}, b{2};
    list.insert_last(&a);
    list.insert_first(&b);
    UiList<Item>::cursor_t c = nullptr;
    EXPECT_EQ(list.next(c), &b);
    EXPECT_EQ(list.next(c), &a);
    EXPECT_EQ(list.delete_elem(&b), &b);
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.count(), 0);

    // Handing the container out for change makes it.
    LazyMember<std::vector<int>> v;
    std::vector<int>& made = v;
    made.push_back(4);
    EXPECT_EQ(v.size(), 1u);
}

TEST(LazyMember, ACopyHoldsItsOwnContainer) {
    LazyMember<Vector<string>> a;
    const LazyMember<Vector<string>> none(a);
    EXPECT_FALSE(none.made());
    a.insert(string("x"));
    LazyMember<Vector<string>> b(a);
    b.insert(string("y"));
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(b.size(), 2);
    b = none;
    EXPECT_FALSE(b.made());
    EXPECT_EQ(a.size(), 1);
}

}  // namespace
