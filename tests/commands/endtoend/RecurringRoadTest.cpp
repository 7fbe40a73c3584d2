// A daily recurring reservation end to end on loopback: Zorv_negotiator as
// its program, the stand-in master, a stand-in startd playing four
// machines and the stand-in schedd. The processes run in a time zone a few
// seconds off UTC, chosen so that a local minute (when a crontab occurrence
// can start) falls seconds ahead: occurrence 0 sets up, becomes active and
// runs the step that names the reservation on its machines, ends, and
// occurrence 1 is made for the next day. zvmkres makes a second daily
// reservation through the command.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "MakeOrder.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

using coretest::slurp;

class RecurringRoad : public looptest::ClusterTest {
protected:
    RecurringRoad() : ClusterTest("zorv-cmd-recurring-") {}
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        ClusterTest::SetUp();
    }
    void TearDown() override {
        ClusterTest::TearDown();
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Local time = UTC + offset seconds, so that `t` is a whole local
    // minute; the daemons started afterwards inherit it.
    static void zone_with_minute_at(time_t t) {
        int offset = static_cast<int>((60 - t % 60) % 60);
        char tz[32];
        snprintf(tz, sizeof tz, "ZRV-0:00:%02d", offset);
        setenv("TZ", tz, 1);
        tzset();
    }
    // The daily crontab whose occurrence starts at local time t.
    static std::string daily_at(time_t t) {
        struct tm tm;
        localtime_r(&t, &tm);
        return std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    }
    std::string dump(const std::string& rec) { return slurp(rec) + "\n---- log\n" + log(); }

    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(RecurringRoad, ADailyReservationMakesItsOccurrencesInTurn) {
    // The first occurrence starts 14 s from now: time for the daemons to
    // start and for its three seconds of set-up.
    const time_t first = time(nullptr) + 14;
    zone_with_minute_at(first);
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = 4\n";
        for (int i = 2; i < 6; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\nRESERVATION_SETUP_TIME = 3\n"
          << "NEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n";
    }
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "4", "--interval", "1"});
    if (HasFatalFailure()) return;
    // Every machine is on the server path once a pass has seen it.
    ASSERT_TRUE(log_has("Machine 127.0.2.5 with index number")) << log();
    ASSERT_LT(time(nullptr) + 5, first) << "the daemons took too long to start";

    // Two machines every day at the local minute `first`, for 10 seconds.
    const std::string rid = host_ + ".901.r";
    {
        register_reservation_records();
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = first;
        parms->schedule = daily_at(first).c_str();
        parms->duration = 10;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = 2;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = 901;
        MakeOrder o(parms.get());
        ASSERT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        ASSERT_EQ(o.answer, 0) << log();
    }
    // A second daily reservation through the command, an hour later.
    {
        std::string when = daily_at(first + 3600);
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/zvmkres";
        pid_t pid = p.spawn(prog.c_str(), {"zvmkres", "-t", when.c_str(), "-d", "10", "-n", "1", "-g", "staff"},
                            Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Process::exit_code(p.wait()), 0) << p.output().str() << log();
        EXPECT_NE(p.output().str().find("has been successfully made"), std::string::npos) << p.output().str();
    }

    // Job 0 names the reservation (the whole series); job 1 runs anywhere.
    const std::string rec = d_ + "/schedd.rec";
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 4 2 0 reservation=" << rid << "\n"
          << c_.me << " staff small 1 1 4 1 0\n";
    }
    start_schedd(schedd_proc_, rec, {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;

    // Occurrence 0 becomes active on its two machines and runs job 0 there.
    const std::string occ0 = rid + ".0", occ1 = rid + ".1";
    ASSERT_TRUE(file_has(rec, "124 " + occ0 + " ACTIVE ")) << dump(rec);
    const std::string job0 = host_ + ".0.0";
    ASSERT_TRUE(file_has(rec, "start " + job0 + " dispatch=")) << dump(rec);
    {
        std::string r = slurp(rec);
        size_t a = r.find("124 " + occ0 + " ACTIVE ");
        std::string held = r.substr(a, r.find('\n', a) - a);
        size_t s = r.find("start " + job0 + " dispatch=");
        std::string line = r.substr(s, r.find('\n', s) - s);
        std::string on = line.substr(line.find("machines=") + 9);
        for (size_t at = 0; at < on.size();) {
            size_t plus = on.find('+', at);
            std::string m = on.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
            EXPECT_NE(held.find(m), std::string::npos) << m << " is not in " << held;
            if (plus == std::string::npos) break;
            at = plus + 1;
        }
    }
    // It ends: the schedd hears of it, and occurrence 1 waits for the next
    // day.
    EXPECT_TRUE(file_has(rec, "125 " + occ0)) << dump(rec);
    EXPECT_TRUE(log_has("RES: processRecurringReservation: Create a new occurrence " + occ1 + " .")) << log();
    EXPECT_TRUE(log_has("New occurrence " + occ1 + " enqueue to cm::thecm->reservationsetupqueue Successful.")) << log();
    EXPECT_EQ(log().find("has been removed from global_reservation_path"), std::string::npos)
        << "the series ended with its first occurrence";
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    startd_proc_.kill(SIGTERM);
    startd_proc_.wait();
    stop_negotiator();
}

TEST_F(RecurringRoad, OccurrencesAndTheWholeReservationAreChangedAndRemovedByTheCommands) {
    // Far enough ahead that no occurrence sets up during the test.
    const time_t first = time(nullptr) + 120;
    zone_with_minute_at(first);
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = 4\n";
        for (int i = 2; i < 6; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\nRESERVATION_SETUP_TIME = 3\n"
          << "NEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n";
    }
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "4", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Machine 127.0.2.5 with index number")) << log();

    const std::string rid = host_ + ".902.r";
    {
        register_reservation_records();
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = first;
        parms->schedule = daily_at(first).c_str();
        parms->duration = 10;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = 2;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = 902;
        MakeOrder o(parms.get());
        ASSERT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        ASSERT_EQ(o.answer, 0) << log();
    }
    // Job 0 is bound to the series and waits for an occurrence.
    const std::string rec = d_ + "/schedd.rec";
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 60 2 0 reservation=" << rid << "\n";
    }
    start_schedd(schedd_proc_, rec, {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;
    const std::string job0 = host_ + ".0.0";
    auto command = [&](const char* name, std::vector<std::string> args) {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/" + name;
        std::vector<string> argv{string(name)};
        for (const std::string& a : args) argv.push_back(string(a.c_str()));
        pid_t pid = p.spawn(prog.c_str(), argv, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        EXPECT_GT(pid, 0);
        int st = pid > 0 ? Process::exit_code(p.wait()) : -1;
        return std::make_pair(st, p.output().str());
    };

    // Five more minutes for every occurrence: the waiting one is made again.
    auto r = command("zvchres", {"-d", "+", "5", "-R", rid});
    EXPECT_EQ(r.first, 0) << r.second << log();
    EXPECT_TRUE(log_has("RES: reservation " + rid + " last modified by")) << log();
    EXPECT_TRUE(log_has("duration=310 ")) << log();
    EXPECT_TRUE(log_has("Create a new occurrence " + rid + ".0 .")) << log();
    // A start shift of the whole series is refused.
    r = command("zvchres", {"-t", "+", "5", "-R", rid});
    EXPECT_NE(r.first, 0) << r.second;

    // Occurrence 1 skipped, then the current one removed: the next is 2.
    r = command("zvrmres", {"-R", rid + ".1"});
    EXPECT_EQ(r.first, 0) << r.second << log();
    r = command("zvrmres", {"-R", rid + ".0"});
    EXPECT_EQ(r.first, 0) << r.second << log();
    EXPECT_TRUE(file_has(rec, "125 " + rid + ".0")) << dump(rec);
    EXPECT_TRUE(log_has("Create a new occurrence " + rid + ".2 .")) << log();
    EXPECT_EQ(log().find("Create a new occurrence " + rid + ".1 ."), std::string::npos) << log();
    EXPECT_EQ(slurp(rec).find("start " + job0 + " "), std::string::npos) << dump(rec);

    // The whole series goes: the bound step runs on the ordinary machines.
    r = command("zvrmres", {"-R", rid});
    EXPECT_EQ(r.first, 0) << r.second << log();
    EXPECT_TRUE(file_has(rec, "125 " + rid + "\n")) << dump(rec);
    EXPECT_TRUE(file_has(rec, "start " + job0 + " dispatch=")) << dump(rec);
    EXPECT_TRUE(log_has("has been removed from global_reservation_path")) << log();

    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    startd_proc_.kill(SIGTERM);
    startd_proc_.wait();
    stop_negotiator();
}

}  // namespace
