// Time texts.
#pragma once

#include <cstddef>
#include <ctime>

#include "zvapi/core/String.h"

// Room enough for any NLS_Time_r text.
constexpr size_t NLS_TIME_BUFLEN = 64;

// The locale's date and time of `t` (strftime "%c", local time) into `buf`;
// returns buf. An empty text when the time cannot be converted or does not
// fit.
char* NLS_Time_r(char* buf, size_t len, time_t t);
template <size_t N>
char* NLS_Time_r(char (&buf)[N], time_t t) {
    return NLS_Time_r(buf, N, t);
}
string NLS_Time(time_t t);

// An elapsed time in seconds as "[D+]HH:MM:SS" (negative values with a
// leading '-'; fractions dropped).
string format_time(double seconds);
string format_time(int64_t seconds);
inline string format_time(int seconds) { return format_time(int64_t{seconds}); }
inline string format_time(long long seconds) { return format_time(static_cast<int64_t>(seconds)); }
