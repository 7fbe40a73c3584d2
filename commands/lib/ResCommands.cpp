#include "commands/lib/ResCommands.h"

#include <cctype>
#include <cstdlib>

#include "commands/lib/JobRequest.h"
#include "zvapi/model/api/ZvReservationApi.h"
#include "zvapi/model/reservation/Reservation.h"

void reservation_command_start(const char* name, int argc, char** argv, void (*usage)(), void (*help)()) {
    MyName = name;
    job_usage = usage;
    job_request_start(argc, argv, 1);
    end_on_help(argc, argv, help);
    api_command_start(1, 1);
    copy_official_hostname();
}

bool valid_name_list(char** list) {
    if (!list || !list[0]) return false;
    for (char** p = list; *p; ++p) {
        if (!**p) return false;
        for (const char* c = *p; *c; ++c)
            if (std::isspace(static_cast<unsigned char>(*c)) || std::iscntrl(static_cast<unsigned char>(*c)))
                return false;
    }
    return true;
}

void report_reservation_failure(int rc, const char* request, const char* fmt, int set, int number) {
    if (rc == RESERVATION_REQUEST_NOT_RECEIVED) {
        dprintfx(0x83, 45, 29,
                 "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
                 MyName, request, reservation_rc(rc), "zvqres");
        return;
    }
    dprintfx(0x83, set, number, fmt, MyName, reservation_rc(rc));
}

void msg_missing(const char* opt) {
    dprintfx(0x83, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n", MyName,
             opt);
}
void msg_no_value_a(const char* what, const char* opt) {
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n", MyName,
             what, what, opt);
}
void msg_no_value_short(const char* what, const char* opt) {
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
             what, what, opt);
}
void msg_start_time() {
    dprintfx(0x83, 43, 30,
             "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n     For a "
             "one-time reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] "
             "]HH:MM.\n\n     For a recurring reservation, the start time must be specified\n     using the crontab "
             "format of 'minute hour day_of_month month day_of_week'.\n",
             MyName);
}
void msg_not_compatible(const char* opt, const char* others) {
    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, opt, others);
}
void msg_host_list() {
    dprintfx(0x83, 14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
             MyName);
}
void msg_user_list() {
    dprintfx(0x83, 14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
             MyName);
}
void msg_group_list() {
    dprintfx(0x83, 43, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
             MyName);
}

namespace {
std::string strip_blanks(const char* t) {
    std::string s(t);
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}
}  // namespace

bool recurring_start(const char* word, std::string& schedule, std::string& first) {
    schedule.clear();
    first.clear();
    char* sched = nullptr;
    char* at = nullptr;
    bool ok = parseCmdTimeInput(word, &sched, &at) == 0 && sched && *sched;
    if (ok) {
        schedule = strip_blanks(sched);
        first = strip_blanks(at ? at : "");
        ok = !schedule.empty() && (first.empty() || first.find(':') != std::string::npos);
    }
    std::free(sched);
    std::free(at);
    if (ok) {
        int err = 0;
        ZV_crontab_time* c = cvt_string_to_crontab(schedule.c_str(), &err);
        ok = err == 0 && c && c->minutes;
        free_crontab(c);
    }
    return ok;
}
