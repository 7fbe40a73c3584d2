// The zvclass driver: the options, the cluster passes of -X and the class
// query of each pass.
#include <cstdlib>
#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/Clusters.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "commands/zvclass/Zvclass.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvQueryClasses.h"
#include "zvapi/net/ZvNetProcess.h"

int Verbose = 0;
int W_option = 0;
int Cmd_Debug = 0;
char** Selected_Classes = nullptr;
ZvQueryClasses* queryObject = nullptr;
ZvClassInfo* a_class = nullptr;
int obj_count = 0, err_code = 0, rc = 0;
nl_catd catd = reinterpret_cast<nl_catd>(-1);
Vector<string>* classes_with_maxvalue_limited_by_max_starters = nullptr;
Vector<string>* classes_with_freevalue_limited_by_max_starters = nullptr;
Vector<string>* classes_with_freevalue_limited_by_max_jobs = nullptr;
DISPLAY_RECORD dispRecs[ZVCLASS_COLUMNS];

namespace {

CommandPrinters printers;

const char* const kUsage =
    "%1$s: Usage: zvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

void usage() { dprintfx(0x83, 7, 1, kUsage, MyName); }

void extended_usage() {
    dprintfx(0x83, 7, 2,
             "%1$s: Usage: zvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n"
             "\n"
             "Options:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level,\n"
             "        service level date, and operating system used to build it.\n"
             "    -W  Widens the columns of tabular output to the widest entry.\n"
             "    -l  Specifies that a long listing be generated for each class\n"
             "        (the standard listing otherwise).\n"
             "    -X  Takes a blank-delimited list of clusters, or all, on which the\n"
             "        command is executed.\n"
             "    -c  Takes a blank-delimited list of classes (all classes when none\n"
             "        is given); it sets the class list apart when -X is used too.\n",
             MyName);
}

// The process object, its configuration read; a broken configuration ends
// the command with 1 and a missing one with its message and 1.
void create_process() {
    if (ApiProcess::theApiProcess) return;
    printers.use_null();
    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        printers.use_out();
        e->explain(1);
        delete e;
        exit(1);
    }
    printers.use_out();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        exit(1);
    }
}

char** copy_list(char** words) {
    if (!words) return nullptr;
    char** cursor = words;
    char** out = GetStrings(&cursor);
    if (!out) OutOfMemory();
    return out;
}

void set_classes(char** words) {
    FreeTextList(Selected_Classes);
    Selected_Classes = copy_list(words);
}

}  // namespace

int ZvclassMain(int argc, char** argv) {
    MyName = "zvclass";
    printers.init(MyName);
    catd = printers.catd;
    check_command_line(argc, argv);

    SimpleVector<string> clusters(0, 5);
    bool multicluster = false;
    bool c_given = false;
    ZvGetOpt opt(argc, argv, "?HvlDc^X^W");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter;
    while (opt.next(letter) >= 0) {
        switch (letter) {
        case '?':
            printers.use_out();
            usage();
            exit(0);
        case 'H':
            printers.use_out();
            extended_usage();
            exit(0);
        case 'v':
            printers.use_out();
            print_version(MyName);
            exit(0);
        case 'l': Verbose = 1; break;
        case 'W': W_option = 1; break;
        case 'D': Cmd_Debug = 1; break;
        case 'c': {
            c_given = true;
            char** words = opt.list();
            if (words) set_classes(words);
            ZvGetOpt::freelist(words);
            break;
        }
        case ZvGetOpt::BARE_WORDS: {
            char** words = opt.list();
            if (!c_given) {
                if (Selected_Classes) {
                    ZvGetOpt::freelist(words);
                    usage();
                    exit(1);
                }
                set_classes(words);
            }
            ZvGetOpt::freelist(words);
            break;
        }
        case 'X': {
            create_process();
            const ZvConfig* cfg = ZvNetProcess::theConfig.get();
            char** words = opt.list();
            if (words) {
                char** cursor = words;
                GetClusters(&cursor, cfg, clusters);
            }
            ZvGetOpt::freelist(words);
            if (!LocalClusterStanza(cfg)) {
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                exit(0);
            }
            multicluster = true;
            break;
        }
        default:
            usage();
            exit(1);
        }
    }

    classes_with_maxvalue_limited_by_max_starters = new Vector<string>(0, 5);
    classes_with_freevalue_limited_by_max_starters = new Vector<string>(0, 5);
    classes_with_freevalue_limited_by_max_jobs = new Vector<string>(0, 5);
    create_process();
    printers.use_out();

    int next = 0;
    bool last = false;
    while (!last) {
        if (multicluster) {
            // setenv copies: the environment never points into our text.
            setenv("ZV_CLUSTER_LIST", "", 1);
            string name;
            if (clusters.size() == 0) {
                const ZvStanza* local = LocalClusterStanza(ZvNetProcess::theConfig.get());
                name = local ? local->name() : string();
                last = true;
            } else {
                name = clusters[next++];
                setenv("ZV_CLUSTER_LIST", name.c_str(), 1);
                last = next >= clusters.size();
            }
            dprintfx(0x83, 1, 135, "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
        } else {
            last = true;
        }
        queryObject = new ZvQueryClasses();
        rc = Selected_Classes ? queryObject->setRequest(ZvQueryClasses::QUERY_CLASS, Selected_Classes, 0, 0)
                              : queryObject->setRequest(ZvQueryClasses::QUERY_ALL, nullptr, 0, 0);
        if (rc != 0) {
            ZvError* e = nullptr;
            zv_error(&e, 1);
            InternalErrors();
        }
        init_default_disp_recs();
        DisplayClassInformation();
        if (!last) dprintfx(3, "\n\n");
    }
    Printer::setDefPrinter(nullptr);
    printers.release();
    return get_rc();
}
