// Advance reservations end to end on loopback: Zorv_negotiator as its
// program, the stand-in master, a stand-in startd playing ten machines of
// one starter each and the stand-in schedd submitting a job list. A
// reservation of eight machines is made a few seconds ahead; it sets up,
// becomes active, runs the step that named it and the step bound to it with
// zvbind on its machines only while other work runs on the other two,
// completes and leaves after the remove-completed interval. A make request
// for a group without rights is refused with the command's message.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MakeOrder.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

using coretest::slurp;

std::set<std::string> split(const std::string& s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string w; std::getline(in, w, '+');)
        if (!w.empty()) out.insert(w);
    return out;
}

class ReservationRoad : public looptest::ClusterTest {
protected:
    ReservationRoad() : ClusterTest("zorv-cmd-reservation-") {}

    std::string id(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    std::string rec_;
    // The machines of the record's first line that begins with `head`.
    std::string after(const std::string& head) {
        std::string r = slurp(rec_);
        size_t at = r.find(head);
        if (at == std::string::npos) return "";
        size_t end = r.find('\n', at);
        return r.substr(at + head.size(), end - at - head.size());
    }
    std::string dump() { return slurp(rec_) + "\n---- log\n" + log(); }
};

TEST_F(ReservationRoad, EightMachinesReservedUsedByTheirStepsOnlyAndReleased) {
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = 4\noutsiders: type = group\n";
        for (int i = 2; i < 12; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\nRESERVATION_SETUP_TIME = 3\n"
          << "NEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n";
    }
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "10", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.11")) << log();

    // A group without rights: refused with the command's message.
    {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/zvmkres";
        pid_t pid = p.spawn(prog.c_str(), {"zvmkres", "-t", "23:59", "-d", "10", "-n", "1", "-g", "outsiders"},
                            Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Process::exit_code(p.wait()), 1);
        EXPECT_NE(p.output().str().find("zvmkres: 2512-876 The reservation has not been created. zv_make_reservation() "
                                        "returns RESERVATION_NO_PERMISSION."),
                  std::string::npos)
            << p.output().str();
    }

    // Eight machines from six seconds on, for fourteen seconds.
    const std::string rid = host_ + ".777.r";
    {
        register_reservation_records();
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = time(nullptr) + 6;
        parms->duration = 14;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = 8;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = 777;
        MakeOrder o(parms.get());
        ASSERT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        ASSERT_EQ(o.answer, 0) << log();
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
    ClusterTest::start_schedd(schedd_proc_, rec_, {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sent 7 " + id(1) + " ok=1 ack=1")) << dump();
    {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/zvbind";
        pid_t pid = p.spawn(prog.c_str(), {"zvbind", "-R", rid.c_str(), id(1).c_str()},
                            Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Process::exit_code(p.wait()), 0) << p.output().str();
    }
    EXPECT_TRUE(file_has(rec_, "126 " + id(1) + " " + rid + " 4")) << dump();

    ASSERT_TRUE(file_has(rec_, "124 " + rid + " ACTIVE ")) << dump();
    const std::set<std::string> reserved = split(after("124 " + rid + " ACTIVE "));
    ASSERT_EQ(reserved.size(), 8u) << dump();
    for (int job : {0, 1}) {
        ASSERT_TRUE(file_has(rec_, "start " + id(job) + " dispatch=")) << dump();
        std::string line = after("start " + id(job) + " dispatch=");
        std::set<std::string> on = split(line.substr(line.find("machines=") + 9));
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
            for (const std::string& m : split(line.substr(line.find("machines=") + 9)))
                EXPECT_FALSE(reserved.count(m)) << line << "\n" << dump();
        }
    }
    // At its end the schedd is told, and it leaves the daemon.
    EXPECT_TRUE(file_has(rec_, "125 " + rid)) << dump();
    EXPECT_TRUE(log_has("Reservation " + rid + " has been removed from global_reservation_path")) << log();
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    startd_proc_.kill(SIGTERM);
    startd_proc_.wait();
    stop_negotiator();
}

// A reservation of busy machines made by an administrator with the high
// reservation priority: at its setup the preemptable steps running there
// are preempted (the schedd's preempt order, reported preempted).
TEST_F(ReservationRoad, SetupPreemptsTheInvadingPreemptableSteps) {
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = 4\n";
        for (int i = 2; i < 4; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\nRESERVATION_SETUP_TIME = 3\n"
          << "RESERVATION_PRIORITY = HIGH\nNEGOTIATOR_REMOVE_COMPLETED = 2\n";
    }
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "2", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.3")) << log();
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 1 1 600 600 0\n";
    }
    rec_ = d_ + "/schedd.rec";
    ClusterTest::start_schedd(schedd_proc_, rec_, {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sent 9 " + id(0))) << dump();
    const std::string started = after("start " + id(0) + " dispatch=");
    const std::string busy = started.substr(started.find("machines=") + 9);

    // Both machines from five seconds on, for ten seconds.
    const std::string rid = host_ + ".778.r";
    {
        register_reservation_records();
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = time(nullptr) + 5;
        parms->duration = 10;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = 2;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = 778;
        MakeOrder o(parms.get());
        ASSERT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        ASSERT_EQ(o.answer, 0) << log();
    }
    ASSERT_TRUE(file_has(rec_, "95 " + id(0) + "\n")) << dump();
    EXPECT_TRUE(file_has(rec_, "sent 98 " + id(0))) << dump();
    EXPECT_TRUE(log_has("RES: Step " + id(0) + " in state Running will be preempted.")) << log();
    EXPECT_NE(log().find("BF PR: step preempted " + id(0)), std::string::npos) << log();
    EXPECT_FALSE(busy.empty());
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    startd_proc_.kill(SIGTERM);
    startd_proc_.wait();
    stop_negotiator();
}

}  // namespace
