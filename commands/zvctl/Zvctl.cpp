#include "commands/zvctl/Zvctl.h"

#include <getopt.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "commands/zvctl/RemoteExec.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvControl.h"
#include "zvapi/model/policy/CtlParms.h"

namespace {

const char* const cmdName = "zvctl";
constexpr uint64_t D_ZVCTL = 0x80000;

// The run's state.
struct Run {
    CommandPrinters printers;
    std::string keyword;
    RemoteShell rsh;
    int silent = 0;
    int errors = 0;
    std::string local;  // the local host's machine-list name (or its own)
    std::vector<std::string> own_args;  // the command line after the program name
};
Run run;

void full_usage() {
    run.printers.use_out();
    if (run.silent) return;
    dprintfx(0x83, 8, 15,
             "%1$s: Usage: zvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n\t-H means \"display usage\"\n\t-v "
             "means \"display command version\"\n\t-q means \"display error messages only\"\n\t-g means \"send command to "
             "all machines in the cluster\"\n\t-h means \"send command to <hostname>\"\n\n\tWhere <keyword> is one "
             "of\n\t\t\"version\"\n\t\t\"start [drained]\"\n\t\t\"stop\"\n\t\t\"recycle\"\n\t\t\"reconfig\"\n\t\t\"dumplogs\"\n\t"
             "\t\"flush\"\n\t\t\"suspend\"\n\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n\t\t\"resume [schedd "
             "| startd [<classlist> | allclasses]]\"\n\t\t\"purge <machinelist>\"\n\t\t\"capture <eventname>\"\n\t\t"
             "\"ckconfig\"\n\t\t\"rmshm\"\n",
             cmdName);
}

void one_line_usage() {
    run.printers.use_out();
    dprintfx(0x83, 8, 7, "%1$s: Usage: zvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", cmdName);
}

[[noreturn]] void finish(int rc) {
    std::fflush(nullptr);
    std::exit(rc);
}

// -g and -h together: the option just met, then the earlier one.
[[noreturn]] void incompatible(const char* now, const char* earlier) {
    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, now, earlier);
    one_line_usage();
    finish(1);
}

void sent(const std::string& host) {
    if (run.silent) return;
    run.printers.use_out();
    dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, run.keyword.c_str(), host.c_str());
}

void send_error(const std::string& host) {
    run.printers.use_out();
    dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", cmdName,
             run.keyword.c_str(), host.c_str());
    run.errors++;
}

void unreachable(const std::string& host) {
    run.printers.use_out();
    dprintfx(0x83, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
    run.errors++;
}

void not_in_machine_list(const std::string& host, bool starting) {
    run.printers.use_out();
    dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
    if (starting) dprintfx(0x83, 8, 6, "%s: Not starting Zorvane on %s.\n", cmdName, host.c_str());
}

bool is_local(const std::string& host) { return machineNameCompare(host, run.local) == 0; }

std::string cluster_value(const char* keyword) {
    return ZvConfig::current()->cluster().get_string(keyword).str();
}

// The remote shell's command for a host, or empty (printed and counted)
// when no remote shell is configured.
std::vector<std::string> remote(const std::string& host) {
    if (run.rsh.kind != RemoteShell::OK) {
        run.printers.use_out();
        dprintfx(3,
                 "%s: The configuration keyword ZV_RSH_COMMAND names no remote shell; nothing is run on %s.\n",
                 cmdName, host.c_str());
        run.errors++;
        return {};
    }
    return {run.rsh.path, host};
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> words) {
    to.insert(to.end(), words.begin(), words.end());
}

void sigint_handler(int) {}

// The start path for one host.
void start_on(const std::string& host, const std::string& start_arg, const std::string& q_arg, ControlCommand& cc) {
    (void)cc;
    if (!ZvConfig::current()->machine(host)) {
        not_in_machine_list(host, true);
        run.errors++;
        return;
    }
    if (is_local(host)) {
        if (!run.silent) {
            run.printers.use_out();
            dprintfx(0x83, 8, 2, "%1$s: Attempting to start Zorvane on host %2$s\n", cmdName, host.c_str());
        }
        std::vector<std::string> argv = {cc.masterProgram().str()};
        if (!start_arg.empty()) argv.push_back(start_arg);
        if (!q_arg.empty()) argv.push_back(q_arg);
        const std::string dir = cluster_value("MASTER_COREDIR");
        if (!dir.empty() && dir != "/tmp") append(argv, {"-C", dir});
        // The master's waiting parent is killed once the new master's
        // start-up checks have passed: that is its success.
        const RunOutcome r = run_and_wait(argv, false);
        if (!r.ok() && !(r.spawned && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)) {
            run.printers.use_out();
            dprintfx(0x83, 8, 6, "%s: Not starting Zorvane on %s.\n", cmdName, host.c_str());
            run.errors++;
        }
        return;
    }
    std::vector<std::string> argv = remote(host);
    if (argv.empty()) return;
    append(argv, {"-n", cluster_value("BIN") + "/zvrctl"});
    // The command's own words, without -h and its host and without -g.
    for (size_t i = 0; i < run.own_args.size(); i++) {
        const std::string& a = run.own_args[i];
        if (a == "-h") {
            i++;
            continue;
        }
        if (a == "-g") continue;
        argv.push_back(a);
    }
    if (!run_and_wait(argv, true).ok()) unreachable(host);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// version and ckconfig: the master program with the option on the host.
void master_option_on(const std::string& host, const char* option, ControlCommand& cc) {
    std::vector<std::string> argv;
    const bool here = host == run.local || host == ApiCommand::hostname();
    if (!here) {
        argv = remote(host);
        if (argv.empty()) return;
        const char* lang = std::getenv("LANG");
        std::string value = lang ? lang : "";
        if (!valid_locale(value)) {
            dprintfx(3, "%s: The LANG value is not a locale name; it is not passed on.\n", cmdName);
            value.clear();
        }
        append(argv, {"-n", "LANG=\"" + value + "\""});
    }
    append(argv, {cc.masterProgram().str(), option});
    RunOutcome r = run_and_wait(argv, !here);
    if (!r.ok()) {
        if (here) send_error(host);
        else unreachable(host);
    }
}

// The configurator with "-d" on the host.
void rmshm_on(const std::string& host) {
    std::vector<std::string> argv;
    const bool here = host == run.local || host == ApiCommand::hostname();
    if (!here) {
        argv = remote(host);
        if (argv.empty()) return;
    }
    append(argv, {cluster_value("ZV_CONFIGURATOR"), "-d"});
    RunOutcome r = run_and_wait(argv, !here);
    if (!r.ok()) {
        if (here) send_error(host);
        else unreachable(host);
    }
}

// zvrctl drain or resume, once, before the hosts.
void resmgr_ctl(const char* order, int all, const char* h_value) {
    std::vector<std::string> argv = {cluster_value("ZV_RESMGR_CTL")};
    if (all) argv.push_back("-g");
    else if (h_value) append(argv, {"-h", h_value});
    argv.push_back(order);
    RunOutcome r = run_and_wait(argv, false);
    if (!r.ok()) {
        run.printers.use_out();
        dprintfx(3, "%s: %s %s did not succeed.\n", cmdName, argv[0].c_str(), order);
        run.errors++;
    }
}

// The order to the master of each host.
void control_order_to(const std::string& host, ControlCommand& cc, CtlParms* parms, int code) {
    int rc = cc.sendTransaction(parms, ZV_CTL_MASTER, host.c_str());
    if (rc != 0 && cc.status() == -3) {
        run.printers.use_out();
        const std::string sec = cluster_value("SEC_ENABLEMENT");
        if (strcasecmp(sec.c_str(), "HOLVANT") == 0)
            dprintfx(0x83, 8, 35,
                     "%1$s: 2512-193 %2$s is enabled for this Zorvane cluster. Only members of the %3$s group %4$s are "
                     "permitted to issue this command.\n",
                     cmdName, "HOLVANT", "UNIX", cluster_value("SEC_ADMIN_GROUP").c_str());
        else
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
                     cmdName);
        run.errors++;
        cc.resetStatus();
    } else if (rc == 0 || cc.status() != 0) {
        send_error(host);
        cc.resetStatus();
    } else {
        sent(host);
    }
    if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

bool unconfigureLocalMachine(const std::string& local) {
    if (!ZvConfig::current()->cluster().get_bool("MACHINE_AUTHENTICATE")) return false;
    for (const string& name : ZvConfig::current()->machine_list())
        if (machineNameCompare(name, local) == 0) return false;
    Machine* m = Machine::find_machine(local.c_str(), 1);
    if (!m) return false;
    ZvConfig::set_config_count(m->config_count, 0);
    m->rel_ref(__PRETTY_FUNCTION__);
    return true;
}

int reconfigureRegisteredHosts(int code, int all, const std::string& host) {
    static const char* const me = "reconfigureRegisteredHosts";
    std::vector<std::string> order = {cluster_value("ZV_CONFIGURATOR")};
    if (code == CtlParms::RECONFIG) append(order, {"-u", "reconfig"});
    else if (code == CtlParms::RECYCLE) append(order, {"-u", "recycle"});
    else if (code == CTL_RMSHM) order.push_back("-d");
    else append(order, {"-u", "stop"});
    std::vector<std::string> hosts;
    if (all) {
        // The hosts that the database-kept configuration registers.
        for (const string& h : ZvConfig::current()->machine_list()) hosts.push_back(h.str());
        if (hosts.empty()) dprintfx(D_ZVCTL, "%s No registered hosts were found in the database\n", me);
        else dprintfx(D_ZVCTL, "%s Received %d registered hosts from the database\n", me, int(hosts.size()));
    } else {
        hosts.push_back(host);
    }
    // execCommand for each host: the local host runs the configurator
    // itself, the others through the remote shell.
    std::vector<std::vector<std::string>> commands;
    std::vector<bool> here;
    const int before = run.errors;
    for (const std::string& h : hosts) {
        const bool local = h == ApiCommand::hostname() || h == run.local;
        std::vector<std::string> argv;
        if (!local) {
            if (!ZvConfig::current()->machine(h) || !remote_safe_word(h)) {
                not_in_machine_list(h, false);
                run.errors++;
                argv.clear();
            } else {
                argv = remote(h);
                if (!argv.empty()) {
                    argv.push_back("-n");
                    argv.insert(argv.end(), order.begin(), order.end());
                    dprintfx(D_ZVCTL, "Sending %s command to node %s\n", run.keyword.c_str(), h.c_str());
                }
            }
        } else {
            argv = order;
        }
        commands.push_back(argv);
        here.push_back(local);
    }
    std::vector<size_t> index;
    std::vector<std::vector<std::string>> runnable;
    for (size_t i = 0; i < commands.size(); i++)
        if (!commands[i].empty()) {
            index.push_back(i);
            runnable.push_back(commands[i]);
        }
    const int parallel = ZvConfig::current()->cluster().get_int("ZV_RSH_PARALLEL");
    std::vector<RunOutcome> results = run_all(runnable, parallel, true);
    for (size_t k = 0; k < results.size(); k++) {
        const size_t i = index[k];
        if (results[k].ok()) sent(hosts[i]);
        else if (here[i]) send_error(hosts[i]);
        else unreachable(hosts[i]);
    }
    return run.errors - before;
}

int zvctl_main(int argc, char** argv) {
    MyName = cmdName;
    run.printers.init(cmdName);
    check_command_line(argc, argv);
    for (int i = 1; i < argc; i++) run.own_args.push_back(argv[i]);
    for (int i = 0; i < argc; i++)
        if (argv[i] && std::strncmp(argv[i], "-?", 2) == 0) {
            full_usage();
            finish(0);
        }
    int g = 0;
    const char* h = nullptr;
    std::string q_arg, start_arg;
    opterr = 0;
    optind = 1;
    int c;
    // Options end at the keyword: what follows belongs to it.
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        switch (c) {
            case 'H': full_usage(); finish(0);
            case 'v': print_version(cmdName, "4.1.1.10", "2012/03/21"); finish(0);
            case 'q':
                run.silent = 1;
                q_arg = "-q";
                break;
            case 'g':
                if (h) incompatible("-g", "-h");
                g = 1;
                break;
            case 'h':
                if (g) incompatible("-h", "-g");
                h = optarg;
                break;
            case 'a':
            case 's': full_usage(); finish(1);
            default: one_line_usage(); finish(1);
        }
    }
    if (optind >= argc || argv[optind][0] == '-') {
        full_usage();
        finish(1);
    }
    for (int i = optind + 1; i < argc; i++)
        if (argv[i][0] == '-') {
            full_usage();
            finish(1);
        }
    auto* parms = new CtlParms();
    run.keyword = argv[optind];
    switch (setCtlParms(parms, argc, argv, optind)) {
        case -1: dprintfx(0x83, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", cmdName); full_usage(); finish(1);
        case -2: dprintfx(0x83, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, run.keyword.c_str()); full_usage(); finish(1);
        case -3: dprintfx(0x83, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", cmdName); full_usage(); finish(1);
        case -4:
            dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                     optind + 1 < argc ? argv[optind + 1] : "", "dumplogs");
            full_usage();
            finish(1);
        default: break;
    }
    const int code = parms->order;
    if (code == CtlParms::START || code == CtlParms::RECYCLE) ZvConfig::configurator_startup = 1;
    if (code == CtlParms::START || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) ZvConfig::configurator_force_parse = 1;

    ControlCommand* cc = nullptr;
    run.printers.use_severe();
    try {
        cc = new ControlCommand(cmdName);
    } catch (ZvError* e) {
        e->explain(1);
        finish(1);
    }
    run.printers.use_out();
    const ZvCluster& k = ZvConfig::current()->cluster();
    run.local = ApiCommand::hostname();
    if (string full = formFullHostname(run.local); !full.empty()) run.local = full.str();

    // rmshm on this machine alone.
    if (code == CTL_RMSHM && !g && !h) {
        rmshm_on(run.local);
        finish(run.errors ? 1 : 0);
    }
    if (strcasecmp(k.get_string("SEC_ENABLEMENT").c_str(), "HOLVANT") == 0) {
        for (const char* kw : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (k.get_string(kw).empty()) {
                dprintfx(0x83, 8, 34,
                         "%1$s: 2512-191 %2$s is enabled for this Zorvane cluster. The %3$s keyword of the configuration "
                         "file must be assigned a value.\n",
                         cmdName, "HOLVANT", kw);
                finish(1);
            }
    }
    // Every keyword, start among them, is an administrator's.
    switch (cc->verifyConfig()) {
        case 0: break;
        case -1: print_no_config(); finish(1);
        case -2:
            dprintfx(0x83, 1, 8, "%1$s: 2512-007 ZORV_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n", cmdName);
            finish(1);
        case -3:
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n", cmdName);
            finish(1);
        default: finish(1);
    }
    // The target: a -h host must be a machine of the machine list.
    std::string target = run.local;
    char* ptp_hostlist[2] = {nullptr, nullptr};
    if (h) {
        // Only a plain host name is looked up (the machine list also
        // answers a dotted name's first label).
        const string full = remote_safe_word(h) ? formFullHostname(h) : string();
        if (full.empty() || !remote_safe_word(full.str())) {
            not_in_machine_list(h, code == CtlParms::START || code == CtlParms::START_DRAINED);
            finish(1);
        }
        target = full.str();
        ptp_hostlist[0] = const_cast<char*>(target.c_str());
    }
    if (code == CTL_CKCONFIG && g) {
        dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                 "ckconfig", "-g");
        g = 0;
    }
    if ((code == CtlParms::DRAINCLASS || code == CtlParms::RESUMECLASS) && parms->classlist.size() > 0 &&
        parms->classlist[0] != "allclasses") {
        char* hosts[2] = {const_cast<char*>(target.c_str()), nullptr};
        int rc = code == CtlParms::RESUMECLASS && h ? cc->verifyClasses(parms, 1, ptp_hostlist)
                                               : cc->verifyClasses(parms, 0, g ? nullptr : hosts);
        if (rc != 0) finish(22);
    }
    if (code == CtlParms::RECONFIG) unconfigureLocalMachine(run.local);
    run.rsh = choose_remote_shell(k.get_string("ZV_RSH_COMMAND").str());
    if (run.rsh.kind == RemoteShell::MISSING) {
        dprintfx(0x83, 26, 181,
                 "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on "
                 "the system.  Please verify that the full path name of the executable is specified.\n",
                 cmdName, "ZV_RSH_COMMAND", run.rsh.path.c_str(), run.rsh.path.c_str());
        finish(1);
    }
    if ((code == CtlParms::SHUTDOWN || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG || code == CTL_RMSHM) &&
        (ZvConfig::source_flags() & 0x5)) {
        finish(reconfigureRegisteredHosts(code, g, target) > 0 ? 1 : 0);
    }
    std::vector<std::string> targets;
    if (!g) {
        targets.push_back(target);
    } else {
        std::vector<string> names = getClusterMachineNames(code == CtlParms::START || code == CtlParms::START_DRAINED ? 0 : 1);
        if (names.empty() && code != CtlParms::START && code != CtlParms::START_DRAINED) names = getClusterMachineNames(0);
        for (const string& n : names) targets.push_back(n.str());
    }
    if (code == CtlParms::START_DRAINED) {
        start_arg = "-d";
    } else if (code != CtlParms::VERSION && code != CtlParms::PURGE) {
        struct sigaction sa = {};
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    if (code == CtlParms::DRAIN || code == CtlParms::DRAINSCHEDD) resmgr_ctl("drain", g, h);
    if (code == CtlParms::RESUME || code == CtlParms::RESUMESCHEDD) resmgr_ctl("resume", g, h);
    for (const std::string& host : targets) {
        switch (code) {
            case CtlParms::START:
            case CtlParms::START_DRAINED: start_on(host, start_arg, q_arg, *cc); break;
            case CtlParms::DRAINSCHEDD:
            case CtlParms::RESUMESCHEDD: break;
            case CtlParms::PURGE:
                if (cc->sendTransaction(parms, ZV_CTL_SCHEDD, host.c_str()) == 0 || cc->status() != 0) {
                    send_error(host);
                    cc->resetStatus();
                } else {
                    sent(host);
                }
                break;
            case CtlParms::VERSION: master_option_on(host, "-V", *cc); break;
            case CTL_CKCONFIG: master_option_on(host, "-c", *cc); break;
            case CTL_RMSHM: rmshm_on(host); break;
            default: control_order_to(host, *cc, parms, code); break;
        }
    }
    finish(run.errors > 0 ? 1 : 0);
}
