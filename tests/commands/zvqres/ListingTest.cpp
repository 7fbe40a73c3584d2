// zvqres's listings of reservation records: the standard table with its
// cuts and -W, the window of -b and -e, the -R pairing, the long block, the
// raw line, and the name shortening of -s.
#include <gtest/gtest.h>

#include <ctime>

#include "../lib/CmdTestUtil.h"
#include "commands/lib/CmdMessages.h"
#include "commands/zvqres/Zvqres.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Time.h"

namespace {

struct Listed : ReservationCursor {
    std::vector<Ref<Reservation>> all;
    size_t at = 1;
    Reservation* next() override { return at < all.size() ? all[at++].get() : nullptr; }
    Reservation* first() {
        at = 1;
        return all.empty() ? nullptr : all[0].get();
    }
};

std::string start_text_of(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char b[32];
    snprintf(b, sizeof b, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return b;
}

class ZvqresListing : public testing::Test {
protected:
    void SetUp() override {
        MyName = cmdName;
        query_mode = s_option = W_option = R_option = b_option = e_option = 0;
        begin_time_int = end_time_int = 0;
        reservationlist_with_oid.clear();
        init_default_disp_recs();
    }
    Reservation& add(const char* id, const char* owner, int state, int64_t start, int seconds,
                     std::vector<const char*> nodes) {
        auto r = Ref<Reservation>::make("test");
        r->id = id;
        r->owner = owner;
        r->group = "staff";
        r->state = state;
        r->start_time = start;
        r->duration = seconds;
        r->mode = RESERVATION_FIRM;
        for (const char* n : nodes) r->reserved_nodes.push_back(string(n));
        list_.all.push_back(r);
        return *r;
    }
    std::string standard() {
        CaptureOutput out;
        if (W_option || R_option) DisplayStandardList(8, list_.first(), &list_);
        DisplayStandardList(1, nullptr, nullptr);
        DisplayStandardList(2, nullptr, nullptr);
        DisplayStandardList(4, list_.first(), &list_);
        return out.text();
    }
    std::string long_listing(int mode) {
        query_mode = mode;
        CaptureOutput out;
        DisplayLongList(list_.first(), &list_);
        return out.text();
    }
    Listed list_;
    const int64_t t_ = 1900000000;
};

TEST_F(ZvqresListing, TheStandardTableCutsLongValuesUnlessWidened) {
    add("averyveryverylonghostname.12345.r", "averylongowner", RESERVATION_ACTIVE_SHARED, t_, 3600, {"n1", "n2"});
    std::string text = standard();
    EXPECT_NE(text.find("ID                       Owner      ST Start Time  Duration #Nodes\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("------------------------ ---------- -- ----------- -------- ------\n"), std::string::npos);
    EXPECT_NE(text.find("averyveryverylonghostnam averylongo AS "), std::string::npos) << text;
    EXPECT_NE(text.find("       60      2\n"), std::string::npos) << text;
    W_option = 1;
    text = standard();
    EXPECT_NE(text.find("averyveryverylonghostname.12345.r averylongowner AS "), std::string::npos) << text;
}

TEST_F(ZvqresListing, TheWindowLeavesOutWhatEndsAtTheBeginOrStartsAtTheEnd) {
    add("h.1.r", "alice", RESERVATION_WAITING, t_, 600, {"n1"});         // ends at t_ + 600
    add("h.2.r", "alice", RESERVATION_WAITING, t_ + 60, 600, {"n1"});    // ends a minute later
    add("h.3.r", "alice", RESERVATION_WAITING, t_ + 1200, 600, {"n1"});  // starts at the end
    b_option = e_option = 1;
    begin_time_int = t_ + 600;
    end_time_int = t_ + 1200;
    std::string text = standard();
    EXPECT_EQ(text.find("h.1.r"), std::string::npos) << text;
    EXPECT_NE(text.find("h.2.r"), std::string::npos) << text;
    EXPECT_EQ(text.find("h.3.r"), std::string::npos) << text;
}

TEST_F(ZvqresListing, RequestedIdentifiersEndTheListingOnceUsed) {
    add("h.1.r", "alice", RESERVATION_WAITING, t_, 600, {"n1"});
    add("h.2.r", "alice", RESERVATION_WAITING, t_, 600, {"n1"});
    R_option = 1;
    reservationlist_with_oid = {string("h.1.r")};
    std::string text = long_listing(2);
    EXPECT_NE(text.find("Reservation h.1.r "), std::string::npos) << text;
    EXPECT_EQ(text.find("h.2.r"), std::string::npos) << text;
    EXPECT_TRUE(reservationlist_with_oid.empty());
    EXPECT_EQ(display_record_number, 1);
}

TEST_F(ZvqresListing, TheLongBlockAndTheRawLine) {
    Reservation& r = add("h.7.r", "alice", RESERVATION_WAITING, t_, 1800, {"n1.dom.org", "n2"});
    r.mode = RESERVATION_SHARED;
    r.users = {string("bob")};
    r.bound_step_ids = {string("h.dom.org.5.0")};
    r.last_modified_by = "alice";
    std::string text = long_listing(2);
    for (const char* line : {"=============== Reservation h.7.r ===============\n", "               ID: h.7.r\n",
                             "            Owner: alice\n", "         Duration: 30 minutes\n",
                             "           SHARED: yes\n", "   REMOVE_ON_IDLE: no\n",
                             "   Binding Method: firm (by default)\n", "           Status: WAITING\n",
                             "            Users: 1\n                   bob\n", "           Groups: 0\n",
                             "            Nodes: 2\n                   n1.dom.org\n                   n2\n",
                             "        Job Steps: 1\n                   h.dom.org.5.0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("Provision Flag"), std::string::npos);

    // Raw: 20 fields; the eighth REMOVE_ON_IDLE, the ninth SHARED; -s
    // shortens machines and steps.
    s_option = 1;
    text = long_listing(4);
    std::vector<std::string> f;
    std::string line = text.substr(0, text.find('\n'));
    size_t from = 0;
    for (size_t at; (at = line.find('!', from)) != std::string::npos; from = at + 1) f.push_back(line.substr(from, at - from));
    f.push_back(line.substr(from));
    ASSERT_EQ(f.size(), 20u) << text;
    EXPECT_EQ(f[0], "h.7.r");
    EXPECT_EQ(f[5], "30");
    EXPECT_EQ(f[7], "no");
    EXPECT_EQ(f[8], "yes");
    EXPECT_EQ(f[12], "1");
    EXPECT_EQ(f[13], "bob");
    EXPECT_EQ(f[17], "n1,n2");
    EXPECT_EQ(f[19], "h.5.0");
}

TEST_F(ZvqresListing, TextsOfStatesBindingsAndShortenedNames) {
    const struct {
        int state;
        const char *brief, *full;
    } states[] = {{0, "W", "WAITING"}, {1, "S", "SETUP"},   {2, "A", "ACTIVE"},    {3, "AS", "ACTIVE_SHARED"},
                  {4, "CA", "CANCEL"}, {5, "C", "COMPLETE"}, {6, "U", "UNDEFINED"}, {-1, "U", "UNDEFINED"}};
    for (const auto& s : states) {
        EXPECT_STREQ(reservation_state_string(s.state, true), s.brief);
        EXPECT_STREQ(reservation_state_string(s.state, false), s.full);
    }
    EXPECT_STREQ(binding_method_text(0), "firm (by default)");
    EXPECT_STREQ(binding_method_text(RESERVATION_FIRM | RESERVATION_SOFT), "firm");
    EXPECT_STREQ(binding_method_text(RESERVATION_SOFT), "soft");
    const struct {
        const char* in;
        int kind;
        const char* out;
    } names[] = {{"n1.dom.org", 4, "n1"},      {"n1", 4, "n1"},         {"h.dom.org.12.0", 8, "h.12.0"},
                 {"h.12.0", 8, "h.12.0"},      {"12.0", 8, "12.0"},     {"n1.dom", 1, "n1.dom"}};
    for (const auto& n : names) {
        string s(n.in);
        chop_domain(s, n.kind);
        EXPECT_EQ(s, n.out) << n.in;
    }
}


// A daily reservation at 10:00 local time, four hours long, occurrence 1
// current, occurrence 3 cancelled, expiring a minute after occurrence 5
// starts.
class RecurringListing : public ZvqresListing {
protected:
    void SetUp() override {
        ZvqresListing::SetUp();
        struct tm tm {};
        tm.tm_year = 2030 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 4;
        tm.tm_hour = 10;
        tm.tm_isdst = -1;
        day0_ = static_cast<int64_t>(mktime(&tm));
        Reservation& r = add("h.5.r", "alice", RESERVATION_WAITING, day0_, 4 * 3600, {"n1", "n2"});
        r.schedule_text = "0 10 * * *";
        r.schedule_anchor = day0_;
        r.reservation_type = 1;
        r.skipped_occurrences = {3};
        r.expiration = at(5) + 60;
        r.addAlternate(at(2), {string("n7")});
        r.bound_step_ids = {string("h.dom.org.1.0"), string("h.dom.org.2.0")};
        r.bound_step_occurrences = {4, 1};
        auto occ = Ref<Reservation>::make("test", r);
        occ->id = "h.5.r.1";
        occ->occurrence_id = 1;
        occ->occurrence_flag = true;
        occ->start_time = at(1);
        occ->state = RESERVATION_SETUP;
        occ->schedule_text = r.schedule_text;
        r.first_occurrence = occ;
        Clock::set_simulated(static_cast<time_t>(at(1) - 600));
    }
    void TearDown() override { Clock::set_real(); }
    Reservation& rec() { return *list_.all[0]; }
    int64_t at(int n) const {
        struct tm tm {};
        time_t t = static_cast<time_t>(day0_);
        localtime_r(&t, &tm);
        tm.tm_mday += n;
        tm.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&tm));
    }
    static std::string when(int64_t t) {
        char b[128];
        return NLS_Time_r(b, static_cast<time_t>(t));
    }
    int64_t day0_ = 0;
};

TEST_F(RecurringListing, CalculateOidFindsTheOccurrencesOfAWindow) {
    const int64_t no = 0;
    const struct {
        const char* what;
        int64_t begin, end;  // 0: not given
        bool one_time;
        int first, last;
    } cases[] = {
        {"a one-time reservation", at(2), at(3), true, 0, 0},
        {"no bound: the occurrence running now, to the expiration's", no, no, false, 1, 5},
        {"begin before the start", day0_ - 60, no, false, 0, 5},
        {"begin inside occurrence 2", at(2) + 3600, no, false, 2, 5},
        {"begin after occurrence 2 ended", at(2) + 5 * 3600, no, false, 3, 5},
        {"begin after the expiration", at(7), no, false, -1, 5},
        {"end only: from the current occurrence", no, at(4), false, 1, 3},
        {"both, the start within", day0_ - 60, at(2) + 60, false, 0, 2},
        {"both, inside occurrence 1", at(1) + 60, at(4) + 60, false, 1, 4},
        {"the end beyond the expiration", at(1) + 60, at(9), false, 1, 5},
    };
    for (const auto& c : cases) {
        Reservation r(rec());
        if (c.one_time) r.schedule_text = "";
        int first = 99, last = 99;
        const int64_t b = c.begin, e = c.end;
        int got = CalculateOid(&r, c.begin ? &b : nullptr, c.end ? &e : nullptr, first, last);
        EXPECT_EQ(got, c.first) << c.what;
        EXPECT_EQ(first, c.first) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
    }
    // Without an expiration there is no last; a refused window writes
    // nothing.
    rec().expiration = -1;
    int first = 99, last = 99;
    const int64_t early = day0_ - 60, b = at(2), e = at(1);
    EXPECT_EQ(CalculateOid(&rec(), &early, nullptr, first, last), 0);
    EXPECT_EQ(last, -2);
    first = last = 99;
    EXPECT_EQ(CalculateOid(&rec(), &b, &e, first, last), -1);
    EXPECT_EQ(first, 99);
    EXPECT_EQ(last, 99);
}

TEST_F(RecurringListing, TheLongListingShowsTheCurrentOccurrenceAndTheFutureOnes) {
    std::string text = long_listing(2);
    const std::string head = "=============== Reservation h.5.r.1 ===============\n";
    ASSERT_NE(text.find(head), std::string::npos) << text;
    const size_t section = text.find("--------------------------- Future Occurrences ---------------------------\n");
    ASSERT_NE(section, std::string::npos) << text;
    const std::string block = text.substr(0, section), future = text.substr(section);
    for (const char* line : {"       Start Time: ", "           Status: SETUP\n", "            Nodes: 2\n",
                             "        Job Steps: 1\n                   h.dom.org.2.0\n"})
        EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
    EXPECT_NE(block.find("       Start Time: " + when(at(1)) + "\n"), std::string::npos) << block;
    const std::string starts = "       Start Time: (1) (" + when(at(1)) + ")\n                   (2) (" + when(at(2)) +
                               ")\n                   (4) (" + when(at(4)) + ")\n                   (5) (" +
                               when(at(5)) + ")\n";
    for (const std::string& line :
         {"       Expiration: " + when(rec().expiration) + "\n", std::string("       Recurrence: 0 10 * * *\n"),
          std::string("                   10:00 of\n                   every day\n"), starts,
          std::string("    Canceled OIDs: 3 \n"), std::string("         Duration: 240 minutes\n"),
          // Every step, shortened whatever -s says.
          std::string("        Job Steps: 2\n                   h.1.0\n                   h.2.0\n")})
        EXPECT_NE(future.find(line), std::string::npos) << line << "\n" << future;
    EXPECT_EQ(future.find("(3)"), std::string::npos) << future;

    // The raw line shows the same occurrence.
    text = long_listing(4);
    EXPECT_EQ(text.rfind("h.5.r.1!", 0), 0u) << text;
    EXPECT_NE(text.find("!SETUP!"), std::string::npos) << text;
}

TEST_F(RecurringListing, TheBeginChoosesTheDisplayedOccurrence) {
    const struct {
        int64_t begin;
        const char* id;
        const char* state;
        const char* nodes;
        const char* steps;
    } cases[] = {
        // Running at the begin: occurrence 2, after the current one, on its
        // alternate machine.
        {at(2) + 3600, "h.5.r.2", "WAITING", "            Nodes: 1\n                   n7\n", "        Job Steps: 1\n"},
        // After occurrence 3 ended, so 4 (the step bound to 4 shows).
        {at(3) + 5 * 3600, "h.5.r.4", "WAITING", "            Nodes: 2\n", "        Job Steps: 2\n"},
        // Before the start: occurrence 0, before the current one.
        {day0_ - 60, "h.5.r.0", "COMPLETE", "            Nodes: 2\n", "        Job Steps: 0\n"},
    };
    b_option = 1;
    for (const auto& c : cases) {
        begin_time_int = c.begin;
        std::string text = long_listing(2);
        EXPECT_NE(text.find(std::string("               ID: ") + c.id + "\n"), std::string::npos) << c.id << text;
        EXPECT_NE(text.find(std::string("           Status: ") + c.state + "\n"), std::string::npos) << c.id << text;
        EXPECT_NE(text.find(c.nodes), std::string::npos) << c.id << text;
        EXPECT_NE(text.find(c.steps), std::string::npos) << c.id << text;
    }
    begin_time_int = at(8);
    EXPECT_EQ(long_listing(2), "");
    EXPECT_EQ(display_record_number, 0);
}

TEST_F(RecurringListing, RequestedOccurrencesInTheLongListing) {
    R_option = 1;
    const struct {
        const char* entry;
        bool shown, future;
        const char* id;
        const char* state;
    } cases[] = {
        {"h.5.r.1", true, false, "h.5.r.1", "SETUP"},    // the current occurrence
        {"h.5.r", true, true, "h.5.r.1", "SETUP"},       // the whole reservation
        {"h.5.r.4", true, false, "h.5.r.4", "WAITING"},  // a later one: the reservation's state
        {"h.5.r.3", true, false, "h.5.r.3", "CANCEL"},   // a cancelled one
        {"h.5.r.6", false, false, "", ""},               // after the expiration
    };
    for (const auto& c : cases) {
        reservationlist_with_oid = {string(c.entry)};
        std::string text = long_listing(2);
        EXPECT_EQ(display_record_number, c.shown ? 1 : 0) << c.entry;
        if (!c.shown) {
            EXPECT_EQ(text, "") << c.entry;
            continue;
        }
        EXPECT_NE(text.find(std::string("               ID: ") + c.id + "\n"), std::string::npos) << c.entry << text;
        EXPECT_NE(text.find(std::string("           Status: ") + c.state + "\n"), std::string::npos) << c.entry;
        EXPECT_EQ(text.find("Future Occurrences") != std::string::npos, c.future) << c.entry;
    }
}

TEST_F(RecurringListing, TheStandardTableShowsOccurrences) {
    std::string text = standard();
    EXPECT_NE(text.find("h.5.r                    alice      S  " + std::string(start_text_of(at(1)))), std::string::npos)
        << text;
    // Two requested occurrences give two rows; one past the expiration none.
    R_option = 1;
    reservationlist_with_oid = {string("h.5.r.1"), string("h.5.r.4"), string("h.5.r.6")};
    text = standard();
    EXPECT_NE(text.find("h.5.r.1                  alice      S  " + start_text_of(at(1))), std::string::npos) << text;
    EXPECT_NE(text.find("h.5.r.4                  alice      W  " + start_text_of(at(4))), std::string::npos) << text;
    EXPECT_EQ(text.find("h.5.r.6"), std::string::npos) << text;
    EXPECT_EQ(res_rec_size, 2);
}

}  // namespace
