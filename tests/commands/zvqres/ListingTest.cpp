// zvqres's listings of reservation records: the standard table with its
// cuts and -W, the window of -b and -e, the -R pairing, the long block, the
// raw line, and the name shortening of -s.
#include <gtest/gtest.h>

#include <ctime>

#include "../lib/CmdTestUtil.h"
#include "commands/lib/CmdMessages.h"
#include "commands/zvqres/Zvqres.h"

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

}  // namespace
