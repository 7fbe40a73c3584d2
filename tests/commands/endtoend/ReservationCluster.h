// The loopback cluster of the reservation road tests: the administration
// file and configuration they share, the negotiator with a stand-in startd
// of a few machines, the make request as the command sends it, and the
// commands run against the cluster.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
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
#include "zvapi/net/ZvNetProcess.h"

namespace restest {

// A command's exit code (-1: it did not start) and its standard output.
struct Ran {
    int code = -1;
    std::string out;
};

// The machine names of a '+'-joined list.
inline std::set<std::string> split_machines(const std::string& s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string w; std::getline(in, w, '+');)
        if (!w.empty()) out.insert(w);
    return out;
}

class ReservationCluster : public looptest::ClusterTest {
protected:
    explicit ReservationCluster(const char* prefix) : ClusterTest(prefix) {}

    // The central manager (schedd host, no startd) and `machines` machines
    // 127.0.2.2 on; the group staff may make `max_reservations`. `more`
    // adds stanzas.
    void write_admin(int machines, int max_reservations, const std::string& more = "") {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
          << "staff: type = group\n    max_reservations = " << max_reservations << "\n" << more;
        for (int i = 2; i < 2 + machines; ++i) a << "127.0.2." << i << ": type = machine\n";
    }
    // A pass a second, reservation logging on, then `more`.
    void write_config(const std::string& more) {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED D_RESERVATION\n" << more;
    }
    // The negotiator and a startd of `machines` machines, up once the log
    // shows `ready`.
    void start_cluster(int machines, const std::string& ready) {
        start_negotiator();
        if (HasFatalFailure()) return;
        const std::string n = std::to_string(machines);
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", n.c_str(), "--interval", "1"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(log_has(ready)) << log();
    }
    void write_jobs(const std::string& lines) {
        std::ofstream l(d_ + "/jobs.list");
        l << lines;
    }
    // The schedd submitting the job list, recording to rec_.
    void start_schedd_with_jobs(std::vector<string> more = {}) {
        std::vector<string> options = {"--job-list", (d_ + "/jobs.list").c_str()};
        options.insert(options.end(), more.begin(), more.end());
        start_schedd(schedd_proc_, rec_, options);
    }
    void stop_cluster() {
        stop_standins_and_negotiator();
    }

    // The make request's parameters for reservation `number` of `nodes`
    // machines of the group staff, made through this host's schedd.
    Ref<ZvMakeReservationParms> make_parms(int number, time_t start, int duration, int nodes) {
        register_reservation_records();
        auto parms = Ref<ZvMakeReservationParms>::make("test", 0);
        parms->user_name = c_.me.c_str();
        parms->start_time = start;
        parms->duration = duration;
        parms->data_type = RESERVATION_BY_NODE;
        parms->number_of_nodes = nodes;
        parms->group = "staff";
        parms->schedd_host = host_.c_str();
        parms->submit_host = host_.c_str();
        parms->reservation_number = number;
        return parms;
    }
    // The make request's answer; -999 when it was not answered.
    int make_answer(ZvMakeReservationParms* parms) {
        MakeOrder o(parms);
        if (ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream) != 1) return -999;
        return o.answer;
    }

    // A command of the suite against the cluster's configuration.
    Ran command(const char* name, const std::vector<std::string>& args) {
        std::string prog = std::string(name) == "zvqres" ? std::string(ZVQRES_PROGRAM)
                                                         : std::string(ZV_COMMANDS_DIR) + "/" + name;
        std::vector<string> argv{string(name)};
        for (const std::string& a : args) argv.push_back(string(a.c_str()));
        Ran r;
        r.code = run_command(prog, argv, r.out);
        EXPECT_NE(r.code, -1) << name << " did not run";
        return r;
    }

    std::string id(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    std::string rid(int n) const { return host_ + "." + std::to_string(n) + ".r"; }
    // What follows `head` on the schedd record's first (or last) line with it.
    std::string after(const std::string& head, bool last = false) const {
        std::string r = coretest::slurp(rec_);
        size_t at = last ? r.rfind(head) : r.find(head);
        if (at == std::string::npos) return "";
        size_t end = r.find('\n', at);
        return r.substr(at + head.size(), end - at - head.size());
    }
    std::string dump() const { return coretest::slurp(rec_) + "\n---- log\n" + log(); }

    std::string rec_;
};

}  // namespace restest
