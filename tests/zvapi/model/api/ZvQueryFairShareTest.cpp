// The fair-share query's answer as the central manager writes it
// (request 154): read whole, a result code in place of the entries, and
// answers whose counts disagree refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/Vector.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvFairShareApi.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// An answer of `n` entries whose vectors hold `held` each.
std::string answer(int n, int held, bool ending = true) {
    // Fields go out in the order readAnswer takes them: count, time, total, interval, five
    // vectors, ending integer. A negative n is a result code and is followed by the ending alone.
    // Keeping n apart from held lets a test announce 3 entries and send 2.
    NetRecordStream w(XDR_ENCODE);
    int now = 1700000000, total = 100, interval = 24;
    w.route(n);
    if (n >= 0) {
        w.route(now);
        w.route(total);
        w.route(interval);
        Vector<string> names(0, 5);
        Vector<int> types(0, 5), alloc(0, 5), used(0, 5), jx(0, 5);
        for (int i = 0; i < held; ++i) {
            names.insert(string(i == 0 ? "alice" : "staff"));
            types.insert(i);
            alloc.insert(10 * (i + 1));
            used.insert(3 + i);
            jx.insert(0);
        }
        names.route(w);
        types.route(w);
        alloc.route(w);
        used.route(w);
        jx.route(w);
    }
    if (ending) {
        int admin = 1;
        w.route(admin);
    }
    // Closes the record and flushes it, so the bytes returned below form a complete record even
    // when the ending integer was left out.
    w.endofrecord(TRUE);
    return w.memory_bytes();
}

int read(ZvQueryFairShare& q, const std::string& bytes) {
    NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()));
    // A record stream being decoded must be moved to the start of a record before its first field
    // is read.
    r.skiprecord();
    return q.readAnswer(r);
}

// The second entry traces back to i = 1 in answer: name "staff", type 1 and 10 * (1 + 1) = 20
// shares. The name list ends with a null pointer after its two entries.
TEST(ZvQueryFairShare, ReadsTheEntries) {
    ZvQueryFairShare q;
    ASSERT_EQ(read(q, answer(2, 2)), 1);
    EXPECT_EQ(q.result(), 0);
    int n = 0, total = 0, interval = 0;
    time_t now = 0;
    char** names = nullptr;
    int *types = nullptr, *alloc = nullptr;
    EXPECT_EQ(q.getData(ZvQueryFairShare::COUNT, &n), 0);
    q.getData(ZvQueryFairShare::TOTAL_SHARES, &total);
    q.getData(ZvQueryFairShare::INTERVAL, &interval);
    q.getData(ZvQueryFairShare::CURRENT_TIME, &now);
    q.getData(ZvQueryFairShare::NAMES, &names);
    q.getData(ZvQueryFairShare::TYPES, &types);
    q.getData(ZvQueryFairShare::ALLOCATED_SHARES, &alloc);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(interval, 24);
    EXPECT_EQ(now, 1700000000);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "alice");
    EXPECT_STREQ(names[1], "staff");
    EXPECT_EQ(names[2], nullptr);
    EXPECT_EQ(types[1], 1);
    EXPECT_EQ(alloc[1], 20);
    // The caller owns what getData hands out for the lists: each name, then the array of names,
    // and the two integer arrays.
    for (char** p = names; *p; ++p) std::free(*p);
    std::free(names);
    std::free(types);
    std::free(alloc);
    // A selector the query does not know gives -1.
    EXPECT_EQ(q.getData(4999, &n), -1);
}

TEST(ZvQueryFairShare, ResultCodesAndBrokenAnswers) {
    // One query object reads all the answers in turn, so each must replace what the last one left.
    // After a result code or a refused answer there is no count to get, and getData returns -1.
    ZvQueryFairShare q;
    // -40: fair share is off; nothing else follows but the ending integer.
    ASSERT_EQ(read(q, answer(-40, 0)), 1);
    EXPECT_EQ(q.result(), -40);
    int n = -1;
    EXPECT_EQ(q.getData(ZvQueryFairShare::COUNT, &n), -1);
    // A count the vectors do not hold, and an answer cut short.
    EXPECT_EQ(read(q, answer(3, 2)), 0);
    EXPECT_EQ(q.getData(ZvQueryFairShare::COUNT, &n), -1);
    // The entry itself is consistent here; only the missing ending integer makes the answer fail.
    EXPECT_EQ(read(q, answer(1, 1, false)), 0);
    // One entry more than the query accepts, with empty vectors behind it.
    EXPECT_EQ(read(q, answer(ZvQueryFairShare::MOST_ENTRIES + 1, 0)), 0);
}

TEST(ZvQueryFairShare, Selections) {
    ZvQueryFairShare q;
    char* users[] = {const_cast<char*>("alice"), nullptr};
    char* none[] = {nullptr};
    EXPECT_EQ(q.setRequest(QueryParms::QUERY_USER, users), 0);
    // A list with no names is refused, even for a kind of selection the query supports.
    EXPECT_EQ(q.setRequest(QueryParms::QUERY_GROUP, none), -1);
    // The same user list was accepted above, so it is the selection kind that is refused here.
    EXPECT_EQ(q.setRequest(0x4, users), -1);
    int count = 0, err = 0;
    ZvQueryFairShare empty;
    // No selection was set on this object, so getObjs returns null and reports a bad request
    // through err.
    EXPECT_EQ(empty.getObjs(2, "127.0.0.1", &count, &err), 0);
    EXPECT_EQ(err, ZvQueryFairShare::ERR_BAD_REQUEST);
}

}  // namespace
