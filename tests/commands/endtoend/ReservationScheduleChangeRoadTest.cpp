// Changing a recurring reservation's schedule and its period end to end on
// loopback: Zorv_negotiator as its program, the stand-in master, a stand-in
// startd playing four machines and the stand-in schedd. zvchres gives a
// daily reservation a longer duration, for which one of its machines is
// taken on the third day (that occurrence alone moves to other machines),
// then a new daily time; zvqres shows both, and the schedd gets each change.
// Schedules that cannot be taken are refused with the command's messages.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ReservationCluster.h"

namespace {

using restest::Ran;

constexpr int64_t DAY = 86400;

class ReservationScheduleChangeRoad : public restest::ReservationCluster {
protected:
    ReservationScheduleChangeRoad() : ReservationCluster("zorv-cmd-resschedule-") {}

    // Makes reservation n on the listed hosts (daily by `schedule`, or
    // one-time when it is empty) from `start` for `duration` seconds.
    int make(int n, const std::string& schedule, int64_t start, int duration, std::vector<const char*> hosts) {
        Ref<ZvMakeReservationParms> parms = make_parms(n, start, duration, 0);
        parms->data_type = RESERVATION_BY_HOSTLIST;
        for (const char* h : hosts) parms->host_list.push_back(string(h));
        parms->schedule = schedule.c_str();
        return make_answer(parms.get());
    }
    static std::string daily_at(time_t t) {
        struct tm tm;
        localtime_r(&t, &tm);
        return std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    }
    // The long listing of one occurrence (or of the whole reservation).
    std::string listing(const std::string& id) {
        Ran q = command("zvqres", {"-l", "-R", id});
        EXPECT_EQ(q.code, 0) << q.out;
        return q.out;
    }
};

TEST_F(ReservationScheduleChangeRoad, ANewPeriodTakesAnAlternateAndANewScheduleMovesTheSeries) {
    write_admin(4, 6);
    write_config("RESERVATION_SETUP_TIME = 60\nMAX_RESERVATIONS = 6\n");
    start_cluster(4, "Marking startd available in machine object for 127.0.2.5");
    if (HasFatalFailure()) return;
    rec_ = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec_);
    if (HasFatalFailure()) return;

    // Daily for an hour from a whole minute a day ahead, on .2 and .3;
    // .3 is taken on the third day from 90 minutes after its start.
    time_t first = time(nullptr) + DAY;
    first -= first % 60;
    const std::string daily = daily_at(first);
    ASSERT_TRUE(coretest::eventually([&] { return make(901, daily, first, 3600, {"127.0.2.2", "127.0.2.3"}) == 0; },
                                     std::chrono::seconds(15)))
        << log();
    ASSERT_EQ(make(902, "", first + 2 * DAY + 5400, 600, {"127.0.2.3"}), 0) << log();

    // Two hours: occurrence 2 alone runs elsewhere (once the other
    // machines are on the server path, which may take a pass or two).
    Ran r;
    coretest::eventually(
        [&] {
            r = command("zvchres", {"-d", "120", "-R", rid(901)});
            return r.code == 0 || r.out.find("RESERVATION_NO_RESOURCE") == std::string::npos;
        },
        std::chrono::seconds(15));
    ASSERT_EQ(r.code, 0) << r.out << log();
    EXPECT_NE(r.out.find("The request to change reservation"), std::string::npos) << r.out;
    std::string two = listing(rid(901) + ".2"), one = listing(rid(901) + ".1");
    EXPECT_EQ(two.find("127.0.2.3"), std::string::npos) << two << log();
    EXPECT_NE(two.find("Nodes: 2"), std::string::npos) << two;
    EXPECT_NE(one.find("127.0.2.3"), std::string::npos) << one;
    EXPECT_NE(one.find("Duration: 120 minutes"), std::string::npos) << one;

    // Refusals: not a schedule (the command), one occurrence in crontab
    // form, a schedule for a one-time reservation, occurrences reaching
    // into each other.
    const std::string later = daily_at(first + 3 * 3600);
    const struct {
        std::vector<std::string> args;
        const char* text;
    } refused[] = {
        {{"-t", "99 9 * * *", "-R", rid(901)}, "2512-846"},
        {{"-o", "-t", later, "-R", rid(901)}, "2512-867"},
        {{"-t", later, "-R", rid(902)}, "2512-867"},
        {{"-t", "0 * * * *", "-R", rid(901)}, "2512-867"},
    };
    for (const auto& c : refused) {
        Ran x = command("zvchres", c.args);
        EXPECT_EQ(x.code, 1) << c.text << "\n" << x.out;
        EXPECT_NE(x.out.find(c.text), std::string::npos) << x.out;
    }
    EXPECT_NE(listing(rid(901)).find("Recurrence: " + daily), std::string::npos);

    // Three hours later every day: the waiting occurrence 0 moves, and
    // the schedd gets the new schedule with the change order.
    r = command("zvchres", {"-t", later, "-R", rid(901)});
    ASSERT_EQ(r.code, 0) << r.out << log();
    const std::string whole = listing(rid(901));
    EXPECT_NE(whole.find("Recurrence: " + later), std::string::npos) << whole;
    const std::string zero = listing(rid(901) + ".0");
    {
        time_t at = first + 3 * 3600;
        char text[64];
        struct tm tm;
        localtime_r(&at, &tm);
        strftime(text, sizeof text, "%H:%M", &tm);
        EXPECT_NE(zero.find(text), std::string::npos) << zero;
    }
    EXPECT_TRUE(log_has("The schedule of reservation " + rid(901) + " has been changed")) << log();
    EXPECT_TRUE(file_has(rec_, "124 " + rid(901) + " WAITING ")) << dump();

    stop_cluster();
}

}  // namespace
