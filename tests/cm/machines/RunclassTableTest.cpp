#include <gtest/gtest.h>

#include "cm/machines/RunclassTable.h"

namespace {

// Keys and records stand in by address only: the table never reads them.
const ClassRec* key(int i) { return reinterpret_cast<const ClassRec*>(0x1000 + 16 * i); }
RunClassRec* rec(int i) { return reinterpret_cast<RunClassRec*>(0x9000 + 16 * i); }

// Past the entries kept in place and back: every record stays findable by
// its class record after others went, whichever part of the table they
// were in, and a record that went is not found again.
TEST(RunclassTable, RecordsStayFindableAsOthersComeAndGo) {
    RunclassTable t;
    for (int i = 0; i < 6; ++i) t.add(key(i), rec(i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.find(key(i)), rec(i)) << i;
    EXPECT_EQ(t.find(key(7)), nullptr);
    const int gone[] = {1, 4, 0, 5};
    bool is_gone[6] = {};
    for (int g : gone) {
        t.remove(rec(g));
        is_gone[g] = true;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(t.find(key(i)), is_gone[i] ? nullptr : rec(i)) << "after " << g << ": " << i;
    }
    EXPECT_EQ(t.count(), 2);
    t.remove(rec(4));  // not there: nothing changes
    EXPECT_EQ(t.count(), 2);
    t.add(key(4), rec(14));
    EXPECT_EQ(t.find(key(4)), rec(14));
    t.clear();
    EXPECT_EQ(t.find(key(2)), nullptr);
    EXPECT_EQ(t.count(), 0);
}

}  // namespace
