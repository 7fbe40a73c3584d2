// The control orders' parts in this process: the order table, the senders
// over the daemon slots, the handler of request 71 on a request in memory
// (the administrator test of the authenticated sender), the switches' wire
// and retries, the protocol reset's receivers and the raw configuration
// texts without the database's access data.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "master/CfgRequests.h"
#include "master/Control.h"
#include "master/Switch.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvConfigStats.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/TxObject.h"

namespace {

// The orders handed to each queue, as "<queue> <number>".
class Recorded : public OrderQueues {
public:
    // Gives back the reference keep() took on each order. The orders therefore live exactly as
    // long as this recorder, and a test that checks reference counts must close the recorder's
    // block first.
    ~Recorded() override {
        for (OutboundTransAction* t : held) t->rel_ref("Recorded");
    }
    int startd(OutboundTransAction* t) override { return keep("startd", t); }
    int schedd(OutboundTransAction* t) override { return keep("schedd", t); }
    int negotiator(OutboundTransAction* t) override { return keep("negotiator", t); }
    int region_manager(OutboundTransAction* t) override { return keep("region", t); }
    int resource_manager(OutboundTransAction* t) override { return keep("resource", t); }
    std::vector<std::string> orders;
    std::vector<OutboundTransAction*> held;

private:
    // Takes a reference of its own before storing the pointer, so an entry of `held` stays valid
    // whatever the sender does with its own reference. Each order is reported as accepted (1) and
    // noted as queue and number, for example "startd 45".
    int keep(const char* q, OutboundTransAction* t) {
        t->get_ref("Recorded");
        held.push_back(t);
        orders.push_back(std::string(q) + " " + std::to_string(t->command()));
        return 1;
    }
};

// Slots are given by index constant or plain number and must lie within `runs`; those not listed
// keep the default of LocalDaemons. `no_daemons` is what the case names below call -n.
LocalDaemons running(std::initializer_list<int> slots, int no_daemons = 0) {
    LocalDaemons d;
    for (int s : slots) d.runs[s] = true;
    d.no_daemons = no_daemons;
    return d;
}

using V = std::vector<std::string>;

// The classes go in in the order given, which matters because the first name decides whether a
// class order is sent. The returned Ref owns the parameters and must outlive the raw pointers
// taken from it with get().
Ref<CtlParms> parms(std::initializer_list<const char*> classes) {
    Ref<CtlParms> p(new CtlParms(0), "test");
    for (const char* c : classes) p->classlist.insert(string(c));
    return p;
}

// What each order code makes the master do.
class Actions : public ControlActions {
public:
    // Each call is noted by name, and drain and resume add the daemon number, which is how a test
    // tells "drain 4" (startd) from "drain 1" (schedd). The methods that take parameters ignore
    // them, so a null pointer will do.
    void shutdown() override { done.push_back("shutdown"); }
    void recycle() override { done.push_back("recycle"); }
    void reconfig() override { done.push_back("reconfig"); }
    void drain(int d) override { done.push_back("drain " + std::to_string(d)); }
    void resume(int d) override { done.push_back("resume " + std::to_string(d)); }
    void drain_class(CtlParms*) override { done.push_back("drain class"); }
    void resume_class(CtlParms*) override { done.push_back("resume class"); }
    void flush() override { done.push_back("flush"); }
    void suspend() override { done.push_back("suspend"); }
    void acct_event(CtlParms*) override { done.push_back("capture"); }
    void dumplogs() override { done.push_back("dumplogs"); }
    V done;
};

// The parameters are null throughout, so carry_out may only pass them on, not read them. A fresh
// Actions per code and the comparison of the whole list show that each code causes exactly one
// action.
TEST(ControlOrders, EachCodeCarriesOutItsOrderAndOthersAreUnknown) {
    struct Case {
        int code;
        const char* name;
        const char* done;
    } cases[] = {
        {1, "SHUTDOWN", "shutdown"},     {2, "RECYCLE", "recycle"},         {3, "RECONFIG", "reconfig"},
        {4, "DRAIN", "drain 4"},         {5, "DRAINSTARTD", "drain 4"},     {6, "DRAINSCHEDD", "drain 1"},
        {7, "DRAINCLASS", "drain class"}, {8, "FLUSH", "flush"},            {10, "SUSPEND", "suspend"},
        {11, "RESUME", "resume 4"},      {12, "RESUMESTARTD", "resume 4"},  {13, "RESUMESCHEDD", "resume 1"},
        {14, "RESUMECLASS", "resume class"}, {15, "CAPTURE", "capture"},    {19, "DUMPLOGS", "dumplogs"},
    };
    for (const Case& k : cases) {
        Actions a;
        EXPECT_STREQ(control_order_name(k.code), k.name);
        EXPECT_TRUE(carry_out(k.code, nullptr, a)) << k.code;
        EXPECT_EQ(a.done, V{k.done}) << k.code;
    }
    // These are the gaps between the known codes (9 and 16 to 18) and values outside them on both
    // sides. Each must give a null name, a false result and no action at all.
    for (int code : {0, 9, 16, 17, 18, 20, 21, 1000, -1}) {
        Actions a;
        EXPECT_EQ(control_order_name(code), nullptr) << code;
        EXPECT_FALSE(carry_out(code, nullptr, a)) << code;
        EXPECT_TRUE(a.done.empty()) << code;
    }
}

// Which orders go where, by the daemons that run here.
TEST(ControlOrders, SendersFollowTheDaemonSlots) {
    // The class cases capture this Ref by reference and hand out its raw pointer, so it has to
    // stay alive until the last case has run.
    Ref<CtlParms> classes = parms({"small"});
    struct Case {
        const char* what;
        LocalDaemons d;
        std::function<void(const LocalDaemons&, OrderQueues&)> send;
        V expected;
    } cases[] = {
        {"drain, startd here", running({STARTD_INDEX, SCHEDD_INDEX}),
         [](auto& d, auto& q) { send_drain_or_resume(45, DEST_STARTD, d, q); }, {"startd 45"}},
        {"drain, only a schedd here", running({SCHEDD_INDEX}),
         [](auto& d, auto& q) { send_drain_or_resume(45, DEST_STARTD, d, q); }, {}},
        {"schedd drain without a schedd", running({STARTD_INDEX}),
         [](auto& d, auto& q) { send_drain_or_resume(45, DEST_SCHEDD, d, q); }, {}},
        {"schedd resume", running({STARTD_INDEX, SCHEDD_INDEX}),
         [](auto& d, auto& q) { send_drain_or_resume(46, DEST_SCHEDD, d, q); }, {"schedd 46"}},
        {"drain with -n", running({STARTD_INDEX}, 1),
         [](auto& d, auto& q) { send_drain_or_resume(45, DEST_STARTD, d, q); }, {}},
        {"resume with -n", running({STARTD_INDEX}, 1),
         [](auto& d, auto& q) { send_drain_or_resume(46, DEST_STARTD, d, q); }, {}},
        {"flush, nothing here and -n", running({}, 1), [](auto&, auto& q) { send_flush(q); }, {"negotiator 47"}},
        {"suspend with -n", running({STARTD_INDEX}, 1), [](auto& d, auto& q) { send_suspend(d, q); }, {"startd 48"}},
        {"suspend without a startd", running({SCHEDD_INDEX}), [](auto& d, auto& q) { send_suspend(d, q); }, {}},
        {"class drain with -n", running({STARTD_INDEX}, 1),
         [&](auto& d, auto& q) { send_class_order(85, classes.get(), d, q); }, {"startd 85"}},
        {"class resume", running({STARTD_INDEX}), [&](auto& d, auto& q) { send_class_order(86, classes.get(), d, q); },
         {"startd 86"}},
        {"capture with -n", running({STARTD_INDEX}, 1), [&](auto& d, auto& q) { send_acct_event(classes.get(), d, q); },
         {"startd 61"}},
        {"dump logs, every daemon", running({0, 1, 2, 3, 4, 5, 6}), [](auto& d, auto& q) { send_dumplogs(d, q); },
         {"negotiator 170", "schedd 170", "startd 170", "region 170", "resource 170"}},
        {"dump logs with -n", running({0, 1, 2}, 1), [](auto& d, auto& q) { send_dumplogs(d, q); }, {}},
    };
    // The complete list is compared, so the sequence counts too: a log dump with every slot
    // running must reach the negotiator first and the resource manager last.
    for (Case& k : cases) {
        Recorded q;
        k.send(k.d, q);
        EXPECT_EQ(q.orders, k.expected) << k.what;
    }
}

// A class list that is empty or starts with an empty name sends nothing;
// the orders carry the parameters themselves, holding a reference.
TEST(ControlOrders, ClassOrdersNeedAFirstClassAndCarryTheParameters) {
    for (auto list : {std::initializer_list<const char*>{}, {""}, {"", "small"}}) {
        Ref<CtlParms> p = parms(list);
        Recorded q;
        send_class_order(85, p.get(), running({STARTD_INDEX}), q);
        send_class_order(86, p.get(), running({STARTD_INDEX}), q);
        EXPECT_TRUE(q.orders.empty()) << list.size();
    }
    Ref<CtlParms> p = parms({"small", "big"});
    p->event_name = "ev1";
    // Counted after the test's own Ref exists, so the checks below are relative to it: two orders
    // raise the count by 2, and their release brings it back to this value.
    const int before = p->display_ref();
    {
        // The block ends the recorder's life, and with it the orders' references to the
        // parameters. The final count check holds only after that.
        Recorded q;
        send_acct_event(p.get(), running({STARTD_INDEX}), q);
        send_class_order(85, p.get(), running({STARTD_INDEX}), q);
        ASSERT_EQ(q.held.size(), 2u);
        // The cast relies on both senders queueing a CtlParmsOrder. Comparing addresses proves
        // that the orders share the caller's object and don't copy it.
        for (OutboundTransAction* t : q.held) EXPECT_EQ(static_cast<CtlParmsOrder*>(t)->parms(), p.get());
        EXPECT_EQ(p->display_ref(), before + 2);
    }
    EXPECT_EQ(p->display_ref(), before);
}

// Seven running slots give only five orders, one for each daemon with a queue. The expected
// sequence differs from that of the log dump, and the comparison is sensitive to it.
TEST(ControlOrders, ProtocolResetGoesToEachDaemonHereOnce) {
    struct Case {
        LocalDaemons d;
        V expected;
    } cases[] = {
        {running({STARTD_INDEX}), {"startd 36"}},
        {running({0, 1, 2, 3, 4, 5, 6}), {"negotiator 36", "startd 36", "schedd 36", "resource 36", "region 36"}},
        {running({SCHEDD_INDEX, RESMGR_INDEX, REGMGR_INDEX}), {"schedd 36", "resource 36", "region 36"}},
    };
    for (const Case& k : cases) {
        Recorded q;
        send_protocol_reset("host1", 3, k.d, q);
        EXPECT_EQ(q.orders, k.expected);
    }
}

// ---- the handler of 71 on a request in memory

void load(const std::string& extra) {
    // Puts a configuration in force from text in memory, with `extra` after the two base lines. It
    // is process-wide, which is why tests end with load("") to remove their settings. A failed
    // assertion leaves only this helper; the calling test goes on.
    ConfigSource src;
    src.config_text = "ADMIN_FILE =\nZORV_ADMIN = ctl_admin\n" + extra;
    src.admin_text = "m1: type = machine\n";
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load(src, &errs)) << (errs.empty() ? "" : errs[0].text().str());
}

// A sender as authentication names it.
ZvPeerIdentity identity(const char* user, uid_t uid, int method) {
    // Nothing is looked up in the user database: name, uid and method are taken as given, so a
    // test can present users that the machine doesn't have.
    ZvPeerIdentity id;
    id.method = method;
    id.uid = uid;
    id.userName = user;
    return id;
}

struct Sent {
    int answer = -999;  // -999: nothing answered
    V done;
};

// Runs request 71 with the parameters from `user` (authenticated unless
// `method` says otherwise); `bytes` replaces the parameters when given.
Sent control(int code, const char* claimed, const char* user, uid_t uid, int method = ZV_AUTH_MUNGE,
             const std::string& bytes = "") {
    register_policy_specifications();
    // One stream encodes the request as a client would, a second one gets those bytes as the
    // daemon's side, the handler runs on it with a recording Actions, and what it wrote back is
    // decoded at the end. No socket is involved.
    NetRecordStream w(XDR_ENCODE);
    if (bytes.empty()) {
        Ref<CtlParms> p(new CtlParms(0), "test");
        p->order = code;
        p->user_name = claimed;
        Element* e = p.get();
        // Routed through a pointer to the base class, so the parameters travel as a general
        // element and not as a bare CtlParms.
        w.route(e);
    } else {
        // Sent with its explicit length, since the unreadable sample starts with null bytes. When
        // `bytes` is given, `code` and `claimed` play no part.
        w.route_opaque(const_cast<char*>(bytes.data()), bytes.size());
    }
    // Closes the record before its bytes are taken; the receiving stream's skiprecord() needs a
    // finished record to position itself on.
    w.endofrecord(TRUE);
    std::string in = w.memory_bytes();
    NetRecordStream s(in.data(), static_cast<int>(in.size()));
    s.skiprecord();
    // Stands in for the authentication handshake. The identity is set apart from the name inside
    // the parameters, so the two can contradict each other, which the administrator test uses.
    s.setIdentity(identity(user, uid, method));
    Actions a;
    Ref<ControlCommand> t(new ControlCommand(s, nullptr), "test");
    t->arg = &a;
    t->do_command();
    Thread::loseControl();
    Sent r;
    r.done = a.done;
    // Only what the handler wrote counts as an answer. If it wrote nothing, or no integer can be
    // read from it, `answer` keeps its -999.
    std::string out = s.memory_bytes();
    if (!out.empty()) {
        NetRecordStream rd(out.data(), static_cast<int>(out.size()));
        rd.skiprecord();
        int v = -998;
        if (rd.route(v)) r.answer = v;
    }
    return r;
}

TEST(ControlCommandTest, TheAuthenticatedSenderMustBeAnAdministrator) {
    load("");
    struct Case {
        const char* what;
        const char* claimed;
        const char* user;
        int method;
        int answer;
        V done;
    } cases[] = {
        {"administrator", "", "ctl_admin", ZV_AUTH_MUNGE, 0, {"drain 4"}},
        {"another user", "", "someone", ZV_AUTH_MUNGE, -1, {}},
        // The name in the parameters never decides.
        {"another user naming the administrator", "ctl_admin", "someone", ZV_AUTH_MUNGE, -1, {}},
        {"not authenticated", "ctl_admin", "ctl_admin", ZV_AUTH_NONE, -1, {}},
        // The list is matched exactly.
        {"the administrator's name in capitals", "", "CTL_ADMIN", ZV_AUTH_MUNGE, -1, {}},
    };
    for (const Case& k : cases) {
        // Each case sends the same uid, 4242, so the answers can differ only through the
        // authenticated name and the method.
        Sent r = control(CtlParms::DRAIN, k.claimed, k.user, 4242, k.method);
        EXPECT_EQ(r.answer, k.answer) << k.what;
        EXPECT_EQ(r.done, k.done) << k.what;
    }
    // An unknown code is answered 0 and does nothing.
    Sent r = control(17, "", "ctl_admin", 4242);
    EXPECT_EQ(r.answer, 0);
    EXPECT_TRUE(r.done.empty());
    // Parameters that cannot be read get no answer.
    r = control(0, "", "ctl_admin", 4242, ZV_AUTH_MUNGE, std::string("\0\0\0\x11\0\0\x77\x77", 8));
    EXPECT_EQ(r.answer, -999);
    EXPECT_TRUE(r.done.empty());
}

// Under HOLVANT (in any case) the administrator group decides, not the list.
TEST(ControlCommandTest, UnderHolvantTheAdministratorGroupDecides) {
    // The name of group 0 differs between systems, so it is looked up and not written into the
    // configuration.
    struct group* g = getgrgid(0);
    ASSERT_NE(g, nullptr);
    load(std::string("SEC_ENABLEMENT = holvant\nSEC_ADMIN_GROUP = ") + g->gr_name + "\n");
    // The administrator list names only ctl_admin here, so root's 0 can come only from membership
    // in the group.
    EXPECT_EQ(control(CtlParms::FLUSH, "", "root", 0).answer, 0);
    // In the list, but not in the group.
    if (getpwnam("nobody")) {
        // This part needs a user nobody for its group lookup and is passed over on systems without
        // one.
        load(std::string("SEC_ENABLEMENT = HOLVANT\nSEC_ADMIN_GROUP = ") + g->gr_name + "\nZORV_ADMIN = nobody\n");
        EXPECT_EQ(control(CtlParms::FLUSH, "", "nobody", 65534).answer, -1);
    }
    // Takes the security settings out of force again, or the later tests would be decided by group
    // as well.
    load("");
}

// ---- the switches

TEST(Switches, TheValueIsOneOrZeroAndASwitchIsSentFourTimesAtMost) {
    for (int value : {1, 0, 2, -1}) {
        Ref<BinaryControlCommand> b(new BinaryControlCommand(BinaryControlCommand::LOGS, value), "test");
        NetRecordStream w(XDR_ENCODE);
        // Writes straight into a memory stream, without a queue, so the bytes of a single send can
        // be examined.
        b->executeCommand(w);
        // Header, then the integer element 29/1 and its value.
        std::string out = w.memory_bytes();
        // Must stop the test here: with fewer than 12 bytes, the pointer below would start before
        // the buffer.
        ASSERT_GE(out.size(), 12u);
        // The tail is three XDR integers of four bytes, high byte first, so their low bytes are at
        // 3, 7 and 11. Counting from the end makes the check independent of the header's length.
        const unsigned char* t = reinterpret_cast<const unsigned char*>(out.data()) + out.size() - 12;
        EXPECT_EQ(t[3], 29);
        EXPECT_EQ(t[7], 1);
        // Only exactly 1 means on; 2 and -1 go out as 0, like 0 itself.
        EXPECT_EQ(t[11], value == 1 ? 1 : 0) << value;
    }
    Ref<BinaryControlCommand> b(new BinaryControlCommand(BinaryControlCommand::SAVELOGS, 1), "test");
    // Starts at 1 because the first send needs no reInit(). Three nonzero results follow, giving
    // 4, and the next call must still return 0 so that the order cannot come alive again.
    int sends = 1;
    while (b->reInit()) sends++;
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(b->reInit(), 0);
}

// ---- the raw configuration

TEST(RawConfiguration, TheDatabasesAccessDataIsNeverHandedOut) {
    // The key is matched in any case, with or without indentation and spaces around the equals
    // sign, and a line continued with a backslash goes with its continuation. The name must match
    // as a whole: ZORV_DBX stays, and so does a comment line that mentions the key.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A = 1\nZORV_DB = DSN=zorv;UID=z;PWD=secret\nB = 2\n", "A = 1\nB = 2\n"},
        {"  zorv_db=DSN=zorv\nC = 3\n", "C = 3\n"},
        {"ZORV_DB = DSN=zorv;\\\n  PWD=secret\nD = 4\n", "D = 4\n"},
        {"ZORV_DBX = 1\n# ZORV_DB = old\n", "ZORV_DBX = 1\n# ZORV_DB = old\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(without_access_data(k.in), k.out) << k.in;
    load("ZORV_DB = DSN=zorv;PWD=secret\n");
    EXPECT_TRUE(ZvConfig::source_flags() & 0x1);
    std::vector<std::string> b = raw_config_buffers();
    // The first buffer is the configuration text and the second the administration text. The
    // checks below look for neighbouring lines as well, so an empty buffer would not pass.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].find("secret"), std::string::npos) << b[0];
    EXPECT_NE(b[0].find("ZORV_ADMIN = ctl_admin"), std::string::npos) << b[0];
    EXPECT_NE(b[1].find("m1: type = machine"), std::string::npos) << b[1];
    load("");
}

}  // namespace

namespace {

// The configuration and protocol requests come from daemons of the cluster
// or administrators, authenticated.
TEST(RawConfiguration, OnlyDaemonsAndAdministratorsMaySendTheConfigurationRequests) {
    load("ZORV_USERID = zvdaemon\n");
    struct Case {
        const char* user;
        uid_t uid;
        int method;
        bool allowed;
    } cases[] = {
        {"root", 0, ZV_AUTH_MUNGE, true},       {"ctl_admin", 4242, ZV_AUTH_MUNGE, true},
        {"someone", 4243, ZV_AUTH_MUNGE, false}, {"root", 0, ZV_AUTH_NONE, false},
    };
    for (const Case& k : cases) {
        NetRecordStream s(XDR_ENCODE);
        // The stream carries an identity but no request, as the decision is made on the sender
        // alone. Root passes without being in the administrator list, yet not when
        // unauthenticated.
        s.setIdentity(identity(k.user, k.uid, k.method));
        string why;
        EXPECT_EQ(config_peer(s, why), k.allowed) << k.user << " " << k.method;
        // The reason is filled exactly when the sender is refused, so callers can log it without a
        // test of their own.
        EXPECT_EQ(why.empty(), k.allowed) << why.c_str();
    }
    load("");
}

}  // namespace

#include "master/Master.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Printer.h"

namespace {

// The master's own log follows the switch: a change is marked in the log,
// a switch to the state it has prints nothing; the result is the state
// before. Without a default printer the result is 1.
TEST(Switches, TheMastersLogFollowsTheLogSwitch) {
    load("");
    Master m;
    {
        coretest::LogCapture log;
        Printer* p = Printer::defPrinter();
        struct Case {
            int on;
            int result;
            const char* line;  // "" nothing
        } cases[] = {
            {1, 1, ""},
            {0, 1, "Logs being turned off"},
            {0, 0, ""},
            {1, 0, "Resuming logs"},
        };
        // The cases build on each other and must keep their order: each result is the state the
        // case before left, so switching off gives 1 the first time and 0 the second.
        for (const Case& k : cases) {
            log.clear();
            EXPECT_EQ(m.enableLogs(k.on), k.result) << k.on;
            EXPECT_EQ(p->printEnabled(), k.on ? 1 : 0);
            if (*k.line) {
                EXPECT_TRUE(log.contains(k.line)) << log.text();
            } else {
                EXPECT_EQ(log.text(), "") << k.on;
            }
        }
    }
    // Comes after the capture's block, so the swap concerns the printer that stands without it.
    // The reference obtained here is released only once the printer is the default again.
    Printer* saved = Printer::getDefPrinter();
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(m.enableLogs(0), 1);
    Printer::setDefPrinter(saved);
    if (saved) saved->rel_ref();
}

// The save-log switch sets what the monitors read until the next
// configuration is put in force.
TEST(Switches, TheSaveLogSwitchHoldsUntilTheNextConfiguration) {
    load("SAVELOGS = true\n");
    Master m;
    EXPECT_TRUE(save_logs_enabled());
    m.enableSavelogs(0);
    EXPECT_FALSE(save_logs_enabled());
    m.enableSavelogs(1);
    EXPECT_TRUE(save_logs_enabled());
    // Switched off once more so that the true below can come only from the reload, although the
    // text loaded is the same as at the start.
    m.enableSavelogs(0);
    load("SAVELOGS = true\n");
    EXPECT_TRUE(save_logs_enabled());
    load("");
}

}  // namespace

#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/TestSockets.h"

namespace {

// A switch that cannot be sent is tried four times in all, then dropped.
TEST(Switches, ASwitchThatKeepsFailingIsSentFourTimes) {
    auto q = Ref<MachineQueue>::make("test", "switch queue", MachineQueue::QUEUE_TCP, "127.0.0.1", dead_port());
    // A short delay keeps the three retries well within the limit given to wait_idle.
    q->setRetryDelay(10);
    q->enqueue(new BinaryControlCommand(BinaryControlCommand::LOGS, 0));
    ASSERT_TRUE(q->wait_idle(10000));
    // The first send and three repeats make 4, and all 4 fail. The queue being empty afterwards
    // shows that the order was dropped and not kept for another try.
    EXPECT_EQ(q->counter().getCount(TransActionCounter::TOTAL_OUT_TRANSACTIONS), 4);
    EXPECT_EQ(q->counter().getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS), 4);
    EXPECT_EQ(q->pending(), 0);
}

}  // namespace

namespace {

// The answer of ConfigStats over a configuration in a fresh SQLite
// database: the reconfiguration it asks for rereads (or, where a case says
// so, puts a file configuration in force) and is counted.
class ConfigStatsAnswer : public testing::Test {
protected:
    void SetUp() override {
        // A skip ends only this method and the test body; TearDown still runs, so it may call
        // terminate() without a pool having been opened.
        if (!DBLibrary::init("libodbc.so")) GTEST_SKIP() << "no ODBC driver manager";
        dsn_ = "DRIVER=SQLite3;Database=" + dir_.path() + "/config.db";
        master_ = dir_.path() + "/Zorv.cfg";
        std::ofstream(master_) << "ZorvDB = " << dsn_ << "\n";
        setenv("ZORV_MASTER_CONFIG", master_.c_str(), 1);
        unsetenv("ZORV_CONFIG");
        // The pool has to be open before the transaction below asks for its instance. The sample
        // configuration is then stored, so each test starts with a filled database but with
        // nothing loaded from it yet.
        ASSERT_TRUE(ConfigDatabase::open_pool(string(dsn_.c_str()), 1, 1));
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors errs;
        ASSERT_EQ(ConfigDatabase::store(tx, {string(sample_.c_str())}, errs), ConfigDatabase::OK);
    }
    void TearDown() override {
        DBConnectionPool::terminate();
        unsetenv("ZORV_MASTER_CONFIG");
    }
    // Writes to the database behind the loaded configuration's back: the change stamps move on
    // while the values in memory stay old, which is the state config_stats_answer has to notice.
    void change(const char* key, const char* value) {
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors e;
        ASSERT_EQ(ConfigDatabase::change(tx, "default", key, value, e), ConfigDatabase::OK);
    }
    // The answer, and the statistics' generation (-1: none).
    std::pair<int, int> ask(bool to_files = false) {
        // Statistics come back with a reference that the caller must release, so the generation is
        // read first. They must be present exactly when the result is 0.
        ZvConfigStats* stats = nullptr;
        const int rc = config_stats_answer(
            [&] {
                reconfigurations++;
                if (to_files) ASSERT_TRUE(ZvConfig::load(string(sample_.c_str())));
                else ASSERT_TRUE(ZvConfig::reread());
            },
            stats);
        int gen = -1;
        if (stats) {
            gen = stats->generation;
            stats->rel_ref("ZvConfigStats* ZvConfig::configStats()");
        }
        EXPECT_EQ(rc == 0, gen >= 0) << rc;
        return {rc, gen};
    }
    coretest::ScratchDir dir_{"configstats"};
    // The same sample serves as the database's content and as the file configuration that a
    // reconfiguration can switch to.
    std::string dsn_, master_, sample_ = std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config";
    int reconfigurations = 0;
};

TEST_F(ConfigStatsAnswer, AnswersAndReconfigurationsByCase) {
    // Files: -1.
    ASSERT_TRUE(ZvConfig::load(string(sample_.c_str())));
    EXPECT_EQ(ask().first, -1);
    // From the database, unchanged: 0 without a reconfiguration.
    ASSERT_TRUE(ZvConfig::load_default());
    const int loaded = ZvConfig::current()->generation();
    // The same generation as loaded shows that no new configuration was put in force just to
    // answer.
    EXPECT_EQ(ask(), std::make_pair(0, loaded));
    EXPECT_EQ(reconfigurations, 0);
    // Changed: reconfigured first, then the new configuration's statistics.
    change("max_top_dogs", "9");
    auto [rc, gen] = ask();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reconfigurations, 1);
    // The higher generation proves that the statistics belong to the configuration read by the
    // callback, not to the one in force when the question came.
    EXPECT_GT(gen, loaded);
    EXPECT_EQ(ZvConfig::this_cluster->get_int("MAX_TOP_DOGS"), 9);
    EXPECT_EQ(ask(), std::make_pair(0, gen));
    EXPECT_EQ(reconfigurations, 1);
    // The master configuration file rewritten: reconfigured too.
    usleep(20000);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next question. The pause before it lets the modification time differ, and the database named
    // stays the same.
    std::ofstream(master_) << "ZorvDB = " << dsn_ << "\n# again\n";
    EXPECT_EQ(ask().first, 0);
    EXPECT_EQ(reconfigurations, 2);
    // The reconfiguration leaves the database: -1.
    change("max_top_dogs", "4");
    // The question starts from a database configuration and the callback does run, but it leaves a
    // file configuration behind. The source is therefore judged again after the reconfiguration.
    EXPECT_EQ(ask(true).first, -1);
    EXPECT_EQ(reconfigurations, 3);
    EXPECT_EQ(ZvConfig::source_flags() & 0x1, 0);
}

TEST_F(ConfigStatsAnswer, NoChangeTimesOrNoStatisticsAnswerMinusTwo) {
    ASSERT_TRUE(ZvConfig::load_default());
    {
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_EQ(tx.execute("DROP TABLE TZV_ChangeTime", {}), 0) << tx.error();
    }
    // The loaded configuration has its stamps, but the table to compare them with is gone, so no
    // change can be established and no reconfiguration is asked for.
    EXPECT_EQ(ask().first, -2);
    // A configuration read without stamps: the database's stamps exist
    // after a change, the statistics do not.
    ASSERT_TRUE(ZvConfig::load_default());
    change("max_top_dogs", "3");
    EXPECT_EQ(ask().first, -2);
    // Covers both answers above: even the changed value does not lead to a reconfiguration when
    // the loaded configuration has no stamps to compare.
    EXPECT_EQ(reconfigurations, 0);
    // A file configuration that names a database: the flag is set, nothing
    // was read from it.
    std::ofstream(dir_.path() + "/with_db") << "ZORV_DB = " << dsn_ << "\nADMIN_FILE = " << ZORV_SOURCE_DIR
                                            << "/etc/Zorv_admin\n";
    ASSERT_TRUE(ZvConfig::load(string((dir_.path() + "/with_db").c_str())));
    EXPECT_EQ(ZvConfig::source_flags() & 0x1, 0x1);
    // The flag alone separates this from a plain file configuration, which answers -1: with a
    // database named but no statistics from it, the answer is -2.
    EXPECT_EQ(ask().first, -2);
}

}  // namespace
