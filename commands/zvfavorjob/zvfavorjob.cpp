// zvfavorjob: gives the named job steps the highest priority, or with -u
// requeues favoured steps by the priority they had.
#include <cstdlib>

#include "commands/lib/ArgLists.h"
#include "commands/lib/FavorFrame.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobParms.h"

namespace {

void usage() { dprintfx(0x83, 10, 1, "%1$s: Usage: zvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName); }

void help() {
    dprintfx(0x83, 10, 2,
             "%1$s: Usage: zvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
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
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -u  Unfavors previously favored jobs, requeuing them according to\n"
             "     their original priority levels.\n"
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

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvfavorjob";
    job_usage = &usage;
    string group;
    ZvFavorjobCommand* cmd = favor_start<ZvFavorjobCommand>(argc, argv, &help, group);

    int quiet = 0, type = FAVOR;
    PROC_ID* ids = nullptr;
    ZvGetOpt opt(argc, argv, "qu");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) != -1) {
        if (letter == 'q') {
            quiet = 1;
        } else if (letter == 'u') {
            type = UNFAVOR;
        } else if (letter == ZvGetOpt::BARE_WORDS) {
            char** words = opt.list();
            char** cursor = words;
            if (words) {
                PROC_ID* got = nullptr;
                if (!GetProcs(&cursor, &got)) {
                    ZvGetOpt::freelist(words);
                    std::exit(FAILED);
                }
                FreeProcIds(ids);
                ids = got;
            }
            ZvGetOpt::freelist(words);
        } else {
            usage_exit(FAILED);
        }
    }

    char **steps = nullptr, **jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, ids);
    auto parms = Ref<ZvFavorjobParms>::make("zvfavorjob", 0);
    if (setZvFavorjobParms(parms.get(), type, steps, jobs) != 0) usage_exit(FAILED);
    int rc = cmd->sendTransaction(parms.get(), ZV_CM, nullptr);
    FreeTextList(steps);
    FreeTextList(jobs);
    FreeProcIds(ids);
    delete cmd;
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", MyName);
        JobPrinters.release();
        return 0;
    }
    if (rc == -1) msg_group_only("HOLVANT", "UNIX", group.c_str());
    if (!quiet)
        dprintfx(0x83, 10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n", MyName);
    return FAILED;
}
