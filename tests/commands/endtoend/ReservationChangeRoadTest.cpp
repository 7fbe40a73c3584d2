// Changing and removing reservations end to end on loopback: Zorv_negotiator
// as its program, the stand-in master, a stand-in startd playing ten
// machines and the stand-in schedd. zvchres extends a waiting reservation,
// adds a host to an active one and is refused with the codes of the changes
// it may not make; zvrmres cancels an active reservation, whose waiting
// bound step then runs elsewhere while its running step runs on.
#include "ReservationCluster.h"

namespace {

using coretest::slurp;
using restest::split_machines;

class ReservationChangeRoad : public restest::ReservationCluster {
protected:
    ReservationChangeRoad() : ReservationCluster("zorv-cmd-reschange-") {}

    // Makes reservation `n` of `nodes` machines from `in` seconds on (the
    // machines may take a pass or two to become available).
    void make(int n, int nodes, int in, int duration) {
        int answer = -999;
        ASSERT_TRUE(coretest::eventually([&] { return (answer = make_once(n, nodes, in, duration)) != -13; },
                                         std::chrono::seconds(15)));
        ASSERT_EQ(answer, 0) << log();
    }
    int make_once(int n, int nodes, int in, int duration) {
        auto parms = make_parms(n, time(nullptr) + in, duration, nodes);
        return make_answer(parms.get());
    }
};

TEST_F(ReservationChangeRoad, ChangesAndRemovalsReachTheReservationsAndTheirSteps) {
    write_admin(10, 6);
    write_config("RESERVATION_SETUP_TIME = 2\nNEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 6\n");
    start_cluster(10, "Marking startd available in machine object for 127.0.2.11");
    if (HasFatalFailure()) return;
    register_reservation_records();

    // 801 waits (10 minutes from a minute on); 802 and 803 become active in
    // a few seconds.
    make(801, 2, 60, 600);
    make(802, 2, 4, 120);
    make(803, 2, 4, 120);
    if (HasFatalFailure()) return;
    // Job 0 runs inside 803 for a while; job 1 (two machines) is bound to
    // it and waits, since job 0 holds one of its two machines.
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 60 8 0 reservation=" << rid(803) << "\n"
          << c_.me << " staff small 2 1 60 2 0 reservation=" << rid(803) << "\n";
    }
    rec_ = d_ + "/schedd.rec";
    start_schedd_with_jobs();
    if (HasFatalFailure()) return;

    // Extending the waiting one by five minutes.
    restest::Ran r = command("zvchres", {"-d", "+", "5", "-R", rid(801)});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("The request to change reservation"), std::string::npos) << r.out;
    EXPECT_TRUE(log_has("reservation " + rid(801) + " last modified by")) << log();
    EXPECT_TRUE(log_has("duration=900 ")) << log();

    // Refusals, each with its code, and nothing to change at all.
    const struct {
        std::vector<std::string> args;
        const char* text;
    } refused[] = {
        {{"-d", "+5", "-R", host_ + ".999.r"}, "RESERVATION_NOT_EXIST"},
        {{"-t", "+", "10", "-R", rid(802)}, "RESERVATION_WRONG_STATE"},
        {{"-h", "127.0.2.2", "-R", rid(802)}, "RESERVATION_WRONG_STATE"},
        {{"-n", "+", "20", "-R", rid(801)}, "RESERVATION_NO_RESOURCE"},
        {{"-R", rid(801)}, "Usage"},
        {{"-n", "0", "-R", rid(801)}, "2512-852"},
    };
    ASSERT_TRUE(file_has(rec_, "124 " + rid(802) + " ACTIVE ")) << dump();
    for (const auto& c : refused) {
        restest::Ran x = command("zvchres", c.args);
        EXPECT_EQ(x.code, 1) << c.text << "\n" << x.out;
        EXPECT_NE(x.out.find(c.text), std::string::npos) << x.out;
    }

    // A free machine added to the active 802.
    std::set<std::string> held;
    for (int n : {801, 802, 803}) {
        ASSERT_TRUE(file_has(rec_, "124 " + rid(n) + " ")) << dump();
        std::string line = after("124 " + rid(n) + " ", true);
        for (const std::string& m : split_machines(line.substr(line.find(' ') + 1))) held.insert(m);
    }
    std::string free_host;
    for (int i = 2; i < 12 && free_host.empty(); ++i) {
        std::string h = "127.0.2." + std::to_string(i);
        if (!held.count(h)) free_host = h;
    }
    ASSERT_FALSE(free_host.empty()) << dump();
    r = command("zvchres", {"-h", "+", free_host, "-R", rid(802)});
    EXPECT_EQ(r.code, 0) << r.out << log();
    EXPECT_TRUE(coretest::eventually(
        [&] { return split_machines(after("124 " + rid(802) + " ACTIVE ", true)).size() == 3; }, std::chrono::seconds(20)))
        << dump();
    EXPECT_TRUE(split_machines(after("124 " + rid(802) + " ACTIVE ", true)).count(free_host)) << dump();

    // 803 removed: job 0 runs on, job 1 returns to the ordinary queues (the
    // schedd is told it is bound to nothing) and starts after the removal.
    ASSERT_TRUE(file_has(rec_, "start " + id(0) + " dispatch=")) << dump();
    EXPECT_FALSE(slurp(rec_).find("start " + id(1) + " ") != std::string::npos) << dump();
    r = command("zvrmres", {"-R", rid(803)});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(file_has(rec_, "125 " + rid(803))) << dump();
    ASSERT_TRUE(file_has(rec_, "start " + id(1) + " dispatch=")) << dump();
    {
        std::string all = slurp(rec_);
        EXPECT_LT(all.find("125 " + rid(803)), all.find("start " + id(1) + " dispatch=")) << dump();
    }
    EXPECT_TRUE(file_has(rec_, "sent 10 " + id(0))) << dump();
    EXPECT_EQ(slurp(rec_).find("sent 12 " + id(0)), std::string::npos) << dump();  // never vacated
    // A second removal of it is refused, and the command says so.
    r = command("zvrmres", {"-R", rid(803)});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("2512-867"), std::string::npos) << r.out;

    stop_cluster();
}

}  // namespace
