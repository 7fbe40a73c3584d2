// Changing and removing reservations end to end on loopback: Zorv_negotiator
// as its program, the stand-in master, a stand-in startd playing ten
// machines and the stand-in schedd. zvchres extends a waiting reservation,
// adds a host to an active one and is refused with the codes of the changes
// it may not make; zvrmres cancels an active reservation, whose waiting
// bound step then runs elsewhere while its running step runs on.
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

struct Outcome {
    int status;
    std::string out;
};

class ReservationChangeRoad : public looptest::ClusterTest {
protected:
    ReservationChangeRoad() : ClusterTest("zorv-cmd-reschange-") {}

    std::string id(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    std::string rid(int n) const { return host_ + "." + std::to_string(n) + ".r"; }

    Outcome command(const char* name, std::vector<std::string> args) {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/" + name;
        std::vector<string> argv{string(name)};
        for (const std::string& a : args) argv.push_back(string(a.c_str()));
        pid_t pid = p.spawn(prog.c_str(), argv, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        if (pid <= 0) return {-1, ""};
        int st = Process::exit_code(p.wait());
        return {st, p.output().str()};
    }
    // Makes reservation `n` of `nodes` machines from `in` seconds on (the
    // machines may take a pass or two to become available).
    void make(int n, int nodes, int in, int duration) {
        int answer = -999;
        ASSERT_TRUE(coretest::eventually([&] { return (answer = make_once(n, nodes, in, duration)) != -13; },
                                         std::chrono::seconds(15)));
        ASSERT_EQ(answer, 0) << log();
    }
    int make_once(int n, int nodes, int in, int duration) {
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = time(nullptr) + in;
        parms->duration = duration;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = nodes;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = n;
        MakeOrder o(parms.get());
        if (ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream) != 1) return -999;
        return o.answer;
    }
    // The machines of the record's last line that begins with `head`.
    std::string last_after(const std::string& head) {
        std::string r = slurp(rec_);
        size_t at = r.rfind(head);
        if (at == std::string::npos) return "";
        size_t end = r.find('\n', at);
        return r.substr(at + head.size(), end - at - head.size());
    }
    std::string dump() { return slurp(rec_) + "\n---- log\n" + log(); }

    std::string rec_;
};

TEST_F(ReservationChangeRoad, ChangesAndRemovalsReachTheReservationsAndTheirSteps) {
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = 6\n";
        for (int i = 2; i < 12; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\nRESERVATION_SETUP_TIME = 2\n"
          << "NEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 6\n";
    }
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "10", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.11")) << log();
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
    ClusterTest::start_schedd(schedd_proc_, rec_, {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;

    // Extending the waiting one by five minutes.
    Outcome r = command("zvchres", {"-d", "+", "5", "-R", rid(801)});
    EXPECT_EQ(r.status, 0) << r.out;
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
        Outcome x = command("zvchres", c.args);
        EXPECT_EQ(x.status, 1) << c.text << "\n" << x.out;
        EXPECT_NE(x.out.find(c.text), std::string::npos) << x.out;
    }

    // A free machine added to the active 802.
    std::set<std::string> held;
    for (int n : {801, 802, 803}) {
        ASSERT_TRUE(file_has(rec_, "124 " + rid(n) + " ")) << dump();
        std::string line = last_after("124 " + rid(n) + " ");
        for (const std::string& m : split(line.substr(line.find(' ') + 1))) held.insert(m);
    }
    std::string free_host;
    for (int i = 2; i < 12 && free_host.empty(); ++i) {
        std::string h = "127.0.2." + std::to_string(i);
        if (!held.count(h)) free_host = h;
    }
    ASSERT_FALSE(free_host.empty()) << dump();
    r = command("zvchres", {"-h", "+", free_host, "-R", rid(802)});
    EXPECT_EQ(r.status, 0) << r.out << log();
    EXPECT_TRUE(coretest::eventually(
        [&] { return split(last_after("124 " + rid(802) + " ACTIVE ")).size() == 3; }, std::chrono::seconds(20)))
        << dump();
    EXPECT_TRUE(split(last_after("124 " + rid(802) + " ACTIVE ")).count(free_host)) << dump();

    // 803 removed: job 0 runs on, job 1 returns to the ordinary queues (the
    // schedd is told it is bound to nothing) and starts after the removal.
    ASSERT_TRUE(file_has(rec_, "start " + id(0) + " dispatch=")) << dump();
    EXPECT_FALSE(slurp(rec_).find("start " + id(1) + " ") != std::string::npos) << dump();
    r = command("zvrmres", {"-R", rid(803)});
    EXPECT_EQ(r.status, 0) << r.out;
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
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-867"), std::string::npos) << r.out;

    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    startd_proc_.kill(SIGTERM);
    startd_proc_.wait();
    stop_negotiator();
}

}  // namespace
