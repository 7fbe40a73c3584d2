/*
 * Exercises a linked list that stores addresses of elements it does not own, and the sorted Set.
 * Scans go through a cursor, either the list's own or one the caller passes in: null means before
 * the first link, and next moves it on. Insertions and removals also move the cursor they work
 * through, so the tests check where it ends up as well as the order and count. Names are compared
 * forwards and backwards to catch a link repaired in one direction only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/UiList.h"

namespace {

struct Item {
    std::string name;
};

class UiListTest : public ::testing::Test {
protected:
    // Declared before the list, so the elements outlive it on destruction.
    Item a{"a"}, b{"b"}, c{"c"}, d{"d"};
    UiList<Item> list;

    void fill() {
        list.insert_last(&a);
        list.insert_last(&b);
        list.insert_last(&c);
        // Appending leaves the own cursor on the new last link, so it is reset for next() to start
        // at a.
        list.get_cur() = nullptr;
    }
    std::string names(const UiList<Item>& l) const {
        std::string s;
        // A cursor of its own keeps this walk from disturbing the list's.
        UiLink<Item>* cur = nullptr;
        while (Item* x = l.next(cur)) s += x->name;
        return s;
    }
    // Walks the links backwards too, so broken previous pointers show.
    std::string backwards(const UiList<Item>& l) const {
        std::string s;
        for (UiLink<Item>* k = l.last(); k; k = k->previous) s += k->element->name;
        return s;
    }
};

TEST_F(UiListTest, NextOnEmptyAndAtEnd) {
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.get_cur(), nullptr);
    fill();
    UiLink<Item>* cur = nullptr;
    EXPECT_EQ(list.next(cur), &a);
    EXPECT_EQ(list.next(cur), &b);
    EXPECT_EQ(list.next(cur), &c);
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(list.next(cur), nullptr);
    // At the end next answers null but leaves the cursor on the last link, which is how it can
    // find an element appended later.
    EXPECT_EQ(cur, list.last());
    list.insert_last(&d);  // through the own cursor; ours stays on c
    EXPECT_EQ(list.next(cur), &d) << "an element appended meanwhile is returned next";
    EXPECT_EQ(list.count(), 4);
}

TEST_F(UiListTest, DeleteNextCursorMoves) {
    struct Case {
        int steps;            // next() calls before delete_next
        std::string left;     // list after the removal
        const Item* after;    // what next() returns after the removal
    } cases[] = {
        {2, "ac", &c},        // middle: cursor to a, next gives c
        {1, "bc", &b},        // first: cursor null, next gives new first
        {3, "ab", nullptr},   // last: cursor on new last, next gives null
    };
    for (const auto& k : cases) {
        UiList<Item> l;
        l.insert_last(&a);
        l.insert_last(&b);
        l.insert_last(&c);
        UiLink<Item>* cur = nullptr;
        for (int i = 0; i < k.steps; ++i) l.next(cur);
        // Removes the link the cursor stands on, the one next last returned, and steps the cursor
        // back so that the following next loses nothing.
        l.delete_next(cur);
        EXPECT_EQ(names(l), k.left);
        EXPECT_EQ(backwards(l), std::string(k.left.rbegin(), k.left.rend()));
        EXPECT_EQ(l.count(), 2);
        EXPECT_EQ(l.next(cur), k.after) << "steps " << k.steps;
    }
    UiLink<Item>* none = nullptr;
    fill();
    // A null cursor stands on no link, so nothing is removed.
    list.delete_next(none);
    EXPECT_EQ(list.count(), 3);
}

TEST_F(UiListTest, ScanRemovalIdiom) {
    fill();
    list.insert_last(&d);
    // A reference to the list's own cursor, which still stands on d after the append; without the
    // reset the scan would end at once.
    UiLink<Item>*& cur = list.get_cur();
    cur = nullptr;
    while (Item* x = list.next()) {
        if (x == &b || x == &d) list.delete_next();
    }
    EXPECT_EQ(names(list), "ac");
    EXPECT_EQ(backwards(list), "ca");
    UiList<Item> one;
    one.insert_last(&a);
    UiLink<Item>* k = nullptr;
    one.next(k);
    one.delete_next(k);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(one.count(), 0);
    EXPECT_EQ(one.first(), nullptr);
    EXPECT_EQ(one.last(), nullptr);
}

TEST_F(UiListTest, DeleteElem) {
    list.insert_last(&a);
    list.insert_last(&b);
    list.insert_last(&a);
    UiLink<Item>* cur = nullptr;
    // Only the first of the two links to a goes. It had no link before it, so the cursor becomes
    // null.
    EXPECT_EQ(list.delete_elem(&a, cur), &a);
    EXPECT_EQ(names(list), "ba");
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.delete_elem(&c, cur), nullptr);
    // A failed search runs through the whole list and leaves the cursor on the last link.
    EXPECT_EQ(cur, list.last());
    EXPECT_EQ(list.count(), 2);
    UiList<Item> empty;
    EXPECT_EQ(empty.delete_elem(&a), nullptr);
    EXPECT_EQ(empty.get_cur(), nullptr);
}

TEST_F(UiListTest, InsertFirstAndBefore) {
    fill();
    list.insert_first(&d);
    EXPECT_EQ(list.next(), &a) << "own cursor on the new first link";
    EXPECT_EQ(names(list), "dabc");

    UiList<Item> l;
    UiLink<Item>* cur = nullptr;
    l.insert_before(&b, cur);  // null cursor appends
    // The insertion above left cur on the new link, so it is set back to null to append again.
    l.insert_before(&c, cur = nullptr);
    cur = l.first();
    l.insert_before(&a, cur);  // on the first link: prepends
    EXPECT_EQ(cur, l.first());
    cur = l.last();
    // cur stands on c, so d goes between b and c, and the cursor moves to it.
    l.insert_before(&d, cur);  // in the middle
    EXPECT_EQ(names(l), "abdc");
    EXPECT_EQ(backwards(l), "cdba");
    EXPECT_EQ(cur->element, &d);
    EXPECT_EQ(l.count(), 4);
}

TEST_F(UiListTest, DeleteFirstLastAndDestroy) {
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    EXPECT_EQ(list.count(), 0);
    fill();
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(names(list), "b");
    list.insert_last(&d);
    // Frees the links and clears the cursor; the list can be filled again afterwards.
    list.destroy();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(b.name, "b") << "elements untouched";
    list.insert_last(&a);
    EXPECT_EQ(names(list), "a");
}

TEST_F(UiListTest, TransferAndSplice) {
    fill();
    list.next();
    list.next();  // own cursor on b
    UiList<Item> other;
    other.insert_last(&d);
    // The receiver is the target: it drops its own d and takes the links together with the cursor
    // position, so its next is c.
    other.transfer(list);
    EXPECT_EQ(names(other), "abc");
    EXPECT_EQ(other.get_cur()->element, &b);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(other.next(), &c);

    UiList<Item> tail, empty;
    tail.insert_last(&d);
    other.insert_last(empty);
    EXPECT_EQ(other.count(), 3);
    // The links move over instead of being copied, leaving tail empty.
    other.insert_last(tail);
    EXPECT_EQ(names(other), "abcd");
    EXPECT_EQ(backwards(other), "dcba");
    EXPECT_EQ(other.count(), 4);
    EXPECT_EQ(tail.count(), 0);
    EXPECT_EQ(tail.first(), nullptr);
    tail.get_cur() = nullptr;
    // An empty target has no last link to hang the chain on, so its first link must be set too.
    empty.insert_last(other);
    EXPECT_EQ(names(empty), "abcd");
}

TEST(Set, InsertKeepsAscendingDistinct) {
    int v30 = 30, v10 = 10, v20 = 20, other10 = 10, v5 = 5;
    Set<int> s;
    EXPECT_EQ(s.insert(&v30), 1);
    EXPECT_EQ(s.insert(&v10), 1);
    EXPECT_EQ(s.insert(&v20), 1);
    // Equality is by the value pointed to: other10 is a different address but still a duplicate of
    // v10.
    EXPECT_EQ(s.insert(&other10), 0);
    EXPECT_EQ(s.insert(&v5), 1);
    std::vector<int> got;
    UiLink<int>* cur = nullptr;
    while (int* x = s.next(cur)) got.push_back(*x);
    EXPECT_EQ(got, (std::vector<int>{5, 10, 20, 30}));
    EXPECT_EQ(s.count(), 4);
    // The link after v5 still holds v10, so the rejected duplicate did not replace it.
    EXPECT_EQ(s.first()->next->element, &v10) << "the set stores the caller's address";
}

}  // namespace
