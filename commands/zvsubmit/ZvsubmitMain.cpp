#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <vector>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdStart.h"
#include "commands/zvsubmit/Zvsubmit.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvSubmit.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"

namespace {

constexpr const char* MONITOR = "/opt/zorvpkg/Zorv/scheduler/full/bin/zvstepnotify";
// How long -s waits for the next notification: a day, or twice the longest
// wall-clock limit of the job's steps when that is longer.
constexpr int64_t DAY_MS = 24LL * 3600 * 1000;
// How long a notifying peer may stay silent.
constexpr int RECV_MS = 10000;

Printer* out_printer = nullptr;
Printer* err_printer = nullptr;

Printer* make_printer(PrinterObj* to) {
    Printer* p = new ZvPrinter(to, 0x1);
    p->catalog("zorv.cat", "zvsubmit");
    p->get_ref();
    return p;
}

void use(Printer* p) { Printer::setDefPrinter(p); }

void release_printers() {
    for (Printer** p : {&out_printer, &err_printer}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
}

void usage() {
    dprintfx(0x83, 2, 19,
             "%1$s: Usage: zvsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n",
             MyName);
}

[[noreturn]] void usage_end(int status) {
    usage();
    release_printers();
    std::exit(status);
}

void help() {
    const char* t = "\t        ";
    dprintfx(0x83, 2, 144,
             "%1$s: Usage: zvsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n"
             "\n%2$sOptions:\n"
             "\n%2$s-H  Provides extended help information.\n"
             "\n%2$s-?  Provides a short usage message.\n"
             "\n%2$s-v  Outputs the name of the command, release number, service level,\n"
             "%2$sservice level date, and operating system used to build the command.\n"
             "\n%2$s-q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n%2$s-S  Specifies that the job is a scale-across job and should be scheduled to \n"
             "%2$srun on a set of resources from multiple clusters.\n"
             "\n%2$s-s  Specifies that the zvsubmit command will not exit until all steps of the \n"
             "%2$sjob have completed.\n"
             "\n%2$s-X  Specifies a blank-delimited list of cluster names or \n"
             "%2$sthe reserved word, any.\n"
             "%2$swhere:\n"
             "%2$s- a single cluster name indicates that the job is \n"
             "%2$sto be submitted to that cluster.\n"
             "%2$s- a list of multiple cluster names indicates that the\n"
             "%2$sjob is be submitted to one of the clusters specified\n"
             "%2$swith the installation exit CLUSTER_METRIC\n"
             "%2$schoosing from the list.\n"
             "%2$s- the reserved word, any, indicates that the job\n"
             "%2$sis to be submitted to any cluster defined by the\n"
             "%2$sinstallation exit CLUSTER_METRIC.\n"
             "\n%2$scmdfile\n"
             "\n%2$sIs the name of the job command file containing Zorvane commands.\n"
             "\n%2$s-   Specifies that Zorvane commands that would normally be in the\n"
             "%2$sjob command file are read from stdin. When entry is complete, press\n"
             "%2$sCtrl-D to end the input.\n"
             "\n%2$szvsubmit submits a job to Zorvane to be dispatched based upon job\n"
             "%2$srequirements in the job command file.\n"
             "\n%2$sYou can submit both Zorvane jobs and NQS jobs. To submit NQS jobs,\n"
             "%2$sthe job command file must contain the shell script to be submitted to\n"
             "%2$sthe NQS node.\n\n\n",
             MyName, t);
}

// Sets the variable of "NAME=value" text; setenv owns its copy, so a
// later value replaces this one without losing it.
int put(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return -1;
    return setenv(text.substr(0, eq).c_str(), text.c_str() + eq + 1, 1);
}

}  // namespace

int zvsubmit_main(int argc, char** argv) {
    MyName = "zvsubmit";
    out_printer = make_printer(new PrinterToStdout());
    err_printer = make_printer(new PrinterToStderr());
    use(err_printer);

    switch (zvsubmit_help_scan(argc, argv)) {
    case 'v':
        use(out_printer);
        print_version(MyName);
        release_printers();
        return 0;
    case 'H':
        help();
        release_printers();
        return 0;
    case '?': usage_end(0);
    default: break;
    }
    if (argc - 1 > 9) usage_end(1);
    put("ZV_CLUSTER_LIST=");
    put("ZV_CLUSTER_OPTION=");
    if (argc < 2) usage_end(1);
    SubmitArgs a;
    if (int st = zvsubmit_scan(argc, argv, a)) usage_end(st);

    int result = 0;
    char* temp = nullptr;
    std::string file = a.file;
    if (a.use_stdin) {
        temp = write_stdin();
        if (!temp) {
            release_printers();
            return ZVSUBMIT_FAILED;
        }
        if (!a.quiet)
            dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, temp);
        file = temp;
    } else if (file.empty()) {
        usage_end(1);
    }

    if (a.clusters && put(a.cluster_text) != 0) {
        dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                 "ZV_CLUSTER_LIST");
        result = -1;
    } else if (a.scale && put(a.option_text) != 0) {
        dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                 "ZV_CLUSTER_OPTION");
        result = -1;
    }

    StepListener listener;
    listener.is_cluster_peer = &zvsubmit_cluster_peer;
    if (a.wait && result == 0 && !listener.open(MyName)) result = -1;

    JobManagement* jm = nullptr;
    Job* job = nullptr;
    ZvError* err = nullptr;
    if (result != -1)
        result = zv_submit_xtnd(file.c_str(), &jm, &job, a.wait ? MONITOR : nullptr,
                                a.wait ? listener.monitor_arg().c_str() : nullptr, 10, nullptr, &err, 1);
    use(err_printer);
    if (err) {
        if (!a.quiet) {
            use(out_printer);
            err->explain(0, 1);
        }
        use(err_printer);
        err->explain(1, 1);
        delete err;
    }

    int steps = 0;
    std::string job_id;
    int64_t longest = 0;
    if (result != 0) {
        dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Zorvane.\n", MyName);
    } else {
        if (a.dump) print_job(job);
        steps = job->steps().stepCount();
        job_id = job->name().c_str();
        StepList::cursor_t c = nullptr;
        while (Step* s = job->steps().next(c)) longest = std::max(longest, s->stepVars()->wallClockLimit());
        if (!a.quiet) {
            use(out_printer);
            if (steps < 2)
                dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                         job->scheddHost.c_str(), job->number);
            else
                dprintfx(0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", MyName,
                         job->scheddHost.c_str(), job->number, steps);
        }
    }
    delete jm;
    if (temp) {
        rm_temp_file(temp);
        std::free(temp);
    }

    if (a.wait && result == 0 && steps > 0) {
        const int64_t wait_ms = std::max<int64_t>(DAY_MS, 2 * longest * 1000);
        const int accept_ms = static_cast<int>(std::min<int64_t>(wait_ms, INT32_MAX));
        if (listener.wait(steps, job_id, accept_ms, RECV_MS, MyName) != 0) result = -1;
    }
    release_printers();
    return result == 0 ? 0 : ZVSUBMIT_FAILED;
}
