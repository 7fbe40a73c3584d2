// The crontab schedule of recurring reservations: which texts are
// schedules, occurrence numbers and start times, and the window tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "zvapi/model/reservation/RecurringSchedule.h"

namespace {

// Monday 4 January 2027, 09:00 UTC.
constexpr int64_t MON9 = 1799053200;
constexpr int64_t DAY = 86400;

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(Schedule, OnlyFiveValidFieldsAreASchedule) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0 9 * * *", true},        {"*/15 8-17 * * 1-5", true}, {"30 6 1,15 * *", true},
        {"0 0 * * 7", true},        {"5/20 * * * *", true},      {"0 9 * 2 *", true},
        {"", false},                {"0 9 * *", false},          {"0 9 * * * *", false},
        {"60 9 * * *", false},      {"0 24 * * *", false},       {"0 9 0 * *", false},
        {"0 9 * 13 *", false},      {"0 9 * * 8", false},        {"a b c d e", false},
        {"5-1 * * * *", false},     {"*/0 * * * *", false},      {"1,,2 * * * *", false},
        {"-1 * * * *", false},
    };
    for (const Case& c : cases) EXPECT_EQ(RecurringSchedule(c.text, 0).valid(), c.valid) << c.text;
}

TEST_F(Schedule, DailyOccurrencesAreNumberedFromTheAnchor) {
    RecurringSchedule s("0 9 * * *", MON9);
    EXPECT_EQ(s.timeAtIndex(0), MON9);
    EXPECT_EQ(s.timeAtIndex(1), MON9 + DAY);
    EXPECT_EQ(s.timeAtIndex(30), MON9 + 30 * DAY);
    EXPECT_EQ(s.timeAtIndex(-1), -1);
    EXPECT_EQ(s.indexAtTime(MON9), 0);
    EXPECT_EQ(s.indexAtTime(MON9 + 3 * DAY), 3);
    EXPECT_EQ(s.indexAtTime(MON9 + 60), -1);       // no occurrence starts then
    EXPECT_EQ(s.indexAtTime(MON9 - DAY), -1);      // before the first
    EXPECT_EQ(s.nextOccurrence(MON9), MON9);       // at or after
    EXPECT_EQ(s.nextOccurrence(MON9 + 60), MON9 + DAY);
    EXPECT_EQ(s.nextOccurrence(MON9 - 10 * DAY), MON9);  // never before the anchor
    EXPECT_EQ(s.nextOccurrence(MON9 + 1), MON9 + DAY);   // rounded up to a minute
}

TEST_F(Schedule, ReAnchoringKeepsTheOccurrenceNumbersGoing) {
    // previousOccurrence: the last start strictly before t, anchor aside.
    RecurringSchedule weekdays("0 9 * * 1-5", MON9 + 7 * DAY);
    EXPECT_EQ(weekdays.previousOccurrence(MON9 + 60), MON9);
    EXPECT_EQ(weekdays.previousOccurrence(MON9), MON9 - 3 * DAY);  // the Friday before
    struct Case {
        const char* text;
        int64_t start;
        int n;
        bool ok;
        int64_t anchor;  // when ok
    } cases[] = {
        {"0 9 * * *", MON9 + 10 * DAY, 4, true, MON9 + 6 * DAY},
        {"0 9 * * *", MON9, 0, true, MON9},
        {"0 9 * * 1-5", MON9 + 7 * DAY, 5, true, MON9},        // one working week back
        {"0 9,21 * * *", MON9 + DAY, 3, true, MON9 - 12 * 3600},
        {"0 9 * * *", MON9 + 60, 1, false, 0},                 // not a time it gives
        {"0 9 * * *", MON9, -1, false, 0},
        {"0 9 29 2 *", 1835427600, 1, true, 1709197200},  // leap days, four years apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RecurringSchedule s(c.text, 123);
        ASSERT_TRUE(s.valid());
        EXPECT_EQ(s.backOffFirst(c.start, c.n), c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.anchor(), 123);
            continue;
        }
        EXPECT_EQ(s.anchor(), c.anchor);
        EXPECT_EQ(s.timeAtIndex(c.n), c.start);
        EXPECT_EQ(s.indexAtTime(c.start), c.n);
    }
}

TEST_F(Schedule, DayFieldsFollowCron) {
    // Weekdays: Friday's next is Monday.
    RecurringSchedule wd("0 9 * * 1-5", MON9);
    EXPECT_EQ(wd.nextOccurrence(MON9 + 4 * DAY + 60), MON9 + 7 * DAY);
    EXPECT_EQ(wd.indexAtTime(MON9 + 7 * DAY), 5);
    EXPECT_FALSE(wd.matches(MON9 + 5 * DAY));  // Saturday
    // Both day fields restricted: either one matches (the 13th or a Friday).
    RecurringSchedule either("0 9 13 * 5", MON9);
    EXPECT_EQ(either.nextOccurrence(MON9), MON9 + 4 * DAY);       // Friday the 8th
    EXPECT_EQ(either.nextOccurrence(MON9 + 5 * DAY), MON9 + 9 * DAY);  // Wednesday the 13th
    // Sunday written as 7.
    RecurringSchedule sun("0 9 * * 7", MON9);
    EXPECT_EQ(sun.nextOccurrence(MON9), MON9 + 6 * DAY);
    // A day no month has gives nothing.
    EXPECT_EQ(RecurringSchedule("0 9 31 2 *", MON9).nextOccurrence(MON9), -1);
}

TEST_F(Schedule, WindowsMeetOccurrencesWithTheirSetupAndDuration) {
    RecurringSchedule s("0 9 * * *", MON9);
    const int64_t dur = 3600, setup = 300;
    struct Case {
        const char* what;
        int64_t begin, end, expiration;
        bool meets;
    } cases[] = {
        {"inside the first", MON9 + 60, MON9 + 120, -1, true},
        {"ends where setup begins", MON9 - 1000, MON9 - setup, -1, false},
        {"ends a second into setup", MON9 - 1000, MON9 - setup + 1, -1, true},
        {"begins at the end", MON9 + dur, MON9 + dur + 100, -1, false},
        {"meets the second day", MON9 + DAY - 10, MON9 + DAY + 10, -1, true},
        {"the second day is past the expiration", MON9 + DAY - 10, MON9 + DAY + 10, MON9 + 10, false},
        {"between two", MON9 + dur, MON9 + DAY - setup, -1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.isInterruptRecurringReservation(c.begin, c.end, c.expiration, dur, setup), c.meets) << c.what;
    EXPECT_EQ(s.getFirstIncludeInterruptID(MON9 + DAY + 10, -1, dur), 1);   // the second is under way
    EXPECT_EQ(s.getFirstIncludeInterruptID(MON9 + DAY + dur, -1, dur), 2);  // the second is over
    EXPECT_EQ(s.getFirstIncludeInterruptID(MON9 + DAY + dur, MON9 + DAY, dur), -1);
    EXPECT_EQ(s.getLastInterruptID(MON9 + 2 * DAY - setup, -1, setup), 1);  // the third's setup not begun
    EXPECT_EQ(s.getLastInterruptID(MON9 + 2 * DAY - setup + 1, -1, setup), 2);
    EXPECT_EQ(s.getLastInterruptID(MON9 + 5 * DAY, MON9 + DAY, setup), 1);
    EXPECT_EQ(s.getLastInterruptID(MON9 - setup, -1, setup), -1);
}

TEST_F(Schedule, PeriodsAndTheirTextsForTheListings) {
    const struct {
        const char* text;
        int period;
        const char *times, *week, *month_days, *months;
        int in_one_period;  // from MON9 on
    } cases[] = {
        {"0 9 * * *", 0, "09:00", "", "", "", 1},
        {"0,30 9 * * *", 0, "09:00, 09:30", "", "", "", 2},
        {"0 9 * * 1,5", 1, "09:00", "Monday, Friday", "", "", 2},
        {"0 9 4,15 * *", 2, "09:00", "", "4, 15", "", 2},
        {"0 9 4 1,7 *", 3, "09:00", "", "4", "January, July", 2},
    };
    for (const auto& c : cases) {
        RecurringSchedule s(c.text, MON9);
        ASSERT_TRUE(s.valid()) << c.text;
        EXPECT_EQ(s.period(), c.period) << c.text;
        EXPECT_EQ(s.timesOfTheDay(), c.times) << c.text;
        EXPECT_EQ(s.daysOfTheWeek(), c.week) << c.text;
        EXPECT_EQ(s.daysOfTheMonth(), c.month_days) << c.text;
        EXPECT_EQ(s.months(), c.months) << c.text;
        EXPECT_EQ(s.occurrencesInOnePeriod(MON9), c.in_one_period) << c.text;
    }
}

TEST_F(Schedule, HourOverlapAndMismatchBetweenTwoSchedules) {
    const struct {
        const char *a, *b;
        int64_t a_setup, a_duration, b_setup, b_duration;
        int overlap, mismatch;
    } cases[] = {
        {"0 9 * * *", "0 9 * * *", 0, 600, 0, 600, 1, 0},
        {"0 9 * * *", "0 10 * * *", 0, 3600, 0, 600, 0, 0},   // a ends as b starts
        {"0 9 * * *", "0 10 * * *", 0, 3601, 0, 600, 1, 0},   // a second longer
        {"0 9 * * *", "0 10 * * *", 0, 600, 3600, 600, 1, 0}, // b's setup reaches back
        {"50 23 * * *", "5 0 * * *", 0, 1200, 0, 600, 1, 0},  // across midnight
        {"0 9 * * *", "0 21 * * 1", 0, 86400, 0, 60, 1, 1},   // a whole day
        {"0 9 * * 1", "0 9 * * 2", 0, 600, 0, 600, 1, 1},
        {"0 9 1 * *", "0 15 1 * *", 0, 600, 0, 600, 0, 0},
    };
    for (const auto& c : cases) {
        RecurringSchedule a(c.a, MON9), b(c.b, MON9);
        EXPECT_EQ(checkHourOverlap(a, c.a_setup, c.a_duration, b, c.b_setup, c.b_duration), c.overlap)
            << c.a << " / " << c.b;
        EXPECT_EQ(checkHourOverlap(b, c.b_setup, c.b_duration, a, c.a_setup, c.a_duration), c.overlap)
            << c.b << " / " << c.a;
        EXPECT_EQ(checkMismatch(a, b), c.mismatch) << c.a << " / " << c.b;
    }
}

}  // namespace
