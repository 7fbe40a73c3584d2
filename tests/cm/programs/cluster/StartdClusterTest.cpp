// End to end: Zorv_negotiator beside the stand-in startd playing a cluster
// of a thousand machines from their own loopback addresses. Every configured
// machine's report is taken, one more machine that is not configured is
// refused, and when the stand-in falls silent the machine monitor takes every
// machine down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace {

using coretest::slurp;

constexpr int kMachines = 1000;
constexpr const char* kRegion = "127.0.1.2";

std::string address_of(int i) {
    return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(2 + i % 250);
}

using looptest::loopback_host_name;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Lines whose text after the time stamp begins and ends so.
// The machines marked up, by a report or by an up heartbeat.
size_t machines_up(const std::string& log) {
    std::set<std::string> up;
    std::istringstream in(log);
    const std::string by_report = "Marking startd available in machine object for ";
    const std::string by_heartbeat = " startd machine status is set from ";
    for (std::string l; std::getline(in, l);) {
        if (size_t at = l.find(by_report); at != std::string::npos) {
            up.insert(l.substr(at + by_report.size()));
        } else if (size_t hb = l.find(by_heartbeat); hb != std::string::npos && l.find("to \"Idle\"") != std::string::npos) {
            size_t start = l.rfind(' ', hb - 1);
            up.insert(l.substr(start + 1, hb - start - 1));
        }
    }
    return up.size();
}

size_t lines_of(const std::string& text, const std::string& begin, const std::string& end) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t at = l.find(begin);
        if (at != std::string::npos && l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0)
            n++;
    }
    return n;
}

class StartdCluster : public looptest::ClusterTest {
protected:
    StartdCluster() : ClusterTest("zorv-cm-startd-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_admin(false);
        write_config(2, "D_SCHED");
    }
    // This host runs the central manager (and with `schedd`, the schedd of
    // alice's jobs), no startd: a loopback address that names no machine is
    // refused as this host.
    void write_admin(bool schedd) {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(2)\n";
        a << host_ << ": type = machine\n    central_manager = true\n    startd_runs_here = false\n";
        if (schedd) a << "    schedd_host = true\n    schedd_runs_here = true\n";
        for (int i = 0; i < kMachines; ++i) a << address_of(i) << ": type = machine\n";
        a << kRegion << ": type = machine\n    region_manager = true\n    startd_runs_here = false\n";
        a << "small: type = class\n";
        if (schedd) a << "alice: type = user\n    default_class = small\nstaff: type = group\n";
    }
    // The machine monitor takes a machine down after two silent update
    // intervals.
    void write_config(int update_interval, const char* debug) {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = " << update_interval
          << "\nNEGOTIATOR_DEBUG = " << debug << "\n";
    }
    bool eventually_count(const std::string& what, size_t n) {
        return coretest::eventually([&] { return count_of(log(), what) >= n; }, std::chrono::seconds(60));
    }
};

TEST_F(StartdCluster, AThousandMachinesReportAndGoDownWhenSilent) {
    start_negotiator();
    // One machine more than the configuration names.
    std::string rec = d_ + "/startd.rec";
    start_startd(startd_proc_, rec, {"--machines", std::to_string(kMachines + 1).c_str(), "--cpus", "4", "--mcms", "2"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(coretest::eventually([&] { return slurp(rec).find("round 1 ") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec);
    ASSERT_TRUE(eventually_count("Marking startd available in machine object for 127.0.", kMachines))
        << slurp(rec) << log().substr(0, 20000);
    std::string l = log();
    EXPECT_EQ(count_of(l, "Marking startd available in machine object for 127.0."), size_t(kMachines));
    for (int i : {0, 249, 250, kMachines - 1})
        EXPECT_NE(l.find("Marking startd available in machine object for " + address_of(i) + "\n"), std::string::npos)
            << i;
    // The machine the configuration does not name speaks as this host,
    // which runs no startd.
    EXPECT_TRUE(eventually_count("Request StartdInfo (20) refused: ", 1));
    EXPECT_EQ(l.find("Marking startd available in machine object for " + address_of(kMachines) + "\n"),
              std::string::npos);

    // Silent: after the monitor's interval every machine is down.
    ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
    startd_proc_.wait();
    EXPECT_TRUE(coretest::eventually([&] { return lines_of(log(), "cm_machine 127.0.", " down") >= size_t(kMachines); },
                                     std::chrono::seconds(60)));
    l = log();
    for (int i : {0, kMachines - 1})
        EXPECT_NE(l.find("cm_machine " + address_of(i) + " down\n"), std::string::npos) << i;

    stop_negotiator();
}

// The region manager's heartbeats: every machine up, then every machine
// down; a machine the heartbeat takes down leaves the server path as "Down".
TEST_F(StartdCluster, HeartbeatsTakeAThousandMachinesDown) {
    // The machines report once: the monitor must not take them down first.
    write_config(300, "D_SCHED D_HEARTBEAT");
    start_negotiator();
    std::string rec = d_ + "/startd.rec";
    start_startd(startd_proc_, rec, {"--machines", std::to_string(kMachines).c_str(), "--region", kRegion});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(coretest::eventually([&] { return slurp(rec).find("heartbeats up ok=1\n") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec);
    EXPECT_TRUE(eventually_count("Routed machine count(" + std::to_string(kMachines) + ") from regional manager at " +
                                     kRegion,
                                 1));
    // A machine's up heartbeat may be applied before its first report.
    EXPECT_TRUE(coretest::eventually([&] { return machines_up(log()) >= size_t(kMachines); },
                                     std::chrono::seconds(60)))
        << machines_up(log());
    ASSERT_EQ(startd_proc_.kill(SIGUSR1), 0);
    EXPECT_TRUE(coretest::eventually([&] { return slurp(rec).find("heartbeats down ok=1\n") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec);
    EXPECT_TRUE(eventually_count("Startd machine 127.0.", kMachines));
    std::string l = log();
    EXPECT_EQ(lines_of(l, "Startd machine 127.0.", " is down now."), size_t(kMachines));
    EXPECT_NE(l.find("Startd machine " + address_of(kMachines - 1) + " is down now.\n"), std::string::npos);
    ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
    startd_proc_.wait();
    stop_negotiator();
}

}  // namespace

namespace {

// Taken down and brought up on a schedule: each played machine sends its
// shutdown (27) at the take-down, and its reports mark it available again
// after the bring-up.
TEST_F(StartdCluster, MachinesGoDownAndComeBackOnASchedule) {
    start_negotiator();
    constexpr int kPlayed = 3;
    std::string rec = d_ + "/startd.rec";
    start_startd(startd_proc_, rec,
                 {"--machines", std::to_string(kPlayed).c_str(), "--interval", "1", "--down-after", "2", "--up-after", "4"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(coretest::eventually([&] { return slurp(rec).find("schedule up\n") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec);
    EXPECT_TRUE(eventually_count("Marking startd available in machine object for 127.0.", 2 * kPlayed)) << log();
    std::string l = log(), r = slurp(rec);
    EXPECT_NE(r.find("schedule down\ndown sent=" + std::to_string(kPlayed) + "\n"), std::string::npos) << r;
    for (int i = 0; i < kPlayed; ++i) {
        const std::string a = address_of(i);
        size_t down = l.find("@@@ StartdShutdown machine " + a + "\n");
        ASSERT_NE(down, std::string::npos) << a << l;
        // Available before the take-down, and again after it.
        const std::string available = "Marking startd available in machine object for " + a + "\n";
        EXPECT_LT(l.find(available), down) << a;
        EXPECT_NE(l.find(available, down), std::string::npos) << a << l;
    }
    ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
    startd_proc_.wait();
    stop_negotiator();
}


// The machines a step runs on, from the stand-in schedd's record of its
// start order ("start <id> dispatch=<d> machines=<a>+<b>").
std::set<std::string> machines_of(const std::string& rec, const std::string& id) {
    std::set<std::string> out;
    const std::string head = "start " + id + " ";
    size_t at = rec.find(head);
    if (at == std::string::npos) return out;
    size_t m = rec.find("machines=", at) + 9;
    std::istringstream in(rec.substr(m, rec.find('\n', m) - m));
    for (std::string one; std::getline(in, one, '+');) out.insert(one);
    return out;
}

// The machine monitor's lines of the log but those of machines going down.
std::string monitor_lines(const std::string& log) {
    std::string out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if ((l.find("cm_machine ") != std::string::npos && l.compare(l.size() - 5, 5, " down") != 0) ||
            l.find("cm_step ") != std::string::npos || l.find("Schedd on machine") != std::string::npos)
            out += l + "\n";
    return out;
}

// One machine's entry of the daemon's machine dump, from its heading to the
// blank line after it ("" when the machine is not in it).
std::string dump_entry(const std::string& dump, const std::string& machine) {
    const std::string head = "Machine " + machine + "\n";
    size_t at = dump.rfind(head, 0) == 0 ? 0 : dump.find("\n" + head);
    if (at == std::string::npos) return "";
    if (dump[at] == '\n') at++;
    return dump.substr(at, dump.find("\n\n", at) - at + 1);
}

// A thousand machines on the server path as their reports give them: the
// daemon's machine dump (SIGHUP with the dump debug class) lists each one
// once with its reported startd state, its class and starters in use, and
// the CPU, multi-chip-module and core managers its processor layout built.
// Then the stand-in stops: after the monitor's interval every machine is
// down, and the schedd of each running step is told, once per machine,
// that the machines of the step may be down (2); machines without steps
// go down without that notice.
TEST_F(StartdCluster, AThousandMachinesOnTheServerPathAndTheStepsOfLostMachines) {
    write_admin(true);
    // A sanitized daemon can fall more than two intervals of 3 s behind a
    // thousand reports a second (the address-sanitizer build is not
    // optimised), and machines that did report would go down and come back
    // (the test wants none to go down before the stand-in stops).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    write_config(8, "D_SCHED D_DUMP");
#else
    write_config(3, "D_SCHED D_DUMP");
#endif
    start_negotiator();
    if (HasFatalFailure()) return;
    const std::string rec = d_ + "/startd.rec", srec = d_ + "/schedd.rec";
    start_startd(startd_proc_, rec,
                 {"--machines", std::to_string(kMachines).c_str(), "--cpus", "4", "--mcms", "2", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually_count("Marking startd available in machine object for 127.0.", kMachines))
        << slurp(rec) << log().substr(0, 20000);
    {
        // Two jobs that outlast the test: 3 nodes of 1 task, 2 of 2. The
        // schedd reports within the monitor's interval, so it stays up.
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 3 1 3600 3600 0\nalice staff small 2 2 3600 3600 0\n";
    }
    start_schedd(schedd_proc_, srec, {"--job-list", (d_ + "/jobs.list").c_str(), "--report-interval", "1"});
    if (HasFatalFailure()) return;
    const std::string narrow = host_ + ".0.0", wide = host_ + ".1.0";
    ASSERT_TRUE(coretest::eventually(
        [&] {
            std::string r = slurp(srec);
            return machines_of(r, narrow).size() == 3 && machines_of(r, wide).size() == 2 &&
                   r.find("sent 9 " + wide) != std::string::npos && r.find("sent 9 " + narrow) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << slurp(srec) << log().substr(0, 20000);
    const std::string r = slurp(srec);
    std::map<std::string, int> in_use;  // starters of class small in use, by machine
    for (const std::string& m : machines_of(r, narrow)) in_use[m] += 1;
    for (const std::string& m : machines_of(r, wide)) in_use[m] += 2;

    const std::string dump_path = d_ + "/log/CM.ZvMachine";
    unlink(dump_path.c_str());
    ASSERT_EQ(cm_.kill(SIGHUP), 0);
    ASSERT_TRUE(coretest::eventually([&] { return count_of(slurp(dump_path), "    core manager: ") >= kMachines; },
                                     std::chrono::seconds(60)))
        << slurp(dump_path).substr(0, 5000);
    const std::string dump = slurp(dump_path);
    EXPECT_EQ(count_of(dump, "Machine 127.0."), size_t(kMachines)) << dump.substr(0, 5000);
    std::set<std::string> positions;
    for (int i = 0; i < kMachines; ++i) {
        const std::string a = address_of(i), e = dump_entry(dump, a);
        ASSERT_FALSE(e.empty()) << a << " is not on the server path";
        size_t p = e.find("    serverpath position: ");
        ASSERT_NE(p, std::string::npos) << e;
        positions.insert(e.substr(p, e.find('\n', p) - p));
        EXPECT_NE(e.find("    startd state: Idle\n"), std::string::npos) << e;
        EXPECT_NE(e.find("    classes: small(" + std::to_string(in_use.count(a) ? in_use[a] : 0) + "/2)\n"),
                  std::string::npos)
            << e;
        EXPECT_NE(e.find("    cpu manager: 4 cpus, "), std::string::npos) << e;
        EXPECT_NE(e.find("    mcm manager: 2 mcms\n"), std::string::npos) << e;
        EXPECT_NE(e.find("    core manager: 2 cores of 2 cpus, "), std::string::npos) << e;
    }
    EXPECT_EQ(positions.size(), size_t(kMachines));

    // Silent: every machine goes down; the schedd hears of the machines
    // that ran steps.
    ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
    startd_proc_.wait();
    // The machines each machine-may-be-down order named, by step.
    auto told = [&] {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(slurp(srec));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("2 ", 0) != 0) continue;
            std::istringstream f(l.substr(2));
            std::string id, ms;
            f >> id >> ms;
            std::istringstream m(ms.rfind("machines=", 0) == 0 ? ms.substr(9) : "");
            for (std::string one; std::getline(m, one, '+');) out[id].push_back(one);
        }
        return out;
    };
    EXPECT_TRUE(coretest::eventually(
        [&] {
            auto t = told();
            return t[narrow].size() >= 3 && t[wide].size() >= 2 &&
                   lines_of(log(), "cm_machine 127.0.", " down") >= size_t(kMachines);
        },
        std::chrono::seconds(60)))
        << slurp(srec) << monitor_lines(log());
    auto t = told();
    EXPECT_EQ(t.size(), 2u) << slurp(srec);
    for (const std::string& id : {narrow, wide}) {
        std::vector<std::string> named = t[id];
        std::sort(named.begin(), named.end());
        std::set<std::string> ran = machines_of(r, id);
        EXPECT_EQ(named, std::vector<std::string>(ran.begin(), ran.end())) << id << "\n" << slurp(srec);
    }
    const std::string l = log();
    EXPECT_EQ(lines_of(l, "cm_machine 127.0.", " added to machine-down-candidate list"), in_use.size());
    for (auto& [m, n] : in_use) {
        EXPECT_NE(l.find("cm_machine " + m + " added to machine-down-candidate list\n"), std::string::npos) << m;
        EXPECT_NE(l.find("cm_machine " + m + " down count is now 1\n"), std::string::npos) << m;
    }
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    schedd_proc_.wait();
    stop_negotiator();
}

}  // namespace
