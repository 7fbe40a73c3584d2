// The process object's hooks, its start-up values, SIGHUP and the small
// services of the daemon core.
#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/Scheduler.h"
#include "cm/daemon/ShowThreadCount.h"
#include "cm/daemon/cmContext.h"
#include "zvapi/model/machine/Machine.h"
#include "cm/daemon/insert_context.h"
#include "cm/records/cmJob.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/HeapRelease.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/ContextFactory.h"
#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zvapi/net/FileDesc.h"
#include "zvapi/net/TestSockets.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"

using namespace cmtest;

namespace {

// The daemon is built on an empty configuration and nothing reads the parameters, so the values
// checked are what construction alone leaves. The configuration is loaded before the object is
// made, as in the other tests of the daemon object here.
TEST(ProcessObject, HooksAndValuesBeforeTheParameters) {
    ASSERT_TRUE(load_config(""));
    cm c;
    EXPECT_EQ(cm::thecm, &c);
    EXPECT_EQ(c.netprocessStreamPort(), 9614);
    EXPECT_EQ(c.settings.max_top_dogs.load(), 1);
    // 2147483647 is the largest 32-bit signed int, so no int count of running steps can exceed it
    // until the parameters set a limit.
    EXPECT_EQ(c.settings.max_steps_running_per_machine.load(), 2147483647);
    EXPECT_EQ(c.scheduler, nullptr);
    EXPECT_EQ(c.dispatch.work_pending.load(), 0);
    EXPECT_EQ(c.torus.bridge_log_fd, -1);
    EXPECT_EQ(c.collector_listen_info.state.load(), LISTEN_NOT_STARTED);
    EXPECT_EQ(c.transactionOrigin(), 3);
    EXPECT_EQ(c.default_timer_interval(), 60);
    EXPECT_STREQ(c.myDebugName(), "cm_debug");
    EXPECT_EQ(c.init_cm(), 0);
    EXPECT_EQ(c.init_resd(), 0);
    // Bounded from above only: the clock may tick between the constructor and this check, so
    // equality could fail.
    EXPECT_LE(c.settings.start_time, time(nullptr));
}

// The one setter of the running scheduler: the daemon, the records' running
// scheduler and a stop request from another thread all see the one set, and
// the one replaced is handed back.
TEST(ProcessObject, TheSchedulerIsSetInOnePlaceForEveryReader) {
    ASSERT_TRUE(load_config(""));
    cm c;
    Scheduler first(Scheduler::BACKFILL), second(Scheduler::HOLD_AND_DEFER);
    // The return value is the scheduler held until now: null at first, then first, then second
    // when the slot is cleared below.
    EXPECT_EQ(c.set_scheduler(&first), nullptr);
    EXPECT_EQ(c.set_scheduler(&second), &first);
    EXPECT_EQ(c.scheduler, &second);
    EXPECT_EQ(&running_scheduler(), static_cast<SchedulerService*>(&second));
    EXPECT_EQ(running_scheduler().kind(), Scheduler::HOLD_AND_DEFER);
    // The request comes from another thread, and join() makes it finish before the flags are read.
    // It reaches second, the one set last, and leaves first alone.
    std::thread([&] { c.request_dispatch_stop(); }).join();
    EXPECT_TRUE(second.stop_requested());
    EXPECT_FALSE(first.stop_requested());
    // Both schedulers are declared after the daemon and so are destroyed before it. Clearing the
    // slot here keeps the daemon from pointing at a dead one.
    EXPECT_EQ(c.set_scheduler(nullptr), &second);
    EXPECT_EQ(c.scheduler, nullptr);
    // running_scheduler() returns a reference even with none set, so the check is that it has
    // moved off second.
    EXPECT_NE(&running_scheduler(), static_cast<SchedulerService*>(&second));
}

// A dispatch pass gives back the heap of the steps terminated since the
// last trim once there are enough of them.
TEST(ProcessObject, DispatchPassTrimsTheHeapWhenDue) {
    ASSERT_TRUE(load_config(""));
    cm c;
    // Reaching the threshold and trimming at once clears what earlier tests left counted, so the
    // arithmetic below starts from zero pending.
    HeapRelease::released(HeapRelease::TRIM_AFTER);
    HeapRelease::trim_if_due();
    int64_t trims = HeapRelease::trims();
    // One short of the threshold: this pass must not trim. The single release further down makes
    // it exactly TRIM_AFTER, and the next pass trims once.
    HeapRelease::released(HeapRelease::TRIM_AFTER - 1);
    c.do_dispatching();
    EXPECT_EQ(HeapRelease::trims(), trims);
    HeapRelease::released();
    c.do_dispatching();
    EXPECT_EQ(HeapRelease::trims(), trims + 1);
    // A trim also empties the pending count, so the next one needs a full TRIM_AFTER of releases
    // again.
    EXPECT_EQ(HeapRelease::pending(), 0);
}

// Steps and jobs the daemon makes or decodes are its own records; the hooks
// go with the daemon object.
TEST(ProcessObject, StepsAndJobsAreTheDaemonsOwn) {
    ASSERT_TRUE(load_config(""));
    {
        // The block bounds the daemon's life: inside it allocation yields the daemon's record
        // types, after it the plain ones.
        cm c;
        Step* s = Step::allocate();
        Job* j = Job::allocate();
        EXPECT_NE(dynamic_cast<cmStep*>(s), nullptr);
        EXPECT_NE(dynamic_cast<cmJob*>(j), nullptr);
        // The decoding route: the factory picks the type from a kind number, so it has to be
        // hooked as well as Step::allocate().
        Context* d = context_factory().allocate(KIND_STEP);
        EXPECT_NE(dynamic_cast<cmStep*>(d), nullptr);
        for (Context* x : {static_cast<Context*>(s), static_cast<Context*>(j), d}) x->free_if_unheld();
    }
    // With the daemon gone the same call makes a plain Step. Were the hook left in place, later
    // tests would get the daemon's records without a daemon.
    Step* s = Step::allocate();
    EXPECT_EQ(dynamic_cast<cmStep*>(s), nullptr);
    s->free_if_unheld();
}

// Named as row 150 names its handler.
struct QueryNimbrel : InboundTransAction {
    // The binder takes the request numbers from this list, which is why binding the type alone is
    // enough to change entry 150 below.
    static constexpr AllCommands requests[] = {CMD_QUERY_NIMBREL};
    using InboundTransAction::InboundTransAction;
    // Empty because the test compares the table's function pointers and does not run the request.
    void do_command() override {}
};

TEST(ProcessObject, InitializeFillsEveryEntryThenRunsTheInstaller) {
    ASSERT_TRUE(load_config(""));
    // The arguments are passed as char*, so the name is a modifiable array, and argv ends in null
    // as main's does.
    char prog[] = "Zorv_negotiator";
    char* argv[] = {prog, nullptr};
    int n = 0;
    const RequestEntry* e = request_entries(n);
    {
        // The daemon core alone refuses every request.
        cm c;
        ASSERT_EQ(c.initialize(1, argv), 0);
        CommandTable* t = c.commandTable();
        ASSERT_NE(t, nullptr);
        // Walks the request list itself, so a request added there is checked too: its number must
        // lead to an entry with the same name and the refusing handler.
        for (int i = 0; i < n; i++) {
            const CommandTableEntry* x = t->get(e[i].number);
            EXPECT_EQ(x->name, string(e[i].name));
            EXPECT_EQ(x->run, &CommandDriver<UnbuiltRequest>::run) << e[i].number;
        }
    }
    // The installer runs after the table is filled: what it puts in stays.
    cm c;
    // Set before initialize(), which is what calls it. Binding earlier would be undone when the
    // table is filled.
    c.set_installer([](DaemonContext& d) { d.request_binder().bind<QueryNimbrel>(); });
    ASSERT_EQ(c.initialize(1, argv), 0);
    // Entry 150 now runs the bound handler, while 39, which the installer did not touch, still
    // refuses.
    EXPECT_EQ(c.commandTable()->get(150)->run, &CommandDriver<QueryNimbrel>::run);
    EXPECT_EQ(c.commandTable()->get(39)->run, &CommandDriver<UnbuiltRequest>::run);
}

// A daemon whose dispatch thread cannot start.
class NoDispatchThread : public cm {
protected:
    // The value shows up again in the logged rc, which ties the message to this failure.
    int start_dispatch_thread() override { return -11; }
};

int free_port() { return dead_port(); }

TEST(ProcessObject, NoDispatchThreadEndsWithAFailure) {
    coretest::ScratchDir dir("zorv-cm-nodispatch-");
    // COMM and LOG point into the scratch directory and the ports are picked at run time, so
    // main() does not depend on the machine's own directories or on the default stream port 9614.
    ASSERT_TRUE(load_config("COMM = " + dir.path() + "\nLOG = " + dir.path() +
                            "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
                            "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(free_port()) +
                            "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) + "\n"));
    coretest::LogCapture log;
    NoDispatchThread c;
    char prog[] = "Zorv_negotiator";
    char* argv[] = {prog, nullptr};
    // main() must return instead of going on without its dispatch thread. Any non-zero value will
    // do; the exact code is looked for in the log.
    EXPECT_NE(c.main(1, argv), 0);
    // The daemon logs to its own file.
    std::ifstream f(dir.path() + "/NegotiatorLog");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("Cannot start new negotiation thread. rc = -11.\n"), std::string::npos) << text.str();
}

// The parameters make the configuration's machines; requests are counted on
// their peer's machine and the report sums every machine.
TEST(ProcessObject, MachinesOfTheConfiguration) {
    ASSERT_TRUE(load_config("", "nodeA: type = machine\nnodeB: type = machine\n"));
    cm c;
    read_params(c);
    Machine* a = Machine::find_machine("nodeA");
    Machine* b = Machine::find_machine("nodeB");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Counters add up over the whole process and machines of earlier tests are summed too, so the
    // test compares two totals instead of expecting an absolute one.
    TransActionCounter before;
    c.show_thread_count.gather(before);
    c.peer_counter(a).incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.peer_counter(b).incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    // A peer that matches no machine still gets a counter, and the report includes it: one each
    // for a, b and this makes the difference of 3.
    c.peer_counter(nullptr).incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    EXPECT_EQ(a->counter.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS) > 0, true);
    TransActionCounter after;
    c.show_thread_count.gather(after);
    EXPECT_EQ(after.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS) -
                  before.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS),
              3);
    // Gives back the references find_machine() handed out.
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(ProcessObject, UnixPathIsBuiltOnce) {
    ASSERT_TRUE(load_config("COMM = /var/zorv/comm-a\n"));
    NetSettings s = NetSettings::get();
    s.communicationDirectory = "/var/zorv/comm-a";
    NetSettings::set(s);
    cm c;
    // The first call builds the path from the directory then in force. The copy keeps the text, so
    // the later comparison does not rest on the returned pointer.
    std::string first = c.netprocessUnixPath();
    EXPECT_EQ(first, "/var/zorv/comm-a/Zorv_negotiator_stream");
    // Both places a directory can come from are changed, the shared settings and the daemon's own,
    // and neither may move a path already built.
    s.communicationDirectory = "/var/zorv/comm-b";
    NetSettings::set(s);
    c.setCommDirectory("/elsewhere");
    EXPECT_EQ(std::string(c.netprocessUnixPath()), first);
}

TEST(ProcessObject, SighupAlwaysReconfiguresOnTheDispatchThread) {
    // Run with an interval of 0 and of 60, because the signal must wake the dispatch thread
    // whichever cycle interval is configured.
    for (int interval : {0, 60}) {
        ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = " + std::to_string(interval) + "\n"));
        cm c;
        read_params(c);
        coretest::LogCapture log(D_SCHED);
        c.handleSighup();
        EXPECT_TRUE(c.needsReconfig()) << interval;
        // The handler only raises the flag and posts the event. The reconfiguration itself waits
        // for performPendingReconfig(), called here directly in place of the dispatch thread.
        EXPECT_TRUE(c.dispatch.dispatch_event.posted()) << interval;
        EXPECT_TRUE(log.contains("cm::handleSighup() requests NEGOTIATOR CYCLE"));
        // The dispatch thread's turn: one reconfiguration, the flag cleared.
        EXPECT_TRUE(c.performPendingReconfig());
        EXPECT_TRUE(log.contains("Reconfig is pending, perform the reconfig in the dispatch thread."));
        EXPECT_FALSE(c.needsReconfig());
        // The first call took the flag, so a second finds nothing to do and returns false.
        EXPECT_FALSE(c.performPendingReconfig());
    }
}

TEST(ProcessObject, ThreadCountReport) {
    ASSERT_TRUE(load_config(""));
    cm c;
    c.unknown_peer_counter.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.unknown_peer_counter.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.unknown_peer_counter.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    // Machines of earlier tests count too.
    TransActionCounter sum;
    // Taken before the report runs, so the expected lines can be built from the same totals.
    c.show_thread_count.gather(sum);
    EXPECT_GE(sum.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS), 2);
    auto line = [&](const char* what, int kind) {
        return std::string(what) + " = " + std::to_string(sum.getCount(kind)) + ".";
    };
    coretest::LogCapture log(D_STATS | D_REQUEST);
    c.show_thread_count.IntervalAction();
    std::string t = log.text();
    std::string lines[] = {"ShowThreadCount::IntervalAction: Entered",
                           line("Total Connections", TransActionCounter::TOTAL_CONNECTIONS),
                           line("Failed Connections", TransActionCounter::FAILED_CONNECTIONS),
                           line("Total Out Transactions", TransActionCounter::TOTAL_OUT_TRANSACTIONS),
                           line("Failed Out Transactions", TransActionCounter::FAILED_OUT_TRANSACTIONS),
                           line("Total In Transactions", TransActionCounter::TOTAL_IN_TRANSACTIONS),
                           line("Failed In Transactions", TransActionCounter::FAILED_IN_TRANSACTIONS),
                           "ShowThreadCount::IntervalAction: Exiting"};
    // Searching from where the previous line was found proves the order as well as the presence. A
    // missing line leaves the position alone, so the remaining ones are still checked.
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = t.find(l, at);
        EXPECT_NE(p, std::string::npos) << l << "\n" << t;
        if (p != std::string::npos) at = p;
    }
    // Without D_STATS when the threads start, the report is never armed.
    EXPECT_EQ(c.show_thread_count.interval(), 0);
}

TEST(ProcessObject, ContextServices) {
    cmContext* a = new cmContext;
    NetRecordStream s(XDR_ENCODE);
    // A plain cmContext encodes successfully without adding anything of its own, finds no value
    // for a specification and accepts an insert with 0.
    EXPECT_EQ(a->encode(s), 0);
    EXPECT_EQ(a->fetch(static_cast<ZV_Specification>(1)), nullptr);
    EXPECT_EQ(a->insert(static_cast<ZV_Specification>(1), nullptr), 0);
    SimpleVector<Context*> list(0, 5);
    insert_context(a, &list, nullptr);
    ASSERT_EQ(list.size(), 1);
    // The object was created without a reference, so the count of 1 is the one insert_context()
    // took for the list.
    EXPECT_EQ(a->display_ref(), 1);
    list[0]->rel_ref();
    // The death check runs the call in a child process, so the abort on a null context does not
    // end the test run.
    EXPECT_DEATH(insert_context(nullptr, &list, nullptr), "Invalid entry to insert_context");
    EXPECT_DEATH(insert_context(a, nullptr, nullptr), "Invalid entry to insert_context");
}

}  // namespace
