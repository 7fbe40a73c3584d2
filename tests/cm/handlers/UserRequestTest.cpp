// The user-request base: a record that does not decode and a claimed name
// that is not the requester's are refused before serve; serve runs under
// the row's control lock with the authenticated requester; the answer is
// written after the control lock is given up.
#include "../records/FairShareTestSupport.h"
#include "HandlerTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/handlers/UserRequest.h"
#include "cm/machines/MachineServices.h"
#include "cm/records/UpdateQueues.h"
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
    bool queues_in_serve = false;
    bool serverpath_in_serve = false;
    bool control_in_answer = true;
    bool queues_in_answer = true;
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
        seen.queues_in_serve = update_queues_lock().held_by_caller(Semaphore::Hold::Write);
        seen.serverpath_in_serve = serverpath_lock().held_by_caller(Semaphore::Hold::Write);
        seen.requester = requester().str();
        seen.administrator = administrator();
        for (int i = 0; i < q.userlist.size(); i++) seen.users.push_back(q.userlist[i].str());
        return 7;
    }
    bool answer(ZvStream& s, int result) override {
        seen.control_in_answer = Thread::holdsControl();
        seen.queues_in_answer = update_queues_lock().held_by_caller(Semaphore::Hold::Any);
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

// The row's declared locks: the driver holds the control lock, the base
// takes "serverpath" and "Update Queues" in rank order around serve, and
// the answer goes out with none of them.
TEST_F(UserRequestTest, ServesUnderTheLocksItsRowDeclares) {
    struct Case {
        const char* what;
        unsigned locks;
        bool queues, serverpath;
    } cases[] = {
        {"the control lock", LOCK_CONTROL, false, false},
        {"the control lock and Update Queues", LOCK_CONTROL | LOCK_UPDATE_QUEUES, true, false},
        {"serverpath as well", LOCK_CONTROL | LOCK_SERVERPATH | LOCK_UPDATE_QUEUES, true, true},
    };
    for (const Case& k : cases) {
        RequestEntry row = *request_entry(154);
        row.locks = k.locks;
        RequestStream rs = with_parms("", {"bob"});
        rs.identify("alice", 1001);
        seen = Seen{};
        CommandDriver<ProbeRequest>::run(rs.stream(), nullptr, &row);
        EXPECT_EQ(seen.served, 1) << k.what;
        EXPECT_TRUE(seen.control_in_serve) << k.what;
        EXPECT_EQ(seen.queues_in_serve, k.queues) << k.what;
        EXPECT_EQ(seen.serverpath_in_serve, k.serverpath) << k.what;
        EXPECT_FALSE(seen.control_in_answer) << k.what;
        EXPECT_FALSE(seen.queues_in_answer) << k.what;
        EXPECT_EQ(answer(rs), 7) << k.what;
    }
    EXPECT_FALSE(update_queues_lock().held_by_caller(Semaphore::Hold::Any));
    EXPECT_FALSE(serverpath_lock().held_by_caller(Semaphore::Hold::Any));
}

// A row declaring locks beyond the control lock binds only a user request:
// another handler reads its stream in do_command, where no queue lock may
// be held.
struct HoldCommand : InboundTransAction {
    static constexpr AllCommands requests[] = {CMD_HOLD};
    using InboundTransAction::InboundTransAction;
    void do_command() override {}
};
struct QueryFairShareInboundTransaction : ProbeRequest {
    static constexpr AllCommands requests[] = {CMD_QUERY_FAIRSHARE};
    using ProbeRequest::ProbeRequest;
};

TEST(DeclaredLocks, OnlyAUserRequestBindsToARowThatDeclaresThem) {
    RequestRows rows;
    CommandTable t(263);
    rows.fill(&t);
    // The rows of 40 and 154 as the coming user requests will declare them.
    auto* hold = const_cast<RequestEntry*>(rows.row(CMD_HOLD));
    auto* query = const_cast<RequestEntry*>(rows.row(CMD_QUERY_FAIRSHARE));
    hold->locks = query->locks = LOCK_CONTROL | LOCK_UPDATE_QUEUES;
    RequestBinder b(&t, rows);
    b.bind<HoldCommand>();
    b.bind<QueryFairShareInboundTransaction>();
    EXPECT_EQ(rows.bound_numbers(), std::vector<int>{CMD_QUERY_FAIRSHARE});
    EXPECT_EQ(rows.faults(), std::vector<string>{"Hold (40) declares locks that HoldCommand cannot take: only a "
                                                 "user request's serve runs under them."});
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
