// zvfs: shows the central manager's fair-share table, and saves, restores
// or resets it for administrators.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/api/ZvFairShareApi.h"
#include "zvapi/model/api/ZvGetOpt.h"

const char* cmdName = "zvfs";
ZvQueryFairShare* queryObject = nullptr;
int obj_count = 0;
int err_code = 0;
nl_catd catd = reinterpret_cast<nl_catd>(-1);

namespace {

void usage_line() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", cmdName);
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 48, " -?");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 46, " -H");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 49, " -v");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 51, " -s");
    dprintfx(0x83, 1, 70, " savedir");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 92, " -r");
    dprintfx(0x83, 1, 71, " [savedfile]");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 94, " -u");
    dprintfx(0x83, 1, 106, " userlist");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 85, " -g");
    dprintfx(0x83, 1, 107, " grouplist");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(3, "\n");
}

// The usage line; ends the command with the status, except for 2.
void usage(int status) {
    usage_line();
    if (status != 2) std::exit(status);
}

[[noreturn]] void extended_usage() {
    usage_line();
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 119,
             " -v  Displays the name of the command, release number, service level,\n"
             "     service level date, and lowest level of the operating system to\n"
             "     run this release.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 51, " -s");
    dprintfx(0x83, 1, 70, " savedir");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 57, 1,
             "     Saves a snapshot of the historic CPU data in the specified directory.\n"
             "     The central manager must be able to write to the savedir directory.\n"
             "     The directory does not need to be accessible on the node where the\n"
             "     command is issued.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 92, " -r");
    dprintfx(0x83, 1, 71, " [savedfile]");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 57, 2,
             "     Resets fair share scheduling by either clearing all historic CPU data,\n"
             "     or restoring fair share scheduling to a state corresponding to a file\n"
             "     previously saved by the zvfs -s command. The savedfile file must be\n"
             "     readable by the central manager. A full path name should be specified\n"
             "     for the file. The file does not need to be accessible on the node where\n"
             "     the command is issued.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 94, " -u");
    dprintfx(0x83, 1, 106, " userlist");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 57, 3,
             "     Is a blank-delimited list of users. Fair share allocation and\n"
             "     utilization information for these users will be displayed.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 85, " -g");
    dprintfx(0x83, 1, 107, " grouplist");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 57, 4,
             "     Is a blank-delimited list of Zorvane groups. Fair share allocation\n"
             "     and utilization information for these groups will be displayed.");
    dprintfx(3, "\n\n");
    std::exit(0);
}

void free_strings(char** list) { FreeTextList(list); }

// The words of a list option through GetStrings2; the count in *n.
char** take_list(ZvGetOpt& opt, int* n) {
    char** words = opt.list();
    char** cursor = words;
    char** out = words ? GetStrings2(&cursor, n) : nullptr;
    ZvGetOpt::freelist(words);
    if (!out) *n = 0;
    return out;
}

int save_restore_reset(ZV_FAIR_SHARE_PARM& req) {
    ZvError* err = nullptr;
    int rc = zv_fair_share(ZV_API_VERSION, &err, &req);
    if (rc != 0) {
        zv_error(&err, 1);
        if (rc == -43 || rc == -42 || rc == -38)
            dprintfx(0x83, 1, 150, "%1$s: Check the %2$s log for more information.\n", cmdName, "central manager");
        return 1;
    }
    if (req.operation == ZV_FAIR_SHARE_PARM::SAVE) {
        zv_error(&err, 1);
        return 0;
    }
    delete err;
    dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorvane.\n", cmdName);
    return 0;
}

int show(char** users, char** groups) {
    queryObject = new ZvQueryFairShare();
    int last = 0;
    if (users) last = queryObject->setRequest(QueryParms::QUERY_USER, users);
    if (groups) last = queryObject->setRequest(QueryParms::QUERY_GROUP, groups);
    if (!users && !groups) last = queryObject->setRequest(QueryParms::QUERY_ALL, nullptr);
    if (last != 0) {
        zv_error(nullptr, 1);
        InternalErrors();
    }
    queryObject->getObjs(ZV_CM, nullptr, &obj_count, &err_code);
    free_strings(users);
    free_strings(groups);
    if (err_code != 0) {
        switch (err_code) {
        case -40:
            dprintfx(0x83, 1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", cmdName);
            break;
        case -39:
            dprintfx(0x83, 1, 75,
                     "%1$s: The scheduler in use does not support this function. This function is only available "
                     "under the \"%2$s\" scheduler.\n",
                     cmdName, "BACKFILL");
            break;
        case -41:
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
                     cmdName);
            break;
        default: dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Zorvane.\n", cmdName); break;
        }
        return 1;
    }
    if (obj_count != 1) return 0;

    time_t now = 0;
    int total = 0, interval = 0, n = 0;
    char** names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr, *jx_used = nullptr;
    queryObject->getData(ZvQueryFairShare::CURRENT_TIME, &now);
    queryObject->getData(ZvQueryFairShare::TOTAL_SHARES, &total);
    queryObject->getData(ZvQueryFairShare::INTERVAL, &interval);
    queryObject->getData(ZvQueryFairShare::COUNT, &n);
    queryObject->getData(ZvQueryFairShare::NAMES, &names);
    queryObject->getData(ZvQueryFairShare::TYPES, &types);
    queryObject->getData(ZvQueryFairShare::ALLOCATED_SHARES, &allocated);
    queryObject->getData(ZvQueryFairShare::USED_SHARES, &used);
    queryObject->getData(ZvQueryFairShare::JX_USED_SHARES, &jx_used);
    if (!names || !types || !allocated || !used || !jx_used) OutOfMemory();

    char tbuf[NLS_TIME_BUFLEN];
    dprintfx(3, "Current Time: %s\n", NLS_Time_r(tbuf, now));
    dprintfx(3, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(3, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    const int torus = ZvConfig::current()->cluster().get_bool("NIMBREL_ENABLED") ? 1 : 0;
    if (torus == 0) {
        dprintfx(3, "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(3, "-------------------- ----- ---------------- -----------\n");
        for (int i = 0; i < n; ++i)
            dprintfx(3, "%-20s %-5s %16d %11d\n", names[i], types[i] ? "group" : "user", allocated[i], used[i]);
    } else if (torus == 1) {
        dprintfx(3, "\nName                 Type  Allocated Shares Used Shares JX Used Shares\n");
        dprintfx(3, "-------------------- ----- ---------------- ----------- --------------\n");
        for (int i = 0; i < n; ++i)
            dprintfx(3, "%-20s %-5s %16d %11d %14d\n", names[i], types[i] ? "group" : "user", allocated[i], used[i],
                     jx_used[i]);
    }
    free_strings(names);
    std::free(types);
    std::free(allocated);
    std::free(used);
    std::free(jx_used);
    queryObject->freeObjs();
    delete queryObject;
    queryObject = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    MyName = cmdName;
    job_request_start(argc, argv, 1);
    catd = JobPrinters.out_printer->getCatd();

    bool s_seen = false, r_seen = false, u_seen = false, g_seen = false;
    char* savedir = nullptr;
    char* savedfile = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    ZvGetOpt opt(argc, argv, "?Hvs:r:u^g^");
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(c) != -1) {
        switch (c) {
        case '?': usage(0); break;
        case 'H': extended_usage();
        case 'v': print_version(cmdName, "4.1.1.12", "2012/08/29"); std::exit(0);
        case 's':
            if (u_seen || g_seen || r_seen || opt.listsize() == 0) usage(1);
            s_seen = true;
            savedir = opt.value();
            break;
        case 'r':
            if (u_seen || g_seen || s_seen) usage(1);
            r_seen = true;
            if (opt.listsize() > 0) savedfile = opt.value();
            break;
        case 'u': {
            if (s_seen || r_seen) usage(1);
            if (opt.listsize() == 0) {
                dprintfx(0x83, 14, 318,
                         "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                         cmdName);
                usage(1);
            }
            int n = 0;
            free_strings(users);
            users = take_list(opt, &n);
            if (n < 1) {
                dprintfx(0x83, 14, 323,
                         "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                         cmdName);
                std::exit(1);
            }
            u_seen = true;
            break;
        }
        case 'g': {
            if (s_seen || r_seen) usage(1);
            if (opt.listsize() == 0) {
                dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                         cmdName, "grouplist", "grouplist", "-g");
                usage(1);
            }
            int n = 0;
            free_strings(groups);
            groups = take_list(opt, &n);
            if (n < 1) {
                dprintfx(0x83, 43, 4,
                         "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                         cmdName);
                std::exit(1);
            }
            g_seen = true;
            break;
        }
        default: usage(1);
        }
    }

    api_command_start(1, 1);
    int rc;
    if (s_seen || r_seen) {
        ZV_FAIR_SHARE_PARM req;
        req.operation = s_seen ? ZV_FAIR_SHARE_PARM::SAVE : ZV_FAIR_SHARE_PARM::RESET_OR_RESTORE;
        req.savedir = savedir;
        req.savedfile = savedfile;
        rc = save_restore_reset(req);
    } else {
        rc = show(users, groups);
    }
    std::free(savedir);
    std::free(savedfile);
    JobPrinters.release();
    return rc;
}
