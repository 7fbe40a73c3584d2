#include "zvapi/core/Time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

char* NLS_Time_r(char* buf, size_t len, time_t t) {
    if (!buf || len == 0) return buf;
    buf[0] = '\0';
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) return buf;
    if (strftime(buf, len, "%c", &tmv) == 0) buf[0] = '\0';
    return buf;
}

string NLS_Time(time_t t) {
    char buf[NLS_TIME_BUFLEN];
    return string(NLS_Time_r(buf, t));
}

string format_time(int64_t seconds) {
    bool neg = seconds < 0;
    // Magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
    uint64_t s = neg ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    uint64_t days = s / 86400, h = (s / 3600) % 24, m = (s / 60) % 60, sec = s % 60;
    char buf[64];
    if (days)
        std::snprintf(buf, sizeof buf, "%s%llu+%02llu:%02llu:%02llu", neg ? "-" : "",
                      static_cast<unsigned long long>(days), static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(m), static_cast<unsigned long long>(sec));
    else
        std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", neg ? "-" : "",
                      static_cast<unsigned long long>(h), static_cast<unsigned long long>(m),
                      static_cast<unsigned long long>(sec));
    return string(buf);
}

string format_time(double seconds) {
    if (std::isnan(seconds)) return format_time(int64_t{0});
    if (seconds >= 9.2e18) return format_time(INT64_MAX);
    if (seconds <= -9.2e18) return format_time(INT64_MIN);
    return format_time(static_cast<int64_t>(seconds));
}
