/*
 * Turns a five-field crontab into one bitset per field and finds starts by testing local days and
 * minutes against them. The searches in both directions share search(), and numbering occurrences
 * means walking from the anchor with repeated nextOccurrence() calls. Each walk steps from x to x
 * + 60, since starts fall on whole minutes and the search includes its own starting time.
 * Occurrence 0 is the anchor itself, whether or not the crontab gives it. Queries on an invalid
 * schedule return a failure value, because its bitsets may be only partly filled.
 */
#include "zvapi/model/reservation/RecurringSchedule.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {
// How far a search looks ahead, in days, and how many occurrences a count
// walks at most: a schedule that gives nothing within them gives nothing.
constexpr int SEARCH_DAYS = 8 * 366;
// Index lookups cost one search per occurrence, so this also bounds their running time.
constexpr int MAX_WALK = 1000000;

// One field: "*", "n", "a-b", lists of them, each with an optional "/step".
template <size_t N>
bool parse_field(const std::string& f, int lo, int hi, std::bitset<N>& out, bool& any, int shift) {
    out.reset();
    any = f == "*";
    size_t at = 0;
    // The bound includes f.size() so that a trailing comma yields an empty part, which is refused.
    while (at <= f.size()) {
        size_t comma = f.find(',', at);
        std::string part = f.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (part.empty()) return false;
        int step = 1;
        size_t slash = part.find('/');
        if (slash != std::string::npos) {
            std::string s = part.substr(slash + 1);
            // The length limits here and on the values below keep atoi within the range of int.
            if (s.empty() || s.size() > 4) return false;
            for (char c : s)
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            step = std::atoi(s.c_str());
            if (step < 1) return false;
            part = part.substr(0, slash);
        }
        int a, b;
        if (part == "*") {
            a = lo;
            b = hi;
        } else {
            size_t dash = part.find('-');
            std::string x = part.substr(0, dash), y = dash == std::string::npos ? x : part.substr(dash + 1);
            if (x.empty() || y.empty() || x.size() > 2 || y.size() > 2) return false;
            for (char c : x + y)
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            a = std::atoi(x.c_str());
            b = std::atoi(y.c_str());
            // "a/n" runs from a to the field's end.
            if (dash == std::string::npos && slash != std::string::npos) b = hi;
            if (a < lo || b > hi || a > b) return false;
        }
        for (int v = a; v <= b; v += step) out.set(static_cast<size_t>((v - shift) % static_cast<int>(N)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out.any();
}

// Up to the next whole minute of local time (a zone may be off UTC by
// seconds).
int64_t round_up_minute(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return t;
    return tm.tm_sec == 0 ? t : t + (60 - tm.tm_sec);
}
}  // namespace

RecurringSchedule::RecurringSchedule(const string& crontab, int64_t anchor) : text_(crontab), anchor_(anchor) {
    valid_ = parse(crontab.c_str());
}

bool RecurringSchedule::parse(const char* text) {
    if (!text) return false;
    std::vector<std::string> f;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            if (!cur.empty()) f.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) f.push_back(cur);
    if (f.size() != 5) return false;
    // The text is kept with single blanks between the fields, however the input was spaced. Input
    // without exactly five fields keeps its original text.
    text_ = string((f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4]).c_str());
    bool any;
    if (!parse_field(f[0], 0, 59, minutes_, any, 0)) return false;
    if (!parse_field(f[1], 0, 23, hours_, any, 0)) return false;
    if (!parse_field(f[2], 1, 31, mdays_, mday_any_, 0)) return false;
    if (!parse_field(f[3], 1, 12, months_, any, 1)) return false;
    // 7 is Sunday as well: the bit of 7 % 7.
    if (!parse_field(f[4], 0, 7, wdays_, wday_any_, 0)) return false;
    return true;
}

bool RecurringSchedule::day_matches(int mday, int mon, int wday) const {
    if (!months_.test(static_cast<size_t>(mon))) return false;
    const bool md = mdays_.test(static_cast<size_t>(mday)), wd = wdays_.test(static_cast<size_t>(wday));
    if (mday_any_ && wday_any_) return true;
    if (mday_any_) return wd;
    if (wday_any_) return md;
    return md || wd;
}

bool RecurringSchedule::matches(int64_t t) const {
    if (!valid_) return false;
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&tt, &tm) || tm.tm_sec != 0) return false;
    return minutes_.test(static_cast<size_t>(tm.tm_min)) && hours_.test(static_cast<size_t>(tm.tm_hour)) &&
           day_matches(tm.tm_mday, tm.tm_mon, tm.tm_wday);
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
    if (!valid_) return -1;
    // A time before the anchor is moved up to it, so no occurrence precedes number 0.
    return search(round_up_minute(t < anchor_ ? anchor_ : t), true);
}

int64_t RecurringSchedule::previousOccurrence(int64_t t) const {
    if (!valid_) return -1;
    // The anchor is no limit here; backOffFirst() needs to go back beyond it.
    return search(t, false);
}

// The first crontab start at or after `from` (forward), or the last one
// before it (backward), day by day within eight years.
int64_t RecurringSchedule::search(int64_t from, bool forward) const {
    time_t ft = static_cast<time_t>(from);
    struct tm day;
    if (!localtime_r(&ft, &day)) return -1;
    // The span is long enough for a schedule of 29 February across a century year that is no leap
    // year, such as from 2096 to 2104.
    for (int d = 0; d < SEARCH_DAYS; ++d) {
        struct tm probe = day;
        probe.tm_mday += forward ? d : -d;
        // Noon keeps the day arithmetic clear of clock changes, which usually fall at night.
        probe.tm_hour = 12;
        probe.tm_min = 0;
        probe.tm_sec = 0;
        probe.tm_isdst = -1;
        // mktime also normalizes the date and sets the weekday: 32 January becomes 1 February. The
        // day test must therefore come after it.
        if (mktime(&probe) == static_cast<time_t>(-1)) return -1;
        if (!day_matches(probe.tm_mday, probe.tm_mon, probe.tm_wday)) continue;
        for (int i = 0; i < 24 * 60; ++i) {
            // Minutes of the day run upwards or downwards, so the first hit is the nearest one in
            // either direction; k = 630 is 10:30.
            const int k = forward ? i : 24 * 60 - 1 - i;
            const int h = k / 60, m = k % 60;
            if (!hours_.test(static_cast<size_t>(h)) || !minutes_.test(static_cast<size_t>(m))) continue;
            struct tm at = probe;
            at.tm_hour = h;
            at.tm_min = m;
            at.tm_sec = 0;
            at.tm_isdst = -1;
            time_t x = mktime(&at);
            if (x == static_cast<time_t>(-1)) continue;
            // A time the clock skips (summer time) lands elsewhere.
            if (at.tm_hour != h || at.tm_min != m) continue;
            // This matters on the first day, where times on the wrong side of `from` are passed
            // over. Going backward, `from` itself is excluded.
            if (forward ? static_cast<int64_t>(x) >= from : static_cast<int64_t>(x) < from)
                return static_cast<int64_t>(x);
        }
    }
    return -1;
}

// For a daily schedule at 10:00, a start on Thursday with n = 3 puts the anchor on Monday at
// 10:00. The anchor is written only after every step back has succeeded, so a failure leaves the
// numbering as it was.
bool RecurringSchedule::backOffFirst(int64_t start, int n) {
    if (!valid_ || n < 0 || n > MAX_WALK || !matches(start)) return false;
    int64_t t = start;
    for (int i = 0; i < n; ++i) {
        t = previousOccurrence(t);
        if (t < 0) return false;
    }
    anchor_ = t;
    return true;
}

int64_t RecurringSchedule::timeAtIndex(int n) const {
    if (!valid_ || n < 0 || n > MAX_WALK) return -1;
    int64_t t = anchor_;
    for (int i = 0; i < n && t >= 0; ++i) t = nextOccurrence(t + 60);
    return t;
}

int RecurringSchedule::indexAtTime(int64_t t) const {
    if (!valid_ || t < anchor_) return -1;
    // Rejects times the crontab does not give before the costly walk; the anchor is exempt as it
    // need not match.
    if (t != anchor_ && !matches(t)) return -1;
    int64_t x = anchor_;
    for (int n = 0; n <= MAX_WALK && x >= 0; ++n) {
        if (x == t) return n;
        if (x > t) return -1;
        x = nextOccurrence(x + 60);
    }
    return -1;
}

bool RecurringSchedule::isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration,
                                                        int64_t duration, int64_t setup) const {
    // Finds the first start whose end lies after begin. With begin 7200 and duration 3600 the
    // search runs from 3601, so a start at 3600, ending exactly at 7200, is left out. Later
    // occurrences need no test: if this one's setup begins at or after end, theirs do too.
    const int64_t x = nextOccurrence(begin - duration + 1);
    if (x < 0 || (expiration != -1 && x > expiration)) return false;
    return x - setup < end;
}

int RecurringSchedule::getFirstIncludeInterruptID(int64_t t, int64_t expiration, int64_t duration) const {
    const int64_t x = nextOccurrence(t - duration + 1);
    // An occurrence starting exactly at the expiration still counts.
    if (x < 0 || (expiration != -1 && x > expiration)) return -1;
    return indexAtTime(x);
}

// Walks forward while the next setup begins strictly before t. For a daily 10:00 schedule with a
// lead of 3600, at 09:30 on the third day occurrence 2 has begun its setup at 09:00, so the result
// is 2; at exactly 09:00 it would be 1.
int RecurringSchedule::getLastInterruptID(int64_t t, int64_t expiration, int64_t lead) const {
    if (!valid_) return -1;
    int64_t x = anchor_;
    if (x - lead >= t || (expiration != -1 && x > expiration)) return -1;
    int n = 0;
    while (n < MAX_WALK) {
        int64_t next = nextOccurrence(x + 60);
        if (next < 0 || next - lead >= t || (expiration != -1 && next > expiration)) break;
        x = next;
        n++;
    }
    return n;
}

std::vector<int> RecurringSchedule::field_values(int field) const {
    std::vector<int> out;
    // The offset turns bit numbers back into crontab values, so bit 0 of the months is 1. A Sunday
    // written as 7 comes back as 0.
    auto take = [&out](const auto& bits, int offset) {
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits.test(i)) out.push_back(static_cast<int>(i) + offset);
    };
    switch (field) {
    case 0: take(minutes_, 0); break;
    case 1: take(hours_, 0); break;
    case 2: take(mdays_, 0); break;
    case 3: take(months_, 1); break;
    case 4: take(wdays_, 0); break;
    default: break;
    }
    return out;
}

// The widest restriction wins: a schedule with both months and weekdays given is yearly. Months
// are judged by their bits, so "1-12" counts as unrestricted, whereas the day fields must be a
// bare "*".
int RecurringSchedule::period() const {
    if (months_.count() != months_.size()) return 3;
    if (!mday_any_) return 2;
    if (!wday_any_) return 1;
    return 0;
}

namespace {
template <class Name>
string joined(const std::vector<int>& values, Name name) {
    string out;
    for (int v : values) {
        if (!out.empty()) out += ", ";
        out += name(v);
    }
    return out;
}
}  // namespace

string RecurringSchedule::timesOfTheDay() const {
    string out;
    char b[16];
    // Every hour is paired with every minute: "0,30 10,14" gives 10:00, 10:30, 14:00 and 14:30.
    for (int h : field_values(1))
        for (int m : field_values(0)) {
            snprintf(b, sizeof b, "%02d:%02d", h, m);
            if (!out.empty()) out += ", ";
            out += b;
        }
    return out;
}

string RecurringSchedule::daysOfTheWeek() const {
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    if (wday_any_) return string();
    return joined(field_values(4), [](int d) { return string(names[d % 7]); });
}

string RecurringSchedule::daysOfTheMonth() const {
    if (mday_any_) return string();
    return joined(field_values(2), [](int d) { return string(std::to_string(d).c_str()); });
}

string RecurringSchedule::months() const {
    static const char* const names[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    if (months_.count() == months_.size()) return string();
    return joined(field_values(3), [](int m) { return string(names[(m - 1) % 12]); });
}

// Counts t itself without checking that it is a start, then each later start before the same clock
// time one period on. Stepping the calendar fields rather than adding seconds keeps that clock
// time across a summer time change.
int RecurringSchedule::occurrencesInOnePeriod(int64_t t) const {
    if (!valid_ || t < 0) return 0;
    time_t tt = static_cast<time_t>(t);
    struct tm end;
    if (!localtime_r(&tt, &end)) return 0;
    switch (period()) {
    case 0: end.tm_mday += 1; break;
    case 1: end.tm_mday += 7; break;
    case 2: end.tm_mon += 1; break;
    default: end.tm_year += 1; break;
    }
    end.tm_isdst = -1;
    const int64_t until = static_cast<int64_t>(mktime(&end));
    int n = 0;
    for (int64_t x = t; x >= 0 && x < until && n <= MAX_WALK; x = nextOccurrence(x + 60)) n++;
    return n;
}

// Returns 1 for an invalid schedule as well, since an overlap cannot be ruled out.
int checkHourOverlap(const RecurringSchedule& a, int64_t a_setup, int64_t a_duration, const RecurringSchedule& b,
                     int64_t b_setup, int64_t b_duration) {
    constexpr int64_t DAY = 24 * 60;
    if (!a.valid() || !b.valid()) return 1;
    struct Window {
        int64_t from, len;  // minutes of the day
    };
    auto windows = [&](const RecurringSchedule& s, int64_t setup, int64_t duration, bool& whole_day) {
        std::vector<Window> w;
        const int64_t len = (setup + duration + 59) / 60;
        // A window of a full day or more meets every time of day, so the pairwise test is skipped.
        whole_day = len >= DAY;
        for (int h : s.field_values(1))
            for (int m : s.field_values(0)) w.push_back({((h * 60 + m - (setup + 59) / 60) % DAY + DAY) % DAY, len});
        return w;
    };
    bool a_all = false, b_all = false;
    const std::vector<Window> wa = windows(a, a_setup, a_duration, a_all), wb = windows(b, b_setup, b_duration, b_all);
    if (a_all || b_all) return 1;
    // Two windows on a circle of one day meet when either one's start lies
    // within the other.
    auto within = [](int64_t x, const Window& w) { return ((x - w.from) % DAY + DAY) % DAY < w.len; };
    // Both directions are needed: a short window inside a long one does not contain the long one's
    // start. Across midnight, 10 lies 20 minutes after 1430, because (10 - 1430) % 1440 is -1420
    // and adding a day gives 20.
    for (const Window& x : wa)
        for (const Window& y : wb)
            if (within(x.from, y) || within(y.from, x)) return 1;
    return 0;
}

int checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b) {
    for (int f = 2; f <= 4; ++f)
        if (a.field_values(f) != b.field_values(f)) return 1;
    // Equal values can still hide a difference: "*" and "1-31" as day of month list the same days,
    // but with the other day and month fields "*" their periods are 0 and 2.
    return a.period() != b.period() ? 1 : 0;
}
