#include "commands/lib/ResCommands.h"

#include <cctype>

#include "commands/lib/JobRequest.h"
#include "zvapi/model/reservation/Reservation.h"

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
