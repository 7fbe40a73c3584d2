/*
 * Checks two small helpers of the step records in isolation. The first test files two clusters in
 * the distribution exchange of a ScaleAcrossStepData, lets the exchange time out, and follows the
 * effects through the fake services: references taken and given back, time-outs reported, states
 * logged. The second hands a QueryParms object to a ContextExprSource and evaluates expressions
 * whose variable names are the object's attributes. Services are installed for the process, so the
 * first test must uninstall its own before it ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepSubsystems.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/QueryParms.h"

namespace {
// Clusters are plain names; the services count references and time-outs.
struct FakeClusters : StepSubsystems {
    // Net count for each cluster, up by one on take and down by one on release, so 0 at the end
    // means the two were balanced.
    std::map<ZvMCluster*, int> refs;
    void cluster_ref(ZvMCluster* c, bool take) override { refs[c] += take ? 1 : -1; }
    string cluster_name(ZvMCluster* c) override { return reinterpret_cast<const char*>(c); }
};
struct TimeOuts : ScaleAcrossService {
    std::vector<ZvMCluster*> timed_out;
    void cluster_timed_out(ZvMCluster* c) override { timed_out.push_back(c); }
};
ZvMCluster* cluster(const char* n) { return reinterpret_cast<ZvMCluster*>(const_cast<char*>(n)); }
}  // namespace

TEST(ScaleAcrossStepData, ExchangeStatesTimeOutAndReleaseTheirClusters) {
    FakeClusters fc;
    install_step_subsystems(&fc);
    TimeOuts to;
    ScopedService<ScaleAcrossService> scale_across(&to);
    Semaphore lock(1, 0, 0);
    {
        // The inner scope ends the step data before the final reference checks, since its
        // destruction is what releases the clusters.
        ScaleAcrossStepData d("job.1.0", &lock);
        ScaleAcrossClusterStates& x = d.distribution;
        EXPECT_FALSE(x.isPending());
        x.clusters.push_back(new StepCluster(cluster("east"), ScaleAcross::SENT));
        x.clusters.push_back(new StepCluster(cluster("west"), ScaleAcross::RECEIVED));
        EXPECT_EQ(fc.refs[cluster("east")], 1);
        // One exchange in state SENT is enough to make the whole distribution pending; RECEIVED
        // does not count as pending.
        EXPECT_TRUE(x.isPending());
        coretest::CaptureDefault log(D_ALWAYS | D_FULLDEBUG);
        // Only the SENT cluster moves to TIMEOUT and is reported to the service; the one already
        // RECEIVED keeps its state.
        x.timeout();
        EXPECT_FALSE(x.isPending());
        ASSERT_EQ(to.timed_out.size(), 1u);
        EXPECT_EQ(to.timed_out[0], cluster("east"));
        EXPECT_EQ(x.clusters[1]->state, ScaleAcross::RECEIVED);
        EXPECT_NE(log.capture()->all().find("SA: ScaleAcrossStepCluster::state(job.1.0, east) SENT->TIMEOUT\n"),
                  std::string::npos);
        EXPECT_EQ(x.find(cluster("west")), x.clusters[1]);
        EXPECT_STREQ(ScaleAcross::arrivalStateName(ScaleAcross::NOT_FOUND), "NOT_FOUND");
    }
    EXPECT_EQ(fc.refs[cluster("east")], 0);
    EXPECT_EQ(fc.refs[cluster("west")], 0);
    install_step_subsystems(nullptr);
}

TEST(ContextExprSource, AnObjectsAttributesAreTheVariables) {
    QueryParms* q = new QueryParms(0);
    q->get_ref();
    q->query_flags = 8;
    q->user_name = "alice";
    q->userlist.insert("bob");
    ContextExprSource vars(q);
    struct Case {
        const char* expr;
        int status, value;
    } cases[] = {
        {"QueryFlags == 8", EXPR_OK, 1},
        {"QueryFlags * 2 == 16", EXPR_OK, 1},
        {"CmdParmsUserName == \"alice\"", EXPR_OK, 1},
        {"QueryUserList == \"bob\"", EXPR_OK, 1},
        {"NoSuchThing == 1", EXPR_UNDEFINED, 0},
    };
    for (const Case& c : cases) {
        ExprStatement* s = scan((std::string("X = ") + c.expr).c_str());
        ASSERT_NE(s, nullptr) << c.expr;
        int v = 0;
        int st = evaluate_bool(s, v, {&vars});
        // A negative result of the evaluation stands for an undefined variable here. The value is
        // compared only for a result of zero or more, as v has no meaning after a failure.
        EXPECT_EQ(st < 0 ? EXPR_UNDEFINED : EXPR_OK, c.status) << c.expr;
        if (st >= 0) {
            EXPECT_EQ(v, c.value) << c.expr;
        }
        free_expr(s);
    }
    q->rel_ref();
}
