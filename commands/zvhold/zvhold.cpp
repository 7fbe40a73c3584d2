// zvhold: puts job steps on user hold or, for administrators, system hold,
// and releases them.
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobParms.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

void usage() {
    dprintfx(0x83, 12, 1,
             "%1$s: Usage: zvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 12, 2,
             "%1$s: Usage: zvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n"
             "\n"
             "Options:\n"
             "\n"
             " -?   Provides a short usage message.\n"
             "\n"
             " -H   Provides extended help information.\n"
             "\n"
             " -v   Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "\n"
             " -q   Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -s   Puts job(s) in system hold. Only a Zorvane administrator\n"
             "      can use this option.\n"
             "\n"
             " -r   Releases job(s) from hold. If a job is in both system and user\n"
             "      hold, the command has to be executed twice to release the job\n"
             "      from hold. Once to release the job from system hold, and once\n"
             "      to release the job from user hold. Only a Zorvane\n"
             "      administrator can release a job from system hold.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Specifies a remote cluster that will perform the request for a remote command.\n"
             "\n"
             " -u userlist\n"
             "\n"
             "      Is a blank-delimited list of users. When used with the -h\n"
             "      option, only the user's jobs monitored on the machines in the\n"
             "      host list are held or released. When used alone, only\n"
             "      the user's jobs monitored by the machine issuing the command\n"
             "      are held or released.\n"
             "\n"
             " -h hostlist\n"
             "\n"
             "      Is a blank-delimited list of machine names. All jobs monitored\n"
             "      on machines in this list are held or released. When issued\n"
             "      with the -u option, the user list is used to further select jobs\n"
             "      for holding or releasing.\n"
             "\n"
             " joblist\n"
             "\n"
             "      Is a blank-delimited list of jobs of the form host.jobid.stepid .\n"
             "\n"
             "      host   : the name of machine to which the job was submitted.\n"
             "               The default is the local machine.\n"
             "      jobid  : the job ID assigned to the job when it was submitted\n"
             "               using the zvsubmit command. jobid is required.\n"
             "      stepid : the step ID assigned to the job when it was submitted\n"
             "               using the zvsubmit command. The default is to include\n"
             "               all the steps of the job.\n"
             "\n",
             MyName);
}

[[noreturn]] void not_sent(int quiet) {
    if (!quiet) dprintfx(0x83, 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n", MyName);
    std::exit(FAILED);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvhold";
    job_usage = &usage;
    job_list_command_start(argc, argv, help);

    ZvHoldCommand* cmd = make_command_object<ZvHoldCommand>();
    if (cmd->startAuxiliary() < 0) std::exit(FAILED);
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(FAILED);
    }

    // The administrator group that the cluster's security mode names.
    string group;
    {
        const ZvCluster& cl = ZvNetProcess::theConfig->cluster();
        string mech = cl.get_string("SEC_ENABLEMENT");
        if (cl.get_bool("DCE_ENABLEMENT")) {
            const char* keyword = strcasecmp(mech.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
            group = cl.get_string("DCE_ADMIN_GROUP");
            if (group.empty()) {
                msg_keyword_required("DCE", keyword);
                std::exit(FAILED);
            }
        } else if (strcasecmp(mech.c_str(), "HOLVANT") == 0) {
            group = cl.get_string("SEC_ADMIN_GROUP");
            if (group.empty()) {
                msg_keyword_required("HOLVANT", "SEC_ADMIN_GROUP");
                std::exit(FAILED);
            }
        }
    }
    cmd->verifyConfig();
    copy_official_hostname();

    JobSelection sel;
    int type = ZvHoldParms::HOLD_USER;
    ZvGetOpt opt(argc, argv, "qsrh^u^o:X:");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) != -1) {
        if (sel.take(letter, opt)) continue;
        if (letter == 'r') {
            type = ZvHoldParms::HOLD_RELEASE;
        } else if (letter == 's') {
            type = ZvHoldParms::HOLD_SYSTEM;
            if (!user_is_zv_administrator(cmd->process())) {
                dprintfx(0x83, 12, 4,
                         "%1$s: 2512-229 Only a Zorvane administrator is permitted to use the -s option of this "
                         "command.\n",
                         MyName);
                std::exit(FAILED);
            }
        } else {
            usage_exit(FAILED);
        }
    }

    if (sel.remote) {
        sel.use_typed_hosts();
        if (sel.users && !sel.hosts && !isThisMyLocalCluster(sel.cluster)) {
            dprintfx(3,
                     "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
                     MyName);
            usage_exit(FAILED);
        }
    }
    if (!sel.has_ids()) {
        if (!sel.host_or_user) {
            msg_nothing_selected();
            usage_exit(FAILED);
        }
        if (!sel.users) {
            // Only a user with a password entry may hold by host.
            char* buf = static_cast<char*>(std::malloc(1024));
            struct passwd pw;
            bool found = buf && getpwuid_zv(getuid(), &pw, &buf, 1024) == 0;
            std::free(buf);
            if (!found) {
                msg_no_password_entry(static_cast<int>(getuid()));
                std::exit(FAILED);
            }
        }
        if (!sel.hosts) sel.hosts = one_entry_list(OfficialHostname);
    }

    char **steps = nullptr, **jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, sel.ids);
    auto parms = Ref<ZvHoldParms>::make("zvhold", 0);
    if (setZvHoldParms(parms.get(), type, sel.users, sel.hosts, steps, jobs) != 0) usage_exit(FAILED);
    int rc = sel.remote ? cmd->sendRemoteCommand(parms.get(), sel.cluster)
                        : cmd->sendTransaction(parms.get(), ZV_CM, nullptr);
    FreeTextList(steps);
    FreeTextList(jobs);
    sel.release();
    delete cmd;
    if (rc == -1 && !sel.remote) msg_group_only("HOLVANT", "UNIX", group.c_str());
    if (rc != 1) not_sent(sel.quiet);
    if (!sel.quiet) dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
    JobPrinters.release();
    return 0;
}
