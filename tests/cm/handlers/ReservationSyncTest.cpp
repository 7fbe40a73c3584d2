// The schedd's reservation exchange (132, and the reconciliation that order
// 131 shares) and the reservation query (127): the conflict table between a
// received copy and a held reservation, what goes back to the schedd, the
// copies refused (another schedd's, over a limit), and the query's
// selections and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "MachinesAndStepsFixture.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/ReservationQuerySync.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/UpdateQueues.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/Query.h"
#include "cm/reservations/Reservations.h"
#include "cm/reservations/Sync.h"
#include "cm/scheduler/Install.h"
#include "zvapi/core/Clock.h"
#include "zvapi/model/api/ZvQueryReservations.h"

using namespace handlertest;

namespace {

// Every start time in the tests is counted from this simulated now. T0 is 40 seconds into a
// minute, so B adds 20 to reach a whole one: schedule text holds only minutes and hours, and a
// start with odd seconds could not match its own schedule.
constexpr int64_t T0 = 1900000000;
// A whole minute an hour after T0, and a day.
constexpr int64_t B = T0 + 20 + 3600;
// Added to a daily start to reach a later occurrence: for a schedule from B, B + 2 * DAY is the
// time of occurrence 2.
constexpr int64_t DAY = 86400;

// Fixture with two schedds and four nodes. The tests build copies with copy or daily, file some
// directly with held, pass others through sync, then look at the filed states and at the orders
// sent to the schedds.
class ReservationSyncQuery : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        // Comes first because the reservations are dated from T0; under the real clock they would
        // not lie where the tests expect them relative to now.
        Clock::set_simulated(T0);
        // node3 is the one machine that permits no reservations, which the refusal test relies on.
        // alice owns what copy builds, and bob is the second owner the query test needs.
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n",
                                        "default: type = machine\n"
                                        "schedd1: type = machine\n    schedd_runs_here = true\n"
                                        "schedd2: type = machine\n    schedd_runs_here = true\n"
                                        "node3: type = machine\n    reservation_permitted = false\n"
                                        "alice: type = user\n    max_reservations = 5\n"
                                        "bob: type = user\n    max_reservations = 5\n"
                                        "staff: type = group\n    max_reservations = -1\n"));
        // Set before the machines below are made, because tests cast what Machine::find_machine
        // returns to cmMachine.
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        machine("schedd1", cmMachine::schedd_up);
        machine("schedd2", cmMachine::schedd_up);
        for (int i = 0; i < 4; ++i) machine(("node" + std::to_string(i)).c_str(), 0)->machine_index = i + 1;
        // One handler object serves the whole table. It is a member of this fixture, so TearDown
        // clears the table again before the object dies.
        c_.services.handlers.fill(&step_orders_);
        step_orders_.daemon = &c_.context();
        cmscheduler::install(c_.context());
        cmreservations::install(c_.context());
        rs_ = cmreservations::of(c_.context());
        ASSERT_NE(rs_, nullptr);
        // High enough that the limit refuses nothing until a test lowers it.
        set_limit(10);
    }
    void TearDown() override {
        rs_->set_settings(nullptr);
        {
            // Unfiling is done under the queue lock throughout these tests. The inner block ends
            // the hold before the base class tears down.
            UpdateQueuesLock q("test");
            for (const Ref<cmReservation>& r : rs_->all()) rs_->unfile(r.get());
        }
        MachinesAndSteps::TearDown();
        c_.services.handlers.fill(nullptr);
        // The clock is process-wide, so it is put back for the tests that follow; this comes last
        // so that the teardown above still runs on simulated time.
        Clock::set_real();
    }
    // Replaces the whole settings, not just the limit, so each call gives the same setup, clean-up
    // time and administrator. The setup of 60 seconds matches the one copy writes into its
    // records.
    void set_limit(int max) {
        Reservations::Settings st;
        st.max_reservations = max;
        st.setup = 60;
        st.remove_completed = 30;
        st.admins = {string("admin")};
        rs_->set_settings(&st);
    }

    // A copy as a schedd keeps it: `n` of schedd1 by default, alice's,
    // starting `start` seconds from now for ten minutes.
    static Ref<Reservation> copy(int n, int state, int64_t start, int64_t created, std::vector<const char*> nodes,
                                 const char* schedd = "schedd1") {
        // As an example, copy(2, RESERVATION_WAITING, 600, 100, {"node1"}) runs from T0 + 600 to
        // T0 + 1200 and is looked up as "schedd1.2.r". The machines are only names here; held is
        // what turns them into filed machines.
        auto r = Ref<Reservation>::make("test");
        r->setReservationAttributes(string(schedd), n, string(schedd), string("alice"), string("staff"), T0 + start,
                                    600, RESERVATION_FIRM, {}, {}, state, -1, 0, false, string(), 60, created);
        for (const char* m : nodes) r->reserved_nodes.push_back(string(m));
        return r;
    }
    // A daily copy as a schedd keeps it, from `at` (absolute, a whole
    // minute) for ten minutes, with its current occurrence 0.
    static Ref<Reservation> daily(int n, int64_t at, int64_t created, std::vector<const char*> nodes) {
        // copy counts its start from T0, so the absolute time is made relative here and comes out
        // as start_time == at.
        Ref<Reservation> r = copy(n, RESERVATION_WAITING, at - T0, created, nodes);
        time_t t = static_cast<time_t>(at);
        struct tm tm;
        localtime_r(&t, &tm);
        r->reservation_type = 1;
        // The schedule is written in local time from the start itself, so its first firing is
        // exactly `at`. A start at 09:05 local gives "5 9 * * *".
        r->schedule_text = string::format("%d %d * * *", tm.tm_min, tm.tm_hour);
        r->schedule_anchor = at;
        // Copied after the schedule is set and before first_occurrence is assigned, so the
        // occurrence shares the schedule and machines of its parent but has no occurrence nested
        // in it.
        auto o = Ref<Reservation>::make("test", *r);
        // For reservation 3 of schedd1 this gives "schedd1.3.r.0", the parent's identifier
        // followed by the occurrence number.
        o->id += ".0";
        o->occurrence_id = 0;
        o->occurrence_flag = true;
        r->first_occurrence = o;
        return r;
    }
    // The same schedule on one day of the week only: the start's.
    static void weekly(Reservation& r) {
        // Only the text changes; the anchor and occurrence 0 stay valid because the weekday is
        // taken from the start. It therefore has to run after start_time is set.
        time_t t = static_cast<time_t>(r.start_time);
        struct tm tm;
        localtime_r(&t, &tm);
        r.schedule_text = string::format("%d %d * * %d", tm.tm_min, tm.tm_hour, tm.tm_wday);
    }
    // The same, filed as the daemon holds it.
    Ref<cmReservation> held(const Ref<Reservation>& c) {
        auto r = Ref<cmReservation>::make("test", *c);
        // The record copy brought the machine names along. They are cleared so that addMachines
        // alone enters them, from the list the caller's copy still holds.
        r->rec.reserved_nodes.clear();
        UpdateQueuesLock q("test");
        r->addMachines(c->reserved_nodes);
        r->initializeCM(nullptr, nullptr);
        // Files directly, without the conflict check that sync applies, so a test can hold
        // reservations that overlap. The state is set after filing and is the one the record
        // already carries.
        rs_->enqueue_reservation(r.get(), false);
        rs_->setReservationStatus(r.get(), r->rec.state);
        return r;
    }
    // Runs the exchange without a stream: all copies are processed first, then the answer is
    // collected. Returns the identifiers that would go back, in answer order. `from` is the schedd
    // the copies are judged against, whatever schedd they name themselves.
    std::vector<std::string> sync(std::vector<Ref<Reservation>> got, const char* from = "schedd1") {
        ReservationSync s(*rs_, string(from));
        s.process_reservations(got);
        std::vector<std::string> ids;
        for (const Ref<cmReservation>& r : s.answer()) ids.push_back(r->rec.id.str());
        return ids;
    }
    int state_of(const char* id) {
        Ref<cmReservation> r = rs_->find(string(id));
        // -1 means not filed at all, which differs from a cancelled reservation: that one is still
        // found and reports RESERVATION_CANCEL.
        return r ? r->rec.state : -1;
    }
    int removes(const std::string& id) {
        int n = 0;
        // Counts orders that begin with 125 and contain the text anywhere, so a prefix such as
        // "schedd2." counts the orders for every reservation of that schedd. Orders of earlier
        // steps stay in the count.
        for (const std::string& o : orders()) n += o.rfind("125", 0) == 0 && o.find(id) != std::string::npos;
        return n;
    }

    StepOrders step_orders_;
    Reservations* rs_ = nullptr;
};

// One received copy against one held reservation on a shared machine.
struct Conflict {
    const char* what;
    int held_state;
    // Starts are seconds after T0. Creation times are small plain numbers, since only their order
    // matters.
    int64_t held_start, held_created;
    const char* held_schedd;
    int got_state;
    int64_t got_start, got_created;
    // A received copy stays if it is filed afterwards. A held one stays if it is not cancelled,
    // since a loser remains filed in the cancelled state.
    bool got_stays, held_stays;
};

TEST_F(ReservationSyncQuery, TheConflictTableDecidesWhichCopyStays) {
    // Each run lasts 600 seconds and its last moment counts: 600 to 1200 meets a start at 1200,
    // while 599 to 1199 does not. Setup time is left out, as the received setup begins at 1140 in
    // both. In the second case the received copy is older and would win, so both staying shows
    // that no conflict was seen.
    const Conflict cases[] = {
        {"held ends as the received starts: overlapping; held created first", RESERVATION_WAITING, 600, 100, "schedd1",
         RESERVATION_WAITING, 1200, 200, false, true},
        {"held ends a second before the received starts", RESERVATION_WAITING, 599, 100, "schedd1",
         RESERVATION_WAITING, 1200, 50, true, true},
        {"held active always wins", RESERVATION_ACTIVE, 600, 300, "schedd1", RESERVATION_WAITING, 600, 100, false,
         true},
        {"received active displaces a waiting held one", RESERVATION_WAITING, 600, 100, "schedd1", RESERVATION_ACTIVE,
         600, 300, true, false},
        {"both waiting: the received was created first", RESERVATION_WAITING, 600, 300, "schedd1",
         RESERVATION_WAITING, 600, 100, true, false},
        {"both waiting, equal creation: the held one", RESERVATION_WAITING, 600, 100, "schedd1", RESERVATION_WAITING,
         600, 100, false, true},
        {"another schedd's reservation is never displaced", RESERVATION_WAITING, 600, 300, "schedd2",
         RESERVATION_ACTIVE, 600, 100, false, true},
    };
    int n = 10;
    for (const Conflict& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh numbers for each case, 10 and 11, then 12 and 13, keep the remove orders of
        // earlier cases out of the count below, so no starting count is needed.
        const int held_n = n++, got_n = n++;
        Ref<Reservation> h = copy(held_n, c.held_state, c.held_start, c.held_created, {"node0", "node1"}, c.held_schedd);
        held(h);
        Ref<Reservation> r = copy(got_n, c.got_state, c.got_start, c.got_created, {"node1", "node2"});
        // The two lists share only node1; one common machine is enough for a conflict.
        const std::string rid = r->id.str();
        sync({r});
        EXPECT_EQ(rs_->find(string(rid.c_str())).get() != nullptr, c.got_stays);
        EXPECT_EQ(state_of(h->id.c_str()) != RESERVATION_CANCEL, c.held_stays);
        // A refused copy costs exactly one remove order to its schedd, and an accepted one costs
        // none.
        EXPECT_EQ(removes(rid), c.got_stays ? 0 : 1);
        // Taken only after the exchange and released at the end of the pass, before held locks the
        // queues again for the next case.
        UpdateQueuesLock q("test");
        for (const Ref<cmReservation>& x : rs_->all()) rs_->unfile(x.get());
    }
    // Different machines never conflict.
    held(copy(1, RESERVATION_ACTIVE, 600, 300, {"node0"}));
    // Same time span as the active one, so on a shared machine this copy would have lost.
    sync({copy(2, RESERVATION_WAITING, 600, 100, {"node2"})});
    EXPECT_EQ(state_of("schedd1.1.r"), RESERVATION_ACTIVE);
    EXPECT_EQ(state_of("schedd1.2.r"), RESERVATION_WAITING);
}

TEST_F(ReservationSyncQuery, ARecurringCopyCancelsEveryLoserOrNoneWhenAThirdWins) {
    // A daily copy from B on; the held ones meet its occurrences 0 and 1.
    held(copy(1, RESERVATION_WAITING, B - T0, 100, {"node0"}));
    held(copy(2, RESERVATION_WAITING, B - T0 + DAY, 100, {"node1"}));
    // Created at 50, before both held ones at 100, so it wins each meeting: occurrence 0 at B on
    // node0 and occurrence 1 a day later on node1.
    sync({daily(3, B, 50, {"node0", "node1", "node2"})});
    EXPECT_EQ(state_of("schedd1.1.r"), RESERVATION_CANCEL);
    EXPECT_EQ(state_of("schedd1.2.r"), RESERVATION_CANCEL);
    EXPECT_EQ(state_of("schedd1.3.r"), RESERVATION_WAITING);

    // With a third one that is active, the received copy goes and the
    // first two stay.
    held(copy(4, RESERVATION_WAITING, B - T0 + 2 * DAY, 100, {"node0"}));
    held(copy(5, RESERVATION_WAITING, B - T0 + 3 * DAY, 100, {"node1"}));
    held(copy(6, RESERVATION_ACTIVE, B - T0 + 4 * DAY, 100, {"node2"}));
    // Its occurrences 0, 1 and 2 fall on the held reservations 4, 5 and 6. It is older than 4 and
    // 5 and would beat them, but loses to the active 6. Nothing may be cancelled until all
    // meetings are judged, or 4 and 5 would be lost for a copy that is then refused.
    Ref<Reservation> late = daily(7, B + 2 * DAY, 50, {"node0", "node1", "node2"});
    {
        UpdateQueuesLock q("test");
        // Removed so that the daily reservation of the first half, which runs on the same machines
        // at the same time of day, does not take part in the second.
        rs_->unfile(rs_->find(string("schedd1.3.r")).get());
    }
    sync({late});
    EXPECT_EQ(state_of("schedd1.4.r"), RESERVATION_WAITING);
    EXPECT_EQ(state_of("schedd1.5.r"), RESERVATION_WAITING);
    EXPECT_EQ(state_of("schedd1.7.r"), -1);
}

// A received copy against a held reservation, one of them or both daily
// (or weekly) at B's time of day: the occurrences that meet decide.
struct RecurringConflict {
    const char* what;
    // Factories rather than finished reservations, so that each case builds its own pair when its
    // turn comes.
    std::function<Ref<Reservation>()> held;
    // Works on the filed object, because the current occurrence is reached there through
    // occurrence_held. Null when the case needs no change.
    std::function<void(cmReservation&)> held_then;  // after filing
    std::function<Ref<Reservation>()> got;
    bool got_stays, held_stays;
};

TEST_F(ReservationSyncQuery, TheRecurringConflictTable) {
    auto once = [](int n, int state, int64_t at, int64_t created, std::vector<const char*> nodes) {
        // Captures by value: the returned function runs after this call has ended, when its
        // parameters are gone.
        return [=] { return copy(n, state, at - T0, created, nodes); };
    };
    auto every = [this](int n, int64_t at, int64_t created, std::vector<const char*> nodes,
                        std::function<void(Reservation&)> more = nullptr) {
        return [=] {
            Ref<Reservation> r = daily(n, at, created, nodes);
            // Applied last, to the finished daily copy, so it can replace the schedule, skip
            // occurrences or change the occurrence that daily created.
            if (more) more(*r);
            return r;
        };
    };
    auto occurrence_state = [](int st) {
        return [st](cmReservation& e) {
            UpdateQueuesLock q("test");
            // Sets the state of the occurrence alone; the recurring reservation around it stays
            // waiting. current_state below does the same to a received copy before it is sent.
            e.occurrence_held()->setReservationStatus_only(st);
        };
    };
    auto skip = [](std::vector<int> k) { return [k](Reservation& r) { r.skipped_occurrences = k; }; };
    auto current_state = [](int st) {
        return [st](Reservation& r) { r.first_occurrence->state = st; };
    };
    const int64_t H = 3600;
    // The rules of the one-time table carry over to the occurrences that meet, and an active
    // current occurrence speaks for its whole reservation: with the held occurrence 0 active, a
    // one-time copy on occurrence 1 loses although it is older, 50 against 100. In most
    // conflict-free cases the received copy is the older one, so a wrongly seen conflict would
    // cancel the held one and show.
    const RecurringConflict cases[] = {
        // A held one-time reservation, a received recurring one.
        {"one-time on occurrence 1, created later: removed", once(1, RESERVATION_WAITING, B + DAY, 100, {"node0"}),
         nullptr, every(2, B, 50, {"node0"}), true, false},
        {"one-time between two occurrences: no conflict", once(1, RESERVATION_WAITING, B + DAY + 3 * H, 100, {"node0"}),
         nullptr, every(2, B, 50, {"node0"}), true, true},
        {"one-time only on a cancelled occurrence: no conflict", once(1, RESERVATION_WAITING, B + DAY, 100, {"node0"}),
         nullptr, every(2, B, 50, {"node0"}, skip({1})), true, true},
        {"one-time active: the received one goes", once(1, RESERVATION_ACTIVE, B + DAY, 100, {"node0"}), nullptr,
         every(2, B, 50, {"node0"}), false, true},
        {"one-time created first, the occurrence waiting: it stays",
         once(1, RESERVATION_WAITING, B + DAY, 10, {"node0"}), nullptr, every(2, B, 50, {"node0"}), false, true},
        {"one-time created first, the occurrence active: removed", once(1, RESERVATION_WAITING, B, 10, {"node0"}),
         nullptr, every(2, B, 50, {"node0"}, current_state(RESERVATION_ACTIVE)), true, false},
        // A held recurring reservation, a received one-time one.
        {"received one-time on occurrence 1, created first: held removed", every(1, B, 100, {"node0"}), nullptr,
         once(2, RESERVATION_WAITING, B + DAY, 50, {"node0"}), true, false},
        {"received one-time created later: it goes", every(1, B, 10, {"node0"}), nullptr,
         once(2, RESERVATION_WAITING, B + DAY, 50, {"node0"}), false, true},
        {"held occurrence active: the received one-time one goes", every(1, B, 100, {"node0"}),
         occurrence_state(RESERVATION_ACTIVE), once(2, RESERVATION_WAITING, B + DAY, 50, {"node0"}), false, true},
        {"received one-time active: held removed", every(1, B, 10, {"node0"}), nullptr,
         once(2, RESERVATION_ACTIVE, B + DAY, 50, {"node0"}), true, false},
        // Both recurring.
        {"same times, same machine, received created first", every(1, B, 100, {"node0"}), nullptr,
         every(2, B, 50, {"node0"}), true, false},
        {"same times, held created first", every(1, B, 10, {"node0"}), nullptr, every(2, B, 50, {"node0"}), false,
         true},
        {"held occurrence active", every(1, B, 100, {"node0"}), occurrence_state(RESERVATION_ACTIVE),
         every(2, B, 50, {"node0"}), false, true},
        {"same times, other machines: no conflict", every(1, B, 100, {"node0"}), nullptr, every(2, B, 50, {"node1"}),
         true, true},
        {"other hours of the day: no conflict", every(1, B, 100, {"node0"}), nullptr,
         every(2, B + 4 * H, 50, {"node0"}), true, true},
        {"a weekly one three days on meets the daily one", every(1, B + 3 * DAY, 100, {"node0"}, weekly), nullptr,
         every(2, B, 50, {"node0"}), true, false},
        {"occurrence 2 on an alternate machine of the held one's",
         every(1, B, 100, {"node1"}), nullptr,
         every(2, B, 50, {"node0"}, [this](Reservation& r) { r.addAlternate(B + 2 * DAY, {string("node1")}); }), true,
         false},
        {"that occurrence cancelled: no conflict", every(1, B, 100, {"node1"}), nullptr,
         every(2, B, 50, {"node0"},
               [this](Reservation& r) {
                   // The received copy runs on node0 except for occurrence 2, which moves to
                   // node1. The held daily one is on node1 at the same hour, so the two meet on
                   // that single day.
                   r.addAlternate(B + 2 * DAY, {string("node1")});
                   // With occurrence 2 skipped, the only day on node1 is gone and nothing is left
                   // to meet.
                   r.skipped_occurrences = {2};
               }),
         true, true},
        {"the received one expires before the held one begins", every(1, B + 20 * DAY, 100, {"node0"}, weekly),
         nullptr, every(2, B, 50, {"node0"}, [this](Reservation& r) { r.expiration = B + 10 * DAY; }), true, true},
    };
    for (const RecurringConflict& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<Reservation> h = c.held();
        Ref<cmReservation> e = held(h);
        if (c.held_then) c.held_then(*e);
        Ref<Reservation> r = c.got();
        const std::string rid = r->id.str();
        // Numbers 1 and 2 are used again by every case, so orders from earlier cases are
        // subtracted from the count.
        const int before = removes(rid);
        sync({r});
        EXPECT_EQ(rs_->find(string(rid.c_str())).get() != nullptr, c.got_stays);
        EXPECT_EQ(state_of(h->id.c_str()) != RESERVATION_CANCEL, c.held_stays);
        EXPECT_EQ(removes(rid) - before, c.got_stays ? 0 : 1);
        UpdateQueuesLock q("test");
        for (const Ref<cmReservation>& x : rs_->all()) rs_->unfile(x.get());
    }
}

TEST_F(ReservationSyncQuery, ARecurringCopyComesBackWithItsCurrentOccurrence) {
    // The schedd stored occurrence 2, active, on its alternate machine.
    Ref<Reservation> r = daily(1, B - 2 * DAY, 50, {"node0"});
    r->addAlternate(B, {string("node2")});
    // Belongs to occurrence 3, so it must not appear among the machines of the current one.
    r->addAlternate(B + DAY, {string("node3")});
    Reservation& o = *r->first_occurrence;
    o.id = "schedd1.1.r.2";
    o.occurrence_id = 2;
    o.start_time = B;
    o.setup_time = B - 60;
    o.state = RESERVATION_ACTIVE;
    o.update_count = 7;
    sync({r});
    Ref<cmReservation> c = rs_->find(string("schedd1.1.r"));
    ASSERT_TRUE(c);
    Ref<cmReservation> occ = c->first_occurrence();
    ASSERT_TRUE(occ);
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.2");
    EXPECT_EQ(occ->rec.occurrence_id, 2);
    EXPECT_EQ(occ->rec.start_time, B);
    EXPECT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    // The occurrence that was sent still listed node0, copied from its parent. Getting node2 shows
    // that the machines come from the alternate list for that start time.
    EXPECT_EQ(occ->rec.reserved_nodes, std::vector<string>{string("node2")});
    EXPECT_EQ(c->rec.reserved_nodes, std::vector<string>{string("node0")});
    // Once filed, the occurrence is kept by the cmReservation and not in its record.
    // reservation_wire_copy has to put it back, or the schedd would receive a recurring
    // reservation without its current occurrence.
    EXPECT_FALSE(c->rec.first_occurrence);

    // What goes back to a schedd carries the occurrence, and a copy round
    // trips its recurring fields.
    Reservation back = reservation_wire_copy(*c);
    ASSERT_TRUE(back.first_occurrence);
    EXPECT_EQ(back.first_occurrence->id, "schedd1.1.r.2");
    NetRecordStream out(XDR_ENCODE);
    Element* e = &back;
    ASSERT_TRUE(out.route(e));
    ASSERT_TRUE(out.endofrecord(TRUE));
    const std::string& bytes = out.memory_bytes();
    // Reads straight from the buffer of the writing stream, so `out` has to outlive `in`. The
    // record must be opened with skiprecord before anything can be decoded.
    NetRecordStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.skiprecord();
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* d = dynamic_cast<Reservation*>(got);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->schedule_text, back.schedule_text);
    EXPECT_EQ(d->schedule_anchor, back.schedule_anchor);
    EXPECT_EQ(d->alternate_start_times, back.alternate_start_times);
    EXPECT_EQ(d->alternate_host_lists, back.alternate_host_lists);
    ASSERT_TRUE(d->first_occurrence);
    EXPECT_EQ(d->first_occurrence->id, "schedd1.1.r.2");
    EXPECT_EQ(d->first_occurrence->state, RESERVATION_ACTIVE);
    // d points into the same object, so it is not used after this.
    Element::free_decoded(got);

    // A recurring copy whose schedule does not parse is refused.
    Ref<Reservation> broken = daily(2, B, 50, {"node1"});
    // Minutes run from 0 to 59, so 61 makes the text invalid while the rest of the copy is in
    // order.
    broken->schedule_text = "61 * * * *";
    sync({broken});
    EXPECT_EQ(state_of("schedd1.2.r"), -1);
    EXPECT_EQ(removes("schedd1.2.r"), 1);
}

TEST_F(ReservationSyncQuery, WhatGoesBackToTheSchedd) {
    Ref<cmReservation> newer = held(copy(1, RESERVATION_WAITING, 600, 100, {"node0"}));
    // One update ahead of the schedd's copy, which is why the held version of reservation 1 goes
    // back. Reservation 2 has equal counts and is not sent.
    newer->incrementReservationUpdateCount();
    held(copy(2, RESERVATION_WAITING, 600, 100, {"node1"}));
    held(copy(3, RESERVATION_WAITING, 600, 100, {"node2"}));                   // not sent by the schedd
    held(copy(4, RESERVATION_WAITING, 600, 100, {"node2"}, "schedd2"));        // another schedd's
    // Starts at T0 + 30 with 60 seconds of setup, so its setup began at T0 - 30.
    Ref<Reservation> shared = copy(5, RESERVATION_WAITING, 30, 100, {"node1"});  // setup has begun
    shared->mode |= RESERVATION_SHARED;
    std::vector<std::string> back = sync({copy(1, RESERVATION_WAITING, 600, 100, {"node0"}),
                                          copy(2, RESERVATION_WAITING, 600, 100, {"node1"}),
                                          shared, copy(6, RESERVATION_WAITING, 900, 100, {"node0"})});
    // The newer held copy and the recreated one whose mode was reset, in
    // the order received, then the held one the schedd did not send.
    EXPECT_EQ(back, (std::vector<std::string>{"schedd1.1.r", "schedd1.5.r", "schedd1.3.r"}));
    Ref<cmReservation> r5 = rs_->find(string("schedd1.5.r"));
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->rec.mode & RESERVATION_SHARED, 0);
    // Resetting the mode counts as an update. The daemon's version is then newer than the
    // schedd's, which puts it in the answer; copy 6 was filed unchanged and is left out.
    EXPECT_EQ(r5->rec.update_count, shared->update_count + 1);
    // It overlaps held reservation 1 on node0, 900 to 1500 against 600 to 1200, and is still
    // filed. Unlike in the conflict table, the schedd sent the held one in the same exchange.
    EXPECT_EQ(state_of("schedd1.6.r"), RESERVATION_WAITING);
}

TEST_F(ReservationSyncQuery, CopiesThatMayNotBeRecreatedAreRefused) {
    // Another schedd's copy, or one under another schedd's identifier:
    // neither filed nor removed at its schedd, and held ones untouched.
    held(copy(1, RESERVATION_WAITING, 600, 300, {"node0"}, "schedd2"));
    // Active and older than the held one, so by rank it would win. It has to be refused for its
    // origin before any comparison is made.
    Ref<Reservation> forged = copy(1, RESERVATION_ACTIVE, 600, 100, {"node0"}, "schedd2");
    Ref<Reservation> misnamed = copy(2, RESERVATION_ACTIVE, 600, 100, {"node0"});
    // The schedd field still says schedd1; only the identifier points elsewhere, so both have to
    // be checked.
    misnamed->id = "schedd2.2.r";
    EXPECT_TRUE(sync({forged, misnamed}).empty());
    EXPECT_EQ(state_of("schedd2.1.r"), RESERVATION_WAITING);
    EXPECT_EQ(state_of("schedd2.2.r"), -1);
    EXPECT_EQ(removes("schedd2."), 0);

    // Over, on a machine that permits no reservation, or over the limit:
    // dropped, and the schedd told to remove its copy.
    Ref<Reservation> over = copy(3, RESERVATION_WAITING, -700, 100, {"node0"});
    Ref<Reservation> complete = copy(4, RESERVATION_COMPLETE, 600, 100, {"node0"});
    Ref<Reservation> forbidden = copy(5, RESERVATION_WAITING, 600, 100, {"node3"});
    sync({over, complete, forbidden});
    for (const char* id : {"schedd1.3.r", "schedd1.4.r", "schedd1.5.r"}) {
        EXPECT_EQ(state_of(id), -1) << id;
        EXPECT_EQ(removes(id), 1) << id;
    }
    // Set to the present total, so that one more is over the limit. The counter is static, hence
    // it is read rather than assumed. Nothing is held on node1, so the copy below can be refused
    // only for the limit.
    set_limit(cmReservation::cur_total_reservations.load());
    sync({copy(6, RESERVATION_WAITING, 600, 100, {"node1"})});
    EXPECT_EQ(state_of("schedd1.6.r"), -1);
    EXPECT_EQ(removes("schedd1.6.r"), 1);
}

TEST_F(ReservationSyncQuery, TheRequestReadsTheListAndAnswersWithTheCopiesToStore) {
    held(copy(1, RESERVATION_WAITING, 600, 100, {"node0"}));
    RequestStream rs([&](ZvStream& w) {
        Ref<Reservation> a = copy(2, RESERVATION_WAITING, 600, 100, {"node1"});
        Element* e = a.get();
        w.route(e);
        // The list has no length in front; an integer element ends it. The reply works the same
        // way, with -1 as its last element.
        Element* end = Element::allocate_int(0);
        w.route(end);
        end->deallocate();
    });
    rs.identify("root", 0);
    Machine* from = Machine::find_machine("schedd1");
    run<ReservationSyncInboundTransaction>(rs, 132, static_cast<cmMachine*>(from));
    // Machine::find_machine hands back a counted reference, which has to be released under the
    // same label.
    from->rel_ref("Machine::find_machine");
    EXPECT_EQ(state_of("schedd1.2.r"), RESERVATION_WAITING);
    std::unique_ptr<NetRecordStream> reply = rs.reply();
    std::vector<std::string> back;
    for (;;) {
        Element* e = nullptr;
        // Stops the test if the reply ends before its closing integer, which would otherwise leave
        // the loop without an end.
        ASSERT_TRUE(Element::route_decode(*reply, e));
        if (e->type() == ELEM_INTEGER) {
            int v = 0;
            e->get_int(v);
            EXPECT_EQ(v, -1);
            Element::free_decoded(e);
            break;
        }
        auto* r = dynamic_cast<Reservation*>(e);
        ASSERT_NE(r, nullptr);
        back.push_back(r->id.str());
        Element::free_decoded(e);
    }
    // Only the held reservation that the schedd did not send comes back; its own copy was filed as
    // received.
    EXPECT_EQ(back, std::vector<std::string>{"schedd1.1.r"});
}

TEST_F(ReservationSyncQuery, TheSendAllOrderFollowsTheSchedsVersionAndIsSentAgainABoundedNumberOfTimes) {
    cmMachine* m = static_cast<cmMachine*>(Machine::find_machine("schedd1"));
    // Version 132: an empty record, one int back; the schedd uses 132.
    m->setVersion(132, 132);
    m->queueSchedd(new SendAllReservationsOutboundTransaction(&c_.context()));
    std::vector<std::string> got = orders();
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("131")), 1);
    // Version 133 or later: the peer must send its list; one that answers
    // an int instead fails the exchange, which is tried three times only.
    m->setVersion(212, 212);
    m->queueSchedd(new SendAllReservationsOutboundTransaction(&c_.context()));
    // Orders add up over the test: one from the first exchange, then all attempts of the second.
    const long want = 1 + SendAllReservationsOutboundTransaction::max_attempts;
    auto sent = [&] {
        got = orders();
        return std::count(got.begin(), got.end(), std::string("131"));
    };
    // The repeats are sent in the background, so the count is polled for up to five seconds. The
    // short sleep after it gives one attempt too many the time to show up before the exact
    // comparison.
    EXPECT_TRUE(coretest::eventually([&] { return sent() >= want; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent(), want);
    m->rel_ref("Machine::find_machine");
}

// A query as zvqres sends it, read back with the command interface.
struct Selection {
    const char* what;
    // As the cases use them: 1 selects all, 8 by owner, 16 by group, 64 by machine and 2048 by
    // identifier. They can be combined.
    int flags;
    std::vector<const char*> users, groups, hosts, ids;
    std::vector<std::string> expect;
};

TEST_F(ReservationSyncQuery, TheQuerySelectsAndCountsWhatItSends) {
    held(copy(1, RESERVATION_WAITING, 600, 100, {"node0"}));
    Ref<Reservation> b = copy(2, RESERVATION_WAITING, 600, 100, {"node1", "node2"});
    b->owner = "bob";
    b->group = "other";
    held(b);
    // Selections narrow each other: alice owns only the reservation on node0, so asking for her
    // and node2 gives nothing. Identifiers are the exception and override even the bit for all. An
    // occurrence's identifier, "schedd1.2.r.0", does not select its parent.
    const Selection cases[] = {
        {"every reservation", 1, {}, {}, {}, {}, {"schedd1.1.r", "schedd1.2.r"}},
        {"the identifier list wins over all", 1 | 2048, {}, {}, {}, {"schedd1.2.r"}, {"schedd1.2.r"}},
        {"identifiers match exactly", 2048, {}, {}, {}, {"schedd1.2.r.0", "other.2.r", "schedd1.1.r"}, {"schedd1.1.r"}},
        {"by owner", 8, {"bob"}, {}, {}, {}, {"schedd1.2.r"}},
        {"by group", 16, {}, {"staff"}, {}, {}, {"schedd1.1.r"}},
        {"by machine", 64, {}, {}, {"node2"}, {}, {"schedd1.2.r"}},
        {"owner and machine together", 8 | 64, {"alice"}, {}, {"node2"}, {}, {}},
        {"no bits, no lists", 0, {}, {}, {}, {}, {"schedd1.1.r", "schedd1.2.r"}},
    };
    for (const Selection& c : cases) {
        SCOPED_TRACE(c.what);
        RequestStream rs([&](ZvStream& w) {
            auto p = Ref<QueryParms>::make("test", 0);
            p->query_flags = c.flags;
            for (const char* x : c.users) p->userlist.insert(string(x));
            for (const char* x : c.groups) p->grouplist.insert(string(x));
            for (const char* x : c.hosts) p->hostlist.insert(string(x));
            for (const char* x : c.ids) p->reservationlist.insert(string(x));
            p->route(w);
        });
        // carol owns neither reservation and is no administrator, so the results also show that
        // the query is not limited to one's own reservations.
        rs.identify("carol", 1000);
        CommandDriver<QueryReservationsInboundTransaction>::run(rs.stream(), nullptr,
                                                               const_cast<RequestEntry*>(c_.requests().row(127)));
        Thread::loseControl();
        std::unique_ptr<NetRecordStream> reply = rs.reply();
        ZvQueryReservations q;
        // An empty selection is a valid answer too and must also read as 1.
        ASSERT_EQ(q.readAnswer(*reply), 1);
        std::vector<std::string> got;
        for (Reservation* r = q.nextObj(); r; r = q.nextObj()) got.push_back(r->id.str());
        EXPECT_EQ(got, c.expect);
        // The count reported with the answer has to agree with the reservations actually read,
        // including 0 for an empty selection.
        EXPECT_EQ(q.count(), static_cast<int>(c.expect.size()));
    }
}

}  // namespace
