// A tiny command on the command support library: the common start, the
// process object with its configuration checks, the active central manager,
// one option pass. Used by the tests of the library.
//
//   zvcmdtest [-?] [-H] [-v] [-X cluster_list] [-u user_list] [job_list]
#include <cstdlib>

#include "commands/lib/ArgLists.h"
#include "commands/lib/Clusters.h"
#include "commands/lib/CmFile.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

CommandPrinters printers;

[[noreturn]] void usage(int rc) {
    dprintfx(0x83, 1, 41, "Usage: %1$s [-?] [-H] [-v] [-X cluster_list] [-u user_list] [job_list]\n", MyName);
    std::exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvcmdtest";
    printers.init(MyName);
    // This comes before the help pass, so a non-ASCII argument ends the command even when -v or -?
    // is given.
    check_command_line(argc, argv);

    switch (help_pass(argc, argv)) {
    // usage() does not return, so control cannot run on into the next case.
    case '?': usage(0);
    case 'H':
        dprintfx(3, "%s: a test command of the command support library.\n", MyName);
        std::exit(0);
    case 'v':
        print_version(MyName);
        std::exit(0);
    default: break;
    }

    // Messages printed while the process object is built are dropped. Each path below must switch
    // back to the output printer before it has something to say.
    printers.use_null();
    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        // Without this switch the explanation would go to the null printer.
        printers.use_out();
        e->explain(1);
        delete e;
        std::exit(1);
    }
    printers.use_out();
    // A missing configuration raises no exception. It shows only as a null theConfig.
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(1);
    }
    string log_dir = ApiCommand::logDir();
    char* cm = ReadCmRec(log_dir.c_str());
    // The fallback is duplicated so that cm is a heap string in both cases and the single free at
    // the end fits either.
    if (!cm) cm = strdupx(ApiCommand::firstCentralManager().c_str());

    ZvGetOpt opt(argc, argv, "X^u^");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    SimpleVector<string> clusters(0, 5);
    char letter = 0;
    while (opt.next(letter) != -1) {
        char** words = opt.list();
        // The parsers get the address of a second pointer and may move it, while words keeps the
        // start that freelist needs.
        char** cursor = words;
        switch (letter) {
        case 'X':
            GetClusters(&cursor, ZvNetProcess::theConfig.get(), clusters);
            break;
        case 'u': {
            int n = 0;
            char** users = GetStrings2(&cursor, &n);
            dprintfx(3, "users: %d\n", n);
            FreeTextList(users);
            break;
        }
        case ZvGetOpt::BARE_WORDS: {
            PROC_ID* ids = nullptr;
            char **steps = nullptr, **jobs = nullptr;
            int n = 0, ns = 0, nj = 0;
            // The step and job lists are built only if the words were read as ids. For "h.12
            // h.12.3" the steps are printed first, so h.12.3 appears before h.12.
            if (!GetProcs2(&cursor, &ids, &n) || !CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj)) {
                ZvGetOpt::freelist(words);
                FreeProcIds(ids);
                std::exit(1);
            }
            for (char** p = steps; *p; ++p) dprintfx(3, "step %s\n", *p);
            for (char** p = jobs; *p; ++p) dprintfx(3, "job %s\n", *p);
            FreeTextList(steps);
            FreeTextList(jobs);
            FreeProcIds(ids);
            break;
        }
        default:
            // The list has to be freed first because usage() does not come back.
            ZvGetOpt::freelist(words);
            usage(1);
        }
        ZvGetOpt::freelist(words);
    }
    // Clusters are only collected in the loop, so their lines follow the step, job and user lines
    // wherever -X stood.
    for (int i = 0; i < clusters.size(); ++i) dprintfx(3, "cluster %s\n", clusters[i].c_str());

    dprintfx(3, "%s: central manager %s\n", MyName, cm);
    std::free(cm);
    printers.release();
    // The exit status is the code kept by the library, not a fixed 0.
    return get_rc();
}
