// The job-control commands run as programs against a fake central manager:
// their usage and error texts, the option edge cases, what each request
// carries, how the answer is reported, and the exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeCentralManager.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"

// POSIX leaves the declaration of environ to the program. run() walks this array to build the
// environment of each command it starts.
extern char** environ;

#ifndef ZV_COMMANDS_DIR
// run() puts this directory in front of the command's name. When the build does not define it, the
// programs are looked for in the working directory.
#define ZV_COMMANDS_DIR "."
#endif

namespace {

// Gives the same form as text_list() of the fake's header: no element is "[]", two are "[a b]".
// The tables below spell their expected lists this way, so a change of brackets or blanks here
// changes every expected request.
std::string list(const Vector<string>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].c_str());
    return out + "]";
}

// What a request carried, in one line.
std::string describe(const ReceivedRequest& r) {
    // The request number comes first, whatever the element is, so a row's expected text starts
    // with it, as in "39 cancel ...". An element of a type not listed below, or a null one, leaves
    // the number alone.
    std::ostringstream o;
    o << r.number;
    // The element's dynamic type picks the branch. CmdParms is tried after the six specific
    // parameter types, so an element that matches one of these as well is printed with its own
    // fields and not just with its user name.
    if (auto* p = dynamic_cast<ZvHoldParms*>(r.element))
        o << " hold type=" << p->hold_type << " users=" << list(p->userlist) << " hosts=" << list(p->hostlist)
          << " steps=" << list(p->steplist) << " jobs=" << list(p->joblist);
    else if (auto* p = dynamic_cast<ZvCancelParms*>(r.element))
        o << " cancel users=" << list(p->userlist) << " hosts=" << list(p->hostlist) << " steps=" << list(p->steplist)
          << " jobs=" << list(p->joblist);
    else if (auto* p = dynamic_cast<ZvPrioParms*>(r.element))
        o << " prio type=" << p->prio_type << " value=" << p->prio_value << " steps=" << list(p->steplist)
          << " jobs=" << list(p->joblist);
    else if (auto* p = dynamic_cast<ZvFavorjobParms*>(r.element))
        o << " favorjob type=" << p->favor_type << " steps=" << list(p->steplist) << " jobs=" << list(p->joblist);
    else if (auto* p = dynamic_cast<ZvFavoruserParms*>(r.element))
        o << " favoruser type=" << p->favor_type << " users=" << list(p->userlist);
    else if (auto* p = dynamic_cast<ZvPreemptParms*>(r.element))
        o << " preempt type=" << p->preempt_type << " method=" << p->method << " users=" << list(p->userlist)
          << " hosts=" << list(p->hostlist) << " steps=" << list(p->steplist) << " jobs=" << list(p->joblist);
    else if (auto* p = dynamic_cast<CmdParms*>(r.element))
        o << " parms user=" << p->user_name.c_str();
    else if (auto* a = dynamic_cast<StringArrayElement*>(r.element)) {
        // The force request of zvcancel -f carries a bare array of names instead of a parameter
        // object, hence its line has machines and none of the user, step and job lists.
        std::vector<string> v;
        a->to_vector(v);
        o << " machines=[";
        for (size_t i = 0; i < v.size(); ++i) o << (i ? " " : "") << v[i].c_str();
        o << "]";
    }
    return o.str();
}

// Replaces every {H} by the local host name and {ME} by the user's.
std::string fill(std::string s, const std::string& host, const std::string& me) {
    // The search starts again from the front after each replacement, until the key is gone; a
    // value must therefore not contain its own key, or the inner loop would not end. With host
    // "n1", "steps=[{H}.12.0]" becomes "steps=[n1.12.0]".
    for (auto [key, value] : {std::pair<std::string, std::string>{"{H}", host}, {"{ME}", me}})
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

// One row of a table for check(). The rows are brace-initialized by position, so the order of the
// fields here is the order of the values in each row.
struct Case {
    std::string line;       // the command and its arguments
    bool admin;             // the invoking user is an administrator
    int answer;             // the central manager's answer; 99: none
    // The exit status as the parent sees it, which is the low eight bits: a command that ends with
    // -1 is written as 255 here.
    int status;
    std::string out;        // exact standard output ({H}, {ME})
    std::string sent;       // the request carried ("" : none)
};

// The usage texts are compared character by character, their line ends included. In the rows they
// stand alone or after a more specific message.
const std::string CANCEL_USAGE =
    "zvcancel: Usage: zvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n";
const std::string HOLD_USAGE =
    "zvhold: Usage: zvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const std::string PRIO_USAGE =
    "zvprio: Usage: zvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string FAVORJOB_USAGE = "zvfavorjob: Usage: zvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
const std::string FAVORUSER_USAGE = "zvfavoruser: Usage: zvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";
// Unlike the ones above, this text and the next have no "name: " in front. ExtendedHelp also
// expects the help of zvpreempt to begin with this one.
const std::string PREEMPT_USAGE =
    "Usage: zvpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";
const std::string RUNSCHED_USAGE = "Usage: zvrunscheduler { -? | -H | -v | [-q ] }\n";

// The closing messages on how the request went. With -q the rows of zvcancel, zvhold, zvprio and
// zvpreempt drop them, while the reason of a refusal is still expected.
const std::string CANCEL_SENT = "zvcancel: Cancel command has been sent to the central manager.\n";
const std::string CANCEL_NOT_SENT = "zvcancel: 2512-283 Cancel command has not been sent to the central manager.\n";
const std::string HOLD_SENT = "zvhold: Hold command has been sent to the central manager.\n";
const std::string HOLD_NOT_SENT = "zvhold: 2512-231 Hold command has not been sent to the central manager.\n";
const std::string PRIO_SENT = "zvprio: Priority command has been sent to the central manager.\n";
const std::string PRIO_NOT_SENT = "zvprio: 2512-243 Priority command has not been sent to the central manager.\n";
const std::string PREEMPT_SENT = "zvpreempt: request has been sent to Zorvane.\n";
const std::string PREEMPT_NOT_SENT = "zvpreempt: request has not been sent to Zorvane.\n";
// Starts at the colon because the text in front varies: the rows put "zvfavorjob", "zvfavoruser"
// or "zvcancel -f" before it.
const std::string NOT_ADMIN = ": 2512-025 Only the Zorvane administrator is permitted to issue this command.\n";

// Marks a row whose request gets no answer. The real answers in the tables are zero or negative,
// so 99 cannot be mistaken for one; check() translates it and never hands it to the fake.
constexpr int NONE = 99;

// Runs the real command programs against the fake in this process. configure() writes the files
// that lead a command to the fake's port, run() starts the command and collects its output, and
// check() does both for each row and then compares what the fake recorded. gtest builds a new
// fixture for each test, so each has its own fake, port and directory.
class JobControlCommands : public testing::Test {
protected:
    // The fake authenticates every request header, so without munge no request could be recorded;
    // the tests are then skipped instead of failing.
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        // The port stays 0 when the fake could not bind or listen. Stopping here gives one clear
        // failure in place of one for every row.
        ASSERT_GT(cm_.port(), 0);
        // mkdtemp writes the chosen name over the X's, so it needs a writable array, and dir_ can
        // only be set after the call.
        char tmpl[] = "/tmp/zvjobcmdsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Stands for {ME} in the expected texts, is written as administrator by configure(), and
        // is compared with the requester the fake read from the authenticated header.
        me_ = Authenticator::user_name(getuid()).str();
        host_ = zv_local_hostname();
        // Done before any command is started, thus before the fake's thread has an element of
        // these types to decode.
        register_job_control_parms();
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped or failed SetUp too. The overload with an error
        // code reports a failed removal through ec instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The configuration: the fake as the central manager, the invoking user
    // an administrator or not.
    void configure(bool admin) {
        // Opening the file truncates it, so nothing of the previous row's configuration remains.
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // run() starts a command that reads the file.
        std::ofstream(dir_ + "/Zorv_config")
            << "LOG = " << dir_ << "\nADMIN_FILE = " << dir_ << "/Zorv_admin\nZORV_ADMIN = "
            << (admin ? me_ : std::string("someone_else")) << "\nNEGOTIATOR_STREAM_PORT = " << cm_.port() << "\n";
        std::ofstream(dir_ + "/Zorv_admin") << "127.0.0.1: type = machine\n    central_manager = true\n";
    }
    // The status stays -1 when the command could not be started or did not exit by itself. No row
    // expects -1, so both cases fail the test.
    struct Result {
        int status = -1;
        std::string out, err;
    };
    // Runs a command of the build with the configuration. Started by
    // posix_spawn: a child forked from this process (the fake's thread
    // runs) may call only async-signal-safe functions before it execs.
    Result run(const std::string& line, const std::string& config = "Zorv_config") {
        // The line is split at white space and knows no quoting, so an argument cannot contain a
        // blank. It must hold at least one word: the first names the program, and the whole list,
        // name included, goes to spawn().
        std::istringstream in(line);
        std::vector<string> words;
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/" + words[0].c_str();
        std::vector<string> env;
        // An inherited ZORV_CONFIG is left out so that the entry added below is the only one. The
        // twelve characters compared include the "=", so a longer name that merely begins with
        // ZORV_CONFIG is kept.
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0) env.push_back(string(*e));
        // The name is taken relative to the test's directory. "missing" is never written there,
        // which is how the last tests run a command without a configuration.
        env.push_back(string(("ZORV_CONFIG=" + dir_ + "/" + config).c_str()));
        Process p;
        Result r;
        if (p.spawn(prog.c_str(), words, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR | Process::NULL_STDIO,
                    &env) <= 0)
            return r;
        // wait() gives the raw wait status. A command ended by a signal has no exit status and is
        // reported as -1.
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        r.err = p.error_output().str();
        return r;
    }
    // The order in the loop matters: configuration, emptied record and answer must be in place
    // before the command starts, since the fake's thread may serve the connection while run() is
    // still waiting for the command to end.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            configure(c.admin);
            cm_.clear();
            // NONE becomes "not answered", where the 0 is a filler: the fake records the request
            // and closes the connection without sending anything.
            cm_.set_answer(c.answer == NONE ? 0 : c.answer, c.answer != NONE);
            // Taken before the command starts. If it were read afterwards, the connection might
            // already be counted and wait_handled() would wait for another one: with 4 before the
            // run, the wait ends once the count is 5.
            const size_t handled = cm_.handled();
            Result r = run(c.line);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            // Standard output must match exactly. Standard error is not compared; it is only shown
            // when the status differs.
            EXPECT_EQ(r.out, fill(c.out, host_, me_));
            // The fake may be done with the connection only after the
            // command ended (an order without an answer, 21, above all).
            if (!c.sent.empty()) {
                // The fake raises its count after it has stored the request, so once this returns
                // true the record read below includes this row's request, if it was accepted.
                EXPECT_TRUE(cm_.wait_handled(handled)) << "no connection came";
            }
            // This copies the records but not the elements, which still belong to the fake. They
            // stay valid until the next clear(), at the start of the following row or when the
            // fake is destroyed.
            auto got = cm_.received();
            if (c.sent.empty()) {
                // The text after << is built only when the expectation fails, so front() is not
                // called on an empty list.
                EXPECT_TRUE(got.empty()) << describe(got.front());
            } else {
                // An ASSERT leaves check() at once: it guards front() below, and the rows after a
                // failing one are not run.
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(describe(got.front()), fill(c.sent, host_, me_));
                EXPECT_EQ(got.front().requester, me_);
            }
        }
    }

    // Its thread runs for the whole test; its destructor stops and joins the thread and frees the
    // recorded elements.
    FakeCentralManager cm_;
    std::string dir_, me_, host_;
};

// Job words are sorted by their form: "12.0" is a step and gets the local host in front, "m1.13.2"
// is a step with its host, and "m1.12" is a whole job and goes to the job list. Host names are
// normalized, "M1." arriving as "m1". Ordinary requests are number 39, the force request is 21.
TEST_F(JobControlCommands, Cancel) {
    // Expected only when the job ids follow -h or -u. In "zvcancel 12.0 -h m1" the id comes first,
    // and the request goes out with both the step and the host, and without the default user.
    const std::string ids_with_names =
        "zvcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n";
    // Belongs to the answer -1 alone. The row with -6 expects just the message that nothing was
    // sent.
    const std::string not_authorized =
        "zvcancel: You are not authorized to issue this command. Only the owner of the job or the Zorvane "
        "administrator may issue the zvcancel command.\n";
    check({
        {"zvcancel", false, 0, 1, CANCEL_USAGE, ""},
        {"zvcancel -?", false, 0, 0, CANCEL_USAGE, ""},
        {"zvcancel 12.0 -v", false, 0, 0, "zvcancel         4.1.1.11  zorv  2012/05/30  RHEL  5.0  212\n", ""},
        {"zvcancel 12.0", false, 0, 0, CANCEL_SENT, "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvcancel m1.12 m1.13.2", false, 0, 0, CANCEL_SENT,
         "39 cancel users=[] hosts=[] steps=[m1.13.2] jobs=[m1.12]"},
        // The defaults: the invoking user, the local host.
        {"zvcancel -h M1.", false, 0, 0, CANCEL_SENT, "39 cancel users=[{ME}] hosts=[m1] steps=[] jobs=[]"},
        {"zvcancel -u bob", false, 0, 0, CANCEL_SENT, "39 cancel users=[bob] hosts=[{H}] steps=[] jobs=[]"},
        // A list option takes the words up to the next option: job ids
        // after one come after another option.
        {"zvcancel -h m1 -q 12.0", false, 0, 1, ids_with_names, ""},
        {"zvcancel 12.0 -h m1", false, 0, 0, CANCEL_SENT, "39 cancel users=[] hosts=[m1] steps=[{H}.12.0] jobs=[]"},
        {"zvcancel -h", false, 0, 1, CANCEL_USAGE, ""},
        {"zvcancel -q", false, 0, 1,
         "zvcancel: 2512-282 A userlist, hostlist or joblist must be specified.\n" + CANCEL_USAGE, ""},
        {"zvcancel -X all 12.0", false, 0, 1,
         "zvcancel: The reserved word \"all\" is not a valid value for -X for this command.\n" + CANCEL_USAGE, ""},
        {"zvcancel -X any 12.0", false, 0, 1,
         "zvcancel: The reserved word \"any\" is not a valid value for -X for this command.\n" + CANCEL_USAGE, ""},
        {"zvcancel -X -q 12.0", false, 0, 1,
         "zvcancel: 2512-284 The cluster must be provided for -X for this command.\n" + CANCEL_USAGE, ""},
        {"zvcancel -X east -u bob", false, 0, 1,
         "zvcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n" +
             CANCEL_USAGE,
         ""},
        {"zvcancel -o 5 12.0", false, 0, 1, CANCEL_USAGE, ""},
        {"zvcancel 12.x", false, 0, 1,
         "zvcancel: 2512-232 The format of character string specified \"12.x\" is not valid for a Zorvane job or "
         "job step.\n",
         ""},
        {"zvcancel -q 12.0", false, 0, 0, "", "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        // Refused by the central manager, quiet or not.
        {"zvcancel 12.0", false, -1, 1, not_authorized + CANCEL_NOT_SENT,
         "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvcancel -q 12.0", false, -1, 1, not_authorized, "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        // Any other answer and no answer at all: not sent, status 1.
        {"zvcancel 12.0", false, -6, 1, CANCEL_NOT_SENT, "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvcancel 12.0", false, NONE, 1, CANCEL_NOT_SENT, "39 cancel users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        // The force request: administrators only, the machines alone.
        {"zvcancel -f m1", false, 0, 1, "zvcancel -f" + NOT_ADMIN, ""},
        {"zvcancel -f M1 m2", true, 0, 0, "zvcancel -f: Cancel command has been sent to the central manager.\n",
         "21 machines=[m1 m2]"},
    });
}

// The hold type is 0 without an option, 1 for -s and 2 for -r, and the later of the two wins: "-s
// -r" sends 2, "-r -s" sends 1. The defaults differ from zvcancel: -h alone means the local host
// instead of a usage error, and -h m1 adds no user.
TEST_F(JobControlCommands, Hold) {
    // The two blanks after "group" are part of the expected text; the configuration written by
    // configure() names no group.
    const std::string refused =
        "zvhold: 2512-193 HOLVANT is enabled for this Zorvane cluster. Only members of the UNIX group  are "
        "permitted to issue this command.\n";
    check({
        {"zvhold", false, 0, 1, HOLD_USAGE, ""},
        {"zvhold 12.0", false, 0, 0, HOLD_SENT, "40 hold type=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvhold -r 12", false, 0, 0, HOLD_SENT, "40 hold type=2 users=[] hosts=[] steps=[] jobs=[{H}.12]"},
        // -s is refused as soon as it is read, before a later bad option.
        {"zvhold -s -o 1 12.0", false, 0, 1,
         "zvhold: 2512-229 Only a Zorvane administrator is permitted to use the -s option of this command.\n", ""},
        {"zvhold -s -r 12.0", true, 0, 0, HOLD_SENT, "40 hold type=2 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvhold -r -s 12.0", true, 0, 0, HOLD_SENT, "40 hold type=1 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        // By host: no user list; by user: the local host.
        {"zvhold -h m1", false, 0, 0, HOLD_SENT, "40 hold type=0 users=[] hosts=[m1] steps=[] jobs=[]"},
        {"zvhold -h", false, 0, 0, HOLD_SENT, "40 hold type=0 users=[] hosts=[{H}] steps=[] jobs=[]"},
        {"zvhold -u bob", false, 0, 0, HOLD_SENT, "40 hold type=0 users=[bob] hosts=[{H}] steps=[] jobs=[]"},
        {"zvhold -u bob -q 12.0", false, 0, 1,
         "zvhold: 2512-019 Job ids must not be specified when host or user names are also specified.\n", ""},
        {"zvhold -q", false, 0, 1,
         "zvhold: 2512-282 A userlist, hostlist or joblist must be specified.\n" + HOLD_USAGE, ""},
        {"zvhold -X east -u bob", false, 0, 1,
         "zvhold: The hostlist is not specified when the cluster name and the userlist are specified.\n" +
             HOLD_USAGE,
         ""},
        {"zvhold 12.0", false, -1, 1, refused + HOLD_NOT_SENT,
         "40 hold type=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvhold -q 12.0", false, -1, 1, refused, "40 hold type=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvhold 12.0", false, NONE, 1, HOLD_NOT_SENT, "40 hold type=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        // A cluster that is not configured: nothing can be sent.
        {"zvhold -X east 12.0", false, 0, 1, HOLD_NOT_SENT, ""},
    });
}

// Type 1 is an adjustment and type 0, from -p, a value to set, so "-10" is read as an adjustment
// of -10 and not as an option. Just one of them may be given, in either order. Options end at the
// first job word: in "+1 12.0 -q" the -q is taken for a job id. In "-v -p" the version is printed
// before the missing value of -p matters.
TEST_F(JobControlCommands, Priority) {
    // Expected when the sign stands as a word of its own, as in "+ 10".
    const std::string blank =
        "zvprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";
    check({
        {"zvprio", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio +10 12.0", false, 0, 0, PRIO_SENT, "38 prio type=1 value=10 steps=[{H}.12.0] jobs=[]"},
        {"zvprio -10 12.0", false, 0, 0, PRIO_SENT, "38 prio type=1 value=-10 steps=[{H}.12.0] jobs=[]"},
        {"zvprio -p 50 12", false, 0, 0, PRIO_SENT, "38 prio type=0 value=50 steps=[] jobs=[{H}.12]"},
        // The range is the central manager's to check.
        {"zvprio -p 150 12.0", false, 0, 0, PRIO_SENT, "38 prio type=0 value=150 steps=[{H}.12.0] jobs=[]"},
        {"zvprio + 10 12.0", false, 0, 1, blank + PRIO_USAGE, ""},
        {"zvprio - 10 12.0", false, 0, 1, blank + PRIO_USAGE, ""},
        {"zvprio +5 -p 50 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -p 50 +5 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio +5 -3 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -p -5 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -p 5x 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -p 99999999999 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio +1x 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -o 1 +1 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio +1 12.0 -q", false, 0, 1,
         "zvprio: 2512-232 The format of character string specified \"-q\" is not valid for a Zorvane job or job "
         "step.\n",
         ""},
        {"zvprio 12.0", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio +1", false, 0, 1, PRIO_USAGE, ""},
        {"zvprio -v -p", false, 0, 0, "zvprio           4.1.1.11  zorv  2012/05/30  RHEL  5.0  212\n", ""},
        {"zvprio +1 -? 12.0", false, 0, 0, PRIO_USAGE, ""},
        {"zvprio -X -q +1 12.0", false, 0, 1,
         "zvprio: 2512-284 The cluster must be provided for -X for this command.\n" + PRIO_USAGE, ""},
        {"zvprio -X any +1 12.0", false, 0, 1,
         "zvprio: The reserved word \"any\" is not a valid value for -X for this command.\n" + PRIO_USAGE, ""},
        {"zvprio -q +1 12.0", false, -1, 1,
         "zvprio: You are not authorized to issue this command. Only the owner of the job or the Zorvane "
         "administrator may issue the zvprio command.\n",
         "38 prio type=1 value=1 steps=[{H}.12.0] jobs=[]"},
        {"zvprio +1 12.0", false, NONE, 1, PRIO_NOT_SENT, "38 prio type=1 value=1 steps=[{H}.12.0] jobs=[]"},
    });
}

// Favoring is type 0 and -u makes it type 1; -u is a flag, not a toggle, so giving it twice still
// sends 1. Jobs go out as request 42, users as 41. As with the other commands, "12.0 13" is split
// into one step and one job.
TEST_F(JobControlCommands, Favour) {
    check({
        {"zvfavorjob", true, 0, 1, FAVORJOB_USAGE, ""},
        {"zvfavorjob -?", false, 0, 0, FAVORJOB_USAGE, ""},
        // The administrator test comes before the options are read.
        {"zvfavorjob -z 12.0", false, 0, 1, "zvfavorjob" + NOT_ADMIN, ""},
        {"zvfavoruser bob", false, 0, 1, "zvfavoruser" + NOT_ADMIN, ""},
        {"zvfavorjob 12.0 13", true, 0, 0, "zvfavorjob: Favorjob command has been sent to the central manager.\n",
         "42 favorjob type=0 steps=[{H}.12.0] jobs=[{H}.13]"},
        {"zvfavorjob -u -u 12.0", true, 0, 0, "zvfavorjob: Favorjob command has been sent to the central manager.\n",
         "42 favorjob type=1 steps=[{H}.12.0] jobs=[]"},
        {"zvfavorjob -q 12.0", true, 0, 0, "", "42 favorjob type=0 steps=[{H}.12.0] jobs=[]"},
        {"zvfavorjob -q", true, 0, 1, FAVORJOB_USAGE, ""},
        {"zvfavorjob 12.x", true, 0, 1,
         "zvfavorjob: 2512-232 The format of character string specified \"12.x\" is not valid for a Zorvane job or "
         "job step.\n",
         ""},
        {"zvfavorjob 12.0", true, -1, 1,
         "zvfavorjob: 2512-193 HOLVANT is enabled for this Zorvane cluster. Only members of the UNIX group  are "
         "permitted to issue this command.\n"
         "zvfavorjob: 2512-220 Favorjob command has not been sent to the central manager.\n",
         "42 favorjob type=0 steps=[{H}.12.0] jobs=[]"},
        {"zvfavoruser -u bob carol", true, 0, 0,
         "zvfavoruser: Favoruser command has been sent to the central manager.\n",
         "41 favoruser type=1 users=[bob carol]"},
        {"zvfavoruser -X east bob", true, 0, 1, FAVORUSER_USAGE, ""},
        {"zvfavoruser bob", true, NONE, 1,
         "zvfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n",
         "41 favoruser type=0 users=[bob]"},
    });
}

// No defaults are filled in here: "zvpreempt -r" sends four empty lists. Usage errors of zvpreempt
// end with 255, but -? ends with 1. The method is 0 unless -m is given; "vc" is sent as 1 and "uh"
// as 4. A second, empty -u keeps the users already read. zvrunscheduler ignores plain words, and
// its -q does not silence the failure texts.
TEST_F(JobControlCommands, PreemptAndRunScheduler) {
    const std::string refused = "Only a Zorvane administrator may preempt or resume job steps.\n";
    check({
        {"zvpreempt -?", true, 0, 1, PREEMPT_USAGE, ""},
        {"zvpreempt -q", true, 0, 255, PREEMPT_USAGE, ""},
        {"zvpreempt -r", true, 0, 0, PREEMPT_SENT, "95 preempt type=1 method=0 users=[] hosts=[] steps=[] jobs=[]"},
        {"zvpreempt -m vc", true, 0, 0, PREEMPT_SENT,
         "95 preempt type=0 method=1 users=[] hosts=[] steps=[] jobs=[]"},
        {"zvpreempt -r -m uh", true, 0, 0, PREEMPT_SENT,
         "95 preempt type=1 method=4 users=[] hosts=[] steps=[] jobs=[]"},
        {"zvpreempt -m xx 12.0", true, 0, 255, PREEMPT_USAGE, ""},
        {"zvpreempt -u", true, 0, 255, PREEMPT_USAGE, ""},
        {"zvpreempt -u bob -h m1 -u", true, 0, 0, PREEMPT_SENT,
         "95 preempt type=0 method=0 users=[bob] hosts=[m1] steps=[] jobs=[]"},
        // A later group of job words replaces the earlier one.
        {"zvpreempt 12.0 -q 13.1 14", true, 0, 0, "",
         "95 preempt type=0 method=0 users=[] hosts=[] steps=[{H}.13.1] jobs=[{H}.14]"},
        {"zvpreempt -z 12.0", true, 0, 255, PREEMPT_USAGE, ""},
        {"zvpreempt 12.0", false, -1, 255, refused + PREEMPT_NOT_SENT,
         "95 preempt type=0 method=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},
        {"zvpreempt -q 12.0", false, -1, 255, refused,
         "95 preempt type=0 method=0 users=[] hosts=[] steps=[{H}.12.0] jobs=[]"},

        {"zvrunscheduler -c 5", true, 0, 1, RUNSCHED_USAGE, ""},
        {"zvrunscheduler -x", true, 0, 1, RUNSCHED_USAGE, ""},
        {"zvrunscheduler -?", true, 0, 0, RUNSCHED_USAGE, ""},
        {"zvrunscheduler extra words", true, 0, 0, "zvrunscheduler: request has been sent to Zorvane.\n",
         "134 parms user={ME}"},
        {"zvrunscheduler -q", false, -7, 1,
         "Only a Zorvane administrator may ask the central manager for a scheduling pass.\n"
         "zvrunscheduler: request has not been sent to Zorvane.\n",
         "134 parms user={ME}"},
        {"zvrunscheduler -q", true, -4, 1,
         "The central manager's NEGOTIATOR_INTERVAL must be 0 for this request.\n"
         "zvrunscheduler: request has not been sent to Zorvane.\n",
         "134 parms user={ME}"},
    });
}

// Every command without a configuration prints 2512-023 and ends; without
// a central manager to reach, each reports that nothing was sent.
TEST_F(JobControlCommands, NoConfigurationAndNoCentralManager) {
    // configure() has not been called yet, and none of these runs needs it: each command has to
    // stop at the configuration file that does not exist.
    for (auto [line, status] : std::vector<std::pair<std::string, int>>{{"zvcancel 12.0", 1},
                                                                        {"zvhold 12.0", 1},
                                                                        {"zvprio +1 12.0", 1},
                                                                        {"zvfavorjob 12.0", 1},
                                                                        {"zvfavoruser bob", 1},
                                                                        {"zvpreempt 12.0", 255},
                                                                        {"zvrunscheduler", 1}}) {
        SCOPED_TRACE(line);
        Result r = run(line, "missing");
        EXPECT_EQ(r.status, status);
        // For a line of one word find() returns npos, and substr() then yields the whole line.
        std::string name = line.substr(0, line.find(' '));
        EXPECT_EQ(r.out, name + ": 2512-023 Could not obtain configuration data.\n");
    }
    // A port where nobody listens.
    configure(true);
    {
        // Appended, so the file now sets the port twice. The test relies on the later line being
        // used, which sends the commands to port 1 instead of the fake's.
        std::ofstream(dir_ + "/Zorv_config", std::ios::app) << "NEGOTIATOR_STREAM_PORT = 1\n";
    }
    // zvhold reports only that nothing was sent, whereas zvrunscheduler below also names the
    // machine from the administration file.
    Result r = run("zvhold 12.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, HOLD_NOT_SENT);
    r = run("zvrunscheduler");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The central manager 127.0.0.1 cannot be reached.\nzvrunscheduler: request has not been sent to "
                     "Zorvane.\n");
    // The record is not cleared in this test, so this covers all the runs above; it also shows
    // that the fake's own port, still in the file, was not used.
    EXPECT_TRUE(cm_.received().empty());
}

// The extended help texts, whole for the frame's commands.
TEST_F(JobControlCommands, ExtendedHelp) {
    // Run with the missing configuration on purpose: the help must be printed without one, so none
    // of these calls may end in the 2512-023 message.
    Result r = run("zvfavoruser -H", "missing");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, FAVORUSER_USAGE +
                         "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
                         "information.\n\n -v  Outputs the name of the command, release number, service level,\n"
                         "     service level date, and operating system used to build the command.\n\n -q  Specifies "
                         "quiet mode: print no messages other than error messages.\n\n -u  Unfavors previously "
                         "favored users, reordering their jobs(s)\n     according to their original priority "
                         "level(s). If -u is not\n     specified, the user's job(s) are favored.\n\n userlist\n\n     "
                         "Is a blank-delimited list of users whose jobs are given the\n     highest priority. If -u "
                         "is specified, userlist jobs are unfavored.\n\n");
    // For these only the frame of the text is checked: it has an options heading and its last
    // three characters are a full stop and two line ends. The zvhold row also shows that -q does
    // not suppress the help.
    for (const char* c : {"zvcancel -H", "zvhold -q -H", "zvprio -H", "zvfavorjob -H", "zvpreempt -H"}) {
        SCOPED_TRACE(c);
        r = run(c, "missing");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Options:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\n\n") << r.out;
    }
    r = run("zvcancel -H", "missing");
    EXPECT_NE(r.out.find("     Indicates that the jobs will be canceled in the \n"), std::string::npos);
    r = run("zvpreempt -H", "missing");
    // rfind() with position 0 can match only at the very start, so this tests that the output
    // begins with the usage text followed by the first option.
    EXPECT_EQ(r.out.rfind(PREEMPT_USAGE + "\n\t        Options:\n\n\t        -?  Provides", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\t        are preempted or resumed.\n\n"), std::string::npos) << r.out;
}

}  // namespace
