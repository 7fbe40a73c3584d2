#include <gtest/gtest.h>

#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

QueryParms* round_trip(QueryParms& q) {
    NetRecordStream out(XDR_ENCODE);
    EXPECT_TRUE(q.route(out));
    EXPECT_TRUE(out.endofrecord(TRUE));
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();
    Element* got = nullptr;
    EXPECT_TRUE(Element::route_decode(in, got));
    QueryParms* r = dynamic_cast<QueryParms*>(got);
    return r;
}

TEST(QueryParms, InitialValuesAreTheDocumentedOnes) {
    QueryParms q;
    EXPECT_EQ(q.cmd_type, 0);
    EXPECT_EQ(q.query_flags, 0);
    EXPECT_EQ(q.second_word, 0);
    EXPECT_EQ(q.int1, -1);
    EXPECT_EQ(q.int2, -1);
    EXPECT_EQ(q.int3, -1);
    EXPECT_EQ(q.int4, -1);
    EXPECT_EQ(q.query_options, 0);
    for (const Vector<string>* l : {&q.userlist, &q.hostlist, &q.grouplist, &q.classlist, &q.steplist,
                                    &q.joblist, &q.list7, &q.reservationlist, &q.list9, &q.list10}) {
        EXPECT_EQ(l->size(), 0);
        EXPECT_EQ(l->increment(), 5);
    }
    EXPECT_EQ(q.requested_fields.size(), 0);
    EXPECT_EQ(q.sub_type(), ZV_KIND_QUERY_PARMS);
}

TEST(QueryParms, EveryFieldSurvivesTheWire) {
    QueryParms* q = new QueryParms(0);
    q->get_ref();
    q->user_name = "alice";
    q->query_flags = 0x1 | 0x8 | 0x10000;
    q->second_word = 7;
    Vector<string>* lists[] = {&q->userlist, &q->hostlist, &q->grouplist, &q->classlist, &q->steplist,
                               &q->joblist, &q->list7, &q->reservationlist, &q->list9, &q->list10};
    for (int i = 0; i < 10; i++)
        for (int j = 0; j <= i % 3; j++) lists[i]->insert(string("n") + string(std::to_string(i * 10 + j).c_str()));
    q->int1 = 1;
    q->int2 = 2;
    q->int3 = 3;
    q->int4 = 4;
    q->query_options = QueryParms::QUERY_OPT_CLASS_MAXJOBS;
    q->requested_fields.insert(ZV_StepQueuePosition);
    q->requested_fields.insert(40003);
    QueryParms* r = round_trip(*q);
    ASSERT_NE(r, nullptr);
    r->get_ref();
    EXPECT_EQ(r->user_name, "alice");
    EXPECT_EQ(r->query_flags, 0x10009);
    EXPECT_EQ(r->second_word, 7);
    Vector<string>* got[] = {&r->userlist, &r->hostlist, &r->grouplist, &r->classlist, &r->steplist,
                             &r->joblist, &r->list7, &r->reservationlist, &r->list9, &r->list10};
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(got[i]->size(), lists[i]->size()) << i;
        for (int j = 0; j < got[i]->size(); j++) EXPECT_EQ((*got[i])[j], (*lists[i])[j]) << i;
    }
    EXPECT_EQ(r->int1, 1);
    EXPECT_EQ(r->int2, 2);
    EXPECT_EQ(r->int3, 3);
    EXPECT_EQ(r->int4, 4);
    EXPECT_EQ(r->query_options, 1);
    ASSERT_EQ(r->requested_fields.size(), 2);
    EXPECT_EQ(r->requested_fields[0], ZV_StepQueuePosition);
    EXPECT_EQ(r->requested_fields[1], 40003);
    r->rel_ref();
    q->rel_ref();
}

TEST(QueryParms, RefreshMarkerIsExactlyAllJobsForTheOneHelperName) {
    struct Case {
        int flags;
        std::vector<const char*> users;
        bool marker;
    } cases[] = {
        {0x1, {"qryhelper"}, true},
        {0x1, {"qryhelper", "x"}, false},
        {0x1, {"x", "qryhelper"}, false},
        {0x1, {}, false},
        {0x1, {"QRYHELPER"}, false},
        {0x1, {"qryhelpe"}, false},
        {0x1 | 0x8, {"qryhelper"}, false},
        {0x1 | 0x10000, {"qryhelper"}, false},
        {0x8, {"qryhelper"}, false},
        {0, {"qryhelper"}, false},
    };
    for (const Case& c : cases) {
        QueryParms q;
        q.query_flags = c.flags;
        for (const char* u : c.users) q.userlist.insert(string(u));
        EXPECT_EQ(q.is_refresh_marker(), c.marker) << c.flags << " " << c.users.size();
    }
    QueryParms m;
    m.userlist.insert("someone");
    m.set_refresh_marker();
    EXPECT_TRUE(m.is_refresh_marker());
}

TEST(QueryParms, QueuePositionsWantedWithNoFieldsOrEitherPositionField) {
    struct Case {
        std::vector<int> fields;
        bool wanted;
    } cases[] = {
        {{}, true},
        {{40114}, true},
        {{40115}, true},
        {{40003, 40115}, true},
        {{40003}, false},
        {{40113, 40116}, false},
    };
    for (const Case& c : cases) {
        QueryParms q;
        for (int f : c.fields) q.requested_fields.insert(f);
        EXPECT_EQ(q.wants_queue_positions(), c.wanted) << c.fields.size();
    }
}

TEST(QueryParms, RouteFlagsCarryKindAndRequestNumber) {
    auto rf = [](unsigned kind, unsigned req) { return (3u << 28) | (kind << 24) | req; };
    EXPECT_EQ(QueryParms::ROUTE_JOB_QUERY, rf(1, 31));
    EXPECT_EQ(QueryParms::ROUTE_JOB_QUERY_SCHEDD, rf(1, 147));
    EXPECT_EQ(QueryParms::ROUTE_MACHINE_QUERY, rf(8, 32));
    EXPECT_EQ(QueryParms::ROUTE_CLUSTER_QUERY, rf(8, 18));
    EXPECT_EQ(QueryParms::ROUTE_CLASS_QUERY, rf(8, 119));
}

}  // namespace
