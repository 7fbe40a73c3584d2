// zvrmres: asks the central manager to cancel reservations, named by id
// ("all": every one the caller may remove) or selected by owners, groups,
// hosts or base partitions, with a time window for recurring ones.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "commands/lib/ResCommands.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/api/ZvReservationChange.h"
#include "zvapi/model/reservation/Reservation.h"

namespace {

void usage() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(3,
             " { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist ] [ -g grouplist ] [ -h all | "
             "-h hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist } } }\n");
}

void line(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text);
    dprintfx(3, "\n");
}

void help() {
    usage();
    line(1, 61, "Options:");
    line(1, 63, " -?  Provides a short usage message.");
    line(1, 62, " -H  Provides extended help information.");
    line(1, 119, " -v  Outputs the name of the command, release number, service level, service level date, and operating system used to build the command.");
    line(1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
    line(48, 8, " -b  Specifies the begin of the time window of the occurrences to remove.");
    line(48, 9, " -e  Specifies the end of the time window of the occurrences to remove.");
    line(48, 2, " -u  Removes the reservations owned by the listed users.");
    line(48, 3, " -g  Removes the reservations owned by the listed groups.");
    line(48, 4, " -h  Removes the reservations that hold the listed hosts.");
    line(48, 6, " -B  Removes the reservations that hold the listed base partitions.");
    line(48, 7, " -R  Removes the listed reservations, or all of them.");
    line(42, 19, "     The reservation is [host.]rid[.r[.oid]].");
}

[[noreturn]] void usage1() { usage_exit(1); }

void msg_time() {
    dprintfx(0x83, 49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

void msg_id_form() {
    dprintfx(0x83, 47, 6,
             "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
             "[host.]rid[r[.oid]].\n",
             MyName);
}

// One or two words joined by a blank, which must be a time with ':'.
char* time_of(char** words, int64_t& value) {
    int n = TextListCount(words);
    if (n < 1 || n > 2) return nullptr;
    std::string t = std::string(words[0]) + (n == 2 ? std::string(" ") + words[1] : "");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    value = cvt_dateTime_to_utc(t.c_str());
    if (value < 0 || t.find(':') == std::string::npos) return nullptr;
    return strdup(t.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    reservation_command_start("zvrmres", argc, argv, &usage, &help);

    int quiet = 0;
    char *begin = nullptr, *end = nullptr;
    int64_t begin_t = 0, end_t = 0;
    char **ids = nullptr, **users = nullptr, **groups = nullptr, **hosts = nullptr, **bps = nullptr;
    bool occurrence_named = false;
    ZvGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
    if (opt.check_valid_optlist() != 0) usage1();
    char letter = 0;
    while (opt.next(letter) != -1) {
        switch (letter) {
        case 'q': quiet = 1; break;
        case 'b':
        case 'e': {
            char** words = opt.list();
            char*& out = letter == 'b' ? begin : end;
            std::free(out);
            out = time_of(words, letter == 'b' ? begin_t : end_t);
            ZvGetOpt::freelist(words);
            if (!out) {
                msg_time();
                usage1();
            }
            break;
        }
        case 'u':
        case 'g': {
            if (opt.listsize() == 0) {
                msg_no_value_short(letter == 'u' ? "userlist" : "grouplist", letter == 'u' ? "-u" : "-g");
                usage1();
            }
            char**& out = letter == 'u' ? users : groups;
            ZvGetOpt::freelist(out);
            out = opt.list();
            if (!valid_name_list(out)) {
                if (letter == 'u') msg_user_list();
                else msg_group_list();
                usage1();
            }
            break;
        }
        case 'h':
            if (bps) {
                msg_not_compatible("-B", "-h");
                usage1();
            }
            if (opt.listsize() == 0) {
                dprintfx(0x83, 14, 317,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         MyName);
                usage1();
            }
            ZvGetOpt::freelist(hosts);
            hosts = opt.list();
            if (!valid_name_list(hosts)) {
                msg_host_list();
                usage1();
            }
            break;
        case 'B':
            if (hosts) {
                msg_not_compatible("-B", "-h");
                usage1();
            }
            if (opt.listsize() == 0) {
                dprintfx(0x83, 45, 3,
                         "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required "
                         "with the -B option.\n",
                         MyName);
                usage1();
            }
            ZvGetOpt::freelist(bps);
            bps = opt.list();
            if (!valid_name_list(bps)) {
                dprintfx(0x83, 45, 4,
                         "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition "
                         "names.\n",
                         MyName);
                std::exit(1);
            }
            break;
        case 'R': {
            if (ids) usage1();
            if (opt.listsize() == 0) {
                msg_no_value_short("reservationlist", "-R");
                usage1();
            }
            ids = opt.list();
            if (std::strcmp(ids[0], "all") == 0) {
                if (ids[1]) usage1();
                break;
            }
            for (char** p = ids; *p; ++p) {
                int type = parseReservationIdType(*p);
                if (type == 4) {
                    msg_id_form();
                    usage1();
                }
                if (type == 3) occurrence_named = true;
            }
            break;
        }
        default: usage1();
        }
    }
    if (occurrence_named && (begin || end)) {
        msg_id_form();
        usage1();
    }
    if (begin && !end) {
        msg_time();
        usage1();
    }
    if (begin && end && end_t <= begin_t) {
        msg_time();
        usage1();
    }
    if (!begin && !end && !users && !groups && !hosts && !bps && !ids) usage1();

    ZV_remove_reservation_param record;
    if (zv_init_remove_reservation_param(ZV_API_VERSION, &record) != 0)
        dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                 "zv_remove_reservation()", reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID));
    record.ID = ids;
    record.user_list = users;
    record.group_list = groups;
    record.host_list = hosts;
    record.bg_bp_list = bps;
    record.begin_time = begin;
    record.end_time = end;
    ZvError* err = nullptr;
    int rc = zv_remove_reservation_xtnd(ZV_API_VERSION, &err, &record);
    if (rc == 0) {
        if (!quiet)
            dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                     MyName);
    } else {
        zv_error(&err, 1);
        report_reservation_failure(rc, "zv_remove_reservation()",
                                   "%1$s: 2512-867 Unable to complete the request. zv_remove_reservation() returns "
                                   "%2$s.\n",
                                   45, 22);
    }
    ZvGetOpt::freelist(ids);
    ZvGetOpt::freelist(users);
    ZvGetOpt::freelist(groups);
    ZvGetOpt::freelist(hosts);
    ZvGetOpt::freelist(bps);
    std::free(begin);
    std::free(end);
    JobPrinters.release();
    return rc < 0 ? 1 : 0;
}
