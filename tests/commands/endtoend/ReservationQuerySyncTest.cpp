// The reservation query and the schedd's reservation exchange end to end on
// loopback: Zorv_negotiator as its program, the stand-in master, a stand-in
// startd playing four machines and the stand-in schedd keeping its
// reservation copies in a store file. zvqres lists a reservation and the
// step bound to it in its three forms; the negotiator is restarted, a
// second reservation is made on the same machines while the schedd is
// away, and when the schedd comes back its stored copy wins (created
// earlier): the second one is cancelled and the schedd is told so.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ReservationCluster.h"

namespace {

using coretest::slurp;

using restest::Ran;

class ReservationQuerySync : public restest::ReservationCluster {
protected:
    ReservationQuerySync() : ReservationCluster("zorv-cmd-resvsync-") {}

    // A reservation of two machines from `start`; its identifier.
    std::string mkres(time_t start) {
        char hm[32];
        struct tm t;
        localtime_r(&start, &t);
        strftime(hm, sizeof hm, "%m/%d/%Y %H:%M", &t);
        Ran r = command("zvmkres", {"-t", hm, "-d", "10", "-h", "127.0.2.2", "127.0.2.3", "-g", "staff"});
        EXPECT_EQ(r.code, 0) << r.out << log();
        const std::string head = "The reservation ";
        size_t at = r.out.find(head);
        if (at == std::string::npos) return "";
        at += head.size();
        return r.out.substr(at, r.out.find(' ', at) - at);
    }
    void start_schedd_with_store(Process& p, const std::vector<string>& more = {}) {
        std::vector<string> options = {"--job-list", (d_ + "/jobs.list").c_str(), "--reservation-store",
                                       (d_ + "/store").c_str()};
        options.insert(options.end(), more.begin(), more.end());
        start_schedd(p, rec_, options);
    }
    // The negotiator again, on a fresh log, beside the running master.
    void restart_negotiator() {
        std::rename((d_ + "/log/NegotiatorLog").c_str(), (d_ + "/log/NegotiatorLog.1").c_str());
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        pid_t pid = cm2_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO | Process::CAPTURE_STDERR);
        unsetenv("ZORV_CONFIG");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(log_has("Dispatching.")) << log();
    }
    // The restarted negotiator, the second schedd and the startd go; the
    // negotiator ends cleanly.
    void stop_restarted_cluster() {
        schedd2_proc_.kill(SIGTERM);
        schedd2_proc_.wait();
        startd_proc_.kill(SIGTERM);
        startd_proc_.wait();
        ASSERT_EQ(cm2_.kill(SIGTERM), 0);
        EXPECT_EQ(Process::exit_code(cm2_.wait()), 0);
        EXPECT_EQ(cm2_.error_output().str().find("Sanitizer"), std::string::npos) << cm2_.error_output().str();
    }
    void TearDown() override {
        looptest::kill_running({&cm2_});
        ReservationCluster::TearDown();
    }
    // The negotiator after its restart.
    Process cm2_;
};

TEST_F(ReservationQuerySync, ListingsShowTheReservationAndARestartGetsItBackFromTheSchedd) {
    write_admin(4, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nMAX_RESERVATIONS = 5\n");
    start_cluster(4, "Marking startd available in machine object for 127.0.2.5");
    if (HasFatalFailure()) return;

    // A step of five nodes waits: it fits nowhere.
    {
        std::ofstream l(d_ + "/jobs.list");
        l << c_.me << " staff small 5 1 10 3 0\n";
    }
    rec_ = d_ + "/schedd.rec";
    start_schedd_with_store(schedd_proc_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sync sent=0 received=0")) << dump();
    const std::string step = host_ + ".0.0";
    ASSERT_TRUE(file_has(rec_, "sent 7 " + step + " ok=1 ack=1")) << dump();

    // Two to three minutes ahead: it stays waiting through the test. The
    // schedd keeps its copy; the waiting step is bound to it.
    const time_t start = (time(nullptr) / 60 + 3) * 60;
    const std::string a = mkres(start);
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(file_has(rec_, "124 " + a + " WAITING")) << dump();
    {
        Ran r = command("zvbind", {"-R", a.c_str(), step.c_str()});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    ASSERT_TRUE(log_has(step + " has been added to bound_steps of reservation " + a)) << dump();

    // The three listings.
    {
        Ran r = command("zvqres", {});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("ID"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("#Nodes"), std::string::npos) << r.out;
        size_t row = r.out.find(a.substr(0, 24));
        ASSERT_NE(row, std::string::npos) << r.out;
        std::string line = r.out.substr(row, r.out.find('\n', row) - row);
        EXPECT_NE(line.find(" " + c_.me.substr(0, 10)), std::string::npos) << line;
        EXPECT_NE(line.find(" W "), std::string::npos) << line;
        EXPECT_NE(line.find("       10      2"), std::string::npos) << line;
    }
    {
        Ran r = command("zvqres", {"-l"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("=============== Reservation " + a + " ==============="), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("         Duration: 10 minutes\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("           Status: WAITING\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("   Binding Method: firm\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("            Nodes: 2\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("        Job Steps: 1\n                   " + step + "\n"), std::string::npos) << r.out;
    }
    {
        Ran r = command("zvqres", {"-r", "-R", a.c_str()});
        ASSERT_EQ(r.code, 0) << r.out;
        std::vector<std::string> f;
        size_t from = 0;
        std::string line = r.out.substr(0, r.out.find('\n'));
        for (size_t at; (at = line.find('!', from)) != std::string::npos; from = at + 1) f.push_back(line.substr(from, at - from));
        f.push_back(line.substr(from));
        ASSERT_EQ(f.size(), 20u) << r.out;
        EXPECT_EQ(f[0], a);
        EXPECT_EQ(f[2], c_.me);
        EXPECT_EQ(f[3], "staff");
        EXPECT_EQ(f[5], "10");
        EXPECT_EQ(f[9], "WAITING");
        EXPECT_EQ(f[16], "2");
        EXPECT_EQ(f[18], "1");
        EXPECT_EQ(f[19], step);
    }

    // Bad command lines: the message, the usage, status 1.
    {
        const struct {
            std::vector<std::string> args;
            const char* says;
        } bad[] = {
            {{"-l", "-r"}, "2512-038 The -r option and the -l option are not compatible."},
            {{"-h", "a", "-B", "b"}, "2512-039 The -B option is not compatible with any of the following options: -h."},
            {{"-R", a, "-u", "alice"},
             "2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, -e."},
            {{"-R", a, "-b", "12:00"}, "2512-891"},
            {{"-b", "25:99"}, "2512-891"},
            {{"-u"}, "2512-251"},
            {{"-R", "abc.def"}, "2512-870"},
            {{"-b", "12/01", "10:00", "extra"}, "Usage: zvqres"},
        };
        for (const auto& c : bad) {
            Ran r = command("zvqres", c.args);
            EXPECT_EQ(r.code, 1) << c.says << "\n" << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        }
    }

    // The schedd and the negotiator go; a query without a negotiator fails
    // with the query's message.
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    stop_negotiator();
    {
        Ran r = command("zvqres", {});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("zvqres: 2512-301"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Cannot send the reservation query"), std::string::npos) << r.out;
    }

    // Back without reservations; a later one takes the same machines.
    restart_negotiator();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.5")) << log();
    EXPECT_NE(command("zvqres", {}).out.find("There is currently no reservation status to report."), std::string::npos);
    const std::string b = mkres(start);
    ASSERT_FALSE(b.empty());
    ASSERT_NE(a, b);
    // Its copy never reached the stopped schedd.
    ASSERT_TRUE(log_has("RES: ChangeReservationOutboundTransaction: giving up after")) << log();

    // The schedd returns with its stored copy, created earlier: it wins,
    // and the schedd is given the cancelled one it did not have.
    start_schedd_with_store(schedd2_proc_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sync " + b + " CANCEL")) << dump();
    EXPECT_TRUE(file_has(rec_, "sync sent=1 received=1")) << dump();
    EXPECT_TRUE(log_has("RES_SYNC: Removing existing reservation " + b + " due to a conflict with reservation " + a))
        << log();
    {
        Ran r = command("zvqres", {"-r"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(a + "!"), std::string::npos) << r.out;
        size_t at = r.out.find(a + "!");
        std::string la = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(la.find("!WAITING!"), std::string::npos) << la;
        at = r.out.find(b + "!");
        if (at != std::string::npos) {
            std::string lb = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_NE(lb.find("!CANCEL!"), std::string::npos) << lb;
        }
    }
    stop_restarted_cluster();
}

// A schedd of protocol version 132 acknowledges order 131 and starts the
// exchange itself (request 132): after a restart of the negotiator its
// stored copy comes back the same way and wins over a later reservation
// of the same machines, whose cancelled copy the schedd is sent.
TEST_F(ReservationQuerySync, AnOlderScheddStartsTheExchangeItself) {
    write_admin(4, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nMAX_RESERVATIONS = 5\n");
    start_cluster(4, "Marking startd available in machine object for 127.0.2.5");
    if (HasFatalFailure()) return;
    write_jobs("");
    rec_ = d_ + "/schedd.rec";
    const std::vector<string> older = {"--protocol-version", "132"};
    start_schedd_with_store(schedd_proc_, older);
    if (HasFatalFailure()) return;
    const std::string told = "The Schedd version is 132. The Schedd on " + host_ +
                             " will use the ReservationSync transaction to synchronize reservation data.";
    ASSERT_TRUE(file_has(rec_, "sync sent=0 received=0\nsent 132 ok=1\n")) << dump();
    EXPECT_TRUE(log_has(told)) << log();
    EXPECT_TRUE(log_has("RES_SYNC: Received 0 reservations from schedd on " + host_ + ", sent 0.")) << log();
    // The enable order came before the exchange: the schedd works on.
    EXPECT_TRUE(file_has(rec_, "118\n")) << dump();

    const time_t start = (time(nullptr) / 60 + 3) * 60;
    const std::string a = mkres(start);
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(file_has(rec_, "124 " + a + " WAITING")) << dump();
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    stop_negotiator();

    restart_negotiator();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.5")) << log();
    const std::string b = mkres(start);
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(log_has("RES: ChangeReservationOutboundTransaction: giving up after")) << log();

    start_schedd_with_store(schedd2_proc_, older);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sync " + b + " CANCEL")) << dump();
    EXPECT_TRUE(file_has(rec_, "sync sent=1 received=1\nsent 132 ok=1\n")) << dump();
    EXPECT_TRUE(log_has(told)) << log();
    EXPECT_TRUE(log_has("RES_SYNC: Removing existing reservation " + b + " due to a conflict with reservation " + a))
        << log();
    {
        Ran r = command("zvqres", {"-r"});
        ASSERT_EQ(r.code, 0) << r.out;
        size_t at = r.out.find(a + "!");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find("!WAITING!"), std::string::npos) << r.out;
    }
    stop_restarted_cluster();
}

// A daily reservation whose occurrence 0 begins seconds from now (the
// processes run in a time zone a few seconds off UTC, so that a local
// minute falls then): zvqres lists it by its occurrence and its future
// ones; once occurrence 0 has ended, the negotiator and the schedd are
// restarted, and the schedd's stored copy brings the reservation back with
// occurrence 1 current.
class RecurringQuerySync : public ReservationQuerySync {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        ReservationQuerySync::SetUp();
    }
    void TearDown() override {
        ReservationQuerySync::TearDown();
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(RecurringQuerySync, ListingsShowTheOccurrencesAndARestartKeepsTheCurrentOne) {
    const time_t first = time(nullptr) + 14;
    {
        char tz[32];
        snprintf(tz, sizeof tz, "ZRV-0:00:%02d", static_cast<int>((60 - first % 60) % 60));
        setenv("TZ", tz, 1);
        tzset();
    }
    struct tm local;
    localtime_r(&first, &local);
    const std::string crontab = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
    write_admin(4, 4);
    write_config("RESERVATION_SETUP_TIME = 3\nNEGOTIATOR_REMOVE_COMPLETED = 2\nMAX_RESERVATIONS = 5\n");
    start_cluster(4, "Machine 127.0.2.5 with index number");
    if (HasFatalFailure()) return;
    std::ofstream(d_ + "/jobs.list").close();
    rec_ = d_ + "/schedd.rec";
    start_schedd_with_store(schedd_proc_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec_, "sync sent=0 received=0")) << dump();
    ASSERT_LT(time(nullptr) + 4, first) << "the daemons took too long to start";

    // Two machines every day at the local minute `first`, for 6 seconds.
    const std::string rid = host_ + ".902.r";
    {
        auto parms = make_parms(902, first, 6, 2);
        parms->schedule = crontab.c_str();
        ASSERT_EQ(make_answer(parms.get()), 0) << log();
    }
    {
        // The table: the reservation, with its occurrence's state and start.
        Ran r = command("zvqres", {});
        ASSERT_EQ(r.code, 0) << r.out;
        const size_t at = r.out.find(rid + " ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string row = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(row.find(" W "), std::string::npos) << row;
        char hm[16];
        snprintf(hm, sizeof hm, "%02d:%02d", local.tm_hour, local.tm_min);
        EXPECT_NE(row.find(hm), std::string::npos) << row;
    }
    {
        Ran r = command("zvqres", {"-l"});
        ASSERT_EQ(r.code, 0) << r.out;
        for (const std::string& line :
             {"=============== Reservation " + rid + ".0 ===============\n", std::string("           Status: WAITING\n"),
              std::string("--------------------------- Future Occurrences ---------------------------\n"),
              "       Recurrence: " + crontab + "\n", std::string("                   every day\n"),
              // No expiration: the occurrences of one day.
              std::string("       Start Time: (0) ("), std::string("    Canceled OIDs: (none)\n         Duration: 0"),
              std::string("       Expiration: none\n")})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    // Occurrence 0 runs and ends; occurrence 1 waits for the next day.
    ASSERT_TRUE(file_has(rec_, "124 " + rid + ".0 ACTIVE ")) << dump();
    ASSERT_TRUE(file_has(rec_, "125 " + rid + ".0")) << dump();
    ASSERT_TRUE(log_has("RES: processRecurringReservation: Create a new occurrence " + rid + ".1 .")) << log();

    // Both restart; the schedd comes back with its stored copy.
    schedd_proc_.kill(SIGTERM);
    schedd_proc_.wait();
    stop_negotiator();
    if (HasFatalFailure()) return;
    restart_negotiator();
    if (HasFatalFailure()) return;
    const std::string rec2 = d_ + "/schedd2.rec";
    start_schedd(schedd2_proc_, rec2,
                 {"--job-list", (d_ + "/jobs.list").c_str(), "--reservation-store", (d_ + "/store").c_str()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_has(rec2, "sync sent=1 ")) << slurp(rec2) << log();
    EXPECT_TRUE(log_has("RES_SYNC: Received reservation " + rid + " from schedd.")) << log();
    {
        Ran r = command("zvqres", {"-l"});
        ASSERT_EQ(r.code, 0) << r.out;
        for (const std::string& line : {"=============== Reservation " + rid + ".1 ===============\n",
                                        std::string("           Status: WAITING\n"),
                                        "       Start Time: " + std::string("(1) (")})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    {
        Ran r = command("zvqres", {"-r"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out.rfind(rid + ".1!", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("!WAITING!"), std::string::npos) << r.out;
    }
    stop_restarted_cluster();
}

}  // namespace
