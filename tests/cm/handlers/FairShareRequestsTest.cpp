/*
 * Checks how the fair share requests are answered: usage data from a schedd, queries, and the
 * save, reset and restore orders. A builder encodes a request body into an in-memory stream,
 * identify() gives it a user and uid, the handler runs on it, and the test reads back the integers
 * answered and looks at the shared table. That order matters, since the handler judges the
 * identity set before the run. Orders meant for schedds pile up in svc_.orders, and answer_orders
 * runs them against a made-up acknowledgement, so a test can compare the table before and after
 * it. Saved files go to a scratch directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "../records/FairShareTestSupport.h"
#include "HandlerTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/handlers/FairShareRequests.h"
#include "zvapi/core/LimitedLogCheck.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/core/Thread.h"

using namespace fstest;
using namespace handlertest;

namespace {
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// The body of request 153: the table's name and its records.
RequestStream data_request(FairShareHashtable* t, const char* name = "schedd_table", bool truncate = false) {
    // The lambda captures by reference and the callers delete the table as soon as this returns,
    // so the body has to be encoded inside the RequestStream constructor. A lambda run later would
    // read dead objects.
    return RequestStream([&](ZvStream& s) {
        string n = name;
        s.route(n);
        if (truncate) {
            // Announces one record more than follows: with alice and bob in the table the count is
            // 3, and the reader runs out of data at the third.
            int count = t->size() + 1;
            s.route(count);
            for (auto it = t->records().begin(); it != t->records().end(); ++it) it.value()->routeFastPath(s);
        } else {
            t->routeFastPath(s, "test");
        }
    });
}

// claimed is the user name inside the parameters. It is separate from the identity that identify()
// gives the stream, so a test can make the two disagree.
RequestStream query_request(unsigned flags, std::vector<const char*> users, std::vector<const char*> groups,
                            const char* claimed = "") {
    return RequestStream([&](ZvStream& s) {
        QueryParms* q = new QueryParms(0);
        // The reference is held only while the parameters are encoded, and q is not touched once
        // it is given back.
        q->get_ref();
        q->user_name = claimed;
        q->query_flags = flags;
        for (const char* u : users) q->userlist.insert(u);
        for (const char* g : groups) q->grouplist.insert(g);
        q->route(s);
        q->rel_ref();
    });
}

// Used below in three ways: op 1 with a file saves the table, op 0 with a file restores it, and op
// 0 without one resets it. A null file leaves file_name_given at 0, while an empty string still
// counts as a name given.
RequestStream order_request(int op, const char* file, bool savedir = true) {
    return RequestStream([&](ZvStream& s) {
        ZvFairShareParms* p = new ZvFairShareParms(0);
        p->get_ref();
        p->operation = op;
        p->savedir_given = savedir ? 1 : 0;
        p->file_name = file ? file : "";
        p->file_name_given = file ? 1 : 0;
        p->route(s);
        p->rel_ref();
    });
}

// Takes only the first integer of the answer; a test that needs what follows calls reply() itself.
// The value starts at -999, which no test expects, so an answer without an integer cannot pass for
// a real code.
int reply_int(RequestStream& rs) {
    auto r = rs.reply();
    int v = -999;
    EXPECT_TRUE(r->route(v));
    return v;
}
}  // namespace

class FairShareRequests : public FairShareFixture {
protected:
    void SetUp() override {
        FairShareFixture::SetUp();
        // The first number is the total, where 0 turns fair share off, and the second is the
        // interval that the handlers report back. Tests that call load again without the third
        // argument do not pass this directory.
        load(1000, 5, "FAIR_SHARE_DIR = " + dir_.path() + "/fs\n");
    }
    coretest::ScratchDir dir_{"zvfsreq"};
    std::string fsdir() { return dir_.path() + "/fs"; }

    // Runs the orders the handler queued, each answered with `ack`.
    void answer_orders(int ack) {
        // The list is not emptied, so a second call runs the same transactions again. The restore
        // test depends on this to refuse its orders first and acknowledge them afterwards.
        for (auto& o : svc_.orders) {
            // The order writes its record; the schedd's answer is read after.
            auto* t = static_cast<FairShareOrderOutboundTransaction*>(o.second);
            std::string answer;
            {
                NetRecordStream a(XDR_ENCODE);
                a.route(ack);
                // TRUE flushes the record at once; without it memory_bytes() could miss an
                // acknowledgement still in the buffer.
                a.endofrecord(TRUE);
                answer = a.memory_bytes();
            }
            NetRecordStream s(answer.data(), static_cast<int>(answer.size()));
            // The stream is built over the bytes to be read, so it has to be turned to writing for
            // the order that goes out first.
            s.encode();
            // Keeps the transaction alive past a release made during the run, because svc_.orders
            // still points to it and the tests look at it again.
            t->get_ref("test");
            t->executeCommand(s);
            Thread::loseControl();
            t->rel_ref("test");
        }
    }
};

// Data accepted are acknowledged with the interval, 5 from SetUp, so a positive answer means
// success. A record of type 0 named alice is filed as USER_alice, and her usage is kept as a
// contribution of node1.
TEST_F(FairShareRequests, DataFromAScheddIsMergedAndAcknowledgedWithTheInterval) {
    FairShareHashtable* t = received({{"alice", 0, 90.0, 0.0, now()}});
    RequestStream rs = data_request(t);
    delete t;
    rs.identify("zorv", 1000);
    run_request<SendFairShareDataInboundTransaction>(rs);
    EXPECT_EQ(reply_int(rs), 5);
    ASSERT_NE(rec("USER_alice"), nullptr);
    EXPECT_EQ(rec("USER_alice")->fs_cpu, 90.0);
    EXPECT_NE(rec("USER_alice")->contributions->do_find("node1"), nullptr);
}

// -1 tells the sender that its data were refused, and 0 that fair share is off. Either way neither
// a record nor a contributing schedd may be left in the table.
TEST_F(FairShareRequests, DataRefusedFromOthersFailedOrWhileOff) {
    struct Case {
        const char* why;
        const char* user;
        uid_t uid;
        const char* machine;
        bool truncate;
        bool on;
        int ack;
    } cases[] = {
        {"not a daemon user", "mallory", 1001, "node1", false, true, -1},
        {"not a schedd machine", "zorv", 1000, "node3", false, true, -1},
        {"unknown machine", "root", 0, "", false, true, -1},
        {"records cut short", "zorv", 1000, "node1", true, true, -1},
        {"fair share off", "zorv", 1000, "node1", false, false, 0},
    };
    for (const Case& c : cases) {
        load(c.on ? 1000 : 0, 5);
        svc_.requester = c.machine;
        // Two records, so that the truncated body still carries complete ones: those must not be
        // merged either when the rest fails to decode.
        FairShareHashtable* t = received({{"alice", 0, 90.0, 0.0, now()}, {"bob", 0, 1.0, 0.0, now()}});
        RequestStream rs = data_request(t, "x", c.truncate);
        delete t;
        rs.identify(c.user, c.uid);
        run_request<SendFairShareDataInboundTransaction>(rs);
        EXPECT_EQ(reply_int(rs), c.ack) << c.why;
        EXPECT_EQ(table_->size(), 0) << c.why;
        EXPECT_EQ(table_->contributing_schedds.size(), 0u) << c.why;
    }
}

// The driver refuses a sender that is not a schedd daemon before the
// handler runs; the schedd still reads its answer, -1.
TEST_F(FairShareRequests, DataRefusedByTheDriverIsAnsweredMinusOne) {
    // The senders fail on different grounds, mallory for the user and root for the machine, and
    // the log line must tell which.
    struct Case {
        const char* user;
        uid_t uid;
        const char* line;
    } cases[] = {
        {"mallory", 1001, "Request sendFairShareData (153) refused: mallory is not a daemon of the cluster."},
        {"root", 0, "Request sendFairShareData (153) refused: root is not on a machine of the cluster."},
    };
    for (const Case& c : cases) {
        FairShareHashtable* t = received({{"alice", 0, 90.0, 0.0, now()}});
        RequestStream rs = data_request(t);
        delete t;
        rs.identify(c.user, c.uid);
        coretest::LogCapture log;
        // The driver returns 0 although it refuses the request, so the refusal shows only in the
        // log and in the -1 sent back.
        EXPECT_EQ(CommandDriver<SendFairShareDataInboundTransaction>::run(
                      rs.stream(), nullptr, const_cast<RequestEntry*>(request_entry(FAIRSHARE_DATA_REQUEST))),
                  0)
            << c.user;
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(reply_int(rs), -1) << c.user;
        EXPECT_EQ(table_->size(), 0) << c.user;
    }
}

TEST_F(FairShareRequests, RefusalsRepeatedAreLimited) {
    FairShareHashtable* t = received({{"alice", 0, 90.0, 0.0, now()}});
    // Each call makes a complete request on a new stream, as one stream serves one request. The
    // table is encoded again every time and can be deleted only after the flood.
    auto data = [&] {
        RequestStream rs = data_request(t);
        rs.identify("mallory", 1001);
        run_request<SendFairShareDataInboundTransaction>(rs);
        EXPECT_EQ(reply_int(rs), -1);
    };
    EXPECT_TRUE(coretest::floods_limited(data, "Refused fair share data from node1 (user mallory)", "local"));
    delete t;
    auto query = [&] {
        RequestStream rs = query_request(8, {"alice"}, {});
        rs.identify("mallory", 1001);
        run_request<QueryFairShareInboundTransaction>(rs);
        EXPECT_EQ(reply_int(rs), -41);
    };
    EXPECT_TRUE(coretest::floods_limited(
        query, "QueryFairShareCmd: API_NO_PERMISSION: mallory is not a Zorvane administrator.", "local"));
    auto order = [&] {
        RequestStream rs = order_request(1, "x");
        rs.identify("mallory", 1001);
        run_request<FairShareOrderInboundTransaction>(rs);
        EXPECT_EQ(reply_int(rs), -41);
    };
    // One refused order logs two lines, its arrival and its refusal. Each is checked with a flood
    // of its own, since limiting one says nothing about the other.
    EXPECT_TRUE(coretest::floods_limited(order, "FAIRSHARE: Got FairShareOrderCmd from API", "local"));
    EXPECT_TRUE(coretest::floods_limited(
        order, "FairShareOrderCmd: API_NO_PERMISSION: mallory is not a Zorvane administrator.", "local"));
    EXPECT_EQ(table_->size(), 0);
}

TEST_F(FairShareRequests, QueryAnswersAdministratorsOnly) {
    cmFairShare::addProcessors(10, "node1", "test");
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}, {"staff", 1, 600.0, 0.0, now()}});

    RequestStream no = query_request(8, {"alice"}, {});
    no.identify("mallory", 1001);
    run_request<QueryFairShareInboundTransaction>(no);
    {
        // A requester without permission gets -41 and then an ending integer of 0, whereas the
        // answered query below and the undecodable one in the next test end with 1.
        auto r = no.reply();
        int n = 0, ending = -1;
        ASSERT_TRUE(r->route(n));
        EXPECT_EQ(n, -41);
        ASSERT_TRUE(r->route(ending));
        EXPECT_EQ(ending, 0);
        int more = 0;
        EXPECT_FALSE(r->route(more));  // nothing else
    }
    // A claimed name that is not the requester's is refused too.
    RequestStream forged = query_request(8, {"alice"}, {}, "someone");
    forged.identify("admin", 1002);
    run_request<QueryFairShareInboundTransaction>(forged);
    EXPECT_EQ(reply_int(forged), -41);

    // Flag 8 goes with the user list and 16 with the group list. The claimed name matches the
    // identity here; an empty one is accepted too, as the last query of this test shows.
    RequestStream yes = query_request(8 | 16, {"alice", "carol"}, {"staff"}, "admin");
    yes.identify("admin", 1002);
    run_request<QueryFairShareInboundTransaction>(yes);
    auto r = yes.reply();
    int n = 0, t = 0, total = 0, interval = 0, ending = -1;
    // The answer is read in its wire order: number of entries, time, total, interval, five
    // parallel vectors, ending integer. The && chains keep that order and stop at the first
    // failure.
    ASSERT_TRUE(r->route(n));
    EXPECT_EQ(n, 3);
    ASSERT_TRUE(r->route(t) && r->route(total) && r->route(interval));
    EXPECT_NEAR(t, now(), 5);
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(interval, 5);
    Vector<string> names;
    Vector<int> types, alloc, used, jx;
    ASSERT_TRUE(names.route(*r) && types.route(*r) && alloc.route(*r) && used.route(*r) && jx.route(*r));
    // carol has no record but was asked for by name, so she gets an entry and the count is 3.
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(names[0], "alice");
    EXPECT_EQ(names[1], "carol");
    EXPECT_EQ(names[2], "staff");
    EXPECT_EQ(types[2], 1);
    // Index i means the same name in every vector. The used values are whole numbers: usage of
    // 150.0 and 600.0 is answered as 2 and 10, not in the exact ratio of 1 to 4.
    EXPECT_EQ(alloc[0], 10);
    EXPECT_EQ(used[0], 2);
    EXPECT_EQ(used[2], 10);
    ASSERT_TRUE(r->route(ending));
    EXPECT_EQ(ending, 1);
    EXPECT_EQ(yes.stream().routeFlag(), 0u);

    // Flag 1: one entry per record.
    RequestStream all = query_request(1, {}, {});
    all.identify("admin", 1002);
    run_request<QueryFairShareInboundTransaction>(all);
    // The two are alice and staff; asking for carol above did not create a record for her.
    EXPECT_EQ(reply_int(all), 2);
}

TEST_F(FairShareRequests, QueryAndOrderRefusals) {
    // Each case leaves a single condition unmet, so the code tells which test refused, and the
    // query and the order must agree on it.
    struct Case {
        const char* why;
        int sched, total;
        int code;
    } cases[] = {{"hold-and-defer scheduler", 0, 1000, -39}, {"fair share off", 1, 0, -40}};
    for (const Case& c : cases) {
        kind_.set_kind(c.sched);
        load(c.total, 5);
        RequestStream q = query_request(1, {}, {});
        q.identify("admin", 1002);
        run_request<QueryFairShareInboundTransaction>(q);
        EXPECT_EQ(reply_int(q), c.code) << c.why;
        RequestStream o = order_request(1, "saved");
        o.identify("admin", 1002);
        run_request<FairShareOrderInboundTransaction>(o);
        EXPECT_EQ(reply_int(o), c.code) << c.why;
    }
    // Back to a working scheduler and total, so that the codes below speak of the requester and
    // the parameters rather than of the setup.
    kind_.set_kind(SCHEDULER_BACKFILL);
    load(1000, 5);
    RequestStream o = order_request(1, "saved");
    o.identify("mallory", 1001);
    run_request<FairShareOrderInboundTransaction>(o);
    EXPECT_EQ(reply_int(o), -41);
    // Undecodable parameters.
    RequestStream junk([](ZvStream& s) {
        int x = 12345;
        s.route(x);
    });
    // An administrator sends this one, so the refusal is not about rights and the body is all that
    // is wrong with it.
    junk.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(junk);
    EXPECT_EQ(reply_int(junk), -6);
    // A query whose parameters do not decode is refused, not answered
    // from what was read: -6, then the ending integer alone.
    RequestStream qjunk([](ZvStream& s) {
        int x = 12345;
        s.route(x);
    });
    qjunk.identify("admin", 1002);
    {
        coretest::LogCapture log;
        run_request<QueryFairShareInboundTransaction>(qjunk);
        EXPECT_TRUE(log.contains("QueryFairShareCmd: API_CANT_TRANSMIT")) << log.text();
    }
    auto r = qjunk.reply();
    int n = 0, ending = -1, more = 0;
    ASSERT_TRUE(r->route(n) && r->route(ending));
    EXPECT_EQ(n, -6);
    EXPECT_EQ(ending, 1);
    EXPECT_FALSE(r->route(more));
    EXPECT_GE(svc_.taps, 1);  // every order handler asks for a cycle
}

TEST_F(FairShareRequests, SaveWritesOnlyInsideTheDirectory) {
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}});
    RequestStream o = order_request(1, "fs.save");
    o.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(o);
    EXPECT_EQ(reply_int(o), 0);
    std::string p = fsdir() + "/fs.save";
    ASSERT_TRUE(std::filesystem::exists(p));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 lets the owner alone read and write the saved usage.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary is left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(fsdir())) (void)e, ++files;
    EXPECT_EQ(files, 1);

    // Paths with a slash, the parent directory and the empty name all get -43. The empty one is
    // sent as a name given, so it must not pass for an order without a file.
    for (const char* bad : {"../escape", "/etc/passwd", "a/b", "..", ""}) {
        RequestStream b = order_request(1, bad);
        b.identify("admin", 1002);
        run_request<FairShareOrderInboundTransaction>(b);
        EXPECT_EQ(reply_int(b), -43) << bad;
    }
    // The save directory is fs under the scratch directory, so ../escape would have landed here.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape"));
    // Even a plain name is refused when the order does not say that a save directory was given,
    // although the configuration loaded in SetUp names one.
    RequestStream nodir = order_request(1, "x", false);
    nodir.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(nodir);
    EXPECT_EQ(reply_int(nodir), -43);
}

TEST_F(FairShareRequests, ResetClearsAndOrdersEveryScheddUp) {
    svc_.add("node1");
    svc_.add("node2");
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}});
    merge("node2", {{"bob", 0, 15.0, 0.0, now()}});
    RequestStream o = order_request(0, nullptr);
    o.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(o);
    EXPECT_EQ(reply_int(o), 0);
    // The table is already empty while the orders are still waiting in the list: a reset, unlike a
    // restore, does not depend on the schedds' acknowledgements.
    EXPECT_EQ(table_->size(), 0);
    ASSERT_EQ(svc_.orders.size(), 2u);
    for (auto& ord : svc_.orders)
        EXPECT_EQ(static_cast<FairShareOrderOutboundTransaction*>(ord.second)->order_code, 0);
    EXPECT_EQ(svc_.machines["node1"]->refs, 0);  // released after the orders
}

TEST_F(FairShareRequests, RestoreWaitsForTheFirstScheddsAcknowledgement) {
    svc_.add("node1");
    svc_.add("node2");
    svc_.add("node3x");
    int64_t t = now();
    merge("node1", {{"alice", 0, 150.0, 0.0, t}});
    merge("node2", {{"bob", 0, 15.0, 0.0, t}});
    merge("node3x", {{"carol", 0, 1.0, 0.0, t}});
    RequestStream s = order_request(1, "snap");
    s.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(s);
    ASSERT_EQ(reply_int(s), 0);
    // Moves the clock on by a second, so that the next record for alice is newer than the saved
    // one, which carries the time t.
    sleep(1);
    merge("node1", {{"alice", 0, 999.0, 0.0, now()}});

    // A schedd down: refused, nothing changed or sent.
    svc_.machines["node2"]->up = false;
    RequestStream r1 = order_request(0, "snap");
    r1.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(r1);
    EXPECT_EQ(reply_int(r1), -38);
    EXPECT_EQ(svc_.orders.size(), 0u);
    // A schedd's newer figure replaces its older one: 999.0 stands, not 150.0 + 999.0.
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 999.0, 1e-6);
    svc_.machines["node2"]->up = true;

    RequestStream missing = order_request(0, "nothere");
    missing.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(missing);
    // All the schedds are up again, so -42 is about the file alone.
    EXPECT_EQ(reply_int(missing), -42);

    RequestStream r = order_request(0, "snap");
    r.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(r);
    EXPECT_EQ(reply_int(r), 0);
    ASSERT_EQ(svc_.orders.size(), 3u);
    int restores = 0;
    for (auto& ord : svc_.orders) restores += static_cast<FairShareOrderOutboundTransaction*>(ord.second)->order_code;
    // Codes are summed over the three orders: a sum of 1 with the first order at 1 leaves 0, a
    // reset, for the other two. One schedd thus receives all three saved records and the others
    // start empty, so the usage is not held several times over.
    EXPECT_EQ(restores, 1);
    auto* first = static_cast<FairShareOrderOutboundTransaction*>(svc_.orders[0].second);
    EXPECT_EQ(first->order_code, 1);
    EXPECT_EQ(first->table->size(), 3);
    // Kept until acknowledged.
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 999.0, 1e-6);

    // A refused acknowledgement changes nothing; 0 puts the saved usage in
    // as the first schedd's.
    answer_orders(1);
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 999.0, 1e-6);
    // Runs the same three orders a second time, now with the acknowledgement that lets the restore
    // go through.
    answer_orders(0);
    ASSERT_NE(rec("USER_alice"), nullptr);
    EXPECT_NEAR(rec("USER_alice")->fs_cpu, 150.0, 0.1);
    EXPECT_EQ(table_->size(), 3);
    // bob's usage came from node2 before the save. After the restore it counts as a contribution
    // of whichever schedd got the first order.
    EXPECT_NE(rec("USER_bob")->contributions->do_find(svc_.orders[0].first), nullptr);
}

TEST_F(FairShareRequests, OrderToAScheddOnTheWire) {
    FairShareHashtable* t = received({{"alice", 0, 5.0, 1.0, 1000}}, "restored");
    FairShareOrderOutboundTransaction* o = new FairShareOrderOutboundTransaction(1, t, "node1");
    // This reference keeps the order alive after the run, so that its status can still be read.
    o->get_ref("test");
    NetRecordStream s(XDR_ENCODE);
    o->executeCommand(s);  // no answer: the order fails, nothing merged
    Thread::loseControl();
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(table_->size(), 0);
    NetRecordStream in(s.memory_bytes().data(), static_cast<int>(s.memory_bytes().size()));
    // A record stream has to be moved to the start of its first record before anything can be
    // decoded from it.
    in.skiprecord();
    int header[8];
    for (int& h : header) ASSERT_TRUE(in.route(h));  // the request header
    // The low 24 bits of the last header word hold the request number, 155 for an order to a
    // schedd; the top byte is masked off.
    EXPECT_EQ(header[7] & 0xffffff, 155);
    int code = -1;
    string name;
    FairShareHashtable back("back");
    // After the header come the order code, the table's name and its records, the same body as
    // request 153 with a code in front.
    ASSERT_TRUE(in.route(code) && in.route(name) && back.routeFastPath(in, "test"));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(name, "restored");
    EXPECT_EQ(back.do_find("USER_alice")->fs_jxu, 1.0);
    EXPECT_EQ(o->reInit(), 1);
    o->rel_ref("test");
}

TEST_F(FairShareRequests, LinksInTheDirectoryLeadNowhereElse) {
    svc_.add("node1");
    merge("node1", {{"alice", 0, 150.0, 0.0, now()}});
    std::filesystem::create_directories(fsdir());
    // A save over a link replaces the link; the file it named is untouched.
    const std::string outside = dir_.path() + "/outside";
    std::ofstream(outside) << "keep";
    // A save that simply opened this name for writing would follow the link and overwrite the text
    // outside.
    ASSERT_EQ(::symlink(outside.c_str(), (fsdir() + "/snap").c_str()), 0);
    RequestStream s = order_request(1, "snap");
    s.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(s);
    EXPECT_EQ(reply_int(s), 0);
    EXPECT_EQ(coretest::slurp(outside), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(fsdir() + "/snap"));
    // A restore never follows a link out of the directory.
    ASSERT_EQ(::symlink((fsdir() + "/snap").c_str(), (fsdir() + "/via-link").c_str()), 0);
    // The link leads to the good file just saved in the same directory, so it is refused for being
    // a link and not for its content or place. The code is the one for a missing file.
    RequestStream r = order_request(0, "via-link");
    r.identify("admin", 1002);
    run_request<FairShareOrderInboundTransaction>(r);
    EXPECT_EQ(reply_int(r), -42);
    EXPECT_EQ(svc_.orders.size(), 0u);
}
