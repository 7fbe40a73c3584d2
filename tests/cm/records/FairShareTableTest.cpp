/*
 * Drives the fair-share table with schedd reports and checks the usage totals, the shares worked
 * out from them and the query answers. Reports go in through the fixture's merge(), and each
 * record keeps one contribution per schedd beside the totals. The divisors that turn usage into
 * shares are static state, which the fixture resets around each test, so a test that expects used
 * shares sets the processor count before it merges. Usage decays with time and is therefore
 * compared with a tolerance.
 */
#include <cfloat>
#include <atomic>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "FairShareTestSupport.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

using namespace fstest;

namespace {
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }
}  // namespace

class FairShareTable : public FairShareFixture {};

TEST_F(FairShareTable, DivisorsFromProcessorsIntervalAndTotalShares) {
    struct Case {
        int total, interval, procs;
        double cpu_per_share;
    } cases[] = {
        {1000, 5, 10, 60.0},         // 10 x 5 x 1200.0 / 1000
        {100, 168, 4, 8064.0},       // 4 x 168 x 1200.0 / 100
        {0, 5, 10, DBL_MAX},         // no shares: the largest double
        {3, 1, 1, 400.0},
    };
    for (const Case& c : cases) {
        // The total shares and the interval come from the configuration, so it is loaded before
        // the divisors are calculated.
        load(c.total, c.interval);
        cmFairShare::reset();
        // Set directly because addProcessors would also recalculate the divisor.
        cmFairShare::number_of_processors = c.procs;
        cmFairShare::calculateCpuPerShare("test");
        EXPECT_EQ(cmFairShare::cpu_per_share.load(), c.cpu_per_share) << c.total << " " << c.interval;
        cmFairShare::number_of_JX_cnodes = c.procs;
        // The c-node divisor follows the same formula with its own count, so one expected value
        // serves both.
        cmFairShare::calculateCnodeSecondsPerShare("test");
        EXPECT_EQ(cmFairShare::cnode_seconds_per_share.load(), c.cpu_per_share);
    }
}

TEST_F(FairShareTable, ProcessorCountsAndTheirLogLines) {
    coretest::CaptureDefault log(D_ALWAYS | D_FAIRSHARE);
    cmFairShare::addProcessors(10, "node1", "startd");
    // The fixture's configuration has 1000 shares and interval 5: 10 x 5 x 1200 / 1000 = 60.
    EXPECT_EQ(cmFairShare::cpu_per_share.load(), 60.0);
    std::string all = log.capture()->all();
    EXPECT_NE(all.find("FAIRSHARE: startd: number_of_processors has been changed from 0 to 10; Machine node1 has 10 "
                       "processors.\n"),
              std::string::npos);
    // The old value printed is DBL_MAX, the divisor that reset() leaves. The total is 10 x 5 x
    // 1200 = 60000.
    EXPECT_NE(all.find("cpu_per_share has changed from 1.79769313e+308 seconds to 60 seconds; total_effective_cpu = "
                       "60000 seconds.\n"),
              std::string::npos);
    log.capture()->clear();
    cmFairShare::calculateCpuPerShare("again");  // same value: no line
    EXPECT_EQ(log.capture()->all(), "");

    load(0, 5);  // fair share off: counted, not logged or recomputed
    cmFairShare::addProcessors(6, "node2", "startd");
    EXPECT_EQ(cmFairShare::number_of_processors.load(), 16);
    // Recalculating with 0 total shares would have given DBL_MAX, so 60 shows that the old divisor
    // was left alone.
    EXPECT_EQ(cmFairShare::cpu_per_share.load(), 60.0);
    EXPECT_EQ(log.capture()->all(), "");
}

TEST_F(FairShareTable, UsedSharesTruncateAndMissingKeysAnswerZero) {
    cmFairShare::addProcessors(10, "node1", "test");
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}});
    // Starts at -1 so that a 0 afterwards proves the call wrote it, for a missing key too.
    int jx = -1;
    EXPECT_EQ(table_->get_used_shares("USER_alice", jx), 2);  // 2.5 truncated
    EXPECT_EQ(jx, 0);
    jx = -1;
    EXPECT_EQ(table_->get_used_shares("USER_nobody", jx), 0);
    EXPECT_EQ(jx, 0);
    // Initial divisors: every used value is 0.
    cmFairShare::reset();
    // The divisor is DBL_MAX again, and 150 divided by it truncates to 0.
    EXPECT_EQ(table_->get_used_shares("USER_alice", jx), 0);
}

TEST_F(FairShareTable, MergesSchedds) {
    cmFairShare::addProcessors(10, "node1", "test");
    // One stamp serves all the reports, so that none is older than another unless a test line
    // makes it so.
    int64_t t = now();
    merge("node1", {{"alice", 0, 120.0, 5.0, t}, {"staff", 1, 60.0, 0.0, t}});
    merge("node2", {{"alice", 0, 60.0, 1.0, t}});
    ASSERT_NE(rec("USER_alice"), nullptr);
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 180.0, 1e-3);
    EXPECT_NEAR(rec("USER_alice")->fs_jxu, 6.0, 1e-3);
    EXPECT_EQ(rec("USER_alice")->contributions->size(), 2);
    // 120 + 60 = 180 seconds, and 180 / 60 = 3 shares.
    EXPECT_EQ(rec("USER_alice")->used_shares, 3);
    EXPECT_EQ(table_->contributing_schedds.size(), 2u);

    // A newer report of node1 replaces only node1's part.
    merge("node1", {{"alice", 0, 240.0, 5.0, t}});
    // node1's 120 became 240 and node2's 60 stayed: 240 + 60 = 300.
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 300.0, 1e-3);
    // Equal time stamps are accepted; an older one is ignored.
    merge("node2", {{"alice", 0, 0.0, 0.0, t}});
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 240.0, 1e-3);
    merge("node2", {{"alice", 0, 999.0, 0.0, t - 10}});
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 240.0, 1e-3);
    // The ignored report changed neither the total nor node2's own contribution, which is still
    // the 0 reported before it.
    EXPECT_NEAR(rec("USER_alice")->contributions->do_find("node2")->fs_cpu, 0.0, 1e-9);
    // The totals stay the sum of the contributions.
    EXPECT_NEAR(rec("USER_alice")->contributions->do_find("node1")->fs_cpu, 240.0, 1e-3);
    // node1's second report did not mention staff, and the group keeps its 60: a key absent from a
    // report is left as it was.
    EXPECT_NEAR(rec("GROUP_staff")->fs_cpu, 60.0, 1e-3);
}

// A schedd's time stamps are taken no later than the receiver's clock (and
// no earlier than 1970): a stamp ten years ahead does not age the other
// schedds' usage away, one at the lowest 64-bit value does not overflow.
TEST_F(FairShareTable, ReceivedStampsAreClampedToTheReceiversClock) {
    cmFairShare::addProcessors(10, "node1", "test");
    int64_t t = now();
    merge("node1", {{"alice", 0, 100.0, 0.0, t}});
    merge("node2", {{"alice", 0, 100.0, 0.0, t + 10 * 365 * 86400LL}});
    ASSERT_NE(rec("USER_alice"), nullptr);
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 200.0, 1.0);
    // now() is asked again after the merge, so the bound still holds if the clock has ticked since
    // t was taken.
    EXPECT_LE(rec("USER_alice")->fs_time_stamp, now());
    EXPECT_LE(rec("USER_alice")->contributions->do_find("node2")->fs_time_stamp, now());

    merge("node1", {{"staff", 1, 50.0, 0.0, std::numeric_limits<int64_t>::min()}});
    int jx = -1;
    EXPECT_EQ(table_->get_used_shares("GROUP_staff", jx), 0);  // aged since 1970
    // The record has been aged to the present by now, so its stamp is no longer the one it was
    // received with.
    EXPECT_EQ(rec("GROUP_staff")->fs_time_stamp, now());
}

// The receiver's clock is the daemon's: with it a day behind the system's,
// a stamp of the system's time is a day ahead and is taken as the daemon's
// time.
TEST_F(FairShareTable, ReceivedStampsAreClampedToTheDaemonsClock) {
    // The simulated clock is process-wide. The destructor puts the real one back even when an
    // ASSERT leaves the test early, so later tests are not affected.
    struct SimulatedDayBack {
        explicit SimulatedDayBack(int64_t t) { Clock::set_simulated(static_cast<time_t>(t - 86400)); }
        ~SimulatedDayBack() { Clock::set_real(); }
    };
    // now() asks the system and not Clock, so t is real time while the daemon's clock is set 86400
    // seconds behind it.
    const int64_t t = now();
    SimulatedDayBack clock(t);
    cmFairShare::addProcessors(10, "node1", "test");
    merge("node1", {{"alice", 0, 100.0, 0.0, t}});
    ASSERT_NE(rec("USER_alice"), nullptr);
    EXPECT_EQ(rec("USER_alice")->contributions->do_find("node1")->fs_time_stamp, t - 86400);
    EXPECT_LE(rec("USER_alice")->fs_time_stamp, t - 86400);
}

TEST_F(FairShareTable, QueryDataByListsAndForAll) {
    cmFairShare::addProcessors(10, "node1", "test");
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}, {"staff", 1, 600.0, 0.0, now()}});
    // The result vectors run in parallel: one index describes one name in all of them, the users
    // first in the order given, then the groups.
    Vector<string> users, groups, names;
    Vector<int> types, alloc, used, jx;
    users.insert("alice");
    users.insert("carol");  // no record, no stanza: the default's 0 shares
    groups.insert("staff");
    EXPECT_EQ(table_->getQueryData(users, groups, names, types, alloc, used, jx), 3);
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(names[0], "alice");
    EXPECT_EQ(names[1], "carol");
    EXPECT_EQ(names[2], "staff");
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[2], 1);
    // Allocated shares come from the administration stanzas: 10 for alice and 30 for staff.
    EXPECT_EQ(alloc[0], 10);
    EXPECT_EQ(alloc[1], 0);
    EXPECT_EQ(alloc[2], 30);
    // 150 / 60 = 2.5 truncates to 2; for staff 600 / 60 = 10.
    EXPECT_EQ(used[0], 2);
    EXPECT_EQ(used[1], 0);
    EXPECT_EQ(used[2], 10);
    // Names are looked up without records being made for them.
    EXPECT_EQ(table_->size(), 2);

    Vector<string> n2;
    Vector<int> t2, a2, u2, j2;
    // Without lists the answer covers the table's own records, alice and staff, so carol is not
    // among them.
    EXPECT_EQ(table_->getQueryData(n2, t2, a2, u2, j2), 2);
}

TEST_F(FairShareTable, CheckScheddsSplitsUpAndDown) {
    Vector<string> down;
    SimpleVector<cmMachine*> up;
    EXPECT_EQ(table_->checkSchedds(up, down), 0);
    EXPECT_EQ(up.size(), 0);
    // Only registered machines can be found by name; "gone" is left out on purpose, so looking it
    // up answers null.
    svc_.add("node1", true);
    svc_.add("node2", false);
    merge("node1", {{"alice", 0, 1.0, 0.0, now()}});
    merge("node2", {{"alice", 0, 1.0, 0.0, now()}});
    merge("gone", {{"alice", 0, 1.0, 0.0, now()}});  // no machine: counted neither way
    EXPECT_EQ(table_->checkSchedds(up, down), 1);
    ASSERT_EQ(up.size(), 1);
    EXPECT_EQ(FakeServices::fake(up[0])->name, "node1");
    // Looking a machine up takes a reference. For one that is up it passes to the caller with the
    // vector; for one that is down it is given back, which is why node2 ends at 0 below.
    EXPECT_EQ(FakeServices::fake(up[0])->refs, 1);  // the caller's now
    ASSERT_EQ(down.size(), 1);
    EXPECT_EQ(down[0], "node2");
    EXPECT_EQ(svc_.machines["node2"]->refs, 0);
}

TEST_F(FairShareTable, UpdateAllAgesRecordsAndContributions) {
    // With interval 1, usage 3600 seconds old has lost half: 100 becomes 50.
    load(1000, 1);
    int64_t t = now() - 3600;
    merge("node1", {{"alice", 0, 100.0, 0.0, t}});
    // A record's first contribution is taken as it came.
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 100.0, 0.1);
    // Ages the contributions along with the totals. If only the totals were aged, they would no
    // longer be the sum of their parts.
    table_->update_ALL("test");
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 50.0, 0.1);
    EXPECT_NEAR(rec("USER_alice")->contributions->do_find("node1")->fs_cpu, 50.0, 0.1);
    EXPECT_GE(rec("USER_alice")->contributions->do_find("node1")->fs_time_stamp, t + 3600);
}

TEST_F(FairShareTable, LocksAreTracedTableFirstThenRecord) {
    merge("node1", {{"alice", 0, 1.0, 0.0, now()}});
    // Capturing starts after the merge, so the merge's own lock lines cannot be mistaken for those
    // of the query.
    coretest::LogCapture log(D_LOCK);
    int jx = 0;
    table_->get_used_shares("USER_alice", jx);
    std::string t = log.text();
    size_t table = t.find("Attempting to lock FairShareHashtable globalCMFairShareHashtable for write");
    size_t record = t.find("Attempting to lock FairShareData USER_alice for write");
    ASSERT_NE(table, std::string::npos);
    ASSERT_NE(record, std::string::npos);
    // The order matters: two threads taking these locks in opposite orders could each hold one and
    // wait for the other.
    EXPECT_LT(table, record);
    EXPECT_TRUE(log.contains("Got FairShareHashtable write lock"));
    EXPECT_TRUE(log.contains("Releasing lock on FairShareData USER_alice , value ="));
    EXPECT_TRUE(log.contains("Releasing lock on FairShareHashtable globalCMFairShareHashtable , value ="));
}

TEST_F(FairShareTable, MergesAndReadersRunSideBySide) {
    cmFairShare::addProcessors(10, "node1", "test");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // The readers query without pause while the main thread merges, so lookups and changes of the
    // same records overlap.
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                int jx = 0;
                table_->get_used_shares("USER_u1", jx);
                Vector<string> n;
                Vector<int> t, a, u, j;
                table_->getQueryData(n, t, a, u, j);
            }
        });
    int64_t t = now();
    for (int i = 0; i < 200; ++i) {
        // Four schedds take turns under one stamp, and equal stamps are accepted, so each report
        // replaces that schedd's last one. The final four, i = 196 to 199, leave u1 with 0, 60,
        // 120 and 180, a sum of 360.
        std::string schedd = "s" + std::to_string(i % 4);
        merge(schedd.c_str(), {{"u1", 0, 60.0 * (i % 7), 0.0, t}, {"g1", 1, 1.0, 0.0, t}});
    }
    stop = true;
    // The checks below walk the records directly, so they wait until no other thread is running.
    for (auto& th : readers) th.join();
    // The totals are the sum of each schedd's last contribution.
    double sum = 0;
    for (auto it = rec("USER_u1")->contributions->records().begin(); it != rec("USER_u1")->contributions->records().end(); ++it)
        sum += it.value()->fs_cpu;
    EXPECT_NEAR(rec("USER_u1")->fs_cpu, sum, sum * 1e-3 + 1e-6);  // the totals are aged to now
    // 200 merges leave one contribution for each schedd, not one for each report.
    EXPECT_EQ(rec("USER_u1")->contributions->size(), 4);
}
