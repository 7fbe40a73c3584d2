// The job-control parameter objects travel whole: every field survives a
// round trip through the factory, and each kind makes its own class.
#include <gtest/gtest.h>

#include <string>

#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

Vector<string> names(std::initializer_list<const char*> v) {
    Vector<string> out;
    for (const char* x : v) out.insert(string(x));
    return out;
}

// Turns the list into standard strings, so that a whole list is compared at once, order included,
// and a mismatch is printed readably.
std::vector<std::string> plain(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].c_str());
    return out;
}

// Encodes `p`, decodes the record with the context factory, and hands the
// object made to `check` (null when decoding failed).
template <class P, class Check>
void round_trip(P& p, Check check) {
    NetRecordStream out(XDR_ENCODE);
    // A failed ASSERT leaves only this helper: the check is then skipped and the test goes on with
    // the next kind.
    ASSERT_TRUE(p.route(out));
    ASSERT_TRUE(out.endofrecord(TRUE));
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();
    in.decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    // The factory picks the class from the kind number in the record, so a kind registered for the
    // wrong class shows up as null here.
    P* got = dynamic_cast<P*>(e);
    ASSERT_NE(got, nullptr) << "kind " << p.sub_type() << " made another class";
    check(*got);
    // Frees the object after the check has run, so a check must not keep a pointer or reference
    // into it.
    Element::free_decoded(e);
}

TEST(JobControlParms, EveryFieldTravels) {
    // Once is enough for all the kinds below; without it the factory could not make them.
    register_policy_specifications();
    using V = std::vector<std::string>;

    ZvHoldParms h(0);
    h.user_name = "ann";
    h.hold_type = ZvHoldParms::HOLD_SYSTEM;
    h.userlist = names({"ann", "bob"});
    h.hostlist = names({"h1"});
    h.steplist = names({"h1.1.0"});
    h.joblist = names({"h1.2"});
    // The checks compare with plain numbers and not with the constants that were set, here 1 for
    // HOLD_SYSTEM. Renumbering a constant, which would change what peers receive, therefore fails
    // the test.
    round_trip(h, [](ZvHoldParms& g) {
        EXPECT_EQ(g.user_name, "ann");
        EXPECT_EQ(g.hold_type, 1);
        EXPECT_EQ(plain(g.userlist), (V{"ann", "bob"}));
        EXPECT_EQ(plain(g.hostlist), (V{"h1"}));
        EXPECT_EQ(plain(g.steplist), (V{"h1.1.0"}));
        EXPECT_EQ(plain(g.joblist), (V{"h1.2"}));
    });

    ZvCancelParms c(0);
    c.steplist = names({"a.1.0", "a.1.1"});
    c.message = "gone";
    round_trip(c, [](ZvCancelParms& g) {
        EXPECT_EQ(plain(g.steplist), (V{"a.1.0", "a.1.1"}));
        // A list that was never filled arrives empty, and does not pick up entries of the steplist
        // sent with it.
        EXPECT_EQ(g.userlist.size(), 0);
        EXPECT_EQ(g.message, "gone");
    });

    ZvPrioParms p(0);
    p.prio_type = ZvPrioParms::PRIO_RELATIVE;
    // Negative on purpose: a relative priority can lower a job, so the sign has to survive.
    p.prio_value = -20;
    p.joblist = names({"a.3"});
    round_trip(p, [](ZvPrioParms& g) {
        EXPECT_EQ(g.prio_type, 1);
        EXPECT_EQ(g.prio_value, -20);
        EXPECT_EQ(plain(g.joblist), (V{"a.3"}));
    });

    ZvFavorjobParms fj(0);
    fj.favor_type = UNFAVOR;
    fj.steplist = names({"a.1.0"});
    round_trip(fj, [](ZvFavorjobParms& g) {
        EXPECT_EQ(g.favor_type, 1);
        EXPECT_EQ(plain(g.steplist), (V{"a.1.0"}));
    });

    ZvFavoruserParms fu(0);
    fu.userlist = names({"bob"});
    round_trip(fu, [](ZvFavoruserParms& g) {
        // favor_type is left as constructed, and 0 is the favor side, against the 1 that UNFAVOR
        // gave above.
        EXPECT_EQ(g.favor_type, 0);
        EXPECT_EQ(plain(g.userlist), (V{"bob"}));
    });

    // Carries one step in step_id, beside the host list, where the other job parameters above use
    // a steplist.
    ZvPreemptParms pr(0);
    pr.step_id = "a.1.0";
    pr.preempt_type = ZvPreemptParms::RESUME;
    pr.method = PREEMPT_USER_HOLD;
    pr.hostlist = names({"h2"});
    round_trip(pr, [](ZvPreemptParms& g) {
        EXPECT_EQ(g.step_id, "a.1.0");
        EXPECT_EQ(g.preempt_type, 1);
        EXPECT_EQ(g.method, 4);
        EXPECT_EQ(plain(g.hostlist), (V{"h2"}));
    });

    ZvDaemonInfoParms d(0);
    d.data_kinds = ZvDaemonInfoParms::DAEMON_INFO;
    round_trip(d, [](ZvDaemonInfoParms& g) { EXPECT_EQ(g.data_kinds, 0x80); });
}

TEST(JobControlParms, PreemptMethodNames) {
    struct Case {
        const char* text;
        int method;
        const char* name;
    };
    // The codes are two letters, and the upper-case UH shows that case does not matter for it. The
    // numbers are the values that travel in the method field.
    const Case cases[] = {
        {"su", 0, "suspend"}, {"vc", 1, "vacate"},      {"rm", 2, "remove"},
        {"sh", 3, "system hold"}, {"UH", 4, "user hold"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preemptMethodEnum(c.text), c.method) << c.text;
        EXPECT_STREQ(preemptMethodName(c.method), c.name);
    }
    // The long names are for output: text from preemptMethodName is not accepted back, and like
    // empty or null text it gives -1.
    EXPECT_EQ(preemptMethodEnum("suspend"), -1);
    EXPECT_EQ(preemptMethodEnum(""), -1);
    EXPECT_EQ(preemptMethodEnum(nullptr), -1);
    // 5 is one past the last method and -1 is what a failed lookup returns, so that result can be
    // passed on and still yields a printable name.
    EXPECT_STREQ(preemptMethodName(5), "unknown");
    EXPECT_STREQ(preemptMethodName(-1), "unknown");
}

}  // namespace
