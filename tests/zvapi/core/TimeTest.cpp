/*
 * Checks the text forms of points in time and of durations against fixed strings. The date checks
 * first pin the locale and time zone, since both shape the result.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "zvapi/core/Time.h"

TEST(Time, NlsTimeIsTheLocaleDateAndTime) {
    setlocale(LC_TIME, "C");
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[NLS_TIME_BUFLEN];
    EXPECT_STREQ(NLS_Time_r(buf, time_t{0}), "Thu Jan  1 00:00:00 1970");
    EXPECT_STREQ(NLS_Time_r(buf, time_t{1338336000}), "Wed May 30 00:00:00 2012");
    EXPECT_EQ(NLS_Time(1338336000), "Wed May 30 00:00:00 2012");
    // Too small a buffer gives an empty text, never an overrun.
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_STREQ(NLS_Time_r(small, time_t{0}), "");
    unsetenv("TZ");
    tzset();
}

// Days stand before a plus sign: 90061.5 is 86400 + 3661.5, so "1+01:01:01" with the fraction
// dropped. 1e30 is held at the largest 64-bit count, and INT64_MIN ends one second later because
// its magnitude is one greater.
TEST(Time, FormatTimeTable) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},        {59.9, "00:00:59"},     {3661, "01:01:01"},
        {86399, "23:59:59"},    {86400, "1+00:00:00"},  {90061.5, "1+01:01:01"},
        {-61, "-00:01:01"},     {1e30, "106751991167300+15:30:07"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(format_time(3661), "01:01:01");
    EXPECT_EQ(format_time(int64_t{INT64_MIN}), "-106751991167300+15:30:08");
}
