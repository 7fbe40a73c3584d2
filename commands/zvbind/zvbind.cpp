// zvbind: binds job steps to a reservation, or unbinds them from whatever
// reservation they are bound to or ask for.
#include <cstdlib>
#include <strings.h>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "commands/lib/ResCommands.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/reservation/Reservation.h"

namespace {

void usage() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(3, " { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } jobsteplist }\n");
}

void help() {
    usage();
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 119, " -v  Outputs the name of the command, release number, service level, service level date, and operating system used to build the command.");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 72, " -m  Specifies binding method: soft or firm.");
    dprintfx(3, "\n");
    dprintfx(0x83, 46, 3, " -r  Unbinds the job steps from their reservations.");
    dprintfx(3, "\n");
    dprintfx(0x83, 46, 7, " -R  Binds the job steps to the reservation [host.]rid[r[.oid]].");
    dprintfx(3, "\n");
    dprintfx(0x83, 46, 5, " jobsteplist  The job steps, each [host.]jobid[.stepid].");
    dprintfx(3, "\n");
}

[[noreturn]] void usage1() { usage_exit(1); }

}  // namespace

int main(int argc, char** argv) {
    reservation_command_start("zvbind", argc, argv, &usage, &help);

    int quiet = 0, method = 0;
    bool unbind = false, bind = false;
    char* id = nullptr;
    char** steps = nullptr;
    ZvGetOpt opt(argc, argv, "qm:rR:");
    if (opt.check_valid_optlist() != 0) usage1();
    char letter = 0;
    while (opt.next(letter) != -1) {
        switch (letter) {
        case ZvGetOpt::BARE_WORDS:
            ZvGetOpt::freelist(steps);
            steps = opt.list();
            break;
        case 'q': quiet = 1; break;
        case 'r': unbind = true; break;
        case 'R':
            bind = true;
            std::free(id);
            id = opt.value();
            if (!id) {
                dprintfx(0x83, 47, 2,
                         "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps to "
                         "a reservation.\n",
                         MyName);
                usage1();
            }
            if (parseReservationIdType(id) == 4) {
                dprintfx(0x83, 47, 6,
                         "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in "
                         "the format [host.]rid[r[.oid]].\n",
                         MyName);
                usage1();
            }
            break;
        case 'm': {
            char* v = opt.value();
            if (!v) break;  // no value: the option is ignored
            if (strcasecmp(v, "firm") == 0) method = RESERVATION_FIRM;
            else if (strcasecmp(v, "soft") == 0) method = RESERVATION_SOFT;
            else {
                std::free(v);
                dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
                usage1();
            }
            std::free(v);
            break;
        }
        default: usage1();
        }
    }
    if (unbind == bind) usage1();
    if (!steps || !steps[0]) {
        dprintfx(0x83, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 MyName);
        usage1();
    }
    ZV_bind_param record;
    record.jobsteplist = steps;
    record.ID = bind ? id : nullptr;
    record.unbind = unbind ? 1 : 0;
    record.binding_method = method;
    ZV_bind_param* p = &record;
    ZvError* err = nullptr;
    int rc = zv_bind(ZV_API_VERSION, &err, &p);
    if (rc == 0) {
        if (!quiet) {
            if (bind)
                dprintfx(0x83, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Zorvane.\n",
                         MyName, id);
            else
                dprintfx(0x83, 46, 2,
                         "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                         "Zorvane.\n",
                         MyName);
        }
    } else {
        zv_error(&err, 1);
        if (rc == RESERVATION_REQUEST_NOT_RECEIVED) {
            report_reservation_failure(rc, "zv_bind()", "", 45, 29);
        } else {
            dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "zv_bind()", reservation_rc(rc));
            if (bind)
                dprintfx(0x83, 47, 3, "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                         MyName, id);
            else
                dprintfx(0x83, 47, 4,
                         "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their "
                         "respective reservations.\n",
                         MyName);
        }
    }
    ZvGetOpt::freelist(steps);
    std::free(id);
    JobPrinters.release();
    return rc < 0 ? 1 : 0;
}
