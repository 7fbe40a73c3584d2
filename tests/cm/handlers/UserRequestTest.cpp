// The user-request base: a record that does not decode and a claimed name
// that is not the requester's are refused before serve; serve runs under
// the row's control lock with the authenticated requester; the answer is
// written after the control lock is given up.
#include "../records/FairShareTestSupport.h"
#include "HandlerTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/handlers/UserRequest.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"

using namespace fstest;
using namespace handlertest;

namespace {

struct Seen {
    int served = 0;
    bool control_in_serve = false;
    bool control_in_answer = true;
    std::string requester;
    bool administrator = false;
    std::vector<std::string> users;
};
Seen seen;

class ProbeRequest : public UserRequest<QueryParms> {
public:
    using UserRequest::UserRequest;

protected:
    int serve(QueryParms& q) override {
        seen.served++;
        seen.control_in_serve = Thread::holdsControl();
        seen.requester = requester().str();
        seen.administrator = administrator();
        for (int i = 0; i < q.userlist.size(); i++) seen.users.push_back(q.userlist[i].str());
        return 7;
    }
    bool answer(ZvStream& s, int result) override {
        seen.control_in_answer = Thread::holdsControl();
        return UserRequest::answer(s, result);
    }
};

RequestStream with_parms(const char* claimed, std::vector<const char*> users) {
    return RequestStream([&](ZvStream& s) {
        auto q = Ref<QueryParms>::make("test", 0);
        q->user_name = claimed;
        for (const char* u : users) q->userlist.insert(u);
        q->route(s);
    });
}

class UserRequestTest : public FairShareFixture {
protected:
    // Runs the probe through the driver on the row of 154 (a held user
    // request); the status it ended with.
    int run(RequestStream& rs) {
        seen = Seen{};
        CommandDriver<ProbeRequest>::run(rs.stream(), nullptr,
                                         const_cast<RequestEntry*>(request_entry(154)));
        return seen.served;
    }
    int answer(RequestStream& rs) {
        auto r = rs.reply();
        int v = -999;
        EXPECT_TRUE(r->route(v));
        return v;
    }
};

TEST_F(UserRequestTest, ServesWithTheAuthenticatedRequesterThenAnswersWithoutTheControlLock) {
    struct Case {
        const char* claimed;
        const char* user;
        bool admin;
    } cases[] = {{"", "alice", false}, {"alice", "alice", false}, {"admin", "admin", true}};
    for (const Case& k : cases) {
        RequestStream rs = with_parms(k.claimed, {"bob", "carol"});
        rs.identify(k.user, 1001);
        EXPECT_EQ(run(rs), 1) << k.user;
        EXPECT_TRUE(seen.control_in_serve) << k.user;
        EXPECT_FALSE(seen.control_in_answer) << k.user;
        EXPECT_EQ(seen.requester, k.user);
        EXPECT_EQ(seen.administrator, k.admin) << k.user;
        EXPECT_EQ(seen.users, (std::vector<std::string>{"bob", "carol"}));
        EXPECT_EQ(answer(rs), 7) << k.user;
    }
    EXPECT_FALSE(Thread::holdsControl());
}

TEST_F(UserRequestTest, RefusesWhatDoesNotDecodeAndAClaimedName) {
    struct Case {
        const char* what;
        RequestStream rs;
        const char* line;
    } cases[] = {
        {"another user's name", with_parms("admin", {"bob"}),
         "QueryFairShare from mallory refused: the request names user admin."},
        {"no object at all", RequestStream([](ZvStream& s) {
             int x = 12345;
             s.route(x);
         }),
         "QueryFairShare from mallory refused: its parameters cannot be read."},
        {"an object of another kind", RequestStream([](ZvStream& s) {
             auto p = Ref<ZvFairShareParms>::make("test", 0);
             p->route(s);
         }),
         "QueryFairShare from mallory refused: its parameters cannot be read."},
        {"an object cut short", RequestStream([](ZvStream& s) {
             // The element's header and the code of its first attribute.
             int type = ELEM_CONTEXT, kind = ZV_KIND_QUERY_PARMS, code = ZV_CmdParmsUserName;
             s.route(type);
             s.route(kind);
             s.route(code);
         }),
         "QueryFairShare from mallory refused: its parameters cannot be read."},
    };
    for (Case& k : cases) {
        k.rs.identify("mallory", 1001);
        coretest::LogCapture log;
        EXPECT_EQ(run(k.rs), 0) << k.what;
        EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.text();
        EXPECT_EQ(answer(k.rs), -1) << k.what;
        EXPECT_FALSE(seen.control_in_answer) << k.what;
    }
}

}  // namespace
