// zvstatus: the machines of a cluster as the central manager sees them.
#include <cstdlib>
#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/Clusters.h"
#include "commands/lib/CmFile.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/UserFormat.h"
#include "commands/zvstatus/Pass.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// Lives for the whole run: main() initialises it before the first message, switches it between
// severe and ordinary output around the start of the API, and releases it at the end.
CommandPrinters printers;

// Ends the process, so callers need no break or return after it. The code is 0 when the user asked
// for the usage line with -? and 1 when the command line was wrong.
[[noreturn]] void usage(int rc) {
    dprintfx(0x83, 15, 104,
             "%1$s: Usage: zvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | "
             "all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h "
             "hostlist | hostlist]\n",
             MyName);
    std::exit(rc);
}

// Unlike usage() this returns, and the caller exits. The text is a printf format, so a category
// such as %n has to be written with a doubled percent sign.
void help() {
    dprintfx(0x83, 15, 105,
             "%1$s: Usage: zvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | "
             "all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h "
             "hostlist | hostlist]\n"
             "  -?  the usage line            -H  this help           -v  the version\n"
             "  -W  columns widen to their widest entry\n"
             "  -l  long listing              -a  adapters            -R  consumable resources\n"
             "  -M  multi-chip modules        -F  floating resources  -C  cluster information\n"
             "  -b, -B, -P  torus machine views\n"
             "  -X  the clusters to show, or all\n"
             "  -f, -r  a table or raw lines of the categories: %%n %%sca %%sta %%scs %%sts %%inq %%act %%r %%l %%i\n"
             "          %%o %%a %%v %%m %%d %%mt %%cpu %%cm %%X\n"
             "  hostlist: a blank-delimited list of machine names\n"
             "  -C is mutually exclusive with -l, -f, -r, -F, -R, -M and -a;\n"
             "  -l, -f, -r, -F, -R and -M are mutually exclusive.\n",
             MyName);
}

// The options seen so far, by letter.
bool seen[128];

// Names the option that was read last, together with the full list of options it refuses, not the
// particular one it clashed with; it then leaves through usage(1).
[[noreturn]] void incompatible(const char* option, const char* list) {
    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, list);
    usage(1);
}

// The option `letter` refuses any of `excluded` given before it.
void exclude(char letter, const char* excluded, const char* list) {
    // Only options already marked in seen[] are found, so the later of two clashing options is the
    // one reported. For "-l -a", the case for 'a' finds seen['l'] set and the message names -a. A
    // pair is refused in both orders only if each letter's list holds the other.
    for (const char* p = excluded; *p; ++p)
        if (seen[(unsigned char)*p]) {
            char opt[3] = {'-', letter, 0};
            incompatible(opt, list);
        }
}

}  // namespace

// Runs in three stages: start the API and find a central manager, read the options into o, the
// host lists and the cluster list, then make one pass for each cluster. A pass that cannot be
// answered sets the return code where it is an error and mostly goes on to the next cluster, so
// one failing cluster does not hide the others. Errors in the options end the process before any
// manager is asked, except the clash of -F with a host list, which is found inside the pass.
int main(int argc, char** argv) {
    MyName = "zvstatus";
    printers.init(MyName);
    catd = printers.catd;
    check_command_line(argc, argv);
    // Handled before the API starts, so -?, -H and -v answer even where there is no configuration
    // or central manager.
    switch (help_pass(argc, argv)) {
    case '?': usage(0);
    case 'H':
        help();
        std::exit(0);
    case 'v':
        print_version(MyName);
        std::exit(0);
    default: break;
    }

    // Severe output applies only while the API starts. Both ways out of the try block go back to
    // ordinary output, the failing one before the error is explained.
    printers.use_severe();
    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        // The error is thrown as a pointer, so this handler owns it and deletes it after
        // explaining it.
        printers.use_out();
        e->explain(1);
        delete e;
        std::exit(1);
    }
    printers.use_out();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(1);
    }
    ConfigRef cfg = ZvConfig::current();
    CentralManager = ApiCommand::firstCentralManager();
    if (CentralManager.empty()) {
        dprintfx(0x83, 15, 86, "%1$s: 2512-294 The central manager is not defined in the Zorvane administration file.\n",
                 MyName);
        std::exit(1);
    }
    // activeCM is the manager that is actually asked and may be replaced during each pass, while
    // CentralManager starts as the configured one. It is heap memory, released with free() at the
    // end.
    activeCM = zvs_strdup(CentralManager.c_str());
    init_default_disp_recs();

    StatusOptions o;
    // o.codes points into this array for -f and -r, so it has to live as long as o is used by the
    // passes.
    int codes[FORMAT_CODES] = {};
    // The same words are kept in two forms, read by GetHosts() with flag 1 and with flag 0. The
    // second form is the one used when -X is given.
    char** hosts = nullptr;
    char** hosts_typed = nullptr;
    SimpleVector<string> clusters(0, 5);
    bool torus_view = false;

    ZvGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) != -1) {
        // The parsing helpers receive the address of cursor and may move it; words keeps the start
        // of the list, which is what freelist() needs.
        char** words = opt.list();
        char** cursor = words;
        switch (letter) {
        // Each case checks for clashes before it stores anything. The display modes are 1 for -l,
        // 2 for -f, 3 for -r, 4 for -a, 5 for -R, 6 for -M and 7 for -F; the passes below select
        // their queries by these numbers.
        case 'l': exclude('l', "FfParRMCB", "-B, -C, -F, -M, -P, -R, -f, -r, -a"); o.mode = 1; break;
        case 'a': exclude('a', "lfFPrRMCbB", "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r"); o.mode = 4; break;
        case 'R': exclude('R', "lfFParMCbB", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"); o.mode = 5; break;
        case 'M': exclude('M', "lfFParCbB", "-B, -C, -F, -P, -a, -b, -f, -l, -r"); o.mode = 6; break;
        case 'F': exclude('F', "lfParRMCbB", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"); o.mode = 7; break;
        case 'f':
        case 'r': {
            if (letter == 'f') exclude('f', "FlParRMCbB", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r");
            else exclude('r', "lfFPaRMCbB", "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a");
            int n = 0;
            if (GetUserFormatList(&cursor, codes, FORMAT_CODES, &n) == -1) {
                ZvGetOpt::freelist(words);
                usage(1);
            }
            o.mode = letter == 'f' ? 2 : 3;
            o.codes = codes;
            o.ncodes = n;
            // A list that parses without error but yields no category is refused too, since a
            // table or raw listing would have no columns.
            if (n == 0) {
                dprintfx(0x83, 15, 88,
                         "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                         MyName);
                usage(1);
            }
            break;
        }
        case 'C': exclude('C', "lfFPRMbB", "-B, -F, -M, -P, -R, -b, -f, -l"); break;
        case 'b':
            exclude('b', "FfParRMChB", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r");
            torus_view = true;
            break;
        case 'B':
        case 'P':
            if (letter == 'B') exclude('B', "lfFParRMChb", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r");
            else exclude('P', "lfFarRMChbB", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r");
            if (!words || !words[0]) {
                const bool b = letter == 'B';
                dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                         MyName, b ? "base partition list" : "partition list",
                         b ? "A base partition list" : "A partition list", b ? "-B" : "-P");
                usage(1);
            }
            torus_view = true;
            break;
        case 'h':
            exclude('h', "bPB", "-b, -B, -P");
            if (words) {
                // A repeated -h replaces the earlier lists, and -h also replaces host names that
                // came before it as bare words.
                FreeTextList(hosts);
                FreeTextList(hosts_typed);
                char** c2 = words;
                hosts = GetHosts(&cursor, 1);
                hosts_typed = GetHosts(&c2, 0);
            }
            break;
        case ZvGetOpt::BARE_WORDS:
            // Once -h has been seen, bare words are ignored. Without it, one group of bare words
            // is accepted and a second one is a usage error.
            if (seen['h']) break;
            if (hosts) {
                ZvGetOpt::freelist(words);
                usage(1);
            }
            {
                char** c2 = words;
                hosts = GetHosts(&cursor, 1);
                hosts_typed = GetHosts(&c2, 0);
            }
            break;
        case 'X': {
            // The clusters are collected first, but without a multicluster setup and a local
            // cluster the command stops with a message and return code 0.
            GetClusters(&cursor, ZvNetProcess::theConfig.get(), clusters);
            if (!cfg->cluster().multicluster() || !cfg->cluster().local_cluster()) {
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                std::exit(0);
            }
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        default:
            ZvGetOpt::freelist(words);
            usage(1);
        }
        // Marked after the case has run, so exclude() sees only what came earlier. The range test
        // keeps the index inside the 128 entries for any value that is not a plain option letter.
        if (letter > 0 && (unsigned char)letter < 128) seen[(unsigned char)letter] = true;
        ZvGetOpt::freelist(words);
    }

    char** host_list = hosts;
    if (seen['X'] && hosts_typed) host_list = hosts_typed;
    // An empty list counts as no list, so the query further down asks for all machines.
    o.host_list = host_list && host_list[0];

    ZvQueryMachines query;
    // Without -X there is still one pass, with an empty cluster name; with two clusters listed
    // there are two.
    const int npasses = clusters.size() > 0 ? clusters.size() : 1;
    for (int pass = 0; pass < npasses; ++pass) {
        string cluster_name;
        // Cleared on every pass before a name is set, so the cluster of the previous pass is never
        // carried over.
        setenv("ZV_CLUSTER_LIST", "", 1);
        cluster_is_remote = 0;
        if (clusters.size() > 0) {
            cluster_name = clusters[pass];
            setenv("ZV_CLUSTER_LIST", cluster_name.c_str(), 1);
            cluster_is_remote = 1;
            dprintfx(0x83, 1, 135, "=================== Cluster %1$s ====================================\n",
                     cluster_name.c_str());
            NewLine();
        }
        cur_len = 0;
        first_trip = 1;
        // -C is answered from the configuration alone; no manager is contacted.
        if (seen['C']) {
            if (!cfg->cluster().multicluster() || !cfg->cluster().local_cluster())
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            else
                dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName,
                         cluster_name.empty() ? cfg->cluster().local_cluster()->name().c_str() : cluster_name.c_str());
            continue;
        }

        // The serving central manager, as the master last named it.
        char* named = ReadCmRec(ApiCommand::logDir().c_str());
        // A null or empty record leaves activeCM as it was. The buffer is freed here in either
        // case.
        if (named && *named) zvs_set(&activeCM, named);
        std::free(named);

        int err = 0;
        Ref<ZvClusterStatus> cluster = zv_query_cluster(activeCM, &err);
        if (!cluster && err == -6) {
            // An answer without the cluster: nothing more is asked.
            dprintfx(0x83, 15, 109,
                     "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                     "manager.\n",
                     MyName);
            set_rc(1);
            break;
        }
        if (!cluster) {
            if (err == -17)
                dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName,
                         "zvstatus");
            else if (clusters.size() > 0 && cfg->cluster().local_cluster() &&
                     cluster_name != cfg->cluster().local_cluster()->name())
                dprintfx(0x83, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                         MyName, "Zorv_negotiator", cluster_name.c_str());
            else
                dprintfx(0x83, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                         MyName, "Zorv_negotiator", activeCM);
            set_rc(1);
            continue;
        }
        negotiatorIntervalDisabled = cluster->negotiator_interval <= 0 ? 1 : 0;
        if (!cluster->serving_central_manager.empty()) {
            // From here on the machine query and its error messages use the manager that the
            // answer itself named as serving.
            zvs_set(&activeCM, cluster->serving_central_manager.c_str());
            if (!cluster->central_managers.empty()) CentralManager = cluster->central_managers[0];
        }

        if (o.mode == 7) {
            if (o.host_list) {
                dprintfx(0x83, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
                         MyName);
                usage(1);
            }
            ProcessClusterResourceInfo(cluster.get());
            continue;
        }
        if (torus_view) {
            // The torus views are not built: an enabled, active torus machine
            // is answered as one without support.
            if (cluster->nimbrel_enabled && !cluster->nimbrel_active)
                dprintfx(0x83, 15, 156, "%1$s: 2512-306 The Nimbrel system is not active.\n", MyName);
            else
                dprintfx(0x83, 15, 155, "%1$s: 2512-305 Support for Nimbrel is not enabled.\n", MyName);
            continue;
        }

        if (o.mode == 1 || o.mode == 4 || o.mode == 5) GetScheduleByResourcesList(cluster.get());
        else GetScheduleByResourcesList(nullptr);
        // Modes 1, 4 and 5 ask with filter 0 and have the resource list prepared just above; the
        // other modes use filter 1 and pass a null cluster there.
        const int data_filter = (o.mode == 1 || o.mode == 4 || o.mode == 5) ? 0 : 1;
        int rc = o.host_list ? query.setRequest(ZvQueryMachines::QUERY_HOST, host_list, data_filter, 0)
                             : query.setRequest(ZvQueryMachines::QUERY_ALL, nullptr, data_filter, 0);
        if (rc < 0) {
            if (Cmd_Debug) dprintfx(3, "ZvQueryMachines::setRequest() failed. error code = %d\n", rc);
            InternalErrors();
        }
        int count = 0;
        err = 0;
        ZvMachine* first = query.getObjs(2, activeCM, &count, &err);
        if (!first) {
            // No machines and no real error, which includes -6 here, is a plain message that
            // leaves the return code alone. In the cluster query above, -6 ended the whole loop
            // instead.
            if (err < 0 && err != -6) {
                if (err == -17)
                    dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                             MyName, "zvstatus");
                else
                    dprintfx(0x83, 15, 112,
                             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
                             "%3$s.\n",
                             MyName, "Zorv_negotiator", activeCM);
                set_rc(1);
            } else {
                dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
            }
            continue;
        }
        printers.use_out();
        list_machines(o, query, cluster.get(), cluster_name);
        // The query object serves all passes, so its machines are released before the next cluster
        // is asked.
        query.freeObjs();
    }

    FreeTextList(hosts);
    FreeTextList(hosts_typed);
    std::free(activeCM);
    activeCM = nullptr;
    printers.release();
    return get_rc();
}
