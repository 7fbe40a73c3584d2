// The crontab-like schedule of a recurring reservation:
// "minute hour day_of_month month day_of_week", each field "*", a number, a
// range "a-b", a list "a,b,c" or any of these with a step "/n". Day of week
// runs 0-6 from Sunday (7 is Sunday too). As in cron, when both day fields
// are restricted a day matching either is taken. Times are in local time.
//
// Occurrences are numbered from 0, occurrence 0 starting at the schedule's
// anchor (the reservation's first start, itself a time the crontab gives).
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class RecurringSchedule {
public:
    RecurringSchedule() = default;
    // Parses the crontab text and sets the anchor; valid() tells whether
    // the text was a schedule.
    RecurringSchedule(const string& crontab, int64_t anchor);

    bool valid() const { return valid_; }
    int64_t anchor() const { return anchor_; }
    const string& text() const { return text_; }

    // The first start at or after t (rounded up to a whole minute) that the
    // crontab gives, not before the anchor; -1 when none within eight years.
    int64_t nextOccurrence(int64_t t) const;
    // The last start before t that the crontab gives (the anchor aside);
    // -1 when none within eight years.
    int64_t previousOccurrence(int64_t t) const;
    // Re-anchors the schedule so that occurrence n starts at `start`, a
    // time the crontab gives; false (unchanged) when it cannot.
    bool backOffFirst(int64_t start, int n);
    // The start of occurrence n; -1 for n < 0 or no such occurrence.
    int64_t timeAtIndex(int n) const;
    // The number of the occurrence that starts at t; -1 when none does.
    int indexAtTime(int64_t t) const;
    // The crontab gives a start at exactly t (the anchor aside).
    bool matches(int64_t t) const;
    // The values of field 0-4 (minute, hour, day of month, month 1-12, day
    // of week 0-6), ascending.
    std::vector<int> field_values(int field) const;

    // Some occurrence starting no later than the expiration (-1 none),
    // occupying [start - setup, start + duration), meets [begin, end).
    bool isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration, int64_t duration,
                                         int64_t setup) const;
    // The first occurrence not over at t (start + duration > t), -1 when
    // none lies before the expiration.
    int getFirstIncludeInterruptID(int64_t t, int64_t expiration, int64_t duration) const;
    // The last occurrence whose setup (start - lead) begins before t, -1
    // when none (or only ones past the expiration).
    int getLastInterruptID(int64_t t, int64_t expiration, int64_t lead) const;

    // ---- texts of the schedule for the listings
    // 0 daily, 1 weekly (days of the week given), 2 monthly (days of the
    // month given), 3 yearly (months given).
    int period() const;
    // "10:00, 14:30"; "Monday, Friday"; "1, 15"; "January, July". Empty
    // when the field is not restricted (the times: never).
    string timesOfTheDay() const;
    string daysOfTheWeek() const;
    string daysOfTheMonth() const;
    string months() const;
    // The number of starts in one period from the occurrence starting at t.
    int occurrencesInOnePeriod(int64_t t) const;

private:
    bool parse(const char* text);
    int64_t search(int64_t from, bool forward) const;
    bool day_matches(int mday, int mon, int wday) const;

    string text_;
    int64_t anchor_ = 0;
    bool valid_ = false;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> mdays_;  // 1-31
    std::bitset<12> months_; // 0-11
    std::bitset<7> wdays_;   // 0 Sunday
    bool mday_any_ = true;
    bool wday_any_ = true;
};

// Whether two schedules can overlap at all, by their times of the day: the
// windows [start - setup, start + duration) of each schedule's starts,
// folded onto one day; 0 when no window of one meets one of the other.
int checkHourOverlap(const RecurringSchedule& a, int64_t a_setup, int64_t a_duration, const RecurringSchedule& b,
                     int64_t b_setup, int64_t b_duration);
// Nonzero when the two schedules repeat on different days (their day and
// month fields differ), so that a walk over their occurrences may miss a
// meeting.
int checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b);
