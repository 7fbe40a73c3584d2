// The zvqres driver: the options and their conflicts, the time window, the
// query and the choice of listing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "commands/zvqres/Zvqres.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvQueryReservations.h"
#include "zvapi/model/api/ZvReservationApi.h"

const char* cmdName = "zvqres";
nl_catd catd = reinterpret_cast<nl_catd>(-1);
int query_mode = 0;
int s_option = 0, W_option = 0, R_option = 0, b_option = 0, e_option = 0;
string begin_time_str, end_time_str;
int64_t begin_time_int = 0, end_time_int = 0;
char** userlist = nullptr;
char** grouplist = nullptr;
char** hostlist = nullptr;
char** basepartitionlist = nullptr;
char** reservationlist = nullptr;
int userlist_len = 0, grouplist_len = 0, hostlist_len = 0, basepartitionlist_len = 0, reservationlist_len = 0;
std::vector<string> reservationlist_with_oid;
int res_rec_size = 0;
int display_record_number = 0;
DISPLAY_RECORD dispRecs[ZVQRES_COLUMNS];

namespace {

void usage_line() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", cmdName);
    struct Piece {
        int set, number;
        const char* text;
    };
    static const Piece pieces[] = {
        {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"}, {1, 49, " -v"},
        {1, 47, " |"}, {1, 67, " -W"}, {1, 47, " |"}, {1, 42, " ["}, {1, 54, " -l"}, {1, 47, " |"},
        {1, 92, " -r"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 51, " -s"}, {1, 43, " ]"}, {1, 42, " ["},
        {1, 42, " ["}, {1, 94, " -u"}, {1, 106, " userlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"},
        {1, 107, " grouplist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 86, " -h"}, {1, 112, " all"}, {1, 47, " |"},
        {1, 86, " -h"}, {1, 105, " hostlist"}, {1, 43, " ]"}, {1, 42, " ["}, {42, 13, " -B"}, {1, 112, " all"},
        {1, 47, " |"}, {42, 13, " -B"}, {42, 14, " base_partition_list"}, {1, 43, " ]"}, {1, 42, " ["},
        {1, 81, " -b"}, {1, 99, " begin_time"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"},
        {1, 101, " end_time"}, {1, 43, " ]"}, {1, 47, " |"}, {1, 97, " -R"}, {42, 5, " reservationlist"},
        {1, 43, " ]"}, {1, 45, " }"},
    };
    for (const Piece& p : pieces) dprintfx(0x83, p.set, p.number, "%s", p.text);
    dprintfx(3, "\n");
}

// Prints the short usage; status 2 returns, any other exits with it.
void usage(int status) {
    usage_line();
    if (status != 2) std::exit(status);
}

void extended_usage() {
    usage(2);
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n");
    struct Para {
        int set, number;
        const char* text;
    };
    static const Para paras[] = {
        {1, 63, " -?  Provides a short usage message."},
        {1, 62, " -H  Provides extended help information."},
        {1, 119, " -v  Outputs the name of the command, release number, service level, service level date, and lowest "
                 "level of the operating system to run this release."},
        {1, 68, " -W  Widens the columns of tabular output to the widest entry."},
        {52, 1, " -l  Specifies that a long listing be generated for each reservation."},
        {52, 2, " -r  Specifies raw mode: one line per reservation, the fields separated by an exclamation point (!)."},
        {52, 3, " -s  Specifies short host names in machine names."},
        {52, 4, " -u userlist  A blank-delimited list of users owning the reservations to be reported on."},
        {52, 5, " -g grouplist  A blank-delimited list of Zorvane groups owning the reservations to be reported on."},
        {52, 6, " -h all | -h hostlist  The machines used by the reservations to be reported on."},
        {52, 30, " -B all | -B base_partition_list  The base partitions of the Nimbrel system used by the "
                 "reservations to be reported on."},
        {52, 7, " -b begin_time  Reports reservations active at or after the begin time; may be used with -e. The "
                "form is [mm/dd[/[cc]yy] ]HH:MM with a 24-hour clock; any begin time when not given."},
        {52, 8, " -e end_time  Reports reservations active at or before the end time; may be used with -b. The form "
                "is [mm/dd[/[cc]yy] ]HH:MM with a 24-hour clock; any end time when not given."},
        {52, 9, " -R reservationlist  A blank-delimited list of reservation identifiers of the form [host.]rid[.r]."},
        {42, 19, "     host is the schedd machine (the local machine by default), rid the number given at creation "
                 "(required), r marks a reservation identifier (optional)."},
    };
    for (const Para& p : paras) {
        dprintfx(3, "\n");
        dprintfx(0x83, p.set, p.number, "%s", p.text);
        dprintfx(3, "\n");
    }
    std::exit(0);
}

void msg_incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", cmdName, a, b);
    usage(1);
}

void msg_not_with(const char* a, const char* others) {
    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, a, others);
    usage(1);
}

[[noreturn]] void bad_time(int set, int number) {
    dprintfx(0x83, set, number, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmdName);
    usage(1);
    std::exit(1);
}

// A list option's words: the list, or the no-words message and the usage.
struct ListOption {
    char*** list;
    int* len;
    void (*none)();
    int set, number;  // the message of an unusable list
    const char* unusable;
};

void take_list(ZvGetOpt& opt, const ListOption& o) {
    *o.len = 0;
    char** words = opt.list();
    if (!words) {
        o.none();
        usage(1);
    }
    char** cursor = words;
    int count = 0;
    FreeTextList(*o.list);
    *o.list = GetStrings2(&cursor, &count);
    ZvGetOpt::freelist(words);
    if (count < 1 || !*o.list) {
        dprintfx(0x83, o.set, o.number, o.unusable, cmdName);
        std::exit(1);
    }
    *o.len = count;
}

// A time option's text: one or two words, converted in 64 bits.
int64_t take_time(ZvGetOpt& opt, string& text) {
    char** words = opt.list();
    const int n = words ? TextListCount(words) : 0;
    if (n < 1) {
        ZvGetOpt::freelist(words);
        bad_time(43, 30);
    }
    if (n > 2) {
        ZvGetOpt::freelist(words);
        usage(1);
    }
    std::string t = words[0];
    if (n == 2) t += std::string(" ") + words[1];
    ZvGetOpt::freelist(words);
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    text = string(t.c_str());
    int64_t v = cvt_dateTime_to_utc(t.c_str());
    if (v < 0) bad_time(43, 30);
    return v;
}

const char* local_host() { return OfficialHostname[0] ? OfficialHostname : ApiCommand::hostname(); }

// The query's objects, one after another.
struct QueryCursor : ReservationCursor {
    explicit QueryCursor(ZvQueryReservations& q) : query(q) {}
    Reservation* next() override { return query.nextObj(); }
    ZvQueryReservations& query;
};

void no_status() { dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName); }

}  // namespace

string take_requested_entry(const string& id) {
    char* full = formFullRid(id.c_str(), local_host());
    int occ = -1;
    string base = cut_occurrence_id(string(full ? full : id.c_str()), occ);
    std::free(full);
    for (auto it = reservationlist_with_oid.begin(); it != reservationlist_with_oid.end(); ++it) {
        int o = -1;
        if (cut_occurrence_id(*it, o) == base) {
            string found = *it;
            reservationlist_with_oid.erase(it);
            return found;
        }
    }
    return string();
}

int ZvqresMain(int argc, char** argv) {
    MyName = cmdName;
    job_usage = [] { usage_line(); };
    job_request_start(argc, argv, 1);
    catd = JobPrinters.catd;
    switch (help_pass(argc, argv)) {
    case '?': JobPrinters.use_out(); usage(0); break;
    case 'H': JobPrinters.use_out(); extended_usage(); break;
    case 'v': JobPrinters.use_out(); print_version(cmdName); std::exit(0);
    default: break;
    }
    api_command_start(1, 1);
    copy_official_hostname();

    bool u_given = false, g_given = false, h_given = false, B_given = false, l_given = false, r_given = false;
    ZvGetOpt opt(argc, argv, "?Hvlrsu^g^h^b^e^R^B^W");
    if (opt.check_valid_optlist() != 0) InternalErrors();
    char letter = 0;
    while (opt.next(letter) >= 0) {
        switch (letter) {
        case '?':
        case 'H':
        case 'v': break;
        case 'l':
            if (r_given) msg_incompatible("-l", "-r");
            l_given = true;
            query_mode |= 2;
            break;
        case 'r':
            if (l_given) msg_incompatible("-r", "-l");
            r_given = true;
            query_mode |= 4;
            break;
        case 's': s_option = 1; break;
        case 'W': W_option = 1; break;
        case 'u':
            take_list(opt, {&userlist, &userlist_len,
                            [] {
                                dprintfx(0x83, 14, 318,
                                         "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u "
                                         "option.\n",
                                         cmdName);
                            },
                            14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"});
            u_given = true;
            break;
        case 'g':
            take_list(opt, {&grouplist, &grouplist_len,
                            [] {
                                dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                                         cmdName, "grouplist", "grouplist", "-g");
                            },
                            43, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n"});
            g_given = true;
            break;
        case 'h':
            take_list(opt, {&hostlist, &hostlist_len,
                            [] {
                                dprintfx(0x83, 14, 317,
                                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                                         "option.\n",
                                         cmdName);
                            },
                            14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"});
            h_given = true;
            if (B_given) msg_not_with("-B", "-h");
            break;
        case 'B':
            take_list(opt, {&basepartitionlist, &basepartitionlist_len,
                            [] {
                                dprintfx(0x83, 45, 3,
                                         "%1$s: 2512-877 A base_partition_list was not specified. A "
                                         "base_partition_list is required with the -B option.\n",
                                         cmdName);
                            },
                            45, 4, "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition names.\n"});
            B_given = true;
            if (h_given) msg_not_with("-B", "-h");
            break;
        case 'R':
            R_option = 1;
            take_list(opt, {&reservationlist, &reservationlist_len,
                            [] {
                                dprintfx(0x83, 43, 3,
                                         "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                                         cmdName, "reservationlist", "reservationlist", "-R");
                            },
                            14, 631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n"});
            break;
        case 'b':
            b_option = 1;
            begin_time_int = 0;
            begin_time_int = take_time(opt, begin_time_str);
            break;
        case 'e':
            e_option = 1;
            end_time_int = 0;
            end_time_int = take_time(opt, end_time_str);
            break;
        case ZvGetOpt::BARE_WORDS: usage(1); break;
        default: JobPrinters.use_out(); usage(1);
        }
    }

    if (R_option) {
        if ((b_option && !e_option) || (b_option && e_option && end_time_int <= begin_time_int)) bad_time(49, 4);
        if (b_option || e_option)
            for (char** w = reservationlist; w && *w; ++w)
                if (parseReservationIdType(*w) == 3) {
                    dprintfx(0x83, 14, 631,
                             "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation "
                             "IDs.\n",
                             cmdName);
                    std::exit(1);
                }
        if (B_given || u_given || g_given || h_given) msg_not_with("-R", "-u, -g, -h, -B, -b, -e");
    }

    ZvQueryReservations query;
    int err_code = 0;
    if (B_given) {
        err_code = query.setRequest(ZvQueryReservations::QUERY_JX_BASE_PARTITION, basepartitionlist);
    } else if (R_option) {
        for (char** w = reservationlist; w && *w; ++w) {
            const int type = parseReservationIdType(*w);
            char* full = type == 4 ? nullptr : formFullRid(*w, local_host());
            if (!full) {
                dprintfx(0x83, 43, 25,
                         "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation "
                         "IDs.\n",
                         cmdName);
                std::exit(1);
            }
            string working(full);
            std::free(full);
            reservationlist_with_oid.push_back(working);
            if (type == 3) {
                int occ = -1;
                working = cut_occurrence_id(working, occ);
            }
            std::free(*w);
            *w = strdup(working.c_str());
        }
        std::sort(reservationlist_with_oid.begin(), reservationlist_with_oid.end());
        reservationlist_with_oid.erase(std::unique(reservationlist_with_oid.begin(), reservationlist_with_oid.end()),
                                       reservationlist_with_oid.end());
        err_code = query.setRequest(ZvQueryReservations::QUERY_RESERVATION, reservationlist);
    } else if (!u_given && !g_given && !h_given) {
        err_code = query.setRequest(ZvQueryReservations::QUERY_ALL, nullptr);
    } else {
        if (u_given) err_code = query.setRequest(ZvQueryReservations::QUERY_USER, userlist);
        if (g_given) err_code = query.setRequest(ZvQueryReservations::QUERY_GROUP, grouplist);
        if (h_given) err_code = query.setRequest(ZvQueryReservations::QUERY_HOST, hostlist);
    }

    int count = 0;
    const string cm = ZvRequestCommand::centralManager();
    Reservation* first = query.getObjs(cm.c_str(), &count, &err_code);
    if (err_code < 0) {
        // The query's own message first, then the command's.
        zv_error(nullptr, 1);
        dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 cmdName, "Zorv_negotiator", cm.c_str());
        std::exit(1);
    }
    if (!first || count < 1) {
        no_status();
        query.freeObjs();
        std::exit(0);
    }
    QueryCursor rest(query);
    res_rec_size = 0;
    if (R_option && e_option) {
        query_mode = 2;
        DisplayLongList(first, &rest);
    } else if (query_mode == 2 || query_mode == 4) {
        DisplayLongList(first, &rest);
    } else {
        init_default_disp_recs();
        bool skip = false;
        if (W_option || R_option) {
            DisplayStandardList(8, first, &rest);
            if (R_option && res_rec_size == 0) {
                no_status();
                skip = true;
            }
        }
        if (!skip) {
            DisplayStandardList(1, nullptr, nullptr);
            DisplayStandardList(2, nullptr, nullptr);
            DisplayStandardList(4, first, &rest);
        }
    }
    if (query_mode == 2 || query_mode == 4)
        if (display_record_number == 0) no_status();
    query.freeObjs();
    JobPrinters.release();
    return 0;
}
