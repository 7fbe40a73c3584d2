// zvfavoruser: gives all jobs of the named users the highest priority, or
// with -u reorders them by the priority they had.
#include <cstdlib>

#include "commands/lib/ArgLists.h"
#include "commands/lib/FavorFrame.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobParms.h"

namespace {

void usage() { dprintfx(0x83, 11, 1, "%1$s: Usage: zvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName); }

void help() {
    dprintfx(0x83, 11, 2,
             "%1$s: Usage: zvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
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
             " -u  Unfavors previously favored users, reordering their jobs(s)\n"
             "     according to their original priority level(s). If -u is not\n"
             "     specified, the user's job(s) are favored.\n"
             "\n"
             " userlist\n"
             "\n"
             "     Is a blank-delimited list of users whose jobs are given the\n"
             "     highest priority. If -u is specified, userlist jobs are unfavored.\n"
             "\n",
             MyName);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvfavoruser";
    job_usage = &usage;
    string group;
    ZvFavoruserCommand* cmd = favor_start<ZvFavoruserCommand>(argc, argv, &help, group);

    int quiet = 0, type = FAVOR;
    char** users = nullptr;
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
                FreeTextList(users);
                users = GetStrings(&cursor);
            }
            ZvGetOpt::freelist(words);
        } else {
            usage_exit(FAILED);
        }
    }

    JobPrinters.use_out();
    auto parms = Ref<ZvFavoruserParms>::make("zvfavoruser", 0);
    if (setZvFavoruserParms(parms.get(), type, users) != 0) usage_exit(FAILED);
    int rc = cmd->sendTransaction(parms.get(), ZV_CM, nullptr);
    FreeTextList(users);
    delete cmd;
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", MyName);
        JobPrinters.release();
        return 0;
    }
    if (rc == -1) msg_group_only("HOLVANT", "UNIX", group.c_str());
    if (!quiet)
        dprintfx(0x83, 11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n", MyName);
    return FAILED;
}
