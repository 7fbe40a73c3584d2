// What the reservation request commands (zvmkres, zvbind) share: the check
// of name lists and the report of a refused request.
#pragma once

#include <string>

// The start of a reservation command named `name`: its printers and the
// argument check, the help pass (-? `usage`, -H `help`, -v the version,
// each ending with status 0), the process object and the official host
// name.
void reservation_command_start(const char* name, int argc, char** argv, void (*usage)(), void (*help)());

// Every entry is a non-empty name without blanks or control characters,
// and the list holds one at least.
bool valid_name_list(char** list);

// A refused request: for -5 the 2512-874 message naming `request` and
// zvqres; for any other code the command's own message (its catalogue set
// and number, and its default text with %1$s the command and %2$s the
// code's text).
void report_reservation_failure(int rc, const char* request, const char* fmt, int set, int number);

// The argument messages the reservation commands share (MyName as %1$s).
// 2512-872: the option's argument is missing.
void msg_missing(const char* opt);
// 2512-848 in its "A %s" form and in its short form.
void msg_no_value_a(const char* what, const char* opt);
void msg_no_value_short(const char* what, const char* opt);
// 2512-846: no valid start time.
void msg_start_time();
// 2512-039: the option goes with none of the others.
void msg_not_compatible(const char* opt, const char* others);
// The list errors: 2512-262 hosts, 2512-263 users, 2512-849 groups.
void msg_host_list();
void msg_user_list();
void msg_group_list();
// A recurring start word "minute hour day_of_month month day_of_week
// [first-occurrence time]": the schedule and the time (empty when none),
// stripped of blanks. False when the word holds no schedule, the
// schedule does not convert, or the time has no ':'.
bool recurring_start(const char* word, std::string& schedule, std::string& first);
