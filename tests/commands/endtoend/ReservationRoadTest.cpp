// Advance reservations end to end on loopback: Zorv_negotiator as its
// program, the stand-in master, a stand-in startd playing ten machines of
// one starter each and the stand-in schedd submitting a job list. A
// reservation of eight machines is made a few seconds ahead; it sets up,
// becomes active, runs the step that named it and the step bound to it with
// zvbind on its machines only while other work runs on the other two,
// completes and leaves after the remove-completed interval. A make request
// for a group without rights is refused with the command's message.
#include "ReservationCluster.h"

namespace {

using coretest::slurp;
using restest::split_machines;

class ReservationRoad : public restest::ReservationCluster {
protected:
    ReservationRoad() : ReservationCluster("zorv-cmd-reservation-") {}
};

TEST_F(ReservationRoad, EightMachinesReservedUsedByTheirStepsOnlyAndReleased) {
    write_admin(10, 4, "outsiders: type = group\n");
    write_config("RESERVATION_SETUP_TIME = 3\nNEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n");
    start_cluster(10, "Marking startd available in machine object for 127.0.2.11");
    if (HasFatalFailure()) return;

    // A group without rights: refused with the command's message.
    {
        restest::Ran r = command("zvmkres", {"-t", "23:59", "-d", "10", "-n", "1", "-g", "outsiders"});
        ASSERT_NE(r.code, -1);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("zvmkres: 2512-876 The reservation has not been created. zv_make_reservation() "
                                        "returns RESERVATION_NO_PERMISSION."),
                  std::string::npos)
            << r.out;
    }

    // Eight machines from six seconds on, for fourteen seconds.
    const std::string rid = host_ + ".777.r";
    {
        auto parms = make_parms(777, time(nullptr) + 6, 14, 8);
        ASSERT_EQ(make_answer(parms.get()), 0) << log();
    }
    // Job 0 names the reservation; job 1 (three nodes: it fits nowhere
    // else) is bound with zvbind; jobs 2 to 5 run around them.
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 10 3 0 reservation=" << rid << "\n"
          << c_.me << " staff small 3 1 10 3 0\n";
        for (int i = 0; i < 4; ++i) l << c_.me << " staff small 1 1 4 1.5 " << 0.5 + i * 0.5 << "\n";
    }
    rec_ = d_ + "/schedd.rec";
    start_schedd_with_jobs();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sent 7 " + id(1) + " ok=1 ack=1")) << dump();
    {
        restest::Ran r = command("zvbind", {"-R", rid, id(1)});
        ASSERT_NE(r.code, -1);
        EXPECT_EQ(r.code, 0) << r.out;
    }
    EXPECT_TRUE(file_has(rec_, "126 " + id(1) + " " + rid + " 4")) << dump();

    ASSERT_TRUE(file_has(rec_, "124 " + rid + " ACTIVE ")) << dump();
    const std::set<std::string> reserved = split_machines(after("124 " + rid + " ACTIVE "));
    ASSERT_EQ(reserved.size(), 8u) << dump();
    for (int job : {0, 1}) {
        ASSERT_TRUE(file_has(rec_, "start " + id(job) + " dispatch=")) << dump();
        std::string line = after("start " + id(job) + " dispatch=");
        std::set<std::string> on = split_machines(line.substr(line.find("machines=") + 9));
        EXPECT_FALSE(on.empty()) << line;
        for (const std::string& m : on) EXPECT_TRUE(reserved.count(m)) << m << " is not reserved\n" << dump();
    }
    // Work that started once the reservation was active ran elsewhere.
    {
        std::string r = slurp(rec_);
        size_t active = r.find("124 " + rid + " ACTIVE ");
        for (int job = 2; job < 6; ++job) {
            ASSERT_TRUE(file_has(rec_, "start " + id(job) + " dispatch=")) << dump();
            size_t at = r.find("start " + id(job) + " dispatch=");
            if (at == std::string::npos || at < active) continue;
            std::string line = r.substr(at, r.find('\n', at) - at);
            for (const std::string& m : split_machines(line.substr(line.find("machines=") + 9)))
                EXPECT_FALSE(reserved.count(m)) << line << "\n" << dump();
        }
    }
    // At its end the schedd is told, and it leaves the daemon.
    EXPECT_TRUE(file_has(rec_, "125 " + rid)) << dump();
    EXPECT_TRUE(log_has("Reservation " + rid + " has been removed from global_reservation_path")) << log();
    stop_cluster();
}

// A reservation of busy machines made by an administrator with the high
// reservation priority: at its setup the preemptable steps running there
// are preempted (the schedd's preempt order, reported preempted).
TEST_F(ReservationRoad, SetupPreemptsTheInvadingPreemptableSteps) {
    write_admin(2, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nRESERVATION_PRIORITY = HIGH\nNEGOTIATOR_REMOVE_COMPLETED = 2\n");
    start_cluster(2, "Marking startd available in machine object for 127.0.2.3");
    if (HasFatalFailure()) return;
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 600 600 0\n";
    }
    rec_ = d_ + "/schedd.rec";
    start_schedd_with_jobs();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sent 9 " + id(0))) << dump();
    const std::string started = after("start " + id(0) + " dispatch=");
    const std::string busy = started.substr(started.find("machines=") + 9);

    // Both machines from five seconds on, for ten seconds.
    const std::string rid = host_ + ".778.r";
    {
        auto parms = make_parms(778, time(nullptr) + 5, 10, 2);
        ASSERT_EQ(make_answer(parms.get()), 0) << log();
    }
    ASSERT_TRUE(file_has(rec_, "95 " + id(0) + "\n")) << dump();
    EXPECT_TRUE(file_has(rec_, "sent 98 " + id(0))) << dump();
    EXPECT_TRUE(log_has("RES: Step " + id(0) + " in state Running will be preempted.")) << log();
    EXPECT_NE(log().find("BF PR: step preempted " + id(0)), std::string::npos) << log();
    EXPECT_FALSE(busy.empty());
    stop_cluster();
}

}  // namespace
