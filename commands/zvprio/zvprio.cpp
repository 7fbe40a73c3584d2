// zvprio: sets the user priority of job steps (-p), or raises or lowers it
// by an amount (+N, -N).
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/model/api/ZvJobParms.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// main stores its address in job_usage before start-up. The same synopsis opens help() as separate
// text, so a changed option has to be edited in both places.
void usage() {
    dprintfx(0x83, 13, 1,
             "%1$s: Usage: zvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | "
             "-p <priority>] <joblist> }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 13, 2,
             "%1$s: Usage: zvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | "
             "-p <priority>] <joblist> }\n"
             "\n"
             "Options:\n"
             "\n"
             " -?  Provides a short usage message.\n"
             "\n"
             " -H  Provides extended help information.\n"
             "\n"
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.\n"
             "\n"
             " -q  Specifies quiet mode: print no messages other than error\n"
             "     messages.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Indicates that the user priority of the job steps should be changed\n"
             "     in the remote cluster specified by cluster_name.\n"
             "\n"
             " +/- integer\n"
             "\n"
             "     Operates on the current priority of the job step, making it\n"
             "     higher(closer to execution) or lower (further from execution)\n"
             "     by adding or subtracting the value of integer.\n"
             "\n"
             " -p  priority\n"
             "\n"
             "     Is the new absolute value for priority. The valid range is\n"
             "     0-100 (inclusive) where 0 is the lowest possible priority and\n"
             "     100 is highest.\n"
             "\n"
             " joblist\n"
             "\n"
             "     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n"
             "\n"
             "     host   : the name of machine to which the job was submitted.\n"
             "              The default is the local machine.\n"
             "     jobid  : the job ID assigned to the job when it was submitted\n"
             "              using the zvsubmit command. jobid is required.\n"
             "     stepid : the step ID assigned to the job when it was submitted\n"
             "              using the zvsubmit command. The default is to include\n"
             "              all the steps of the job.\n"
             "\n",
             MyName);
}

// Refuses an empty string and a sign: "" and "-5" fail while "05" passes. The cast is needed
// because isdigit is undefined for negative char values.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// What the argument scan has gathered. `adjusted` and `absolute` say that a priority was given and
// of which kind, and they exclude each other. `value` alone could not tell: after -p 0 it is still
// 0, yet `absolute` is true. `ids` stays null until a job list is met.
struct Scan {
    int quiet = 0, remote = 0;
    string cluster;
    int type = 0, value = 0;
    bool adjusted = false, absolute = false;
    PROC_ID* ids = nullptr;
};

// +N or -N: a signed adjustment.
void adjustment(Scan& s, const char* arg) {
    // One priority per command: a second one ends the command here, so it cannot quietly replace
    // the first.
    if (s.adjusted || s.absolute) usage_exit(FAILED);
    // "+ 5" reaches the program as the two words "+" and "5", so a sign with nothing after it is
    // taken for a typed blank. A lone "-" comes here as well.
    if (arg[1] == '\0') {
        dprintfx(0x83, 13, 5,
                 "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "specification.\n",
                 MyName);
        usage_exit(FAILED);
    }
    // Unknown option letters also land here from main's default case: for "-z" the text after the
    // sign is "z", which is not a number.
    if (!all_digits(arg + 1)) usage_exit(FAILED);
    int err = 0;
    // The sign is converted together with the digits, so "-5" gives -5 and the one relative type
    // serves for raising and lowering.
    int v = atoi32x(arg, &err);
    if (err) usage_exit(FAILED);
    s.value = v;
    s.type = ZvPrioParms::PRIO_RELATIVE;
    s.adjusted = true;
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvprio";
    job_usage = &usage;
    job_request_start(argc, argv);
    if (argc < 2) usage_exit(FAILED);
    // As the first word, these are answered before the command object is started, so they need no
    // configuration. Further along the line they are handled by the scan below, after start-up.
    if (argv[1][0] == '-') {
        if (argv[1][1] == '?') usage_exit(0);
        if (argv[1][1] == 'H') {
            help();
            std::exit(0);
        }
        if (argv[1][1] == 'v') {
            print_version(MyName);
            std::exit(0);
        }
    }

    ZvPrioCommand* cmd = make_command_object<ZvPrioCommand>();
    if (!cmd) InternalErrors();
    if (cmd->startAuxiliary() < 0) std::exit(FAILED);
    cmd->verifyConfig();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(FAILED);
    }
    copy_official_hostname();

    Scan s;
    for (int i = 1; i < argc;) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            switch (arg[1]) {
            case '?': usage_exit(0);
            case 'H': help(); std::exit(0);
            case 'v': print_version(MyName); std::exit(0);
            case 'X':
                // A following word that starts with '-' is taken for the next option, so -X -q
                // counts as a missing cluster name.
                if (i + 1 >= argc || argv[i + 1][0] == '-') {
                    msg_cluster_missing();
                    usage_exit(FAILED);
                }
                s.cluster = string(argv[i + 1]);
                if (s.cluster == "all" || s.cluster == "any") {
                    msg_reserved_word(s.cluster.c_str());
                    usage_exit(FAILED);
                }
                s.remote = 1;
                i += 2;
                continue;
            case 'o':
                usage_exit(FAILED);
            case 'p': {
                if (s.adjusted || s.absolute) usage_exit(FAILED);
                // The digits test also refuses a signed value such as -p -5 or -p +5, which keeps
                // absolute values apart from adjustments.
                if (i + 1 >= argc || !all_digits(argv[i + 1])) usage_exit(FAILED);
                int err = 0;
                int v = atoi32x(argv[i + 1], &err);
                if (err) usage_exit(FAILED);
                s.value = v;
                s.type = ZvPrioParms::PRIO_ABSOLUTE;
                s.absolute = true;
                i += 2;
                continue;
            }
            case 'q':
                s.quiet = 1;
                ++i;
                continue;
            default:
                adjustment(s, arg);
                ++i;
                continue;
            }
        }
        if (arg[0] == '+') {
            adjustment(s, arg);
            ++i;
            continue;
        }
        // The job list: this word and every one after it.
        char** cursor = argv + i;
        // argv ends with a null pointer, so the cursor is a complete list from here on. The scan
        // stops after it: in zvprio +5 host.12 -q the last word goes to GetProcs and does not set
        // quiet.
        if (!GetProcs(&cursor, &s.ids)) std::exit(FAILED);
        break;
    }

    // Two parts are required: a job list whose first entry has a non-zero job number, and a
    // priority.
    if (!s.ids || s.ids[0].job == 0 || !(s.adjusted || s.absolute)) usage_exit(FAILED);

    char **steps = nullptr, **jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, s.ids);
    auto parms = Ref<ZvPrioParms>::make("zvprio", 0);
    if (setZvPrioParms(parms.get(), s.type, s.value, steps, jobs) != 0) usage_exit(FAILED);
    int rc = s.remote ? cmd->sendRemoteCommand(parms.get(), s.cluster)
                      : cmd->sendTransaction(parms.get(), ZV_CM, nullptr);
    // Freed after the send, because parms was filled from these arrays.
    FreeTextList(steps);
    FreeTextList(jobs);
    FreeProcIds(s.ids);
    delete cmd;
    // 1 means sent. -1 adds the authorization message, which is not held back by -q; other values
    // give just the general failure line.
    if (rc == 1) {
        if (!s.quiet) dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
        JobPrinters.release();
        return 0;
    }
    if (rc == -1) msg_not_authorized();
    if (!s.quiet)
        dprintfx(0x83, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n", MyName);
    return FAILED;
}
