// The reservation record: its stream form, the identifiers' occurrence
// part, the texts of its codes and who may use it.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

TEST(Reservation, TheRecordSurvivesItsStreamForm) {
    register_reservation_records();
    auto r = Ref<Reservation>::make("test");
    r->setReservationAttributes("sch", 12, "sub", "alice", "staff", 4102444800LL, 3600, 5,
                                {string("bob")}, {string("staff")}, RESERVATION_ACTIVE, -1, 0, false, "", 60,
                                4102440000LL);
    r->reserved_nodes = {string("m1"), string("m2")};
    r->bound_step_ids = {string("sch.1.0")};
    r->bound_step_occurrences = {-1};
    r->actual_start_time = 4102444800LL;
    r->HistoryPendingOccurrences = {3, 4};
    r->schedule_text = "0 9 * * 1-5";
    r->schedule_anchor = 4102444800LL;
    r->skipped_occurrences = {1, 2};
    r->addAlternate(4102444800LL + 86400, {string("m3"), string("m4")});
    NetRecordStream w(XDR_ENCODE);
    Element* e = r.get();
    ASSERT_TRUE(w.route(e));
    ASSERT_TRUE(w.endofrecord(TRUE));
    std::string bytes = w.memory_bytes();
    NetRecordStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.skiprecord();
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* g = dynamic_cast<Reservation*>(got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->id, "sch.12.r");
    EXPECT_EQ(g->owner, "alice");
    EXPECT_EQ(g->start_time, 4102444800LL);  // beyond 32 bits
    EXPECT_EQ(g->setup_time, 4102444800LL - 60);
    EXPECT_EQ(g->duration, 3600);
    EXPECT_EQ(g->mode, 5);
    EXPECT_EQ(g->state, RESERVATION_ACTIVE);
    EXPECT_EQ(g->reserved_nodes, r->reserved_nodes);
    EXPECT_EQ(g->bound_step_ids, r->bound_step_ids);
    EXPECT_EQ(g->HistoryPendingOccurrences, r->HistoryPendingOccurrences);
    EXPECT_EQ(g->users, r->users);
    EXPECT_EQ(g->groups, r->groups);
    EXPECT_EQ(g->creation_time, 4102440000LL);
    EXPECT_TRUE(g->recurring());
    EXPECT_EQ(g->schedule_text, "0 9 * * 1-5");
    EXPECT_EQ(g->schedule_anchor, 4102444800LL);
    EXPECT_TRUE(g->skipped(2));
    EXPECT_FALSE(g->skipped(3));
    EXPECT_EQ(g->alternate_at(4102444800LL + 86400), 0);
    EXPECT_EQ(g->alternate_hosts(0), (std::vector<string>{string("m3"), string("m4")}));
    EXPECT_TRUE(g->alternate_hosts(1).empty());
    Element::free_decoded(got);
}

TEST(Reservation, OccurrenceIdentifiers) {
    struct {
        const char* id;
        const char* base;
        int occurrence;
    } cases[] = {
        {"h.12.r", "h.12.r", -1},
        {"h.12.r.3", "h.12.r", 3},
        {"a.b.12.r.0", "a.b.12.r", 0},
        {"h.12.3", "h.12.3", -1},  // no "r" word: no occurrence
        {"h.12.r.x", "h.12.r.x", -1},
        {"", "", -1},
    };
    for (auto& c : cases) {
        int occ = 99;
        EXPECT_EQ(cut_occurrence_id(string(c.id), occ), c.base) << c.id;
        EXPECT_EQ(occ, c.occurrence) << c.id;
    }
    EXPECT_EQ(reservation_id_compare("h.1.r.4", "h.1.r"), 0);
    EXPECT_NE(reservation_id_compare("h.1.r", "h.2.r"), 0);
}

TEST(Reservation, Texts) {
    EXPECT_STREQ(reservation_state(RESERVATION_ACTIVE_SHARED), "ACTIVE_SHARED");
    EXPECT_STREQ(reservation_state(9), "UNDEFINED");
    EXPECT_EQ(reservation_mode(RESERVATION_SHARED | RESERVATION_FIRM), "SHARED|FIRM");
    EXPECT_EQ(reservation_mode(0), "DEFAULT");
    EXPECT_STREQ(reservation_rc(-19), "RESERVATION_NO_PERMISSION");
}

TEST(Reservation, WhoMayUseIt) {
    Reservation r;
    r.owner = "alice";
    r.users = {string("bob")};
    EXPECT_TRUE(r.canUse("alice"));
    EXPECT_TRUE(r.canUse("bob"));
    EXPECT_FALSE(r.canUse("carol"));
    EXPECT_FALSE(r.canUse(""));
    // A member of a listed group, by the password and group databases.
    std::string me = Authenticator::user_name(getuid()).str();
    Reservation g;
    g.owner = "nobody_at_all";
    EXPECT_FALSE(g.canUse(me.c_str()));
    struct group* gr = getgrgid(getgid());
    if (gr) {
        g.groups = {string(gr->gr_name)};
        EXPECT_TRUE(g.canUse(me.c_str()));
    }
}

}  // namespace
