// End to end: Zorv_master brings up the negotiator, the query helper and
// the stand-in schedd and startd; jobs are scheduled; a killed negotiator is
// restarted and the cluster schedules again; SIGHUP with a changed
// configuration moves the daemons; SIGTERM stops everything with status 0.
#include "master/MasterFixture.h"

namespace mastertest {
namespace {

class MasterRoad : public MasterTest {};

TEST_F(MasterRoad, BringsUpTheMachineRestartsMovesAndStopsItsDaemons) {
    write_config();
    // Two jobs at once, two more 10 s after the schedd is enabled (speed 4).
    write_jobs("alice staff small 1 1 600 2 0\nalice staff small 1 1 600 2 0\n"
               "alice staff small 1 1 600 2 40\nalice staff small 1 1 600 2 40\n");
    ASSERT_GT(start_master(), 0);
    for (const char* d : {"Zorv_negotiator started", "Zorv_qryhelper started", "Zorv_schedd started",
                          "Zorv_startd started"})
        ASSERT_TRUE(master_log_has(d)) << d << "\n" << master_log() << slurp(d_ + "/master.stderr");
    // The daemons got the master's command lines: the negotiator dispatches.
    ASSERT_TRUE(coretest::eventually([&] { return cm_log().find("Dispatching.") != std::string::npos; },
                                     std::chrono::seconds(20)))
        << cm_log();
    ASSERT_TRUE(coretest::eventually([&] { return completed() >= 2; }, std::chrono::seconds(20)))
        << slurp(d_ + "/schedd.rec") << master_log() << slurp(d_ + "/schedd.rec.stderr") << cm_log() << slurp(d_ + "/startd.rec") << slurp(d_ + "/startd.rec.stderr");

    // SIGKILL: restarted at once (the first death), no obituary.
    std::vector<pid_t> cm = pids_of("Zorv_negotiator");
    ASSERT_EQ(cm.size(), 1u);
    ASSERT_EQ(kill(cm[0], SIGKILL), 0);
    ASSERT_TRUE(coretest::eventually([&] { return pids_of("Zorv_negotiator").size() == 2; },
                                     std::chrono::seconds(5)))
        << master_log();
    EXPECT_TRUE(alive(pids_of("Zorv_negotiator")[1]));
    EXPECT_TRUE(master_log_has("\"Zorv_negotiator\" on \"" + host_ + "\" died due to signal 9, attempting to restart"));
    // The schedd resets toward the new negotiator (as a schedd does when its
    // central manager comes back), which enables it again.
    const pid_t schedd0 = pids_of("Zorv_schedd").at(0);
    auto enables = [&] {
        std::istringstream in(slurp(d_ + "/schedd.rec"));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == "118";
        return n;
    };
    EXPECT_TRUE(coretest::eventually(
        [&] {
            kill(schedd0, SIGHUP);
            return coretest::eventually([&] { return enables() >= 2; }, std::chrono::milliseconds(500));
        },
        std::chrono::seconds(10)))
        << slurp(d_ + "/schedd.rec");
    // The later jobs reach the new negotiator and run.
    EXPECT_TRUE(coretest::eventually(
        [&] {
            const std::string r = slurp(d_ + "/schedd.rec");
            return r.find("sent 10 " + host_ + ".2.0 ok=1") != std::string::npos &&
                   r.find("sent 10 " + host_ + ".3.0 ok=1") != std::string::npos;
        },
        std::chrono::seconds(25)))
        << slurp(d_ + "/schedd.rec") << cm_log().substr(0, 20000);
    EXPECT_TRUE(mails_with("Zorv_negotiator").empty());

    // SIGHUP: the schedd no longer runs here, and the startd's program is
    // mistyped: the schedd is stopped, the running startd is kept.
    const pid_t startd = pids_of("Zorv_startd").at(0), schedd = pids_of("Zorv_schedd").at(0);
    write_admin(false);
    write_config("STARTD = " + d_ + "/no-such-startd\n");
    ASSERT_EQ(master_.kill(SIGHUP), 0);
    ASSERT_TRUE(master_log_has("Received SIGHUP. Rereading configuration files..."));
    EXPECT_TRUE(master_log_has("Zorv_startd cannot be run as now configured; the running daemon is kept."))
        << master_log();
    EXPECT_TRUE(coretest::eventually([&] { return !alive(schedd); }, std::chrono::seconds(10)));
    EXPECT_TRUE(alive(startd));
    EXPECT_EQ(pids_of("Zorv_schedd").size(), 1u);
    EXPECT_TRUE(mails_with("Zorv_schedd").empty());
    int st;
    EXPECT_EQ(master_.poll(st), 0) << "the master ended";

    // SIGTERM: every daemon stops, the master ends with 0.
    const std::vector<pid_t> all = started_pids();
    ASSERT_EQ(master_.kill(SIGTERM), 0);
    st = wait_master();
    ASSERT_NE(st, -1) << master_log();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(Process::exit_code(st), 0);
    for (pid_t p : all) EXPECT_FALSE(alive(p)) << p;
    EXPECT_NE(master_log().find("Received SIGTERM, shutting down master..."), std::string::npos);
}

// A daemon that dies R+1 times: the first death is mailed as an obituary,
// the last as the restart report, and the master shuts down.
TEST_F(MasterRoad, ADaemonDyingTooOftenIsMailedAndEndsTheMaster) {
    write_config("RESTARTS_PER_HOUR = 1\n");
    write_jobs("");
    ASSERT_GT(start_master({}, false), 0);
    ASSERT_TRUE(master_log_has("Zorv_startd started")) << master_log() << slurp(d_ + "/master.stderr");
    // SIGALRM: a signal the stand-in does not catch.
    ASSERT_EQ(kill(pids_of("Zorv_startd").at(0), SIGALRM), 0);
    ASSERT_TRUE(coretest::eventually([&] { return pids_of("Zorv_startd").size() == 2; }, std::chrono::seconds(5)))
        << master_log();
    ASSERT_EQ(kill(pids_of("Zorv_startd").at(1), SIGALRM), 0);
    const int st = wait_master();
    ASSERT_NE(st, -1) << master_log();
    EXPECT_EQ(Process::exit_code(st), 0);
    EXPECT_EQ(pids_of("Zorv_startd").size(), 2u);
    for (pid_t p : started_pids()) EXPECT_FALSE(alive(p)) << p;

    const std::vector<std::string> obits = mails_with("died due to signal 14");
    ASSERT_EQ(obits.size(), 1u) << master_log();
    const std::string& o = obits[0];
    // The mailer's argument vector: options, then the administrator.
    EXPECT_EQ(o.rfind("arg -oi\narg --\narg " + c_.me + "\n", 0), 0u) << o;
    EXPECT_NE(o.find("Subject: Zorvane Problem"), std::string::npos) << o;
    EXPECT_NE(o.find("\"Zorv_startd\" on \"" + host_ + "\" died due to signal 14\n\n"), std::string::npos) << o;
    EXPECT_NE(o.find("***** The last 5 lines of the \"Zorv_startd\" logfile follow: *****"), std::string::npos);
    EXPECT_NE(o.find("***** End of the last 5 lines of the \"Zorv_startd\" logfile *****"), std::string::npos);
    const std::vector<std::string> help = mails_with("HELP!");
    ASSERT_EQ(help.size(), 1u) << master_log();
    EXPECT_NE(help[0].find("The Zorv_master Daemon on [" + host_ + "] has exceeded 1 restarts/hour for [Zorv_startd]\n"
                           "Zorvane will be terminated.\n"),
              std::string::npos)
        << help[0];
    EXPECT_NE(master_log().find("Zorv_startd daemon exceeded Restarts_Per_Hour"), std::string::npos);
}

// SIGINT stops every daemon and starts them again; with neither a startd
// nor a schedd here the negotiator is told so at start and at every
// reconfiguration.
TEST_F(MasterRoad, SigintRestartsEveryDaemonAndTheNegotiatorLearnsWhatRunsHere) {
    write_admin(false, false);
    write_config("NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_REQUEST\n");
    write_jobs("");
    ASSERT_GT(start_master({}, false), 0);
    ASSERT_TRUE(master_log_has("Zorv_negotiator started")) << master_log();
    auto told = [&] {
        std::string l = cm_log();
        int n = 0;
        for (size_t p = l.find("@@@ SendDaemonsRunsHere"); p != std::string::npos;
             p = l.find("@@@ SendDaemonsRunsHere", p + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(coretest::eventually([&] { return told() >= 1; }, std::chrono::seconds(15))) << cm_log();
    EXPECT_TRUE(pids_of("Zorv_startd").empty());
    const pid_t first = pids_of("Zorv_negotiator").at(0);
    ASSERT_EQ(master_.kill(SIGINT), 0);
    ASSERT_TRUE(master_log_has("Received SIGINT. Killing and restarting all daemons..."));
    ASSERT_TRUE(coretest::eventually([&] { return pids_of("Zorv_negotiator").size() == 2; }, std::chrono::seconds(15)))
        << master_log();
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(alive(pids_of("Zorv_negotiator").at(1)));
    // A stop is no death: no obituary, no restart message.
    EXPECT_EQ(master_log().find("died due to signal"), std::string::npos) << master_log();
    EXPECT_TRUE(mails().empty());
    const int before = told();
    ASSERT_EQ(master_.kill(SIGHUP), 0);
    EXPECT_TRUE(coretest::eventually([&] { return told() > before; }, std::chrono::seconds(15))) << cm_log();
    ASSERT_EQ(master_.kill(SIGTERM), 0);
    const int st = wait_master();
    EXPECT_EQ(Process::exit_code(st), 0);
}

}  // namespace
}  // namespace mastertest
