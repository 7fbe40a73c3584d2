// zvcancel: cancels the named job steps, or the jobs of users on machines;
// with -f an administrator has the jobs of machines that went down vacated
// and the machines marked down.
#include <unistd.h>

#include <cstdlib>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobParms.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

void usage() {
    dprintfx(0x83, 5, 1,
             "%1$s: Usage: zvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 5, 2,
             "%1$s: Usage: zvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n"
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
             " -f hostlist\n"
             "\n"
             "     Forces all jobs that are running on the machines in the hostlist\n"
             "     to be vacated.  Those machines in the hostlist are then marked as\n"
             "     \"Down\" in the Zorvane cluster.  The hostlist for the -f\n"
             "     option should only specify machines that have gone down and should\n"
             "     only be used for those machines that still have jobs displayed in\n"
             "     the Zorvane queue.\n"
             "\n"
             "     The -f option is intended to be used by administrators for cleanup\n"
             "     and recovery after a machine has permanently crashed or was\n"
             "     inadvertently removed from the cluster before all activity has\n"
             "     quiesced.  If you need to return the machine to the cluster later,\n"
             "     you must clear all files from the spool and execute directory of\n"
             "     the machines in the hostlist.\n"
             "\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Indicates that the jobs will be canceled in the \n"
             "     remote cluster specified by cluster_name.\n"
             "\n"
             " -u userlist\n"
             "\n"
             "     Is a blank-delimited list of users. When used with\n"
             "     the -h option, only the user's jobs monitored on the\n"
             "     machines in the hostlist are canceled. When used alone, only\n"
             "     the user's jobs monitored by the machine issuing the command\n"
             "     are canceled.\n"
             "\n"
             " -h hostlist\n"
             "\n"
             "     Is a blank-delimited list of machine names. All jobs\n"
             "     monitored on machines in this list are canceled. When issued\n"
             "     with the -u option, the user list is used to further select jobs\n"
             "     for cancellation.\n"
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
             "\n"
             "     NOTE: When the -h flag is specified by a Zorvane\n"
             "     administrator, all jobs submitted by this administrator are\n"
             "     canceled, unless the -u option is also specified, in which case\n"
             "     all jobs both submitted by users in user list and monitored on\n"
             "     machines in host list are canceled.\n"
             "\n",
             MyName);
}

void not_sent(int quiet) {
    if (!quiet) dprintfx(0x83, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n", MyName);
}

[[noreturn]] void sent(int quiet) {
    if (!quiet) dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
    JobPrinters.release();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvcancel";
    job_usage = &usage;
    job_list_command_start(argc, argv, help);

    ZvCancelCommand* cmd = make_command_object<ZvCancelCommand>();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(FAILED);
    }
    if (cmd->startAuxiliary() < 0) std::exit(FAILED);
    copy_official_hostname();

    JobSelection sel;
    int force = 0;
    ZvGetOpt opt(argc, argv, "qf^h^u^o:X:");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) != -1) {
        if (sel.take(letter, opt)) continue;
        if (letter != 'f') usage_exit(FAILED);
        char** words = opt.list();
        char** cursor = words;
        sel.host_or_user = 1;
        force = 1;
        if (words) {
            FreeTextList(sel.hosts);
            sel.hosts = GetHosts(&cursor, 1);
        }
        ZvGetOpt::freelist(words);
    }

    if (sel.remote) sel.use_typed_hosts();
    if (sel.hosts && !sel.hosts[0]) {
        FreeTextList(sel.hosts);
        sel.hosts = nullptr;
    }
    if (sel.users && !sel.users[0]) {
        FreeTextList(sel.users);
        sel.users = nullptr;
    }
    if (sel.remote && sel.users && !sel.hosts && !isThisMyLocalCluster(sel.cluster)) {
        dprintfx(3, "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
                 MyName);
        usage_exit(FAILED);
    }
    if (!sel.has_ids()) {
        if (!sel.host_or_user) {
            msg_nothing_selected(0x81);
            usage_exit(FAILED);
        }
        if (!sel.users) {
            if (!sel.hosts) usage_exit(FAILED);
            char* buf = static_cast<char*>(std::malloc(1024));
            struct passwd pw;
            if (!buf || getpwuid_zv(getuid(), &pw, &buf, 1024) != 0) {
                std::free(buf);
                msg_no_password_entry(static_cast<int>(getuid()));
                std::exit(FAILED);
            }
            sel.users = one_entry_list(pw.pw_name);
            std::free(buf);
        }
        if (!sel.hosts) sel.hosts = one_entry_list(OfficialHostname);
    }

    if (force) {
        MyName = "zvcancel -f";
        if (!user_is_zv_administrator(cmd->process())) {
            msg_not_administrator();
            std::exit(FAILED);
        }
        Vector<string> machines(0, 5);
        for (char** h = sel.hosts; h && *h; ++h) machines.insert(string(*h));
        if (machines.size() > 0) {
            int rc = cmd->sendTransaction(machines);
            if (rc == 1) sent(sel.quiet);
            if (rc == -1) msg_not_administrator();
            not_sent(sel.quiet);
            std::exit(FAILED);
        }
    }

    char **steps = nullptr, **jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, sel.ids);
    auto parms = Ref<ZvCancelParms>::make("zvcancel", 0);
    if (setZvCancelParms(parms.get(), sel.users, sel.hosts, steps, jobs) != 0) usage_exit(FAILED);
    int rc = sel.remote ? cmd->sendRemoteCommand(parms.get(), sel.cluster)
                        : cmd->sendTransaction(parms.get(), ZV_CM, nullptr);
    FreeTextList(steps);
    FreeTextList(jobs);
    sel.release();
    delete cmd;
    if (rc == 1) sent(sel.quiet);
    if (rc == -1) msg_not_authorized();
    not_sent(sel.quiet);
    return FAILED;
}
