// zvrunscheduler: asks the central manager for a scheduling pass now.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

void usage() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 44, " {");
    dprintfx(0x83, 1, 48, " -?");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 46, " -H");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 49, " -v");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 65, "-q");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x83, 1, 45, " }");
    dprintfx(3, "\n");
}

void help() {
    usage();
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 119,
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(3, "\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvrunscheduler";
    job_usage = &usage;
    job_request_start(argc, argv, 1);
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage_exit(0);

    int quiet = 0;
    int c;
    while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'v': print_version(MyName); std::exit(0);
        case 'H': help(); std::exit(0);
        default: usage_exit(FAILED);
        }
    }

    api_command_start(FAILED, FAILED);

    ZvError* err = nullptr;
    if (zv_run_scheduler(ZV_API_VERSION, &err) == 0) {
        if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorvane.\n", MyName);
        JobPrinters.release();
        return 0;
    }
    zv_error(&err, 1);
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorvane.\n", MyName);
    JobPrinters.release();
    return FAILED;
}
