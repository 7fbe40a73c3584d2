// The zvq driver: options, the query of each pass and its listing.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "commands/lib/ArgLists.h"
#include "commands/lib/Clusters.h"
#include "commands/lib/CmFile.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/TextLists.h"
#include "commands/lib/UserFormat.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

CommandPrinters printers;

// The fields of the standard listing (and of -p), in this system's
// specification codes.
const int kStandardFields[] = {ZV_JobNumber,      ZV_JobName,         ZV_JobScheddHost,  ZV_JobQueueDate,
                               ZV_JobCredential,  ZV_JobStepList,     ZV_StepId,         ZV_StepName,
                               ZV_StepNumber,     ZV_StepState,       ZV_StepFlags,      ZV_StepJobType,
                               ZV_StepUserPriority, ZV_StepQSysprio,  ZV_StepMachines,   ZV_StepStepVars,
                               ZV_StepPreemptDetail};

[[noreturn]] void refuse(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage(1);
    exit(1);
}

[[noreturn]] void msg_usage(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text, MyName);
    usage(1);
    exit(1);
}

[[noreturn]] void msg_exit(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text, MyName);
    exit(1);
}

ZvQueryJobs* new_query() {
    printers.use_severe();
    ZvQueryJobs* q = nullptr;
    try {
        q = new ZvQueryJobs();
    } catch (ZvError* e) {
        printers.use_out();
        e->explain(1);
        delete e;
        exit(1);
    }
    printers.use_out();
    return q;
}

void set_cluster_env(const char* name) {
    // setenv copies the text: nothing of ours is left in the environment.
    setenv("ZV_CLUSTER_LIST", name ? name : "", 1);
}

}  // namespace

int zvq_main(int argc, char** argv) {
    MyName = "zvq";
    printers.init(MyName);
    check_command_line(argc, argv);
    switch (help_pass(argc, argv)) {
    case '?': usage(0); exit(0);
    case 'H': extended_usage();
    case 'v': print_version(MyName); exit(0);
    default: break;
    }

    ZvQueryJobs* query = new_query();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        exit(1);
    }
    {
        string dir = ApiCommand::logDir();
        activeCM = ReadCmRec(dir.c_str());
        if (!activeCM) {
            string cm = ApiCommand::firstCentralManager();
            activeCM = cm.empty() ? nullptr : strdup(cm.c_str());
        }
    }
    {
        struct passwd pw, *res = nullptr;
        char buf[1024];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) query->parms().user_name = pw.pw_name;
    }

    // Second pass over the options.
    std::map<char, bool> given;
    auto had = [&](char c) { return given[c]; };
    char** jobs = nullptr;
    char** steps = nullptr;
    int njobs = 0, nsteps = 0;
    char** hosts = nullptr;
    char** hosts_typed = nullptr;
    int nhosts = 0;
    char** users = nullptr;
    char** classes = nullptr;
    char** rids = nullptr;
    // The lists are the command's until it returns.
    struct ListsFreed {
        char*** lists[7];
        ~ListsFreed() {
            for (char*** l : lists) FreeTextList(*l);
        }
    } lists_freed{{&jobs, &steps, &hosts, &hosts_typed, &users, &classes, &rids}};
    int codes[32];
    int ncodes = 0;
    int kind = 0, variant = 0;
    SimpleVector<string> cluster_list;
    bool joblist_given = false;

    ZvGetOpt opt(argc, argv, "DX^j^h^u^c^xdspblr!%f!%wR^W");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char c;
    while (opt.next(c) >= 0) {
        if (c == '?' || c == 'H' || c == 'v') continue;
        char** values = opt.list();
        char** cur = values;
        const bool is_joblist = c == '@' || c == 'j';
        auto conflict = [&](const char* read, const char* letters) {
            for (const char* l = letters; *l; ++l)
                if (had(*l)) {
                    char o[3] = {'-', *l, 0};
                    refuse(read, o);
                }
        };
        if (is_joblist) {
            if (joblist_given) msg_usage(14, 333, "%1$s: 2512-273 A job list can be specified only once.\n");
            if (had('u')) msg_exit(14, 334, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n");
            for (char l : {'c', 'R'})
                if (had(l)) {
                    char o[3] = {'-', l, 0};
                    dprintfx(0x83, 14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", MyName, o);
                    usage(1);
                }
            joblist_given = true;
            PROC_ID* ids = nullptr;
            int n = 0;
            if (!GetProcs2(&cur, &ids, &n) || n < 1 ||
                !CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs) || (nsteps < 1 && njobs < 1))
                msg_exit(14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
            FreeProcIds(ids);
            if (njobs == 0) {
                FreeTextList(jobs);
                jobs = nullptr;
            }
            if (nsteps == 0) {
                FreeTextList(steps);
                steps = nullptr;
            }
            ZvGetOpt::freelist(values);
            continue;
        }
        switch (c) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'R': {
            conflict("-R", "bspwd");
            if (joblist_given) {
                dprintfx(0x83, 14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", MyName, "-R");
                usage(1);
            }
            if (!values) msg_usage(14, 630, "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n");
            int nrids = 0;
            rids = GetStrings2(&cur, &nrids);
            if (!rids || !rids[0]) msg_exit(14, 631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n");
            break;
        }
        case 'b': conflict("-b", "sprfwdl"); break;
        case 'c': {
            if (had('s')) msg_usage(14, 324, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n");
            conflict("-c", "pwd");
            if (joblist_given) {
                dprintfx(0x83, 14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", MyName, "-c");
                usage(1);
            }
            if (!values) msg_usage(14, 325, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n");
            int n = 0;
            classes = GetStrings2(&cur, &n);
            if (n < 1) msg_exit(14, 326, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n");
            break;
        }
        case 'd':
            if (had('b')) refuse("-d", "-b");
            for (char l : {'r', 'l', 'f', 's', 'u', 'c', 'w', 'R', 'p'})
                if (had(l)) {
                    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                             MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
                    usage(1);
                }
            break;
        case 'f':
        case 'r': {
            if (c == 'f') conflict("-f", "lspxrwd");
            else conflict("-r", "lspxfwdb");
            int rc = GetUserFormatList(&cur, codes, static_cast<int>(sizeof codes / sizeof codes[0]), &ncodes);
            if (rc == -1 || ncodes < 1)
                msg_exit(14, 331, "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n");
            break;
        }
        case 'l': conflict("-l", "rfwdb"); break;
        case 'p': conflict("-p", "buxrfcwdRhs"); break;
        case 's': conflict("-s", "buxrfcwdRp"); break;
        case 'u': {
            if (had('s')) msg_usage(14, 319, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n");
            conflict("-u", "pw");
            if (joblist_given) msg_usage(14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n");
            if (!values) msg_usage(14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n");
            int n = 0;
            users = GetStrings2(&cur, &n);
            if (n < 1) msg_exit(14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n");
            break;
        }
        case 'h': {
            if (!values) msg_usage(14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n");
            char** typed_cur = values;
            hosts = GetHosts2(&cur, &nhosts);
            hosts_typed = GetHosts(&typed_cur, 0);
            if (nhosts < 1) msg_exit(14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n");
            break;
        }
        case 'w': conflict("-w", "lfspxrcRdb"); break;
        case 'x':
            for (char l : {'f', 'r', 's', 'p'})
                if (had(l)) msg_usage(14, 327, "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n");
            if (had('w')) refuse("-x", "-w");
            break;
        case 'X': {
            X_option = 1;
            GetClusters(&cur, ZvNetProcess::theConfig.get(), cluster_list);
            if (!LocalClusterStanza(ZvNetProcess::theConfig.get())) {
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                exit(0);
            }
            break;
        }
        default:
            usage(1);
        }
        given[c] = true;
        ZvGetOpt::freelist(values);
    }

    if (X_option) {
        FreeTextList(hosts);
        hosts = hosts_typed;
        hosts_typed = nullptr;
        if (had('x') || had('w')) refuse("-X", "-x or -w");
    }
    if (had('c') || joblist_given || had('R') || had('u') || had('h')) query_all_jobs = 0;
    if (had('d') && !had('x')) {
        dprintfx(0x83, 14, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName, "-d", "-x");
        exit(1);
    }
    if (had('x')) variant |= VARIANT_EXTENDED;
    if (had('s')) variant |= VARIANT_WHY_NOT;
    if (had('b')) variant |= VARIANT_TORUS;
    if (had('p')) variant |= VARIANT_PREEMPT;
    if (had('w')) variant = VARIANT_PGV;
    if (!variant) variant = VARIANT_PLAIN;
    if (had('l')) kind |= KIND_LONG;
    if (had('f')) kind |= KIND_CUSTOM;
    if (had('r')) kind |= KIND_RAW;
    if (had('d')) kind |= KIND_JCF;
    if (!kind) kind = variant == VARIANT_WHY_NOT ? KIND_LONG : KIND_STANDARD;
    if (had('h')) {
        Host_List = hosts;
        Host_List_len = nhosts;
    }
    auto one_of = [](int v, std::initializer_list<int> ok) {
        for (int o : ok)
            if (v == o) return true;
        return false;
    };
    if (!one_of(kind, {1, 2, 4, 8, 64}) || !one_of(variant, {1, 2, 4, 64, 128, 256})) InternalErrors();
    if (had('s') && !joblist_given) msg_usage(14, 320, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n");
    if (had('p') && !joblist_given) msg_usage(14, 341, "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n");
    if (joblist_given && had('h') && !had('s') && !had('w'))
        msg_usage(14, 337, "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n");
    if (had('w') && had('h')) {
        if (!joblist_given) msg_usage(14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n");
        if (nhosts > 1) msg_usage(14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n");
        if (njobs > 0) msg_usage(14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n");
        if (nsteps > 1) msg_usage(14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n");
    }
    string local_cluster_name;
    if (const ZvStanza* local = LocalClusterStanza(ZvNetProcess::theConfig.get())) {
        local_cluster_name = local->name();
        cluster_name = local_cluster_name;
    }
    if (had('s') && !X_option) {
        delete query;
        Process_ZVQDS_Query(jobs, njobs, steps, nsteps, had('l'));
        exit(0);
    }
    if (had('x')) schedd_query = 1;

    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping) {
        init_default_disp_recs();
        first_trip = 1;
        set_cluster_env("");
        if (cluster_list.size() > 0) {
            cluster_name = cluster_list[cluster_index++];
            set_cluster_env(cluster_name.c_str());
            if (cluster_index >= cluster_list.size()) keep_looping = false;
        } else {
            keep_looping = false;
        }
        if (X_option) dprintfx(0x83, 1, 135, "===== Cluster %1$s =====\n\n", cluster_name.c_str());
        if (variant == VARIANT_EXTENDED) {
            SCHEDD_RECORD** recs = CreateScheddRecords(jobs, steps, joblist_given ? nullptr : hosts);
            if (!recs) exit(1);
            bool failed = false;
            for (int i = 0; recs[i]; i++) {
                SCHEDD_RECORD* r = recs[i];
                ZvQueryJobs* q = new_query();
                if (r->job_list) q->setRequest(ZvQueryJobs::QUERY_JOBID, r->job_list, 0, 0);
                if (r->step_list) q->setRequest(ZvQueryJobs::QUERY_STEPID, r->step_list, 0, 0);
                if (!r->job_list && !r->step_list) {
                    if (users) q->setRequest(ZvQueryJobs::QUERY_USER, users, 0, 0);
                    if (classes) q->setRequest(ZvQueryJobs::QUERY_CLASS, classes, 0, 0);
                    if (rids) q->setRequest(ZvQueryJobs::QUERY_RESERVATION_ID, rids, 0, 0);
                    if (!users && !classes && !rids) q->setRequest(ZvQueryJobs::QUERY_ALL, nullptr, 0, 0);
                }
                printers.use_null();
                int count = 0, status = 0;
                Job* j = q->getObjs(ZvQueryJobs::DAEMON_SCHEDD, r->schedd_host, &count, &status);
                printers.use_out();
                if (j && count > 0) DisplayJobInfo(q, j, count, nullptr, 0, kind, VARIANT_EXTENDED);
                else if (status < 0 && status != ZvQueryJobs::STATUS_NO_OBJECTS) {
                    // A schedd that cannot answer makes the run fail.
                    failed = true;
                    if (Cmd_Debug) zv_error(nullptr, 1);
                }
                delete q;
            }
            FreeScheddRecords(recs);
            if (failed) set_rc(1);
            if (TotalJobSteps_zvqx > 0 && kind != KIND_JCF) {
                NewLine();
                PrintTotals(TotalJobSteps_zvqx, WaitingJobSteps_zvqx, PendingJobSteps_zvqx, RunningJobSteps_zvqx,
                            HeldJobSteps_zvqx, PreemptedJobSteps_zvqx);
            } else if (TotalJobSteps_zvqx == 0) {
                dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
            }
            continue;
        }
        if (variant == VARIANT_PGV) {
            if (!ZvNetProcess::theConfig->cluster().enforce_resources()) {
                dprintfx(3, "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
            } else if (!joblist_given) {
                query->setRequest(ZvQueryJobs::QUERY_ALL, nullptr, 0, 0);
                ProcessJobsForPgvStat(query);
            } else if (!had('h')) {
                if (nsteps > 0) query->setRequest(ZvQueryJobs::QUERY_STEPID, steps, 0, 0);
                if (njobs > 0) query->setRequest(ZvQueryJobs::QUERY_JOBID, jobs, 0, 0);
                ProcessJobsForPgvStat(query);
            } else if (nsteps > 0) {
                ProcessPgvStat(hosts, steps);
            }
            delete query;
            printers.release();
            exit(get_rc());
        }
        if (joblist_given) {
            if (had('s')) query->setRequest(ZvQueryJobs::QUERY_WHY_NOT, nullptr, 0, 0);
            if (njobs > 0) query->setRequest(ZvQueryJobs::QUERY_JOBID, jobs, 0, 0);
            if (nsteps > 0) query->setRequest(ZvQueryJobs::QUERY_STEPID, steps, 0, 0);
        } else if (!had('R') && !had('c') && !had('u') && !had('h')) {
            query->setRequest(ZvQueryJobs::QUERY_ALL, nullptr, 0, 0);
        } else {
            if (hosts) query->setRequest(ZvQueryJobs::QUERY_HOST, hosts, 0, 0);
            if (users) query->setRequest(ZvQueryJobs::QUERY_USER, users, 0, 0);
            if (classes) query->setRequest(ZvQueryJobs::QUERY_CLASS, classes, 0, 0);
            if (rids) query->setRequest(ZvQueryJobs::QUERY_RESERVATION_ID, rids, 0, 0);
        }
        if (kind == KIND_STANDARD) {
            for (int f : kStandardFields) query->parms().requested_fields.insert(f);
            if (variant == VARIANT_PREEMPT) query->parms().requested_fields.insert(ZV_StepPreemptHistory);
        }
        int count = 0, status = 0;
        Job* j = query->getObjs(ZvQueryJobs::DAEMON_CM, activeCM, &count, &status);
        if (!j && status < 0 && status != ZvQueryJobs::STATUS_NO_OBJECTS) {
            if (X_option) zv_error(nullptr, 1);
            if (X_option && cluster_name != local_cluster_name)
                dprintfx(0x83, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                         MyName, "Zorv_negotiator", cluster_name.c_str());
            else
                dprintfx(0x83, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                         MyName, "Zorv_negotiator", activeCM ? activeCM : "");
            set_rc(1);
            // The same query object serves the next pass.
            query->setRequest(0, nullptr, 0, 0);
            query->parms().requested_fields.clear();
            FreeQueryStatusLines();
            continue;
        }
        if (had('s')) {
            // Why-not-running across clusters: the central managers' own
            // evaluation comes back as the library's messages.
            zv_error(nullptr, 1);
            query->freeObjs();
            continue;
        }
        if (j && count > 0) DisplayJobInfo(query, j, count, codes, ncodes, kind, variant);
        else dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        query->freeObjs();
        FreeQueryStatusLines();
        if (keep_looping) {
            delete query;
            query = new_query();
            dprintfx(3, "\n\n");
        }
    }
    delete query;
    if (Host_List == hosts) {
        Host_List = nullptr;
        Host_List_len = 0;
    }
    printers.release();
    return get_rc();
}
