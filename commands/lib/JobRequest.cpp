#include "commands/lib/JobRequest.h"

#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmFile.h"
#include "commands/lib/CmdStart.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/net/ZvNetProcess.h"

CommandPrinters JobPrinters;

void job_request_start(int argc, char** argv, int nls_status) {
    JobPrinters.init(MyName);
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(0x83, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        std::exit(nls_status);
    }
}

void job_list_command_start(int argc, char** argv, void (*help)()) {
    job_request_start(argc, argv);
    if (argc < 2) usage_exit(FAILED);
    end_on_help(argc, argv, help);
}

void end_on_help(int argc, char** argv, void (*help)()) {
    switch (help_pass(argc, argv)) {
    case '?': usage_exit(0);
    case 'H': help(); std::exit(0);
    case 'v': print_version(MyName); std::exit(0);
    default: break;
    }
}

void api_command_start(int failed, int no_config) {
    JobPrinters.use_null();
    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        JobPrinters.use_out();
        e->explain(1);
        delete e;
        std::exit(failed);
    }
    JobPrinters.use_out();
    use_active_central_manager();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(no_config);
    }
}

namespace {

string active_central_manager() {
    string dir = ApiCommand::logDir();
    char* cm = ReadCmRec(dir.c_str());
    string name = cm ? string(cm) : string();
    std::free(cm);
    return name;
}

}  // namespace

void use_active_central_manager() { ZvRequestCommand::setCentralManagerFinder(&active_central_manager); }

void copy_official_hostname() {
    std::strncpy(OfficialHostname, ApiCommand::hostname(), sizeof OfficialHostname - 1);
    OfficialHostname[sizeof OfficialHostname - 1] = '\0';
}

void msg_cluster_missing() {
    dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
}

void msg_reserved_word(const char* word) {
    dprintfx(0x83, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName,
             word);
}

void msg_ids_with_names() {
    dprintfx(0x83, 1, 13, "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
             MyName);
}

void msg_nothing_selected(int flags) {
    dprintfx(flags, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName);
}

void msg_no_password_entry(int uid) {
    dprintfx(0x83, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName, uid);
}

void msg_not_administrator() {
    dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
             MyName);
}

void msg_keyword_required(const char* mode, const char* keyword) {
    dprintfx(0x83, 8, 34,
             "%1$s: 2512-191 %2$s is enabled for this Zorvane cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             MyName, mode, keyword);
}

void msg_group_only(const char* mode, const char* mech, const char* group) {
    dprintfx(0x83, 8, 35,
             "%1$s: 2512-193 %2$s is enabled for this Zorvane cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             MyName, mode, mech, group);
}

void msg_not_authorized() {
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Zorvane "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
}

char** one_entry_list(const char* text) {
    TextList l;
    if (!l.init() || !l.append(strdupx(text))) {
        l.destroy();
        OutOfMemory();
    }
    return l.release();
}

void (*job_usage)() = nullptr;

void usage_exit(int status) {
    if (job_usage) job_usage();
    std::exit(status);
}

namespace {

void replace(char**& list, char** with) {
    FreeTextList(list);
    list = with;
}

}  // namespace

bool JobSelection::take(char letter, ZvGetOpt& opt) {
    char** words = opt.list();
    char** c1 = words;
    char** c2 = words;
    switch (letter) {
    case ZvGetOpt::BARE_WORDS:
        if (host_or_user) {
            ZvGetOpt::freelist(words);
            msg_ids_with_names();
            std::exit(FAILED);
        }
        if (words) {
            PROC_ID* got = nullptr;
            if (!GetProcs(&c1, &got)) {
                ZvGetOpt::freelist(words);
                std::exit(FAILED);
            }
            FreeProcIds(ids);
            ids = got;
        }
        break;
    case 'X':
        if (opt.listsize() == 0) {
            ZvGetOpt::freelist(words);
            msg_cluster_missing();
            usage_exit(FAILED);
        }
        cluster = string(words[0]);
        if (cluster == "all" || cluster == "any") {
            ZvGetOpt::freelist(words);
            msg_reserved_word(cluster.c_str());
            usage_exit(FAILED);
        }
        remote = 1;
        break;
    case 'h':
        if (words) {
            replace(hosts, GetHosts(&c1, 1));
            replace(typed_hosts, GetHosts(&c2, 0));
        }
        host_or_user = 1;
        break;
    case 'u':
        if (words) replace(users, GetStrings(&c1));
        host_or_user = 1;
        break;
    case 'q':
        quiet = 1;
        break;
    case 'o':
        ZvGetOpt::freelist(words);
        usage_exit(FAILED);
    default:
        ZvGetOpt::freelist(words);
        return false;
    }
    ZvGetOpt::freelist(words);
    return true;
}

void JobSelection::release() {
    FreeTextList(users);
    FreeTextList(hosts);
    FreeTextList(typed_hosts);
    FreeProcIds(ids);
    users = hosts = typed_hosts = nullptr;
    ids = nullptr;
}

void JobSelection::use_typed_hosts() {
    FreeTextList(hosts);
    hosts = typed_hosts;
    typed_hosts = nullptr;
}
