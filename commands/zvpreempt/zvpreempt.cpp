// zvpreempt: preempts job steps by a method, or resumes steps preempted by
// suspension; the steps are named, or selected by users and machines.
#include <cstdlib>
#include <string>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobParms.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// This command's failures end with 255.
constexpr int REFUSED = 255;

// Shared by usage() and by help(), which prints it above the option list, so the synopsis is
// edited here alone.
const char* const USAGE =
    "Usage: zvpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";

void usage() { dprintfx(0x83, 39, 2, "%s", USAGE); }

// The help's lines; each but the empty ones is indented by a tab and eight
// blanks.
const char* const HELP_LINES[] = {
    "Options:",
    "",
    "-?  Provides a short usage message.",
    "",
    "-H  Provides extended help information.",
    "",
    "-v  Outputs the name of the command, release number, service level,",
    "service level date, and operating system used to build the command.",
    "",
    "-q  Specifies quiet mode: print no messages other than error messages.",
    "",
    "-r  Resume the specified preempted job steps. This option is valid",
    "only for job steps that were preempted with the suspend method.",
    "",
    "-m  Specifies one of the following  preempt methods:",
    "su - suspend (default)",
    "vc - vacate",
    "rm - remove",
    "sh - system hold",
    "uh - user hold",
    "-u  userlist",
    "",
    "Is a blank-delimited list of users. When used with",
    "the -h option, only the user's jobs monitored on the",
    "machines in the hostlist are preempted or resumed. When",
    "used alone, only the user's jobs monitored by the machine",
    "issuing the command are preempted or resumed.",
    "",
    "-h  hostlist",
    "",
    "Is a blank-delimited list of machine names. All jobs",
    "monitored on machines in this list are preempted or resumed.",
    "When issued with the -u option, the user list is used to",
    "further select jobs to be preempted or resumed.",
    "",
    "joblist",
    "",
    "Is a blank-delimited list of jobs of the form host.jobid.stepid .",
    "",
    "host   : the name of machine to which the job was submitted.",
    "The default is the local machine.",
    "jobid  : the job ID assigned to the job when it was submitted",
    "using the zvsubmit command. jobid is required.",
    "stepid : the step ID assigned to the job when it was submitted",
    "using the zvsubmit command. The default is to include",
    "all the steps of the job.",
    "",
    "NOTE: When the -h flag is specified, all jobs submitted by",
    "this user are preempted or resumed, unless the -u option is",
    "also specified, in which case all jobs both submitted by",
    "users in user list and monitored on machines in host list are",
    "are preempted or resumed.",
};

// Joins the synopsis and the entries of HELP_LINES into one string and prints it as a single
// message. The indent is added here, so the table's entries are written without it.
void help() {
    std::string text = std::string(USAGE) + "\n";
    for (const char* l : HELP_LINES) text += *l ? std::string("\t        ") + l + "\n" : std::string("\n");
    text += "\n";
    dprintfx(0x83, 39, 3, "%s", text.c_str());
}

// Marked noreturn because main's option loop relies on it: after a bad method or an unknown letter
// nothing further may run, so the API call is not reached.
[[noreturn]] void refuse() {
    usage();
    std::exit(REFUSED);
}

// A list option's words: the copy replaces an earlier list; without words
// an earlier list stays, and without one the option is refused (unless
// `may_be_empty`).
void take_list(ZvGetOpt& opt, char**& list, bool may_be_empty) {
    char** words = opt.list();
    // GetStrings takes the address of its pointer and may move it, so it gets a copy; `words`
    // keeps the start for freelist.
    char** cursor = words;
    if (words) {
        // With -u a followed by -u b, the list holding a is freed first and b alone remains;
        // without this the first list would leak.
        FreeTextList(list);
        list = GetStrings(&cursor);
    } else if (!list && !may_be_empty) {
        refuse();
    }
    ZvGetOpt::freelist(words);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvpreempt";
    job_usage = &usage;
    job_request_start(argc, argv, REFUSED);

    // Answered before the API is started, so help does not depend on it. The short usage ends with
    // 1, the other two with 0.
    switch (help_pass(argc, argv)) {
    case '?': usage(); std::exit(1);
    case 'H': help(); std::exit(0);
    case 'v': print_version(MyName); std::exit(0);
    default: break;
    }

    api_command_start(1, REFUSED);
    // Tested before the options are read, so this message appears even when -q was given.
    if (isScaleAcrossMain()) {
        dprintfx(0x83, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 MyName);
        std::exit(REFUSED);
    }

    // take_list tests a list before main has set it, so the record has to start with null list
    // pointers.
    ZV_PREEMPT_PARM rec;
    int selected = 0, quiet = 0;
    // q and r stand alone, m carries one value, and h and u carry word lists; the cases below
    // fetch them with value() and list() to match.
    ZvGetOpt opt(argc, argv, "qrm:h^u^");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) != -1) {
        switch (letter) {
        case 'q': quiet = 1; break;
        case 'r':
            rec.resume = 1;
            ++selected;
            break;
        case 'm': {
            char* v = opt.value();
            // The text is freed right after conversion, since only the number is kept; a name that
            // converts to a negative number is refused.
            rec.method = preemptMethodEnum(v);
            std::free(v);
            if (rec.method < 0) refuse();
            ++selected;
            break;
        }
        case 'u': take_list(opt, rec.users, false); ++selected; break;
        case 'h': take_list(opt, rec.hosts, false); ++selected; break;
        case ZvGetOpt::BARE_WORDS: take_list(opt, rec.jobs, true); ++selected; break;
        default: refuse();
        }
    }
    if (selected == 0) refuse();

    // The call takes an array of record pointers closed by a null; one record carries the whole
    // request.
    ZV_PREEMPT_PARM* list[] = {&rec, nullptr};
    ZvError* err = nullptr;
    int rc = zv_preempt_jobs(ZV_API_VERSION, &err, list);
    // Freed before the result is looked at, so one set of calls covers both the sent and the
    // failed path.
    FreeTextList(rec.users);
    FreeTextList(rec.hosts);
    FreeTextList(rec.jobs);
    if (rc == 0) {
        if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorvane.\n", MyName);
        JobPrinters.release();
        return 0;
    }
    // Called in quiet mode too: -q silences just the closing status line, in keeping with the help
    // text's exception for error messages.
    zv_error(&err, 1);
    if (!quiet) dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorvane.\n", MyName);
    JobPrinters.release();
    return REFUSED;
}
