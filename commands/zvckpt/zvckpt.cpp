// zvckpt: asks the schedd of a running job step to checkpoint it, then
// optionally to terminate it or put it on user hold.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvSubmit.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

constexpr int REFUSED = 255;

void usage() { dprintfx(0x83, 6, 23, "Usage: zvckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n"); }

void help() {
    usage();
    dprintfx(0x83, 6, 24,
             "\n"
             "\t        Options:\n"
             "\n"
             "\t        -?  Provides a short usage message.\n"
             "\n"
             "\t        -H  Provides extended help information.\n"
             "\n"
             "\t        -v  Outputs the name of the command, release number, service level,\n"
             "\t        service level date, and operating system used to build the command.\n"
             "\n"
             "\t        -k  Specifies that the job step is to be terminated after a successful\n"
             "\t        checkpoint.\n"
             "\n"
             "\t        -u  Specifies that the job step is to be put on user hold after a\n"
             "\t        successful checkpoint.\n"
             "\n"
             "\t        -r  Used to specify that the command is to return without waiting for\n"
             "\t        the checkpoint to complete. When using this flag no success/failure\n"
             "\t        information will be available to the command.\n"
             "\n"
             "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             "\t        jobstep\n"
             "\n"
             "\t        Is the name of a job step to be checkpointed using the\n"
             "\t        form host.jobid.stepid\n"
             "\t        host   : the name of machine to which the job was submitted.\n"
             "\t        The default is the local machine.\n"
             "\t        jobid  : the job ID assigned to the job when it was submitted\n"
             "\t        using the zvsubmit command. jobid is required.\n"
             "\t        stepid : the step ID assigned to the job when it was submitted\n"
             "\t        using the zvsubmit command. stepid is required.\n");
}

ZvCkptParms* parms = nullptr;

[[noreturn]] void end(int status) {
    if (parms) {
        std::free(parms->step);
        if (parms->result) std::free(parms->result->error_text);
        delete parms->result;
        delete parms;
    }
    JobPrinters.release();
    std::exit(status);
}

[[noreturn]] void usage_end(int status) {
    usage();
    end(status);
}

void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvckpt";
    job_request_start(argc, argv, REFUSED);
    parms = new (std::nothrow) ZvCkptParms;
    if (parms) parms->result = new (std::nothrow) ZvCkptResult;
    if (!parms || !parms->result) {
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        end(REFUSED);
    }
    parms->version = ZV_API_VERSION;
    parms->fixed = 2;
    for (int i = 0; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage_end(0);

    int quiet = 0, k_seen = 0, u_seen = 0;
    int c;
    while ((c = getopt(argc, argv, "kurvq?H")) != -1) {
        switch (c) {
        case 'k':
            if (u_seen) {
                incompatible("-k", "-u");
                usage_end(REFUSED);
            }
            k_seen = 1;
            parms->action = 1;
            break;
        case 'u':
            if (k_seen) {
                incompatible("-u", "-k");
                usage_end(REFUSED);
            }
            u_seen = 1;
            parms->action = 2;
            break;
        case 'r': parms->wait = 0; break;
        case 'q': quiet = 1; break;
        case 'v':
            print_version(MyName);
            end(0);
        case 'H':
            help();
            end(0);
        default: usage_end(REFUSED);
        }
    }
    if (argc - optind != 1) usage_end(REFUSED);
    parms->step = strdupx(argv[optind]);
    const char* step = parms->step;

    try {
        ApiCommand::create(1);
    } catch (ZvError* e) {
        e->explain(1);
        delete e;
        end(1);
    }
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        end(REFUSED);
    }
    // Refused on the main scale-across cluster, with a failure status.
    if (isScaleAcrossMain()) {
        dprintfx(0x83, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 MyName);
        end(REFUSED);
    }
    if (!zv_is_Ostavo() && !ZvNetProcess::theConfig->cluster().get_bool("QUARREX_ENABLEMENT")) {
        dprintfx(1,
                 "This command is not available since the value of the QUARREX_ENABLEMENT configuration keyword is "
                 "FALSE.\n");
        end(REFUSED);
    }
    if (!quiet) {
        if (parms->wait)
            dprintfx(0x83, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                     "before returning.\n",
                     MyName, MyName, step);
        else
            dprintfx(0x83, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                     "returning.\n",
                     MyName, MyName, step);
    }
    const int rc = zv_ckpt(parms);
    putenv(strdupx("ZV_CLUSTER_LIST="));
    const char* text = parms->result->error_text ? parms->result->error_text : "";
    if (parms->wait) {
        if (rc == 0 && !parms->failed) {
            if (!quiet) dprintfx(0x83, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", MyName, step);
            end(0);
        }
        if (rc == 1) {
            if (!quiet)
                dprintfx(0x83, 6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n",
                         MyName, step);
            end(1);
        }
        dprintfx(0x83, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
                 MyName, step, text);
        end(REFUSED);
    }
    if (rc == 0) {
        if (!quiet)
            dprintfx(0x83, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                     MyName, step);
        end(0);
    }
    dprintfx(0x83, 6, 19,
             "%1$s: 2512-844 Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n", MyName,
             step, text);
    end(REFUSED);
}
