// The request table and the request driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "DaemonTestSupport.h"
#include "zvapi/core/LimitedLogCheck.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"

using namespace cmtest;

namespace {

// Walks the table once for order and counts, then looks up chosen rows by number, then loads the
// table into a CommandTable and compares the two. The counts are exact, so a row added to or taken
// from the table has to be matched by new numbers here.
TEST(RequestTable, EntriesAsTheDaemonRegistersThem) {
    int n = 0;
    const RequestEntry* e = request_entries(n);
    ASSERT_EQ(n, 66);
    std::set<std::string> classes, free_classes;
    int last = 0;
    for (int i = 0; i < n; i++) {
        // Strictly greater, starting from 0, so the numbers are positive, ascending and without
        // duplicates. Two rows with the same number would fail at the second one.
        EXPECT_GT(e[i].number, last);
        last = e[i].number;
        classes.insert(e[i].handler);
        if (e[i].lock_free()) free_classes.insert(e[i].handler);
    }
    // 66 rows less 58 classes leaves 8, which the eight pairs below use up, so no other two rows
    // may share a handler class.
    EXPECT_EQ(classes.size(), 58u);
    // A class counts as free here as soon as one of its rows takes no control lock. A class with
    // one free and one held row would still be in this set.
    EXPECT_EQ(free_classes.size(), 17u);
    EXPECT_FALSE(free_classes.count("MoveSpoolJobsInboundTransaction"));
    // The class query reads machines one at a time under their own locks:
    // it holds no pass back with the control lock.
    EXPECT_TRUE(free_classes.count("QueryClassesInboundTransaction"));
    // Shared handler classes.
    struct Same {
        int a, b;
    } same[] = {{147, 31}, {174, 11}, {175, 9}, {176, 8}, {177, 12}, {178, 10}, {179, 114}, {180, 22}};
    for (const Same& s : same)
        EXPECT_STREQ(request_entry(s.a)->handler, request_entry(s.b)->handler) << s.a << " " << s.b;
    // 19 and 23: one name, two handlers, one free and one held.
    EXPECT_STREQ(request_entry(19)->name, "ScheddInfo");
    EXPECT_STREQ(request_entry(23)->name, "ScheddInfo");
    EXPECT_STRNE(request_entry(19)->handler, request_entry(23)->handler);
    EXPECT_TRUE(request_entry(19)->lock_free());
    EXPECT_FALSE(request_entry(23)->lock_free());
    // A number without a row gives null, not an empty entry, so a caller has to test the result
    // before reading a field.
    EXPECT_EQ(request_entry(13), nullptr);
    // The job-state reports queue their update, the relayed ones their
    // plain form's: exactly the numbers of the state-change rows.
    std::set<int> updates;
    // A row that queues an update has to be a schedd's request, run without the control lock, and
    // name the same handler class as the row of the number it queues. A relayed form and its plain
    // form therefore go through one class.
    for (int i = 0; i < n; i++)
        if (e[i].update != CMD_NONE) {
            updates.insert(e[i].update);
            EXPECT_EQ(e[i].peer, RequestPeer::Schedd) << e[i].number;
            EXPECT_TRUE(e[i].lock_free()) << e[i].number;
            EXPECT_STREQ(e[i].handler, request_entry(e[i].update)->handler) << e[i].number;
        }
    int rows = 0;
    const StatusChangeRow* r = status_change_rows(rows);
    std::set<int> numbers;
    for (int i = 0; i < rows; i++) numbers.insert(r[i].number);
    // Equality of the two sets catches both mistakes: a request that queues a number without a
    // state-change row, and a state-change row that no request queues.
    EXPECT_EQ(updates, numbers);
    EXPECT_EQ(numbers, (std::set<int>{8, 9, 10, 11, 12, 98, 99, 114}));
    // The plain form of each report queues its own number, so 9 gives 9. Only a row for another
    // form may name a number different from its own.
    for (int k : numbers) EXPECT_EQ(request_entry(k)->update, k);
    EXPECT_EQ(request_entry(7)->update, CMD_NONE);
    EXPECT_EQ(request_entry(156)->update, CMD_NONE);

    CommandTable t(263);
    fill_request_table(&t);
    for (int i = 0; i < n; i++) {
        const CommandTableEntry* c = t.get(e[i].number);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->name, string(e[i].name));
        EXPECT_NE(c->run, nullptr);
        // The argument is the address of the table's own row, not of a copy. The driver gets it
        // back as an untyped pointer and reads the name, handler and locks from it, so the row has
        // to outlive the command table.
        EXPECT_EQ(c->arg, &e[i]);
    }
    // Unlike the row lookup above, the command table does have an entry for 13. It is the null run
    // function that marks the number as unserved.
    EXPECT_EQ(t.get(13)->run, nullptr);
    // Every row declares the control lock or none; only the user requests
    // that change steps declare "Update Queues" for their serve.
    const std::set<int> queues = {CMD_PRIO, CMD_HOLD, CMD_ORDER_USER, CMD_ORDER_JOB, CMD_PREEMPT_JOB};
    // The control bit is masked out first, so this says nothing about which rows take that lock.
    // What is left must be exactly the queues bit for the five numbers and nothing for the others,
    // so a new lock bit in a row fails here.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(e[i].locks & ~LOCK_CONTROL, queues.count(e[i].number) ? unsigned(LOCK_UPDATE_QUEUES) : 0u)
            << e[i].number;
}

// Handler classes named as rows name theirs, declaring numbers right and
// wrong.
struct HoldCommand : InboundTransAction {
    // bind() is given no number by its caller. The class carries its numbers in this array, and
    // the classes below hide it with their own to produce one particular fault each.
    static constexpr AllCommands requests[] = {CMD_HOLD};
    static constexpr bool serves_under_declared_locks = true;  // as the real one
    using InboundTransAction::InboundTransAction;
    void do_command() override {}
};
namespace wrong_number {
// The namespace lets this class have the name that other rows use while it declares number 40. The
// start-up compares the bare class name with the row's handler, so the row for Hold, which names
// HoldCommand, does not accept it.
struct JobStartedCommand : HoldCommand {
    static constexpr AllCommands requests[] = {CMD_HOLD};
    using HoldCommand::HoldCommand;
};
}  // namespace wrong_number
namespace one_form {
// Rows 9 and 175 both name this class, but only 9 is declared. The binding at 9 is right by
// itself; the fault is reported for row 175, which would be left without its handler.
struct JobStartedCommand : HoldCommand {
    static constexpr AllCommands requests[] = {CMD_JOB_STARTED};  // not its relayed form
    using HoldCommand::HoldCommand;
};
}  // namespace one_form
namespace twice {
// The base needs the leading colons, because inside this namespace the plain name already means
// the struct being declared.
struct HoldCommand : ::HoldCommand {
    static constexpr AllCommands requests[] = {CMD_HOLD, CMD_HOLD};
    using ::HoldCommand::HoldCommand;
};
}  // namespace twice

// The daemon does not start when a handler is bound at a row that does not
// name it, or a row names a bound class that is not bound at it.
TEST(RequestRows, AWrongBindingFailsTheStartUp) {
    ASSERT_TRUE(load_config(""));
    char prog[] = "Zorv_negotiator";
    char* argv[] = {prog, nullptr};
    struct Case {
        const char* what;
        cm::Installer install;
        const char* fault;  // null: the daemon starts
    } cases[] = {
        {"a class at its row", [](DaemonContext& d) { d.request_binder().bind<HoldCommand>(); }, nullptr},
        {"a class at another class's row", [](DaemonContext& d) { d.request_binder().bind<wrong_number::JobStartedCommand>(); },
         "Request table: JobStartedCommand is bound at Hold (40), whose row names HoldCommand."},
        {"a row naming a class bound elsewhere only",
         [](DaemonContext& d) { d.request_binder().bind<one_form::JobStartedCommand>(); },
         "Request table: RemoteJobStarted (175) names JobStartedCommand, which is bound at 9 but not here."},
        {"a number bound twice", [](DaemonContext& d) { d.request_binder().bind<twice::HoldCommand>(); },
         "Request table: HoldCommand is bound twice at Hold (40)."},
    };
    // Each case gets a new daemon object, so bindings of one case can't reach the next. The log
    // capture is opened first because the fault lines are written during initialize(), and the
    // installer has to be set before that call to take part in it.
    for (const Case& k : cases) {
        coretest::LogCapture log;
        cm c;
        c.set_installer(k.install);
        EXPECT_EQ(c.initialize(1, argv), k.fault ? -1 : 0) << k.what;
        if (k.fault) { EXPECT_TRUE(log.contains(k.fault)) << k.what << "\n" << log.text(); }
        if (!k.fault) { EXPECT_FALSE(log.contains("Request table:")) << k.what << "\n" << log.text(); }
        // A wrong binding puts nothing in.
        if (k.fault && std::string(k.what) == "a class at another class's row") {
            // Number 40 still has the driver that refuses requests, so the faulty class was not
            // put in the command table before the fault was found.
            EXPECT_EQ(c.commandTable()->get(40)->run, &CommandDriver<UnbuiltRequest>::run);
        }
    }
}

// The daemon's rows carry what the table's say, and the binding is read
// back from them.
TEST(RequestRows, CopyTheTableAndRecordTheBinding) {
    // The rows are first compared with the static table, then filled into a command table and
    // bound through a binder that works on both. Afterwards the binding is read from the rows and
    // the pointer from the command table.
    RequestRows rows;
    int n = 0;
    const RequestEntry* e = request_entries(n);
    ASSERT_EQ(rows.count(), n);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(rows.at(i).number, e[i].number);
        EXPECT_STREQ(rows.at(i).handler, e[i].handler);
        EXPECT_EQ(rows.at(i).locks, e[i].locks);
    }
    CommandTable t(263);
    rows.fill(&t);
    RequestBinder b(&t, rows);
    b.bind<HoldCommand>();
    EXPECT_EQ(rows.bound_numbers(), std::vector<int>{40});
    EXPECT_EQ(rows.bound(40), string("HoldCommand"));
    EXPECT_EQ(rows.bound(39), string());
    // The argument is the row in this RequestRows object, not the static entry with the same
    // number, so here the rows object has to live as long as the command table is used.
    EXPECT_EQ(t.get(40)->arg, rows.row(40));
    EXPECT_TRUE(rows.faults().empty());
}

// A connected stream: the request side of a socket pair.
struct Conn {
    // One end, a, is handed to the stream and the destructor deletes only b. The sender is root by
    // peer credentials until a test sets another identity, which it has to do before it runs the
    // driver.
    FileDesc *a = nullptr, *b = nullptr;
    std::unique_ptr<NetRecordStream> s;
    Conn() {
        EXPECT_EQ(FileDesc::socketpair(a, b), 0);
        s = std::make_unique<NetRecordStream>(a, NetRecordStream::TRANSPORT_UNIX);
        ZvPeerIdentity id;
        id.method = ZV_AUTH_PEERCRED;
        id.uid = 0;
        id.userName = "root";
        s->setIdentity(id);
    }
    ~Conn() { delete b; }
};

// Counts handler runs across all the handler structs below. It is atomic because some handlers run
// on other threads, and a test that drives several requests sets it back to 0 where the count
// matters.
std::atomic<int> runs{0};

// A status of 0 is how a handler reports failure: the driver then returns 0 and counts the
// transaction as failed.
struct FailingCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        runs++;
        status = 0;
    }
};
// A filter result other than 0 keeps do_command() from running. The driver still returns 1 and
// counts no failure, so a filtered request differs from a failed one.
struct RefusedCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return 1; }
    void do_command() override { runs++; }
};
// The first run asks to be run again, so one accepted request leaves the count at 2. This works
// only when the count starts at 0: left at 1, the first increment gives 2 and again() is not
// called. Each run also checks that the control lock matches the row.
struct TwiceCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        if (++runs == 1) again();
        EXPECT_EQ(Thread::holdsControl(), !lockFree());
    }
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_config(""));
        c_ = std::make_unique<cm>();
        runs = 0;
    }
    // This host's machine object (the peer of a socket pair).
    cmMachine* host_machine() {
        // Made on first use and then kept. The allocator has to be set before the lookup creates
        // the object, or the cast to cmMachine would give null and the next line would fail.
        if (!m_) {
            Machine::setAllocator(&cmMachine::alloccmMachine);
            m_ = dynamic_cast<cmMachine*>(Machine::find_machine(short_host().c_str(), 1));
            m_->rel_ref("test");  // the index keeps it until the daemon goes
        }
        return m_;
    }
    std::unique_ptr<cm> c_;
    cmMachine* m_ = nullptr;
};

TEST_F(Driver, CountsAndResults) {
    TransActionCounter& k = c_->unknown_peer_counter;
    // The daemon's row: its context counts the peers without a machine.
    const RequestEntry* e = c_->requests().row(40);
    {
        Conn c;
        // No machine is passed in these blocks, so the counts go to the counter for unknown peers
        // and add up from block to block: a total of 1 with 1 failed here, then 2 with still 1
        // failed after the filtered request.
        EXPECT_EQ(CommandDriver<FailingCommand>::run(*c.s, nullptr, const_cast<RequestEntry*>(e)), 0);
        EXPECT_EQ(k.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
        EXPECT_EQ(k.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS), 1);
        EXPECT_FALSE(Thread::holdsControl());
    }
    {
        coretest::LogCapture log(D_LIMITS);
        Conn c;
        EXPECT_EQ(CommandDriver<RefusedCommand>::run(*c.s, nullptr, const_cast<RequestEntry*>(e)), 1);
        EXPECT_EQ(log.count("Filter prevented transaction from executing."), 1u);
        EXPECT_EQ(runs.load(), 1);  // only the failing one ran
        EXPECT_EQ(k.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS), 2);
        EXPECT_EQ(k.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS), 1);
    }
    {
        Conn c;
        runs = 0;
        EXPECT_EQ(CommandDriver<TwiceCommand>::run(*c.s, nullptr, const_cast<RequestEntry*>(e)), 1);
        EXPECT_EQ(runs.load(), 2);
        EXPECT_FALSE(Thread::holdsControl());
    }
    {
        // A stream without its descriptor: 0, no failure counted.
        NetRecordStream mem(XDR_DECODE);
        // The result is 0 as for a failed handler, but the failure count stays at 1. A return of 0
        // alone therefore does not prove that a failure was counted.
        EXPECT_EQ(CommandDriver<TwiceCommand>::run(mem, nullptr, const_cast<RequestEntry*>(e)), 0);
        EXPECT_EQ(k.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS), 1);
    }
}

TEST_F(Driver, UnbuiltHandlersRefuseAndTheConnectionGoesOn) {
    coretest::LogCapture log;
    Conn c;
    const RequestEntry* e = request_entry(40);
    // The result is 1 although the request is refused, which is what lets the connection go on.
    // The 0 in the logged line is not the row's number 40: no route flag is set on this stream,
    // unlike in the test of repeated refusals.
    EXPECT_EQ(CommandDriver<UnbuiltRequest>::run(*c.s, nullptr, const_cast<RequestEntry*>(e)), 1);
    EXPECT_TRUE(log.contains("Request Hold (0) from root refused: its handler HoldCommand is not built yet."));
}

// Varies the sender's user, the roles of its machine and whether it has a machine object, one at a
// time. Number 40 is open to any user in these cases, while 9 wants a daemon user on a schedd
// machine and 20 one on a startd machine.
TEST_F(Driver, DaemonRequestsOnlyFromDaemonsOnTheirMachines) {
    NetSettings s = NetSettings::get();
    s.daemonUsers = {"zorv"};
    NetSettings::set(s);
    ZvPeerIdentity id;
    id.method = ZV_AUTH_MUNGE;
    id.uid = 4321;
    id.peerAddress = "127.0.0.1";
    struct Case {
        const char* what;
        std::string admin;  // machine stanzas
        const char* user;
        int number;
        bool runs;
        const char* line;  // the refusal, when refused
        bool machine = true;  // the peer has a machine object
    } cases[] = {
        {"a schedd's report from a user", short_host() + ": type = machine\n", "mallory", 9, false,
         "Request JobStarted (9) refused: mallory@127.0.0.1 is not a daemon of the cluster."},
        {"a user command from a user", short_host() + ": type = machine\n", "mallory", 40, true, nullptr},
        {"a user command from a host without a machine object", short_host() + ": type = machine\n", "mallory", 40,
         true, nullptr, false},
        {"a schedd's report from the daemons' user on a schedd machine", short_host() + ": type = machine\n", "zorv",
         9, true, nullptr},
        {"a schedd's report from a schedd machine without a machine object", short_host() + ": type = machine\n",
         "zorv", 9, false, "Request JobStarted (9) from zorv refused: the sender has no machine object.", false},
        {"a startd's report from a startd machine without a machine object", short_host() + ": type = machine\n",
         "zorv", 20, false, "Request StartdInfo (20) from zorv refused: the sender has no machine object.", false},
        {"from a host that is not a machine of the cluster", "elsewhere: type = machine\n", "zorv", 9, false,
         "Request JobStarted (9) refused: zorv@127.0.0.1 is not on a machine of the cluster."},
        {"a schedd's report from a machine without a schedd",
         short_host() + ": type = machine\n    schedd_runs_here = false\n", "zorv", 9, false,
         "is not on a schedd machine"},
        {"a startd's report from that machine", short_host() + ": type = machine\n    schedd_runs_here = false\n",
         "zorv", 20, true, nullptr},
        {"a startd's report from a machine without a startd",
         short_host() + ": type = machine\n    startd_runs_here = false\n", "zorv", 20, false,
         "is not on a startd machine"},
    };
    for (const Case& k : cases) {
        // The configuration is loaded again for each case, so the machine stanzas are the case's
        // own while the cached machine object stays the same.
        ASSERT_TRUE(load_config("", k.admin)) << k.what;
        coretest::LogCapture log;
        Conn c;
        id.userName = k.user;
        c.s->setIdentity(id);
        runs = 0;
        Machine* m = k.machine ? host_machine() : nullptr;
        TransActionCounter& counted = cmdriver::counter_of(m);
        // The host's counter is shared by the cases and keeps growing, so the counts are read
        // before the run and only the differences are checked. A refused request adds 1 to both
        // the total and the failures, though its handler does not run.
        int total = counted.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS);
        int failed = counted.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS);
        int rc = CommandDriver<TwiceCommand>::run(*c.s, m, const_cast<RequestEntry*>(request_entry(k.number)));
        EXPECT_EQ(rc, k.runs ? 1 : 0) << k.what;
        EXPECT_EQ(runs.load(), k.runs ? 2 : 0) << k.what;
        EXPECT_EQ(counted.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS) - total, 1) << k.what;
        EXPECT_EQ(counted.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS) - failed, k.runs ? 0 : 1) << k.what;
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.text();
        }
    }
}

// One host playing several machines: a loopback address that names a
// machine is that machine, for the role check and as the peer; one that
// names none is this host.
TEST_F(Driver, LoopbackAddressesThatNameMachinesAreThoseMachines) {
    NetSettings s = NetSettings::get();
    s.daemonUsers = {"zorv"};
    NetSettings::set(s);
    ASSERT_TRUE(load_config("", "127.0.0.7: type = machine\n"
                                "127.0.0.8: type = machine\n    startd_runs_here = false\n"
                                "127.0.0.9: type = machine\n    region_manager = true\n"));
    Machine::setAllocator(&cmMachine::alloccmMachine);
    // The daemon makes the configured machines at start.
    for (const char* n : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) Machine::find_machine(n, 1)->rel_ref("test");
    struct Case {
        const char* address;
        int number;
        const char* refusal;  // null: admitted
    } cases[] = {
        {"127.0.0.7", 20, nullptr},
        {"127.0.0.8", 20, "is not on a startd machine (127.0.0.8)"},
        {"127.0.0.6", 20, "is not on a machine of the cluster"},
        {"127.0.0.7", 206, "is not on a region manager machine (127.0.0.7)"},
        {"127.0.0.9", 206, nullptr},
    };
    for (const Case& k : cases) {
        ZvPeerIdentity id;
        id.method = ZV_AUTH_MUNGE;
        id.uid = 4321;
        id.userName = "zorv";
        id.peerAddress = k.address;
        Conn c;
        c.s->setIdentity(id);
        Machine* m = peer_machine(*c.s);
        if (!k.refusal || std::string(k.refusal).find("machine of the cluster") == std::string::npos) {
            ASSERT_NE(m, nullptr) << k.address;
            EXPECT_EQ(m->name(), string(k.address));
        }
        coretest::LogCapture log;
        runs = 0;
        int rc = CommandDriver<TwiceCommand>::run(*c.s, m, const_cast<RequestEntry*>(request_entry(k.number)));
        EXPECT_EQ(rc, k.refusal ? 0 : 1) << k.address << " " << k.number;
        if (k.refusal) { EXPECT_TRUE(log.contains(k.refusal)) << k.address << "\n" << log.text(); }
    }
    for (const char* n : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) Machine::remove_machine(n);
}

// A peer that repeats a refused request writes one line per interval, and
// the next line says how many were held back.
TEST_F(Driver, RefusalsAPeerRepeatsAreLimited) {
    ASSERT_TRUE(load_config("", short_host() + ": type = machine\n"));
    using Run = int (*)(ZvStream&, Machine*, void*);
    struct Case {
        const char* what;
        const char* address;  // "" for a Unix-domain peer
        int number;
        Run run;
        const char* line;
        const char* peer;
    } cases[] = {
        {"a request whose handler is not built", "", 31, &CommandDriver<UnbuiltRequest>::run,
         "Request QueryJobs (31) from nobody refused: its handler QueryJobs is not built yet.", "local"},
        {"a daemon request from a user", "127.0.0.1", 7, &CommandDriver<TwiceCommand>::run,
         "Request JobNew (7) refused: nobody@127.0.0.1 is not a daemon of the cluster.", "127.0.0.1"},
    };
    for (const Case& k : cases) {
        // Each call opens a new connection with the same identity, so the limit has to hold per
        // peer and not per connection. The route flag carries the request number, which the line
        // for the unbuilt handler prints.
        auto once = [&] {
            Conn c;
            ZvPeerIdentity id;
            id.method = *k.address ? ZV_AUTH_MUNGE : ZV_AUTH_PEERCRED;
            id.uid = 65534;
            id.userName = "nobody";
            id.peerAddress = k.address;
            c.s->setIdentity(id);
            c.s->setRouteFlag(ZvStream::makeRouteFlag(k.number));
            k.run(*c.s, nullptr, const_cast<RequestEntry*>(request_entry(k.number)));
        };
        EXPECT_TRUE(coretest::floods_limited(once, k.line, k.peer)) << k.what;
    }
    // Both requests are refused before a handler runs, however often they are repeated.
    EXPECT_EQ(runs.load(), 0);
}

// One class, two rows: the driver alone decides about the control lock,
// and the handler runs as the thread's current transaction.
struct Inside {
    bool control = false;
    TransAction* current = nullptr;
    ZvStream* stream = nullptr;
};
// Filled by the handler while it runs and read by the test afterwards. It is cleared before each
// case, so a handler that did not run shows as a null transaction and can't pass on the values of
// the case before.
Inside inside;
struct WatchedCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        inside.control = Thread::holdsControl();
        inside.current = TransAction::current();
        inside.stream = Step::requestStream();
        EXPECT_EQ(inside.current, this);
    }
};

TEST_F(Driver, TheRowDecidesTheLockAndTheHandlerIsCurrent) {
    ASSERT_TRUE(load_config("", short_host() + ": type = machine\n"));
    struct Case {
        int number;
        bool control;
    } cases[] = {{40, true}, {23, true}, {19, false}, {9, false}};
    // The same handler class is run for each number, so a difference in the lock can come only
    // from the row: 23 holds it and 19 does not, though both are named ScheddInfo. The machine is
    // passed because number 9 is refused to a sender without a machine object.
    for (const Case& k : cases) {
        Conn c;
        inside = Inside{};
        EXPECT_EQ(CommandDriver<WatchedCommand>::run(*c.s, host_machine(),
                                                     const_cast<RequestEntry*>(request_entry(k.number))),
                  1);
        EXPECT_EQ(inside.control, k.control) << k.number;
        EXPECT_NE(inside.current, nullptr) << k.number;
        EXPECT_EQ(inside.stream, c.s.get()) << k.number;
        EXPECT_EQ(TransAction::current(), nullptr);
        EXPECT_FALSE(Thread::holdsControl());
    }
}

// Free requests run beside each other while a held one executes.
std::atomic<int> free_inside{0};
// Set once both free handlers are inside at the same time. The held handler waits for it, which
// keeps the control lock taken during their meeting.
std::atomic<bool> both_free_met{false};

struct HeldCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        runs++;
        coretest::eventually([] { return both_free_met.load(); });
    }
};
// The count is not lowered again, so whichever handler enters first waits for the other, and both
// then see 2. If free requests waited for the control lock or for each other, the count could not
// reach 2 while the held one runs.
struct FreeCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        free_inside++;
        if (coretest::eventually([] { return free_inside.load() == 2; })) both_free_met = true;
        EXPECT_FALSE(Thread::holdsControl());
    }
};

TEST_F(Driver, FreeRequestsRunBesideAHeldOne) {
    ASSERT_TRUE(load_config("", short_host() + ": type = machine\n"));
    const RequestEntry* hold = request_entry(40);
    const RequestEntry* started = request_entry(9);
    // Fetched before the threads start, because the lookup fills the fixture's cached pointer
    // without a lock.
    cmMachine* m = host_machine();
    std::thread held([&] {
        Conn c;
        CommandDriver<HeldCommand>::run(*c.s, nullptr, const_cast<RequestEntry*>(hold));
    });
    // The held handler has to be inside before the free ones start. Otherwise they could meet
    // before the control lock was taken, and the test would pass without showing anything.
    ASSERT_TRUE(coretest::eventually([] { return runs.load() == 1; }));
    std::thread f1([&] {
        Conn c;
        CommandDriver<FreeCommand>::run(*c.s, m, const_cast<RequestEntry*>(started));
    });
    std::thread f2([&] {
        Conn c;
        CommandDriver<FreeCommand>::run(*c.s, m, const_cast<RequestEntry*>(started));
    });
    f1.join();
    f2.join();
    held.join();
    EXPECT_TRUE(both_free_met.load());
}

}  // namespace
