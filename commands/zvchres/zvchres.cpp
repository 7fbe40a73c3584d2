// zvchres: asks the central manager to change an advance reservation. Each
// change option becomes one change entry, in the order of the options.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "commands/lib/ResCommands.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/api/ZvReservationChange.h"
#include "zvapi/model/reservation/Reservation.h"

namespace {

void usage() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(3,
             " { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
             "number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c "
             "number_of_jx_cnodes | -F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | "
             "no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R "
             "reservation }\n");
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
    line(50, 14, " -t  Specifies the new start time, or with + or - the minutes to move it by.");
    line(50, 2, " -d  Specifies the new duration in minutes, or with + or - the minutes to add or take.");
    line(50, 3, " -n  Specifies the new number of nodes, or with + or - the nodes to add or remove.");
    line(50, 4, " -h  Specifies the new host list, or with + or - the hosts to add or remove.");
    line(50, 5, " -j  Reserves the nodes a job step needs.");
    line(42, 7, "     The job step is [host.]jobid.stepid.");
    line(42, 8, "     The job step must be idle.");
    line(50, 6, " -f  Specifies a job command file to submit and reserve for.");
    line(50, 7, " -U  Specifies the users who may use the reservation, or with + or - users to add or remove.");
    line(50, 8, " -G  Specifies the groups who may use the reservation, or with + or - groups to add or remove.");
    line(50, 9, " -u  Specifies the new owner of the reservation.");
    line(50, 10, " -g  Specifies the new owning group of the reservation.");
    line(50, 11, " -R  Specifies the reservation to change.");
    line(42, 19, "     The reservation is [host.]rid[.r[.oid]].");
    line(50, 12, " -s  Turns the SHARED mode on (yes) or off (no).");
    line(50, 13, " -i  Turns the REMOVE_ON_IDLE mode on (yes) or off (no).");
    line(44, 14, " -c  Specifies the number of torus compute nodes.");
    line(44, 16, " -F  Specifies a file of host names to reserve.");
    line(44, 18, " -m  Specifies the binding method: soft or firm.");
    line(44, 15, " -o  Changes only the current or next occurrence of a recurring reservation.");
    line(44, 19, " -e  Specifies the new expiration of a recurring reservation.");
    line(44, 13, "     A request that times out may still be granted; use zvqres to check.");
}

[[noreturn]] void usage1() { usage_exit(1); }

bool is_int(const char* w) {
    if (!w || !*w) return false;
    const char* p = (*w == '+' || *w == '-') ? w + 1 : w;
    if (!*p) return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    long long n = std::atoll(w);
    return n <= 2147483647LL && n >= -2147483647LL;
}

bool signed_word(const char* w) { return w && (*w == '+' || *w == '-'); }

// The change list: a fixed array of entries ending with a null one.
struct Changes {
    static constexpr int CAPACITY = 256;
    ZV_change_res_entry* entries[CAPACITY] = {};
    int count = 0;

    void add(int kind, void* data) {
        if (count >= CAPACITY - 1) {
            dprintfx(3, "%s: Too many changes were specified: at most %d are allowed.\n", MyName, CAPACITY - 1);
            std::exit(1);
        }
        auto* e = static_cast<ZV_change_res_entry*>(std::malloc(sizeof(ZV_change_res_entry)));
        if (!e) zvexcept("Can not malloc enough memory in command %s\n", MyName);
        e->kind = kind;
        e->data = data;
        entries[count++] = e;
    }
    void add_int(int kind, int value) {
        int* v = static_cast<int*>(std::malloc(sizeof(int)));
        if (!v) zvexcept("Can not malloc enough memory in command %s\n", MyName);
        *v = value;
        add(kind, v);
    }
    // Frees the entries and the data the command allocated.
    void release() {
        for (int i = 0; i < count; ++i) {
            const int k = entries[i]->kind;
            void* d = entries[i]->data;
            if ((k >= 6 && k <= 8) || (k >= 11 && k <= 16)) FreeTextList(static_cast<char**>(d));
            else std::free(d);
            std::free(entries[i]);
            entries[i] = nullptr;
        }
        count = 0;
    }
};

// The number rule: a signed entry when the first word has a sign, the
// number the lone sign's next word or the first word itself.
bool number_of(char** words, int& value, bool& sign) {
    int n = TextListCount(words);
    if (n < 1) return false;
    sign = signed_word(words[0]);
    const char* num = words[0];
    int used = 1;
    bool negate = false;
    if (std::strcmp(words[0], "+") == 0 || std::strcmp(words[0], "-") == 0) {
        if (n < 2) return false;
        negate = words[0][0] == '-';
        num = words[1];
        used = 2;
    }
    if (n > used || !is_int(num)) return false;
    value = static_cast<int>(std::atoll(num));
    if (negate) value = -value;
    return true;
}

// The list rule: a leading "+" (add) or "-" (remove), alone or joined to
// the first name; the names up to a word beginning with "-". Null when no
// valid name is left.
char** names_of(char** words, int& how) {
    how = 0;
    if (!words || !words[0]) return nullptr;
    char** p = words;
    std::string first = words[0];
    if (!first.empty() && (first[0] == '+' || first[0] == '-')) {
        how = first[0] == '+' ? 1 : 2;
        first.erase(0, 1);
    }
    TextList out;
    if (!out.init()) return nullptr;
    if (!first.empty()) out.append(strdup(first.c_str()));
    for (++p; *p && **p != '-'; ++p) out.append(strdup(*p));
    char** list = out.release();
    if (!valid_name_list(list)) {
        FreeTextList(list);
        return nullptr;
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    reservation_command_start("zvchres", argc, argv, &usage, &help);

    int quiet = 0;
    char* id = nullptr;
    const char* node_option = nullptr;
    bool single = false, exclusive_with_single = false;
    Changes changes;
    ZvGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
    if (opt.check_valid_optlist() != 0) usage1();
    char letter = 0;
    auto node = [&](const char* name, const char* others) {
        if (node_option) {
            msg_not_compatible(name, others);
            usage1();
        }
        node_option = name;
    };
    auto yes_no = [&](const char* name) {
        char* v = opt.value();
        if (!v) {
            msg_missing(name);
            usage1();
        }
        bool yes = strcasecmp(v, "yes") == 0, no = strcasecmp(v, "no") == 0;
        std::free(v);
        if (!yes && !no) usage1();
        return yes ? 1 : 0;
    };
    auto text_value = [&](const char* what, const char* name, bool a_form) {
        char* v = opt.value();
        if (!v) {
            if (a_form) msg_no_value_a(what, name);
            else msg_no_value_short(what, name);
            usage1();
        }
        return v;
    };
    while (opt.next(letter) != -1) {
        char** words = opt.list();
        struct Free {
            char** w;
            ~Free() { ZvGetOpt::freelist(w); }
        } free_words{words};
        switch (letter) {
        case 'q': quiet = 1; break;
        case 'R':
            std::free(id);
            id = opt.value();
            if (!id) {
                msg_no_value_short("reservation", "-R");
                usage1();
            }
            break;
        case 't': {
            int n = TextListCount(words);
            if (n < 1) {
                msg_start_time();
                usage1();
            }
            if (signed_word(words[0])) {
                int v;
                bool sign;
                if (!number_of(words, v, sign)) usage1();
                changes.add_int(1, v);
                break;
            }
            if (n > 2) {
                msg_start_time();
                usage1();
            }
            if (isRecurringReservation(words[0]) == 0) {
                std::string t = std::string(words[0]) + " " + (n == 2 ? words[1] : "");
                changes.add(0, strdup(t.c_str()));
            } else {
                // The crontab, then the first occurrence's time when the
                // word holds one.
                std::string schedule, first;
                bool ok = recurring_start(words[0], schedule, first);
                if (ok && first.empty() && n == 2) {
                    first = words[1];
                    ok = first.find(':') != std::string::npos;
                }
                if (!ok) {
                    msg_start_time();
                    usage1();
                }
                changes.add(25, strdup(schedule.c_str()));
                if (!first.empty()) changes.add(0, strdup(first.c_str()));
            }
            break;
        }
        case 'd':
        case 'n': {
            const char* name = letter == 'd' ? "-d" : "-n";
            if (letter == 'n') node("-n", "-h, -j, -f, -c, -F");
            if (!words) {
                msg_missing(name);
                usage1();
            }
            int v;
            bool sign;
            if (!number_of(words, v, sign)) usage1();
            if (letter == 'n' && !sign && v < 1) {
                dprintfx(0x83, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                std::exit(1);
            }
            changes.add_int(letter == 'd' ? (sign ? 3 : 2) : (sign ? 5 : 4), v);
            break;
        }
        case 'c': {
            node("-c", "-n, -h, -j, -f, -F");
            if (!words) {
                msg_missing("-c");
                usage1();
            }
            if (TextListCount(words) != 1 || !is_int(words[0])) usage1();
            int v = static_cast<int>(std::atoll(words[0]));
            if (v < 1) {
                dprintfx(0x83, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                std::exit(1);
            }
            changes.add_int(21, v);
            break;
        }
        case 'h':
        case 'U':
        case 'G': {
            if (letter == 'h') node("-h", "-n, -j, -f, -c, -F");
            if (!words) {
                if (letter == 'h')
                    dprintfx(0x83, 14, 317,
                             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             MyName);
                else if (letter == 'U') msg_no_value_short("userlist", "-U");
                else msg_no_value_short("grouplist", "-G");
                usage1();
            }
            int how;
            char** list = names_of(words, how);
            if (!list) {
                if (letter == 'h') msg_host_list();
                else if (letter == 'U') msg_user_list();
                else msg_group_list();
                std::exit(1);
            }
            const int base = letter == 'h' ? 6 : letter == 'U' ? 11 : 14;
            changes.add(base + how, list);
            if (letter != 'h') exclusive_with_single = true;
            break;
        }
        case 'j': node("-j", "-n, -h, -f, -c, -F"); changes.add(9, text_value("jobstep", "-j", false)); break;
        case 'f':
            node("-f", "-n, -h, -j, -c, -F");
            changes.add(10, text_value("job_command_file", "-f", false));
            break;
        case 'F': node("-F", "-n, -j, -f, -c, -h"); changes.add(22, text_value("host_file", "-F", true)); break;
        case 's': changes.add_int(17, yes_no("-s")); break;
        case 'i': changes.add_int(18, yes_no("-i")); break;
        case 'u':
            changes.add(19, text_value("user", "-u", false));
            exclusive_with_single = true;
            break;
        case 'g':
            changes.add(20, text_value("group", "-g", false));
            exclusive_with_single = true;
            break;
        case 'm': {
            char* v = opt.value();
            if (!v) {
                dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
                usage1();
            }
            int method = strcasecmp(v, "firm") == 0 ? RESERVATION_FIRM : strcasecmp(v, "soft") == 0 ? RESERVATION_SOFT : 0;
            std::free(v);
            if (!method) {
                dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm..\n", MyName);
                usage1();
            }
            changes.add_int(23, method);
            exclusive_with_single = true;
            break;
        }
        case 'o':
            single = true;
            changes.add_int(26, 1);
            break;
        case 'e': {
            int n = TextListCount(words);
            if (n < 1) {
                dprintfx(0x83, 51, 5,
                         "%1$s: 2512-776 Either the expiration time was not specified or the time format is not "
                         "valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                         MyName);
                usage1();
            }
            if (n > 2) usage1();
            std::string t = std::string(words[0]) + (n == 2 ? std::string(" ") + words[1] : "");
            changes.add(24, strdup(t.c_str()));
            exclusive_with_single = true;
            break;
        }
        default: usage1();
        }
    }
    if (!id) {
        dprintfx(0x83, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", MyName);
        usage1();
    }
    if (changes.count == 0) {
        // Nothing to change is no request: the command fails.
        usage();
        std::free(id);
        JobPrinters.release();
        return 1;
    }
    if (single && exclusive_with_single) {
        dprintfx(0x83, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", MyName);
        changes.release();
        std::free(id);
        usage1();
    }
    ZvError* err = nullptr;
    int rc = zv_change_reservation(ZV_API_VERSION, &err, &id, changes.entries);
    if (rc == 0) {
        if (!quiet) {
            if (node_option && std::strcmp(node_option, "-f") == 0) zv_error(&err, 1);
            dprintfx(0x83, 50, 16, "%1$s: The request to change reservation %2$s has been sent to Zorvane.\n", MyName,
                     id);
        }
    } else {
        zv_error(&err, 1);
        if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) {
            usage();
            dprintfx(0x83, 43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "zv_change_reservation()", reservation_rc(rc));
        } else if (rc == RESERVATION_REQUEST_NOT_RECEIVED) {
            report_reservation_failure(rc, "zv_change_reservation()", "", 45, 29);
        } else {
            dprintfx(0x83, 43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "zv_change_reservation()", reservation_rc(rc));
        }
    }
    changes.release();
    std::free(id);
    JobPrinters.release();
    return rc < 0 ? 1 : 0;
}
