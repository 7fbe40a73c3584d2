// zvmkres: asks the central manager to make an advance reservation.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "commands/lib/ResCommands.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// Calls that start with 0x83 carry two numbers before the text, while those that start with 3 go
// straight to the text. The option list is plain text and has to be kept in step with the option
// string given to ZvGetOpt in main.
void usage() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(3,
             " { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h hostlist | "
             "-j jobstep | -f job_command_file | -c number_of_jx_cnodes | -F host_file } [ -U userlist ] "
             "[ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] "
             "[ -e expiration ] }\n");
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
    dprintfx(0x83, 44, 17, " -t  Specifies the start time: [mm/dd[/[cc]yy] ]HH:MM, or a recurring schedule 'minute hour day_of_month month day_of_week [first-occurrence time]'.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 3, " -d  Specifies the duration of the reservation in minutes.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 4, " -n  Specifies the number of nodes to reserve.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 5, " -h  Specifies a list of hosts to reserve; free reserves every available host.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 6, " -j  Specifies a job step whose machines are reserved: [host.]jobid.stepid.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 15, " -F  Specifies a file of host names to reserve.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 8, " -U  Specifies users who may use the reservation.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 9, " -G  Specifies groups whose members may use the reservation.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 10, " -s  yes: other steps may use the reservation when no bound step can.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 11, " -i  yes: the reservation is removed when it becomes idle.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 12, " -g  Specifies the group that owns the reservation.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 18, " -m  Specifies the binding method: soft or firm.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 19, " -e  Specifies the expiration of a recurring reservation: [mm/dd[/[cc]yy] ]HH:MM.");
    dprintfx(3, "\n");
    dprintfx(0x83, 44, 13, "     A request that times out may still be granted; use zvqres to check.");
    dprintfx(3, "\n");
}

// Callers go on to use a checked value with no else branch, so this must not return. The noreturn
// mark promises that to the compiler, which makes it a requirement on usage_exit.
[[noreturn]] void usage1() { usage_exit(1); }

}  // namespace

// Works in three stages: the loop reads options into locals, the tests after it check
// combinations, and only then is the record filled and sent. Combinations wait for the end of the
// loop because options may come in any order, for example -e before -t.
int main(int argc, char** argv) {
    reservation_command_start("zvmkres", argc, argv, &usage, &help);

    int quiet = 0, duration = 0, data_type = 0, mode = 0, provision = 0;
    bool have_d = false, have_t = false, have_m = false;
    int count = 0;
    char** words = nullptr;  // -t
    char** hosts = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    char* text_data = nullptr;  // -j, -F, -f
    char* owning_group = nullptr;
    char* machine_type = nullptr;
    bool have_e = false;
    char** expiration = nullptr;  // -e
    // A recurring start: the crontab text and the first occurrence's time.
    std::string schedule, first;

    // Letters followed by ^ are read below with opt.list() and released with freelist; those
    // followed by : are read with opt.value() and released with std::free. Moving a letter between
    // the groups means changing both.
    ZvGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:PT:");
    if (opt.check_valid_optlist() != 0) usage1();
    char letter = 0;
    // Lets one node selection option through. The first call finds data_type at 0 and sets it; a
    // second one stops the command, even for the same letter, so -n 2 -n 3 is refused just like -n
    // 2 -h hostA. Cases call this before reading their value, so a conflict is reported first.
    auto node_option = [&](int type, const char* name, const char* others) {
        if (data_type != 0) {
            msg_not_compatible(name, others);
            usage1();
        }
        data_type = type;
    };
    // Accepts one optional sign and then decimal digits, so 12x is refused. A lone sign or an
    // empty word gets through as 0, which the cases for -d, -n and -c turn down because they need
    // at least 1.
    auto int_value = [&](const char* name) {
        char* v = opt.value();
        if (!v) {
            msg_missing(name);
            usage1();
        }
        for (const char* p = (*v == '-' || *v == '+') ? v + 1 : v; *p; ++p)
            if (*p < '0' || *p > '9') {
                std::free(v);
                usage1();
            }
        // The conversion uses long long so that a value such as 3000000000 can be refused before
        // the cast narrows it to int.
        long long n = std::atoll(v);
        std::free(v);
        if (n > 2147483647LL || n < -2147483647LL) usage1();
        return static_cast<int>(n);
    };
    // Both answers are worked out before v is freed. A word that is neither yes nor no, in
    // whatever letter case, ends the command, so a false result means an explicit no.
    auto yes_no = [&](const char* name) {
        char* v = opt.value();
        if (!v) {
            msg_missing(name);
            usage1();
        }
        bool yes = strcasecmp(v, "yes") == 0, no = strcasecmp(v, "no") == 0;
        std::free(v);
        if (!yes && !no) usage1();
        return yes;
    };
    while (opt.next(letter) != -1) {
        switch (letter) {
        case 'q': quiet = 1; break;
        case 't': {
            // A repeated -t replaces the earlier one: the old list is freed and both strings are
            // cleared, so a one-time start given after a recurring one doesn't inherit its
            // schedule. Later checks take a non-empty schedule as the sign of a recurring
            // reservation.
            ZvGetOpt::freelist(words);
            words = opt.list();
            have_t = true;
            schedule.clear();
            first.clear();
            int n = TextListCount(words);
            // words[0] may be read only when there is a word, hence the n < 1 test first. A
            // positive form is a recurring schedule and must be a single argument; 0 is a one-time
            // start of one or two words. For 12/25 10:00 n is 2 and the words are joined with a
            // blank before conversion.
            int form = n < 1 ? -1 : isRecurringReservation(words[0]);
            if (form > 0) {
                // One word: the crontab, then optionally the first
                // occurrence's time.
                if (n != 1 || !recurring_start(words[0], schedule, first)) {
                    msg_start_time();
                    usage1();
                }
            } else if (form < 0 || n > 2 ||
                       cvt_dateTime_to_utc(n == 2 ? (std::string(words[0]) + " " + words[1]).c_str() : words[0]) < 0) {
                msg_start_time();
                usage1();
            }
            break;
        }
        case 'd': {
            duration = int_value("-d");
            have_d = true;
            if (duration < 1) {
                dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n", MyName,
                         1L);
                std::exit(1);
            }
            break;
        }
        case 'n':
        case 'c': {
            // Both letters supply a count, so they share the variable and data_type alone records
            // what is being counted.
            node_option(letter == 'n' ? RESERVATION_BY_NODE : RESERVATION_BY_JX_CNODE, letter == 'n' ? "-n" : "-c",
                        letter == 'n' ? "-h, -j, -f -c, -F" : "-n, -h, -j, -f, -F");
            count = int_value(letter == 'n' ? "-n" : "-c");
            if (count < 1) {
                dprintfx(0x83, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                std::exit(1);
            }
            break;
        }
        case 'h': {
            node_option(RESERVATION_BY_HOSTLIST, "-h", "-n, -j, -f, -c, -F");
            // The length is tested before the list is taken, so hosts comes from a list with at
            // least one word. The word free has no special case here and passes on as a list
            // entry.
            if (opt.listsize() == 0) {
                dprintfx(0x83, 14, 317,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         MyName);
                usage1();
            }
            hosts = opt.list();
            if (!valid_name_list(hosts)) {
                msg_host_list();
                std::exit(1);
            }
            break;
        }
        case 'j':
        case 'f':
        case 'F': {
            const char* name = letter == 'j' ? "-j" : letter == 'f' ? "-f" : "-F";
            const char* what = letter == 'j' ? "jobstep" : letter == 'f' ? "job_command_file" : "host_file";
            node_option(letter == 'j' ? RESERVATION_BY_JOBSTEP : letter == 'f' ? RESERVATION_BY_JCF : RESERVATION_BY_HOSTFILE,
                        name,
                        letter == 'j' ? "-n, -h, -f, -c, -F" : letter == 'f' ? "-n, -h, -j, -c, -F" : "-n, -j, -f, -c, -h");
            // The three options can share text_data because node_option lets just one of them
            // through. The string isn't interpreted here; data_type says how it is to be taken.
            text_data = opt.value();
            if (!text_data) {
                msg_no_value_a(what, name);
                usage1();
            }
            break;
        }
        case 'U':
            if (opt.listsize() == 0) {
                msg_no_value_a("userlist", "-U");
                usage1();
            }
            users = opt.list();
            if (!valid_name_list(users)) {
                msg_user_list();
                std::exit(1);
            }
            break;
        case 'G':
            if (opt.listsize() == 0) {
                msg_no_value_short("grouplist", "-G");
                usage1();
            }
            groups = opt.list();
            if (!valid_name_list(groups)) {
                msg_group_list();
                std::exit(1);
            }
            break;
        case 's':
            // Only yes adds the bit; since mode starts at 0, leaving the option out has the same
            // result as answering no once.
            if (yes_no("-s")) mode |= RESERVATION_SHARED;
            break;
        case 'i':
            if (yes_no("-i")) mode |= RESERVATION_REMOVE_ON_IDLE;
            break;
        case 'g':
            owning_group = opt.value();
            if (!owning_group) {
                msg_no_value_short("group", "-g");
                usage1();
            }
            break;
        case 'm': {
            // A missing value falls into the last branch together with an unknown word, and
            // std::free accepts the null pointer there.
            char* v = opt.value();
            if (v && strcasecmp(v, "firm") == 0) mode |= RESERVATION_FIRM;
            else if (v && strcasecmp(v, "soft") == 0) mode |= RESERVATION_SOFT;
            else {
                std::free(v);
                dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
                usage1();
            }
            std::free(v);
            have_m = true;
            break;
        }
        case 'e':
            have_e = true;
            // The list from an earlier -e is released before a new one replaces it. One or two
            // words are accepted, such as 23:00 or 12/31 23:00; whether they form a real time
            // isn't tested here.
            ZvGetOpt::freelist(expiration);
            expiration = opt.listsize() < 1 ? nullptr : opt.list();
            if (TextListCount(expiration) < 1 || TextListCount(expiration) > 2) {
                dprintfx(0x83, 51, 5,
                         "%1$s: 2512-776 Either the expiration time was not specified or the time format is not "
                         "valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                         MyName);
                usage1();
            }
            break;
        case 'P': provision = 1; break;
        case 'T':
            machine_type = opt.value();
            if (!machine_type) {
                msg_no_value_a("machine_type", "-T");
                usage1();
            }
            break;
        default: usage1();
        }
    }
    if (!have_t) {
        msg_start_time();
        usage1();
    }
    if (machine_type && !provision) {
        dprintfx(0x83, 1, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName, "-T",
                 "-P");
        usage1();
    }
    if (!have_d) {
        dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n", MyName, 1L);
        usage1();
    }
    // A one-time start leaves schedule empty, so that string decides whether -e is allowed.
    if (have_e && schedule.empty()) {
        dprintfx(0x83, 51, 6, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n", MyName);
        usage1();
    }
    if (provision && (data_type == RESERVATION_BY_JCF || data_type == RESERVATION_BY_JOBSTEP)) {
        dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, "-P",
                 "-f or -j");
        usage1();
    }
    if (provision && !schedule.empty()) {
        dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, "-P",
                 "recurring");
        usage1();
    }
    if (data_type == 0) {
        dprintfx(0x83, 45, 1,
                 "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using one "
                 "of the following options: %2$s.\n",
                 MyName, "-j, -n, -h, -f, -c, -F");
        usage1();
    }
    // Firm binding is the default. The bit is added here rather than at the start so that -m soft
    // doesn't end up with both bits.
    if (!have_m) mode |= RESERVATION_FIRM;

    ZV_reservation_param record;
    // The API takes the address of a pointer to the record, hence p. Initialisation has to come
    // before the assignments below because it works on the same record.
    ZV_reservation_param* p = &record;
    ZvError* err = nullptr;
    zv_init_reservation_param(ZV_API_VERSION, &err, &p);
    ZV_crontab_time* crontab = nullptr;
    if (!schedule.empty()) {
        int cerr = 0;
        // A nonzero cerr, a null result and a result without minutes are all reported as a bad
        // start time. This function owns the parsed form, so the error paths free it and the
        // record only borrows it.
        crontab = cvt_string_to_crontab(schedule.c_str(), &cerr);
        if (cerr != 0 || !crontab || !crontab->minutes) {
            free_crontab(crontab);
            msg_start_time();
            usage1();
        }
        if (!first.empty() && compareFirstOccurrence(first.c_str(), crontab) != 0) {
            free_crontab(crontab);
            dprintfx(0x83, 51, 7,
                     "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does not "
                     "correspond to a time that the reservation is to occur.\n",
                     MyName);
            usage1();
        }
        // Without a first occurrence start_time is null, and the crontab alone describes when the
        // reservation runs.
        record.start_time = first.empty() ? nullptr : strdup(first.c_str());
        record.recurrence = crontab;
    } else {
        // Rebuilds the text that was checked while reading -t: the words 12/25 and 10:00 become
        // 12/25 10:00. strdup makes a copy that the cleanup can pass to std::free.
        std::string start = words[0];
        if (TextListCount(words) == 2) start += std::string(" ") + words[1];
        record.start_time = strdup(start.c_str());
    }
    if (expiration) {
        std::string e = expiration[0];
        if (TextListCount(expiration) == 2) e += std::string(" ") + expiration[1];
        record.expiration = strdup(e.c_str());
    }
    record.duration = duration;
    record.data_type = data_type;
    // What data points at depends on data_type: an int for the two counts, a list of strings for
    // hosts, and one string for -j, -f and -F. The compiler can't catch a wrong pairing, so a new
    // method needs its own branch unless it carries a string.
    if (data_type == RESERVATION_BY_NODE || data_type == RESERVATION_BY_JX_CNODE) record.data = &count;
    else if (data_type == RESERVATION_BY_HOSTLIST) record.data = hosts;
    else record.data = text_data;
    record.mode = mode;
    record.users = users;
    record.groups = groups;
    record.group = owning_group;
    record.provision_flag = provision;
    record.machine_type = machine_type;

    int rc = zv_make_reservation(ZV_API_VERSION, &err, &p);
    if (rc == 0) {
        // With -q neither the success line nor the contents of err are shown, while failures are
        // reported regardless. If ID is null or has no entry, an empty name is printed.
        if (!quiet) {
            dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName,
                     record.ID && record.ID[0] ? record.ID[0] : "");
            zv_error(&err, 1);
        }
    } else {
        zv_error(&err, 1);
        report_reservation_failure(rc, "zv_make_reservation()",
                                   "%1$s: 2512-876 The reservation has not been created. zv_make_reservation() "
                                   "returns %2$s.\n",
                                   45, 2);
    }
    // Released last because the record points at these lists and strings while the request is
    // made. start_time and expiration are freed through the record since no other variable holds
    // them.
    std::free(record.start_time);
    std::free(record.expiration);
    free_crontab(crontab);
    FreeTextList(record.ID);
    ZvGetOpt::freelist(expiration);
    ZvGetOpt::freelist(words);
    ZvGetOpt::freelist(hosts);
    ZvGetOpt::freelist(users);
    ZvGetOpt::freelist(groups);
    std::free(text_data);
    std::free(owning_group);
    std::free(machine_type);
    JobPrinters.release();
    return rc < 0 ? 1 : 0;
}
