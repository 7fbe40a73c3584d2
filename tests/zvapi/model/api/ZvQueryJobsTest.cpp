// The job query class: its selections, its request body at every peer
// version and its reading of an answer.
#include <gtest/gtest.h>

#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// The null entry ends the list, so a selection that takes it holds two names. The const_cast is
// needed because a string literal does not convert to the plain char* this array is made of.
char* words[] = {const_cast<char*>("h.1"), const_cast<char*>("h.2"), nullptr};

}  // namespace

TEST(ZvQueryJobsTest, SelectionsFillTheirLists) {
    ZvQueryJobs q;
    EXPECT_EQ(q.setRequest(ZvQueryJobs::QUERY_JOBID, words, 0, 0), 0);
    EXPECT_EQ(q.setRequest(ZvQueryJobs::QUERY_USER, words, 0, 0), 0);
    // The second selection is added to the first: the flags are or-ed together and each kind of
    // name goes to its own list, so the step list stays empty.
    EXPECT_EQ(q.parms().query_flags, ZvQueryJobs::QUERY_JOBID | ZvQueryJobs::QUERY_USER);
    EXPECT_EQ(q.parms().joblist.size(), 2);
    EXPECT_EQ(q.parms().userlist.size(), 2);
    EXPECT_EQ(q.parms().steplist.size(), 0);
    // A selection value the class does not take is answered with -1.
    EXPECT_EQ(q.setRequest(0x4000000, words, 0, 0), -1);
    // A selection of 0 starts over: it succeeds without names and drops the flags and the names
    // gathered so far.
    EXPECT_EQ(q.setRequest(0, nullptr, 0, 0), 0);
    EXPECT_EQ(q.parms().query_flags, 0);
    EXPECT_EQ(q.parms().joblist.size(), 0);
    // The count starts at -1 so that the 0 expected below must have been written by getObjs.
    int n = -1, st = 0;
    // Nothing selected: nothing sent.
    EXPECT_EQ(q.getObjs(ZvQueryJobs::DAEMON_CM, "localhost", &n, &st), nullptr);
    EXPECT_EQ(st, ZvQueryJobs::STATUS_BAD_REQUEST);
    EXPECT_EQ(n, 0);
}

TEST(ZvQueryJobsTest, RequestBodyDecodesAtEveryPeerVersion) {
    for (int version : {0, 211, 212, 213}) {
        ZvQueryJobs q;
        q.setRequest(ZvQueryJobs::QUERY_STEPID, words, 0, 0);
        q.parms().user_name = "alice";
        q.parms().requested_fields.insert(40005);
        NetRecordStream w(XDR_ENCODE);
        // The writer and the reader are given the same peer version, so the body is read in the
        // form it was written in.
        w.setPeerVersion(version);
        ASSERT_TRUE(q.encodeRequest(w) && w.endofrecord(TRUE)) << version;
        NetRecordStream r(w.memory_bytes().data(), static_cast<int>(w.memory_bytes().size()));
        r.setPeerVersion(version);
        // A record stream has to be moved to the start of a record before anything is decoded from
        // it.
        ASSERT_TRUE(r.skiprecord());
        // Starting from null makes the decoder create the object; the cast below then shows which
        // class it chose.
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r, e)) << version;
        auto* p = dynamic_cast<QueryParms*>(e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->query_flags, ZvQueryJobs::QUERY_STEPID);
        ASSERT_EQ(p->steplist.size(), 2);
        EXPECT_EQ(p->steplist[1], string("h.2"));
        EXPECT_EQ(p->user_name, string("alice"));
        ASSERT_EQ(p->requested_fields.size(), 1);
        EXPECT_EQ(p->requested_fields[0], 40005);
        Element::free_decoded(e);
    }
}

TEST(ZvQueryJobsTest, ReadsJobsUpToTheEndingInteger) {
    SampleJobs sample;
    sample.schedd = "s1";
    sample.jobs = 3;
    sample.steps = 2;
    // The same three jobs are sent twice, ended once by an integer element holding 0 and once by a
    // bare int holding 1. The reader has to accept both endings, and administrator() returns the
    // value received.
    for (int plain : {0, 1}) {
        NetRecordStream w(XDR_ENCODE);
        for (int j = 0; j < sample.jobs; ++j) {
            Job* job = sample.make(j);
            Element* e = job;
            ASSERT_TRUE(w.route(e));
            delete job;
        }
        if (plain) {
            int admin = 1;
            ASSERT_TRUE(w.route(admin));  // the ending integer as a plain int
        } else {
            IntegerElement admin(0);
            ASSERT_TRUE(admin.route(w));
        }
        ASSERT_TRUE(w.endofrecord(TRUE));
        NetRecordStream r(w.memory_bytes().data(), static_cast<int>(w.memory_bytes().size()));
        ASSERT_TRUE(r.skiprecord());
        ZvQueryJobs q;
        ASSERT_EQ(q.readAnswer(r), 1);
        EXPECT_EQ(q.administrator(), plain);
        int n = 0;
        for (Job* j = q.nextObj(); j; j = q.nextObj()) {
            EXPECT_EQ(j->stepCount(), 2);
            n++;
        }
        EXPECT_EQ(n, 3);
    }
    // An answer that breaks off keeps what was read and says so.
    NetRecordStream w(XDR_ENCODE);
    Job* job = sample.make(0);
    Element* e = job;
    ASSERT_TRUE(w.route(e));
    delete job;
    // The record ends after one job without the ending integer, so readAnswer returns 0 where a
    // complete answer gives 1.
    ASSERT_TRUE(w.endofrecord(TRUE));
    NetRecordStream r(w.memory_bytes().data(), static_cast<int>(w.memory_bytes().size()));
    ASSERT_TRUE(r.skiprecord());
    ZvQueryJobs q;
    EXPECT_EQ(q.readAnswer(r), 0);
}
