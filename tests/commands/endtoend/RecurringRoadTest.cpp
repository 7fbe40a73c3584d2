// A daily recurring reservation end to end on loopback: Zorv_negotiator as
// its program, the stand-in master, a stand-in startd playing four
// machines and the stand-in schedd. The processes run in a time zone a few
// seconds off UTC, chosen so that a local minute (when a crontab occurrence
// can start) falls seconds ahead: occurrence 0 sets up, becomes active and
// runs the step that names the reservation on its machines, ends, and
// occurrence 1 is made for the next day. zvmkres makes a second daily
// reservation through the command.
#include <cstdlib>
#include <ctime>

#include "ReservationCluster.h"

namespace {

using coretest::slurp;

class RecurringRoad : public restest::ReservationCluster {
protected:
    RecurringRoad() : ReservationCluster("zorv-cmd-recurring-") {}
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        ReservationCluster::SetUp();
    }
    void TearDown() override {
        ReservationCluster::TearDown();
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
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(RecurringRoad, ADailyReservationMakesItsOccurrencesInTurn) {
    // The first occurrence starts 14 s from now: time for the daemons to
    // start and for its three seconds of set-up.
    const time_t first = time(nullptr) + 14;
    zone_with_minute_at(first);
    write_admin(4, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nNEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n");
    // Every machine is on the server path once a pass has seen it.
    start_cluster(4, "Machine 127.0.2.5 with index number");
    if (HasFatalFailure()) return;
    ASSERT_LT(time(nullptr) + 5, first) << "the daemons took too long to start";

    // Two machines every day at the local minute `first`, for 10 seconds.
    const std::string rid = host_ + ".901.r";
    {
        auto parms = make_parms(901, first, 10, 2);
        parms->schedule = daily_at(first).c_str();
        ASSERT_EQ(make_answer(parms.get()), 0) << log();
    }
    // A second daily reservation through the command, an hour later.
    {
        std::string when = daily_at(first + 3600);
        restest::Ran r = command("zvmkres", {"-t", when, "-d", "10", "-n", "1", "-g", "staff"});
        ASSERT_NE(r.code, -1);
        EXPECT_EQ(r.code, 0) << r.out << log();
        EXPECT_NE(r.out.find("has been successfully made"), std::string::npos) << r.out;
    }

    // Job 0 names the reservation (the whole series); job 1 runs anywhere.
    rec_ = d_ + "/schedd.rec";
    write_jobs(c_.me + " staff small 1 1 4 2 0 reservation=" + rid + "\n" + c_.me + " staff small 1 1 4 1 0\n");
    start_schedd_with_jobs();
    if (HasFatalFailure()) return;

    // Occurrence 0 becomes active on its two machines and runs job 0 there.
    const std::string occ0 = rid + ".0", occ1 = rid + ".1";
    ASSERT_TRUE(file_has(rec_, "124 " + occ0 + " ACTIVE ")) << dump();
    const std::string job0 = host_ + ".0.0";
    ASSERT_TRUE(file_has(rec_, "start " + job0 + " dispatch=")) << dump();
    {
        std::string r = slurp(rec_);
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
    EXPECT_TRUE(file_has(rec_, "125 " + occ0)) << dump();
    EXPECT_TRUE(log_has("RES: processRecurringReservation: Create a new occurrence " + occ1 + " .")) << log();
    EXPECT_TRUE(log_has("New occurrence " + occ1 + " enqueue to cm::thecm->reservationsetupqueue Successful.")) << log();
    EXPECT_EQ(log().find("has been removed from global_reservation_path"), std::string::npos)
        << "the series ended with its first occurrence";
    stop_cluster();
}

TEST_F(RecurringRoad, OccurrencesAndTheWholeReservationAreChangedAndRemovedByTheCommands) {
    // Far enough ahead that no occurrence sets up during the test.
    const time_t first = time(nullptr) + 120;
    zone_with_minute_at(first);
    write_admin(4, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nNEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n");
    start_cluster(4, "Machine 127.0.2.5 with index number");
    if (HasFatalFailure()) return;

    const std::string rid = host_ + ".902.r";
    {
        auto parms = make_parms(902, first, 10, 2);
        parms->schedule = daily_at(first).c_str();
        ASSERT_EQ(make_answer(parms.get()), 0) << log();
    }
    // Job 0 is bound to the series and waits for an occurrence.
    rec_ = d_ + "/schedd.rec";
    write_jobs(c_.me + " staff small 1 1 60 2 0 reservation=" + rid + "\n");
    start_schedd_with_jobs();
    if (HasFatalFailure()) return;
    const std::string job0 = host_ + ".0.0";

    // Five more minutes for every occurrence: the waiting one is made again.
    restest::Ran r = command("zvchres", {"-d", "+", "5", "-R", rid});
    EXPECT_EQ(r.code, 0) << r.out << log();
    EXPECT_TRUE(log_has("RES: reservation " + rid + " last modified by")) << log();
    EXPECT_TRUE(log_has("duration=310 ")) << log();
    EXPECT_TRUE(log_has("Create a new occurrence " + rid + ".0 .")) << log();
    // A start shift of the whole series is refused.
    r = command("zvchres", {"-t", "+", "5", "-R", rid});
    EXPECT_NE(r.code, 0) << r.out;

    // Occurrence 1 skipped, then the current one removed: the next is 2.
    r = command("zvrmres", {"-R", rid + ".1"});
    EXPECT_EQ(r.code, 0) << r.out << log();
    r = command("zvrmres", {"-R", rid + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << log();
    EXPECT_TRUE(file_has(rec_, "125 " + rid + ".0")) << dump();
    EXPECT_TRUE(log_has("Create a new occurrence " + rid + ".2 .")) << log();
    EXPECT_EQ(log().find("Create a new occurrence " + rid + ".1 ."), std::string::npos) << log();
    EXPECT_EQ(slurp(rec_).find("start " + job0 + " "), std::string::npos) << dump();

    // The whole series goes: the bound step runs on the ordinary machines.
    r = command("zvrmres", {"-R", rid});
    EXPECT_EQ(r.code, 0) << r.out << log();
    EXPECT_TRUE(file_has(rec_, "125 " + rid + "\n")) << dump();
    EXPECT_TRUE(file_has(rec_, "start " + job0 + " dispatch=")) << dump();
    EXPECT_TRUE(log_has("has been removed from global_reservation_path")) << log();

    stop_cluster();
}

}  // namespace
