// zvmkres and zvbind run as programs against a fake central manager: their
// argument checks, what each request carries, how the answer is reported
// and the exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeCentralManager.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

#ifndef ZV_COMMANDS_DIR
// Without a setting from the build, the programs are looked for in the current directory.
#define ZV_COMMANDS_DIR "."
#endif

namespace {

// Joins the items with single blanks inside brackets, so an empty list shows as "[]" and can still
// be compared.
std::string list(const std::vector<string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].c_str());
    return out + "]";
}

// Renders a request as one line: its number, then the fields of whichever of the four parameter
// records it carries. The tests compare prefixes of this line, so the order of the fields matters.
// A new field belongs at the end of its record, or the expected strings must change with it. Of
// the first occurrence of a changed schedule only "given" or "none" is shown, not its time.
std::string describe(const ReceivedRequest& r) {
    std::ostringstream o;
    o << r.number;
    if (auto* p = dynamic_cast<ZvMakeReservationParms*>(r.element))
        o << " mkres start=" << p->start_time << " duration=" << p->duration << " type=" << p->data_type
          << " nodes=" << p->number_of_nodes << " hosts=" << list(p->host_list) << " step=" << p->job_step.c_str()
          << " mode=" << p->mode << " users=" << list(p->users) << " groups=" << list(p->groups)
          << " group=" << p->group.c_str() << " schedule=" << p->schedule.c_str() << " expiration=" << p->expiration;
    else if (auto* p = dynamic_cast<ZvBindParms*>(r.element))
        o << " bind jobs=" << list(p->job_list) << " steps=" << list(p->step_list) << " id=" << p->reservation_id.c_str()
          << " unbind=" << p->unbind << " method=" << p->binding_method;
    else if (auto* p = dynamic_cast<ZvChangeReservationParms*>(r.element))
        o << " chres id=" << p->reservation_id.c_str() << " start=" << p->start_kind << ":" << p->start_value
          << " duration=" << p->duration_kind << ":" << p->duration_value << " node=" << p->node_kind << ":"
          << p->number_of_nodes << " hosts=" << list(p->node_list_input) << " users=" << p->user_kind << ":"
          << list(p->user_list) << " shared=" << p->shared << " idle=" << p->remove_on_idle << " owner="
          << p->owner_flag << ":" << p->new_owner.c_str() << " method=" << p->binding_method
          << " schedule=" << p->schedule.c_str() << " first=" << (p->schedule_start != 0 ? "given" : "none");
    else if (auto* p = dynamic_cast<ZvRemoveReservationParms*>(r.element))
        o << " rmres ids=" << list(p->ids) << " users=" << list(p->users) << " hosts=" << list(p->hosts)
          << " begin=" << p->begin << " end=" << p->end;
    // A request with another element, or with none, shows as its number alone.
    return o.str();
}

// Replaces each {H} with the host name, so "{H}.5.r" becomes "n1.5.r" on host n1. The search
// restarts at the beginning every time, so the host name must not contain "{H}" itself.
std::string fill(std::string s, const std::string& host) {
    for (size_t at; (at = s.find("{H}")) != std::string::npos;) s.replace(at, 3, host);
    return s;
}

// One command run with what is expected of it. Both texts may contain {H} for the local host name.
struct Case {
    std::string line;
    // This has an effect only if the command gets as far as sending its request.
    int answer;  // the central manager's answer
    int status;
    std::string out;   // a text the standard output holds ("" : empty)
    std::string sent;  // what the request carried, as a prefix ("" : nothing sent)
};

const std::string MKRES_USAGE =
    "Usage: zvmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h hostlist | "
    "-j jobstep | -f job_command_file | -c number_of_jx_cnodes | -F host_file } [ -U userlist ] [ -G grouplist ] "
    "[ -s { yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e expiration ] }\n";
const std::string BIND_USAGE =
    "Usage: zvbind { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } jobsteplist }\n";

// Runs the real programs against a fake central manager living in this process. SetUp writes a
// configuration that leads the programs to its port, run() starts one command line, and check()
// goes through a table of cases, comparing exit status, output and the request received.
class ReservationCommands : public testing::Test {
protected:
    void SetUp() override {
        // The requests need a munge daemon for authentication. Without one the test is skipped,
        // not failed.
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        ASSERT_GT(cm_.port(), 0);
        char tmpl[] = "/tmp/zvrescmdsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        host_ = zv_local_hostname();
        register_reservation_records();
        // The temporary stream is closed at the end of its statement, so the file is complete
        // before a program reads it.
        std::ofstream(dir_ + "/Zorv_config") << "LOG = " << dir_ << "\nADMIN_FILE = " << dir_
                                              << "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " << cm_.port() << "\n";
        std::ofstream(dir_ + "/Zorv_admin") << "127.0.0.1: type = machine\n    central_manager = true\n";
        // A comment line and two names on one line are deliberate input: the -F case expects the
        // list m1 m2 m3.
        std::ofstream(dir_ + "/hosts") << "# the hosts\nm1 m2\nm3\n";
    }
    // This also runs after a skipped SetUp, when dir_ is still empty. The error_code form of
    // remove_all reports a failure without throwing.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    struct Result {
        // Stays -1 if the program could not be started, and is also used when it was ended by a
        // signal.
        int status = -1;
        std::string out, err;
    };
    // Splits the line into words without a shell, starts the first word as a program from the
    // commands directory and returns its status and both outputs. The line must hold at least one
    // word.
    Result run(const std::string& line) {
        std::vector<string> words;
        // Words in single quotes stay one word.
        std::string w;
        // any records that a word has begun, even an empty one. Thus '' gives an empty word, while
        // a run of blanks gives none.
        bool quoted = false, any = false;
        for (char c : line) {
            // A quote only switches the state and is not kept. "-R 'a b' 12.0" gives the three
            // words -R, a b and 12.0.
            if (c == '\'') {
                quoted = !quoted;
                any = true;
            } else if (c == ' ' && !quoted) {
                if (any) words.push_back(string(w.c_str()));
                w.clear();
                any = false;
            } else {
                w += c;
                any = true;
            }
        }
        // The last word has no blank after it, so it is added here.
        if (any) words.push_back(string(w.c_str()));
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/" + words[0].c_str();
        // The environment is copied without the two variables set below, so each of them occurs
        // only once.
        std::vector<string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0 && std::strncmp(*e, "TZ=", 3) != 0) env.push_back(string(*e));
        env.push_back(string(("ZORV_CONFIG=" + dir_ + "/Zorv_config").c_str()));
        // The expected times are computed in UTC, so the programs must read their time arguments
        // in UTC too.
        env.push_back(string("TZ=UTC"));
        Process p;
        Result r;
        if (p.spawn(prog.c_str(), words, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR | Process::NULL_STDIO,
                    &env) <= 0)
            return r;
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        r.err = p.error_output().str();
        return r;
    }
    // Stops at the first case with the wrong number of requests, while other mismatches are
    // reported and the table goes on.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            // Requests of the previous case must be gone, since exactly one or none is expected
            // below.
            cm_.clear();
            cm_.set_answer(c.answer, true);
            // Read before the command starts. Taken afterwards, the count could already include
            // its connection, and the wait below would look for one more.
            const size_t handled = cm_.handled();
            Result r = run(c.line);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            if (c.out.empty()) EXPECT_EQ(r.out, "");
            else EXPECT_NE(r.out.find(fill(c.out, host_)), std::string::npos) << r.out;
            // The command can end before the fake manager has finished with the connection, so the
            // received list is read only after this wait.
            if (!c.sent.empty()) { EXPECT_TRUE(cm_.wait_handled(handled)) << "no connection came"; }
            auto got = cm_.received();
            if (c.sent.empty()) {
                // The streamed text is evaluated only when the expectation fails, so front() is
                // not called on an empty list.
                EXPECT_TRUE(got.empty()) << describe(got.front());
            } else {
                // An ASSERT, because front() below needs an element.
                ASSERT_EQ(got.size(), 1u);
                // Only the beginning has to match, so a case can leave out the trailing fields it
                // does not care about.
                EXPECT_EQ(describe(got.front()).rfind(fill(c.sent, host_), 0), 0u) << describe(got.front());
            }
        }
    }
    // A start time in the future as the command takes it (UTC), and its
    // seconds.
    static std::pair<std::string, long long> tomorrow() {
        // One day ahead keeps the start in the future for the whole test.
        time_t t = time(nullptr) + 86400;
        struct tm tm;
        gmtime_r(&t, &tm);
        char text[32];
        strftime(text, sizeof text, "%m/%d/%Y %H:%M", &tm);
        // The text ends at the minute, so the seconds must go too: 14:05:37 is passed as 14:05 and
        // expected as 14:05:00.
        tm.tm_sec = 0;
        return {text, static_cast<long long>(timegm(&tm))};
    }

    // Built together with the fixture, so its port is known when SetUp writes the configuration.
    FakeCentralManager cm_;
    std::string dir_, host_;
};

TEST_F(ReservationCommands, MakeArgumentsAndRequests) {
    auto [when, secs] = tomorrow();
    const std::string t = "zvmkres -t " + when;
    // The common beginning of the expected make requests: the request number and the start time in
    // seconds.
    const std::string start = "123 mkres start=" + std::to_string(secs);
    // Counting nodes with -n gives type 4, and naming hosts with -h or -F gives type 6 and zero
    // nodes. "-d 10" travels as 600 seconds. The words yes and Soft are accepted in either case.
    // Mode is 4 by default. It is 11 for soft with both flags: soft alone is 8 in the zvchres
    // cases, and -s and -i add 3.
    check({
        // Argument refusals: nothing is sent.
        {"zvmkres -d 10 -n 2", 0, 1, "2512-846", ""},
        {t + " -n 2", 0, 1, "2512-847", ""},
        {t + " -d 0 -n 2", 0, 1, "2512-847 Duration of at least 1 minutes", ""},
        {t + " -d 10", 0, 1, "2512-875", ""},
        {t + " -d 10 -n 0", 0, 1, "2512-852 The minimum number of nodes that may be reserved is 1.", ""},
        {t + " -d 10 -n x", 0, 1, MKRES_USAGE, ""},
        {t + " -d 10 -n 2 -n 3", 0, 1, "2512-039 The -n option", ""},
        {t + " -d 10 -h m1 -F hosts", 0, 1, "2512-039 The -F option", ""},
        {t + " -d 10 -n 2 -s maybe", 0, 1, MKRES_USAGE, ""},
        {t + " -d 10 -n 2 -m strong", 0, 1, "2512-895", ""},
        {t + " -d 10 -n 2 -e 12:00", 0, 1, "2512-777", ""},
        {t + " -d 10 -n 2 -e 1 2 3", 0, 1, "2512-776", ""},
        {t + " -d 10 -n 2 -T big", 0, 1, "2512-416", ""},
        {"zvmkres -t 25:00 -d 10 -n 2", 0, 1, "2512-846", ""},
        {"zvmkres -t 06/01 14:00 xx -d 10 -n 2", 0, 1, MKRES_USAGE, ""},
        // Requests: firm by default, minutes sent as seconds.
        {t + " -d 10 -n 2", 0, 0, "zvmkres: The reservation {H}.", start + " duration=600 type=4 nodes=2 hosts=[] step= mode=4"},
        {t + " -d 10 -n 2 -q", 0, 0, "", start + " duration=600 type=4 nodes=2"},
        {t + " -d 10 -h m1 m2 -s YES -i yes -m Soft", 0, 0, "has been successfully made",
         start + " duration=600 type=6 nodes=0 hosts=[m1 m2] step= mode=11"},
        {t + " -d 10 -h free -U al bo -G staff -g staff", 0, 0, "successfully made",
         start + " duration=600 type=6 nodes=0 hosts=[free] step= mode=4 users=[al bo] groups=[staff] group=staff"},
        // The host file is read by the command's library.
        {t + " -d 5 -F " + dir_ + "/hosts", 0, 0, "successfully made", start + " duration=300 type=6 nodes=0 hosts=[m1 m2 m3]"},
        // Refusals of the central manager: the message, exit 1.
        {t + " -d 10 -n 2", -19, 1, "2512-876 The reservation has not been created. zv_make_reservation() returns RESERVATION_NO_PERMISSION.",
         start},
        {t + " -d 10 -n 2", -5, 1, "2512-874 zv_make_reservation() returns RESERVATION_REQUEST_NOT_RECEIVED. Please use zvqres",
         start},
    });
}

TEST_F(ReservationCommands, MakeRecurring) {
    // Tomorrow at 09:00 as the first occurrence of a daily schedule, and
    // the day after at noon as the expiration.
    time_t t = time(nullptr) + 86400;
    struct tm tm;
    gmtime_r(&t, &tm);
    tm.tm_hour = 9;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    char day[16], next[16];
    strftime(day, sizeof day, "%m/%d/%Y", &tm);
    // Must be taken now, because tm is filled again for the next day.
    const long long first = static_cast<long long>(timegm(&tm));
    // Adding seconds and converting again gets the date right at the end of a month, which raising
    // the day field alone would not.
    time_t t2 = t + 86400;
    gmtime_r(&t2, &tm);
    strftime(next, sizeof next, "%m/%d/%Y", &tm);
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    const long long expiry = static_cast<long long>(timegm(&tm));
    // The quoted argument holds the five schedule fields followed by the date and time of the
    // first occurrence. That time has to agree with the schedule: 09:00 fits "0 9 * * *", while
    // 10:00 is refused with 2512-778.
    const std::string daily = std::string("zvmkres -t '0 9 * * * ") + day + " 09:00' -d 60 -n 1";
    const std::string sent = "123 mkres start=" + std::to_string(first) + " duration=3600 type=4 nodes=1 hosts=[] step= mode=4";
    // Where no first occurrence is given, the start depends on when the test runs, so those rows
    // compare only up to "start=". In the row with 10:00 outside the quotes, the time arrives as a
    // separate word and is refused.
    check({
        {daily, 0, 0, "successfully made", sent + " users=[] groups=[] group= schedule=0 9 * * * expiration=0"},
        {daily + " -e " + next + " 12:00", 0, 0, "successfully made",
         sent + " users=[] groups=[] group= schedule=0 9 * * * expiration=" + std::to_string(expiry)},
        // Without a first occurrence the library takes the next start.
        {"zvmkres -t '30 6 * * 1-5' -d 10 -n 1", 0, 0, "successfully made", "123 mkres start="},
        {std::string("zvmkres -t '0 9 * * * ") + day + " 10:00' -d 60 -n 1", 0, 1, "2512-778", ""},
        {"zvmkres -t '0 9 * * *' 10:00 -d 60 -n 1", 0, 1, "2512-846", ""},
        {"zvmkres -t '0 9 * * 9' -d 60 -n 1", 0, 1, "2512-846", ""},
        {"zvmkres -t '0 9 * * * tomorrow' -d 60 -n 1", 0, 1, "2512-846", ""},
        {"zvmkres -t '0 9 * * *' -d 60 -h m1 -P", 0, 1, "2512-038 The -P option and the recurring option", ""},
        {"zvmkres -t '0 9 * * *' -d 60 -n 1 -e 1 2 3", 0, 1, "2512-776", ""},
        {"zvmkres -t '0 9 * * *' -d 60 -n 1", -39, 1,
         "2512-876 The reservation has not been created. zv_make_reservation() returns RESERVATION_OCCURRENCE_OVERLAP.",
         "123 mkres start="},
    });
}

TEST_F(ReservationCommands, BindArgumentsAndRequests) {
    // Exactly one of -r and -R is needed: neither or both gives the usage text. A word with a step
    // number goes to the steps and one without to the jobs, so "12.0 13" becomes step {H}.12.0 and
    // job {H}.13. A bare reservation number is completed, 7 to {H}.7.r, while a.1.r stays as it
    // is. Without -m the method is 0.
    check({
        {"zvbind 12.0", 0, 1, BIND_USAGE, ""},
        {"zvbind -r -R a.1.r 12.0", 0, 1, BIND_USAGE, ""},
        {"zvbind -R a.1.r", 0, 1, "2512-880", ""},
        {"zvbind -R 'a b' 12.0", 0, 1, "2512-885", ""},
        {"zvbind -m hard -R a.1.r 12.0", 0, 1, "2512-895", ""},
        {"zvbind -R a.1.r 12.0 13", 0, 0, "Request to bind job steps to reservation a.1.r has been sent",
         "126 bind jobs=[{H}.13] steps=[{H}.12.0] id=a.1.r unbind=0 method=0"},
        {"zvbind -m FIRM -R 7 12.0", 0, 0, "has been sent", "126 bind jobs=[] steps=[{H}.12.0] id={H}.7.r unbind=0 method=4"},
        {"zvbind -q -r 12.0", 0, 0, "", "126 bind jobs=[] steps=[{H}.12.0] id= unbind=1 method=0"},
        {"zvbind -R a.1.r 12.0", -17, 1, "2512-882 Bind request failed. The job steps are not bound to reservation a.1.r.",
         "126 bind"},
        {"zvbind -r 12.0", -5, 1, "2512-874 zv_bind()", "126 bind"},
    });
}

// Only the beginning of the usage text, which is enough because the output is searched for it.
const std::string CHRES_USAGE = "Usage: zvchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ]";
const std::string RMRES_USAGE = "Usage: zvrmres { -? | -H | -v | [ -q ] [ -b begin_time ]";

TEST_F(ReservationCommands, ChangeArgumentsAndRequests) {
    register_reservation_change_records();
    // The short id 5 given to -R is expected in its full form with the local host name.
    const std::string ch = "124 chres id={H}.5.r ";
    std::string many = "zvchres -R 5";
    // Each repetition is a valid change by itself, so it is their number that gets refused.
    for (int i = 0; i < 256; ++i) many += " -s yes";
    // Each pair reads kind:value, and kind -1 means the option was not given. For the duration,
    // kind 2 sets a value and kind 3 shifts it: "30" gives 2:1800, "+ 30" gives 3:1800, and both
    // "- 30" and "-30" give 3:-1800. The sign may also touch the first name of a list, as in "+m1
    // m2". A year of 525600 minutes becomes 31536000 seconds. Answer -18 brings the usage text
    // instead of a numbered message.
    check({
        {"zvchres -d 30", 0, 1, "2512-869", ""},
        // -R alone changes nothing, which is a failure.
        {"zvchres -R 5", 0, 1, CHRES_USAGE, ""},
        {"zvchres -n 0 -R 5", 0, 1, "2512-852", ""},
        {"zvchres -c 0 -R 5", 0, 1, "2512-852", ""},
        {"zvchres -c -2 -R 5", 0, 1, "2512-872 The argument for the -c option", ""},
        {"zvchres -h m1 -c 2 -R 5", 0, 1, "2512-039 The -c option", ""},
        {"zvchres -i -R 5", 0, 1, "2512-872 The argument for the -i option", ""},
        {"zvchres -U + -R 5", 0, 1, "2512-263", ""},
        {"zvchres -d + 3 4 -R 5", 0, 1, CHRES_USAGE, ""},
        {"zvchres -d 99999999999 -R 5", 0, 1, CHRES_USAGE, ""},
        {"zvchres -m strong -R 5", 0, 1, "2512-895", ""},
        {"zvchres -o -u bob -R 5", 0, 1, "2512-868", ""},
        // More changes than the list holds are refused, nothing overrun.
        {many, 0, 1, "Too many changes", ""},
        // The number rule and the list rule; minutes travel as seconds.
        {"zvchres -d + 30 -R 5", 0, 0, "The request to change reservation 5 has been sent",
         ch + "start=-1:0 duration=3:1800 node=-1:0"},
        {"zvchres -d - 30 -R 5", 0, 0, "has been sent", ch + "start=-1:0 duration=3:-1800"},
        {"zvchres -d -30 -R 5", 0, 0, "has been sent", ch + "start=-1:0 duration=3:-1800"},
        {"zvchres -d 30 -R 5", 0, 0, "has been sent", ch + "start=-1:0 duration=2:1800"},
        {"zvchres -n + 2 -t - 15 -d 60 -R 5", 0, 0, "has been sent",
         ch + "start=1:-900 duration=2:3600 node=5:2 hosts=[]"},
        {"zvchres -h +m1 m2 -U +alice bob -R 5", 0, 0, "has been sent",
         ch + "start=-1:0 duration=-1:0 node=7:0 hosts=[m1 m2] users=12:[alice bob]"},
        {"zvchres -h - m1 -s no -i YES -u bob -m soft -q -R 5", 0, 0, "",
         ch + "start=-1:0 duration=-1:0 node=8:0 hosts=[m1] users=-1:[] shared=0 idle=1 owner=1:bob method=8"},
        // A shift of a year of minutes stays exact in 64 bits.
        {"zvchres -t + 525600 -R 5", 0, 0, "has been sent", ch + "start=1:31536000"},
        // A new schedule, with or without its first occurrence's time.
        {"zvchres -t '0 14 * * *' -R 5", 0, 0, "has been sent", ch + "start=-1:0 duration=-1:0 node=-1:0 hosts=[] users=-1:[] shared=-1 idle=-1 owner=-1: method=0 schedule=0 14 * * * first=none"},
        {"zvchres -t '0 14 * * * 14:00' -R 5", 0, 0, "has been sent", ch + "start=-1:0 duration=-1:0 node=-1:0 hosts=[] users=-1:[] shared=-1 idle=-1 owner=-1: method=0 schedule=0 14 * * * first=given"},
        {"zvchres -t '0 14 * * * 13:00' -R 5", 0, 1, "2512-867", ""},
        {"zvchres -t '99 9 * * *' -R 5", 0, 1, "2512-846", ""},
        {"zvchres -t '0 14 * * * 1400' -R 5", 0, 1, "2512-846", ""},
        // The central manager's refusals: exit 1.
        {"zvchres -d 30 -R 5", -21, 1,
         "2512-867 Unable to complete the request. zv_change_reservation() returns RESERVATION_WRONG_STATE.", ch},
        {"zvchres -d 30 -R 5", -18, 1, CHRES_USAGE, ch},
        {"zvchres -d 30 -R 5", -5, 1, "2512-874 zv_change_reservation()", ch},
    });
}

TEST_F(ReservationCommands, RemoveArgumentsAndRequests) {
    register_reservation_change_records();
    // The word all must stand alone after -R, and -R may be given once. The options -h and -B
    // exclude each other in both orders, and the message names -B either way. A begin time without
    // an end time, or equal to it, is refused with 2512-891. Short ids are completed while full
    // ones are kept, so "5 a.6.r" is sent as {H}.5.r and a.6.r.
    check({
        {"zvrmres", 0, 1, RMRES_USAGE, ""},
        {"zvrmres -R all 5", 0, 1, RMRES_USAGE, ""},
        {"zvrmres -R 5 -R 6", 0, 1, RMRES_USAGE, ""},
        {"zvrmres -R 'a b'", 0, 1, "2512-885", ""},
        {"zvrmres -b 10:00 -R 5.r.3", 0, 1, "2512-885", ""},
        {"zvrmres -b 10:00 -u alice", 0, 1, "2512-891", ""},
        {"zvrmres -b 10:00 -e 10:00 -u alice", 0, 1, "2512-891", ""},
        {"zvrmres -e 1 2 3 -u alice", 0, 1, "2512-891", ""},
        {"zvrmres -h m1 -B bp1", 0, 1, "2512-039 The -B option", ""},
        {"zvrmres -B bp1 -h m1", 0, 1, "2512-039 The -B option", ""},
        {"zvrmres -R all", 0, 0, "The request to remove reservations has been sent", "125 rmres ids=[all] users=[]"},
        // "all" is exact: All is classified as an identifier.
        {"zvrmres -R All", 0, 1, "2512-885", ""},
        {"zvrmres -q -R 5 a.6.r", 0, 0, "", "125 rmres ids=[{H}.5.r a.6.r]"},
        {"zvrmres -u alice -h all", 0, 0, "has been sent", "125 rmres ids=[] users=[alice] hosts=[all]"},
        {"zvrmres -R 5", -19, 1, "2512-867 Unable to complete the request. zv_remove_reservation() returns RESERVATION_NO_PERMISSION.",
         "125 rmres"},
        {"zvrmres -R 5", -5, 1, "2512-874 zv_remove_reservation()", "125 rmres"},
    });
}


// The start the four commands share: the argument check comes first, then
// the help pass, whose -?, -H and -v end the command whatever follows;
// nothing reaches the central manager.
TEST_F(ReservationCommands, SharedStart) {
    const std::string not_ascii = "2512-297 The arguments of this command contain characters not in the ASCII "
                                  "character set. Exiting.";
    for (const std::string c : {"zvmkres", "zvchres", "zvrmres", "zvbind"}) {
        const std::string usage = "Usage: " + c + " { -? | -H | -v | [ -q ]";
        // The name is padded to 16 columns, so zvmkres gets nine blanks and zvbind ten. A name
        // longer than 16 would wrap the unsigned subtraction.
        const std::string version = c + std::string(16 - c.size(), ' ') + " 4.1.1.11  zorv";
        // The empty last field makes check() confirm that no request arrived. An unknown option
        // such as -Z or -x does not hide a help letter after it.
        check({
            {c + " -?", 0, 0, usage, ""},
            {c + " -Z -?", 0, 0, usage, ""},
            {c + " -H", 0, 0, "Options:\n -?  Provides a short usage message.", ""},
            {c + " -v", 0, 0, version, ""},
            {c + " -x -q -v", 0, 0, version, ""},
            {c + " -v \xc3\xa9", 0, 1, c + ": " + not_ascii, ""},
        });
    }
}

}  // namespace
