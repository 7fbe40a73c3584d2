// Control orders (71) to a running master, sent as zvctl sends them: the
// administrator test of the authenticated sender, the order table and the
// orders the master sends on; a drain of the master's machine through the
// stand-in startd and the negotiator keeps new steps off it until the
// resume; the flush reaches the machine's startd through the negotiator;
// reconfig, recycle and stop.
#include "master/MasterFixture.h"

#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

#include <functional>
#include <thread>

namespace mastertest {
namespace {

// zvctl's side of request 71: the parameters, then the master's answer.
class ControlOut : public OutboundTransAction {
public:
    ControlOut(int code, std::vector<std::string> classes, const std::string& user)
        : OutboundTransAction(71, SOCKET_STREAM), p_(new CtlParms(0), "ControlOut") {
        p_->order = code;
        p_->user_name = user.c_str();
        for (const std::string& c : classes) p_->classlist.insert(string(c.c_str()));
    }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        Element* e = p_.get();
        status = s.route(e) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(answer);
    }
    int answer = -999;

private:
    Ref<CtlParms> p_;
};

class MasterControl : public MasterTest {
protected:
    void SetUp() override {
        MasterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        register_policy_specifications();
    }
    // Sends one order; the master's answer (-999: none came).
    int order(int code, std::vector<std::string> classes = {}, const std::string& user = "") {
        Ref<ControlOut> o(new ControlOut(code, std::move(classes), user), "test");
        ZvNetProcess::executeOrder(*o, "127.0.0.1", c_.master);
        return o->answer;
    }
    void up(bool schedd = true) {
        write_admin(schedd);
        write_jobs("");
        ASSERT_GT(start_master({}, false), 0);
        ASSERT_TRUE(master_log_has("Zorv_startd started")) << master_log();
        ASSERT_TRUE(master_log_has("listening on stream port")) << master_log();
    }
    // The master's machine alone, played by the stand-in startd, with these
    // jobs; once the negotiator has its reports.
    void up_alone(const std::string& jobs) {
        startd_options = "--local-machine --machines 0 --schedd " + std::to_string(c_.schedd) + " ";
        // The resource manager's control program that zvctl runs first: a
        // stand-in that succeeds.
        write_config("NEGOTIATOR_DEBUG = D_FULLDEBUG D_REQUEST D_SCHED\nZV_RESMGR_CTL = /bin/true\n");
        write_admin(true);
        write_jobs(jobs);
        ASSERT_GT(start_master({}, false), 0);
        ASSERT_TRUE(coretest::eventually([&] { return startd_rec().find("round 2 sent=1") != std::string::npos; },
                                         std::chrono::seconds(15)))
            << startd_rec() << master_log();
    }
    std::string startd_rec() const { return slurp(d_ + "/startd.rec"); }
    // zvq's output with these arguments.
    std::string zvq(const std::vector<std::string>& words) {
        std::vector<string> args = {string("zvq")};
        for (const std::string& w : words) args.push_back(string(w.c_str()));
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        pid_t pid = p.spawn(ZORV_ZVQ, args, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR);
        unsetenv("ZORV_CONFIG");
        if (pid <= 0) return "";
        p.wait();
        return p.output().str() + p.error_output().str();
    }
    std::string schedd_rec() const { return slurp(d_ + "/schedd.rec"); }
    static bool has_line(const std::string& text, const std::string& line) {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l == line || l.rfind(line + " ", 0) == 0) return true;
        return false;
    }
    bool eventually_has(const std::function<std::string()>& text, const std::string& line,
                        std::chrono::seconds wait = std::chrono::seconds(10)) {
        return coretest::eventually([&] { return has_line(text(), line); }, wait);
    }
};

// The sender's authenticated identity decides, never the name the order
// carries: here the administrator is "nobody" and the sender root, which
// the parameters claim to be "nobody".
TEST_F(MasterControl, ANonAdministratorIsAnsweredMinusOneAndNothingIsDone) {
    write_config("ZORV_ADMIN = nobody\n");
    up();
    for (int code : {CtlParms::SHUTDOWN, CtlParms::DRAIN, CtlParms::DUMPLOGS})
        EXPECT_EQ(order(code, {}, "nobody"), -1) << code;
    EXPECT_TRUE(master_log_has("Only the Zorvane administrator is permitted to issue control commands."));
    EXPECT_TRUE(coretest::eventually(
        [&] { return count("Only the Zorvane administrator is permitted to issue control commands.") == 3; },
        std::chrono::seconds(10)))
        << master_log();
    EXPECT_EQ(master_log().find("Got SHUTDOWN command"), std::string::npos);
    int st;
    EXPECT_EQ(master_.poll(st), 0) << "the master ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(has_line(startd_rec(), "45")) << startd_rec();
    EXPECT_FALSE(has_line(startd_rec(), "170")) << startd_rec();
}

// Every code outside the table is answered 0 and only logged; the drain,
// resume, suspend and dump-logs orders reach the daemons the table names.
TEST_F(MasterControl, TheOrderTableAndTheOrdersSentOn) {
    write_config("MASTER_DEBUG = D_FULLDEBUG D_REQUEST\n");
    up();
    const int unknown[] = {0, 9, 16, 17, 18, 20, 99, -1};
    for (int code : unknown) EXPECT_EQ(order(code), 0) << code;
    EXPECT_TRUE(master_log_has("Got unknown command from \"" + c_.me + "\" with uid = 0 on machine"));
    // The last order's log line can follow its answer.
    EXPECT_TRUE(coretest::eventually([&] { return count("Got unknown command from") == 8; }, std::chrono::seconds(10)))
        << master_log();

    struct Case {
        int code;
        const char* logged;
        const char* startd;  // the order the startd gets ("" none)
        const char* schedd;  // the order the schedd gets ("" none)
    } cases[] = {
        {CtlParms::DRAINSCHEDD, "DRAINSCHEDD", "", "45"},
        {CtlParms::RESUMESCHEDD, "RESUMESCHEDD", "", "46"},
        {CtlParms::SUSPEND, "SUSPEND", "48", ""},
        {CtlParms::DUMPLOGS, "DUMPLOGS", "170", "170"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(order(k.code), 0) << k.logged;
        EXPECT_TRUE(master_log_has(std::string("Got ") + k.logged + " command from \"" + c_.me + "\"")) << k.logged;
        if (*k.startd) {
            EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, k.startd)) << k.logged << startd_rec();
        }
        if (*k.schedd) {
            EXPECT_TRUE(eventually_has([&] { return schedd_rec(); }, k.schedd)) << k.logged << schedd_rec();
        }
    }
    // Nothing went to the startd for the schedd's drain and resume.
    EXPECT_FALSE(has_line(startd_rec(), "45")) << startd_rec();
    EXPECT_FALSE(has_line(startd_rec(), "46")) << startd_rec();
    // A class drain with an empty list sends nothing.
    EXPECT_EQ(order(CtlParms::DRAINCLASS, {""}), 0);
    EXPECT_TRUE(master_log_has("Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD"));
    EXPECT_FALSE(has_line(startd_rec(), "85"));
}

// The machine of the master is drained: the stand-in startd reports the
// drain to the negotiator, which takes the machine off the server path; the
// job that arrives then waits until the resume, and runs after it.
TEST_F(MasterControl, DrainKeepsNewStepsOffTheMachineUntilTheResume) {
    // Two jobs 6 s (speed 4) after the schedd is enabled (job 0 cannot be
    // named to zvq).
    up_alone("alice staff small 1 1 600 1 24\nalice staff small 1 1 600 1 24\n");
    if (HasFatalFailure()) return;
    // Through zvctl, as an administrator drains a machine.
    std::string said;
    EXPECT_EQ(zvctl({"-h", host_, "drain"}, &said), 0) << said;
    ASSERT_TRUE(eventually_has([&] { return startd_rec(); }, "relay 45")) << startd_rec() << said;
    EXPECT_TRUE(has_line(startd_rec(), "relay 45 127.0.0.1 ok=1")) << startd_rec();
    ASSERT_TRUE(coretest::eventually([&] { return cm_log().find("@@@ DrainStartd") != std::string::npos; },
                                     std::chrono::seconds(10)))
        << cm_log();
    // The job arrives and is not started while the machine is drained.
    ASSERT_TRUE(eventually_has([&] { return schedd_rec(); }, "sent 7", std::chrono::seconds(15))) << schedd_rec();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(has_line(schedd_rec(), "3")) << schedd_rec();
    EXPECT_EQ(completed(), 0u);
    // zvq tells why the step waits: the drained machine is not among those
    // the pass considers.
    const std::string why = zvq({"-s", host_ + ".1.0"});
    EXPECT_NE(why.find("No machine can be used to run this job step."), std::string::npos) << why;

    EXPECT_EQ(zvctl({"-h", host_, "resume"}, &said), 0) << said;
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "relay 46")) << startd_rec() << said;
    EXPECT_TRUE(coretest::eventually([&] { return completed() >= 2; }, std::chrono::seconds(20)))
        << schedd_rec() << cm_log().substr(0, 20000);
}

// A class drain passes through the startd to the negotiator: a step of the
// drained class waits until the class resume, then runs.
TEST_F(MasterControl, ClassDrainKeepsTheClassOffTheMachineUntilItsResume) {
    // One job of class small 6 s (speed 4) after the schedd is enabled.
    up_alone("alice staff small 1 1 600 1 24\n");
    if (HasFatalFailure()) return;
    EXPECT_EQ(order(CtlParms::DRAINCLASS, {"small"}), 0);
    ASSERT_TRUE(eventually_has([&] { return startd_rec(); }, "relay 85 127.0.0.1 ok=1")) << startd_rec();
    ASSERT_TRUE(coretest::eventually([&] { return cm_log().find("Got DRAIN_CLASS command.") != std::string::npos; },
                                     std::chrono::seconds(10)))
        << cm_log();
    ASSERT_TRUE(eventually_has([&] { return schedd_rec(); }, "sent 7", std::chrono::seconds(15))) << schedd_rec();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(has_line(schedd_rec(), "3")) << schedd_rec();
    EXPECT_EQ(order(CtlParms::RESUMECLASS, {"allclasses"}), 0);
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "relay 86 127.0.0.1 ok=1")) << startd_rec();
    EXPECT_TRUE(coretest::eventually([&] { return completed() >= 1; }, std::chrono::seconds(20)))
        << schedd_rec() << cm_log().substr(0, 20000);
}

// The flush goes from the master to the negotiator, which sends it to the
// machine's startd; the startd reports itself flushed and its running step
// is vacated, and nothing starts there until the resume: the negotiator's
// resume of a flushed machine sends the resume back, and the step runs
// again.
TEST_F(MasterControl, FlushVacatesTheMachineAndResumeBringsItBack) {
    // One job of 10 s (speed 4) at once.
    up_alone("alice staff small 1 1 600 40 0\n");
    if (HasFatalFailure()) return;
    const std::string step = host_ + ".0.0";
    auto starts = [&] {
        std::istringstream in(schedd_rec());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.rfind("sent 9 " + step + " ok=1", 0) == 0;
        return n;
    };
    ASSERT_TRUE(coretest::eventually([&] { return starts() == 1; }, std::chrono::seconds(15))) << schedd_rec();
    EXPECT_EQ(order(CtlParms::FLUSH), 0);
    ASSERT_TRUE(coretest::eventually([&] { return cm_log().find("@@@ Flush Startd") != std::string::npos; },
                                     std::chrono::seconds(10)))
        << cm_log();
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "47")) << startd_rec();
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "report 127.0.0.1 Flush ok=1")) << startd_rec();
    EXPECT_TRUE(eventually_has([&] { return schedd_rec(); }, "sent 12 " + step)) << schedd_rec();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(starts(), 1) << schedd_rec();
    EXPECT_EQ(completed(), 0u);
    // The resume: relayed, the negotiator sends 46 back to the flushed
    // startd, which reports itself idle, and the step starts again.
    EXPECT_EQ(order(CtlParms::RESUME), 0);
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "relay 46")) << startd_rec();
    EXPECT_TRUE(eventually_has([&] { return startd_rec(); }, "report 127.0.0.1 Idle ok=1")) << startd_rec();
    EXPECT_TRUE(coretest::eventually([&] { return starts() == 2; }, std::chrono::seconds(15))) << schedd_rec();
}

// RECONFIG rereads the configuration; RECYCLE stops the daemons and runs
// the master again (as "-r", so it leaves the foreground), which starts
// them anew; SHUTDOWN ends that master with status 0 and its daemons with
// it.
TEST_F(MasterControl, ReconfigRecycleAndStop) {
    write_config();
    up();
    ASSERT_TRUE(coretest::eventually([&] { return startd_rec().find("round 1 ") != std::string::npos; },
                                     std::chrono::seconds(15)));
    const int reread = count("CONFIG - Master::init_params - RestartsPerHour");
    EXPECT_EQ(order(CtlParms::RECONFIG), 0);
    EXPECT_TRUE(master_log_has("Got RECONFIG command"));
    EXPECT_TRUE(coretest::eventually([&] { return count("CONFIG - Master::init_params - RestartsPerHour") > reread; },
                                     std::chrono::seconds(10)));
    const std::vector<pid_t> before = started_pids();
    EXPECT_EQ(order(CtlParms::RECYCLE), 0);
    EXPECT_TRUE(master_log_has("Got RECYCLE command"));
    ASSERT_TRUE(coretest::eventually([&] { return count("listening on stream port") == 2; }, std::chrono::seconds(20)))
        << master_log();
    ASSERT_TRUE(coretest::eventually([&] { return pids_of("Zorv_schedd").size() == 2; }, std::chrono::seconds(20)))
        << master_log();
    for (pid_t p : before) EXPECT_FALSE(alive(p)) << p;
    ASSERT_TRUE(coretest::eventually([&] { return order(CtlParms::SHUTDOWN) == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(master_log_has("Zorv_master: ending with status 0.")) << master_log();
    EXPECT_TRUE(coretest::eventually(
        [&] {
            for (pid_t p : started_pids())
                if (alive(p)) return false;
            return true;
        },
        std::chrono::seconds(20)));
}

// A request with no body, as the daemons and the configurator send them;
// the first int of the answer (-999: none).
class BareRequest : public OutboundTransAction {
public:
    BareRequest(int number, bool answered) : OutboundTransAction(number, SOCKET_STREAM), answered_(answered) {}
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.endofrecord(TRUE);
        if (!status || !answered_) return;
        s.decode();
        status = s.skiprecord() && s.route(answer);
    }
    int answer = -999;

private:
    bool answered_;
};

// The save-log problem is mailed once, however many daemons report it,
// until the next reconfiguration; the configuration requests of a
// configuration kept in files are answered -1.
TEST_F(MasterControl, OneSavelogMailPerReconfigurationAndNoDatabaseAnswers) {
    write_config();
    up();
    auto send = [&](int number, bool answered) {
        Ref<BareRequest> r(new BareRequest(number, answered), "test");
        ZvNetProcess::executeOrder(*r, "127.0.0.1", c_.master);
        return r->answer;
    };
    send(121, false);
    send(121, false);
    ASSERT_TRUE(master_log_has("Saving log files is disabled"));
    ASSERT_TRUE(coretest::eventually([&] { return mails_with("2512-434").size() == 1; }, std::chrono::seconds(10)))
        << master_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mails_with("2512-434").size(), 1u);
    const int reread = count("CONFIG - Master::init_params - RestartsPerHour");
    EXPECT_EQ(order(CtlParms::RECONFIG), 0);
    ASSERT_TRUE(master_log_has("Got RECONFIG command"));
    ASSERT_TRUE(coretest::eventually([&] { return count("CONFIG - Master::init_params - RestartsPerHour") > reread; },
                                     std::chrono::seconds(10)));
    send(121, false);
    EXPECT_TRUE(coretest::eventually([&] { return mails_with("2512-434").size() == 2; }, std::chrono::seconds(10)))
        << master_log();
    const std::string m = mails_with("2512-434").at(0);
    EXPECT_NE(m.find("Subject: Zorvane Problem"), std::string::npos) << m;
    EXPECT_NE(m.find("There is an error attempting to write to the SAVELOG directory. Saving log files is disabled."),
              std::string::npos)
        << m;

    EXPECT_EQ(send(13, true), -1);
    EXPECT_EQ(send(79, true), -1);
    EXPECT_EQ(count("Zorvane is not configured to use a database."), 2) << master_log();
}

}  // namespace
}  // namespace mastertest
