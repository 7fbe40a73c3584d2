// What the reservation request commands (zvmkres, zvbind) share: the check
// of name lists and the report of a refused request.
#pragma once

// Every entry is a non-empty name without blanks or control characters,
// and the list holds one at least.
bool valid_name_list(char** list);

// A refused request: for -5 the 2512-874 message naming `request` and
// zvqres; for any other code the command's own message (its catalogue set
// and number, and its default text with %1$s the command and %2$s the
// code's text).
void report_reservation_failure(int rc, const char* request, const char* fmt, int set, int number);
