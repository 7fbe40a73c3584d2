// Recurring reservations in the daemon: the make request's recurring
// checks (expiration defaults and limits, self-overlap), the occurrences
// made in turn through the timed queues with skipped ones passed over, the
// owner's counts across cancellations, machines held by later occurrences,
// and the resource overlap of two occurrences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "MachinesAndStepsFixture.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/MachineSelection.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/RemoveReservation.h"
#include "cm/reservations/Reservations.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Clock.h"

namespace {

constexpr time_t T0 = 1900000000;  // 17 March 2030, 17:46:40 UTC
constexpr int64_t DAY = 86400;
// Minute 0 of hour 9 on every day. The hour is read as UTC because SetUp sets the time zone.
constexpr const char* DAILY = "0 9 * * *";

// Gives each test four nodes and schedd1, all five of them reservable, and a simulated clock.
// Tests make reservations through the same command object as a request, then move time with at(),
// which runs what has fallen due. State changes are therefore checked directly after each step of
// the clock.
class RecurringReservations : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        // The zone is set before any schedule is evaluated, because first_ and all the expected
        // hours depend on it. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        Clock::set_simulated(T0);
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n",
                                        "default: type = machine\nschedd1: type = machine\n    schedd_runs_here = true\n"
                                        "alice: type = user\n    max_reservations = 10\nstaff: type = group\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        machine("schedd1", cmMachine::schedd_up)->machine_index = 10;
        for (int i = 0; i < 4; ++i) {
            std::string n = "node" + std::to_string(i);
            machine(n.c_str(), cmMachine::schedd_up)->machine_index = i + 1;
        }
        // The machines are filed in the server path here and must be taken out again in TearDown
        // before the base class takes its turn.
        for (cmMachine* m : machines_) serverpath().enqueue(m, m);
        c_.services.handlers.fill(&step_orders_);
        step_orders_.daemon = &c_.context();
        // Both installs come before of(), which hands back the reservation object that belongs to
        // this daemon context.
        cmscheduler::install(c_.context());
        cmreservations::install(c_.context());
        rs_ = cmreservations::of(c_.context());
        ASSERT_NE(rs_, nullptr);
        Reservations::Settings st;
        st.max_reservations = 10;
        // Set-up begins 60 seconds before a start, and a finished reservation stays findable for
        // 30 seconds. The offsets -60 and +30 throughout the tests come from these two values.
        st.setup = 60;
        st.remove_completed = 30;
        rs_->set_settings(&st);
        // The search begins ten minutes after T0, at 17:56:40, when nine o'clock has passed for
        // that day; first_ is thus 09:00 on 18 March, 1900054800.
        first_ = RecurringSchedule(DAILY, 0).nextOccurrence(T0 + 600);
    }
    // Undoes SetUp while the objects are still there: reservations are unfiled under the queue
    // lock first, then the machines leave both machine paths, and only then does the base class
    // tear down.
    void TearDown() override {
        rs_->set_settings(nullptr);
        {
            UpdateQueuesLock q("test");
            for (const Ref<cmReservation>& r : rs_->all()) rs_->unfile(r.get());
        }
        for (cmMachine* m : machines_) serverpath().dequeue(m);
        // Machine selection files the machines it gathers in a path of its own, so these need a
        // separate dequeue.
        for (cmMachine* m : ressel::gathered()) RESmachinepath().dequeue(m);
        MachinesAndSteps::TearDown();
        // The slot points at step_orders_, a member of this fixture, so it is emptied before the
        // fixture is destroyed. The clock and the zone are process-wide and go back to normal for
        // later tests.
        c_.services.handlers.fill(nullptr);
        Clock::set_real();
        unsetenv("TZ");
        tzset();
    }

    // A daily reservation of alice's from first_ on, for an hour, of
    // `nodes` machines; `more` changes the request.
    int mkres(int number, int nodes, std::function<void(ZvMakeReservationParms&)> more = nullptr) {
        // The defaults describe 09:00 to 10:00 every day, counted by nodes. `more` runs after all
        // of them and can replace any field; an empty schedule turns the request into a one-time
        // one. The result is the command's return code, 0 when the reservation was made, and its
        // id is then "schedd1.<number>.r".
        ZvMakeReservationParms p;
        p.start_time = first_;
        p.schedule = DAILY;
        p.duration = 3600;
        p.data_type = RESERVATION_BY_NODE;
        p.number_of_nodes = nodes;
        p.schedd_host = "schedd1";
        p.submit_host = "schedd1";
        p.group = "staff";
        p.reservation_number = number;
        if (more) more(p);
        MakeReservation mk(*rs_, p, "alice", false);
        int rc = mk.do_command();
        expiration_ = mk.expiration();
        return rc;
    }
    // The clock is moved before run_due, which acts on what is due at the new time. Tests step
    // through set-up, start and end one after another, since each transition files or enables the
    // following one.
    void at(int64_t t) {
        Clock::set_simulated(static_cast<time_t>(t));
        rs_->run_due();
    }
    // A one-time request of the named hosts for ten minutes on `day`
    // (days after the first occurrence).
    std::function<void(ZvMakeReservationParms&)> once_on(int64_t day, std::vector<const char*> names) {
        // Names and day are captured by value because the returned function is called after this
        // one has ended. With day 1 the window is 09:10 to 09:20, inside that day's occurrence of
        // a daily reservation at nine.
        return [this, day, names](ZvMakeReservationParms& p) {
            p.schedule = "";
            p.start_time = first_ + day * DAY + 600;
            p.duration = 600;
            p.data_type = RESERVATION_BY_HOSTLIST;
            for (const char* n : names) p.host_list.push_back(string(n));
        };
    }
    // Daily reservation 3 of three machines, with other machines taken on
    // days 1 and 2 (by one-time reservations 1 and 2): no three are free at
    // every occurrence, so those days get alternates.
    Ref<cmReservation> with_alternates() {
        // Day 1 leaves node2, node3 and schedd1, day 2 leaves node0, node1 and schedd1. Only
        // schedd1 is free on both, yet each day has exactly three. Numbers 1 to 3 are used up
        // here, so callers go on from 4.
        EXPECT_EQ(mkres(1, 0, once_on(1, {"node0", "node1"})), 0);
        EXPECT_EQ(mkres(2, 0, once_on(2, {"node2", "node3"})), 0);
        EXPECT_EQ(mkres(3, 3), 0);
        return rs_->find("schedd1.3.r");
    }
    UserRec* alice() { return c_.queues.do_get_user("alice"); }
    GroupRec* staff() { return c_.queues.do_get_group("staff"); }

    StepOrders step_orders_;
    Reservations* rs_ = nullptr;
    int64_t first_ = 0;
    int64_t expiration_ = 0;
};

// Follows one series from its first set-up to its removal. The parent record stays filed
// throughout while first_occurrence() is replaced each time one occurrence ends, and the owner is
// charged for the series, not for each occurrence.
TEST_F(RecurringReservations, OccurrencesAreMadeInTurnSkippingCancelledOnesUntilTheExpiration) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_parent());
    EXPECT_EQ(r->rec.reservation_type, 1);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
    // Occurrence 0 at the first start, with the parent's machines; its id
    // finds the parent.
    Ref<cmReservation> occ = r->first_occurrence();
    ASSERT_TRUE(occ);
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.0");
    EXPECT_EQ(occ->rec.start_time, first_);
    EXPECT_EQ(occ->rec.setup_time, first_ - 60);
    EXPECT_EQ(occ->machine_count(), 2);
    // An occurrence is not found under its own id as a separate record; the lookup leads to the
    // parent.
    EXPECT_EQ(rs_->find("schedd1.1.r.0").get(), r.get());

    at(first_ - 60);
    EXPECT_EQ(occ->rec.state, RESERVATION_SETUP);
    at(first_);
    EXPECT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    EXPECT_EQ(r->reservation_state(), RESERVATION_ACTIVE);  // the planner sees the occurrence
    ASSERT_EQ(rs_->active_reservations().size(), 1u);
    EXPECT_EQ(rs_->active_reservations()[0].get(), r.get());
    // Occurrence 0 ends: occurrence 1 is filed for set-up the next day.
    at(first_ + 3600);
    EXPECT_EQ(occ->rec.state, RESERVATION_COMPLETE);
    Ref<cmReservation> occ1 = r->first_occurrence();
    ASSERT_TRUE(occ1);
    EXPECT_EQ(occ1->rec.id, "schedd1.1.r.1");
    EXPECT_EQ(occ1->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(occ1->rec.start_time, first_ + DAY);
    EXPECT_EQ(occ1->machine_count(), 2);
    // The parent's own record state stays at waiting between occurrences. reservation_state(),
    // used above, is what shows the state of the occurrence.
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
    EXPECT_TRUE(rs_->active_reservations().empty());

    // With occurrences 2 and 3 cancelled, the end of 1 makes 4; the one
    // after 4 lies past the expiration.
    {
        // The record is changed directly, as a cancellation would leave it, so the write lock is
        // needed against other readers.
        WriteGuard w(r->lock, "test");
        r->rec.skipped_occurrences = {2, 3};
        // The limit applies to starts: occurrence 4 begins 100 seconds before it and still runs
        // its full hour, while occurrence 5 would begin almost a day after it.
        r->rec.expiration = first_ + 4 * DAY + 100;
    }
    // Set-up, start and end of occurrence 1 in turn; its end is what looks for the next number and
    // passes over 2 and 3.
    at(first_ + DAY - 60);
    at(first_ + DAY);
    at(first_ + DAY + 3600);
    Ref<cmReservation> occ4 = r->first_occurrence();
    ASSERT_TRUE(occ4);
    EXPECT_EQ(occ4->rec.id, "schedd1.1.r.4");
    EXPECT_EQ(occ4->rec.start_time, first_ + 4 * DAY);
    at(first_ + 4 * DAY - 60);
    at(first_ + 4 * DAY);
    at(first_ + 4 * DAY + 3600);
    EXPECT_EQ(r->rec.state, RESERVATION_COMPLETE);
    // The last occurrence stays attached to the completed parent, so only its id or state tells
    // that nothing follows.
    EXPECT_EQ(r->first_occurrence().get(), occ4.get());  // no occurrence 5
    EXPECT_EQ(alice()->cur_total_reservations, 0);
    EXPECT_EQ(r->machine_count(), 0);
    // It leaves after the remove-completed interval.
    ASSERT_TRUE(rs_->find("schedd1.1.r"));
    // The end plus the 30 seconds of remove_completed.
    at(first_ + 4 * DAY + 3600 + 30);
    EXPECT_FALSE(rs_->find("schedd1.1.r"));
}

// Removal on idle ends the running occurrence early, at its start time, and not the series. The
// occurrence is cancelled, its machines are given up and the following one is filed in the same
// call.
TEST_F(RecurringReservations, AnIdleOccurrenceIsRemovedAndTheNextOneFiled) {
    ASSERT_EQ(mkres(1, 2, [](ZvMakeReservationParms& p) { p.mode = RESERVATION_REMOVE_ON_IDLE; }), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    at(first_ - 60);
    at(first_);
    Ref<cmReservation> occ0 = r->first_occurrence();
    ASSERT_EQ(occ0->rec.state, RESERVATION_ACTIVE);
    // The pass finds no step bound to the series: only the occurrence goes.
    {
        // The dispatch hook works on the queues and is called with the queue lock held, as the
        // other direct calls on rs_ that change reservations are.
        UpdateQueuesLock q("test");
        EXPECT_TRUE(rs_->after_reservation_dispatch(r.get()));
    }
    EXPECT_EQ(occ0->rec.state, RESERVATION_CANCEL);
    EXPECT_EQ(occ0->machine_count(), 0);
    Ref<cmReservation> occ1 = r->first_occurrence();
    ASSERT_TRUE(occ1);
    EXPECT_EQ(occ1->rec.id, "schedd1.1.r.1");
    EXPECT_EQ(occ1->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
    EXPECT_TRUE(rs_->active_reservations().empty());
    EXPECT_EQ(alice()->cur_total_reservations, 1);
    // Its old end time passes without effect; the series stays.
    at(first_ + 3600 + 30);
    EXPECT_EQ(rs_->find("schedd1.1.r").get(), r.get());
    // The end time of occurrence 0 was already filed when it was cancelled. When that time comes
    // it must not act on occurrence 1, which has taken its place.
    EXPECT_EQ(r->first_occurrence().get(), occ1.get());
}

// Without an expiration in the request, the smaller of the two limits becomes the default, but
// only when both exist: a user limit of -1 gives no expiration although the group has 60 days. A
// given expiration is checked against whichever limit is set, so 31 days fail on the group's 30
// even when the user has none.
TEST_F(RecurringReservations, ExpirationDefaultsToTheSmallerLimitAndIsHeldToBoth) {
    struct Case {
        const char* what;
        int64_t user_limit, group_limit, asked;
        int rc;
        int64_t expiration;  // expected, as an offset from the first start; -1 none
    } cases[] = {
        {"not given: the user's 30 days", 30 * DAY, 60 * DAY, 0, 0, 30 * DAY},
        {"not given: the group's 30 days", 60 * DAY, 30 * DAY, 0, 0, 30 * DAY},
        {"not given, the user has no limit", -1, 60 * DAY, 0, 0, -1},
        {"not given, no limits", -1, -1, 0, 0, -1},
        {"given within both", 30 * DAY, 60 * DAY, 30 * DAY, 0, 30 * DAY},
        {"given beyond the user's", 30 * DAY, 60 * DAY, 30 * DAY + 60, RESERVATION_EXPIRE_TOO_LONG, 0},
        {"given beyond the group's", -1, 30 * DAY, 31 * DAY, RESERVATION_EXPIRE_TOO_LONG, 0},
        {"negative", -1, -1, -5, RESERVATION_REQUEST_DATA_NOT_VALID, 0},
    };
    int n = 10;
    for (const Case& c : cases) {
        alice()->max_reservation_expiration = c.user_limit;
        staff()->max_reservation_expiration = c.group_limit;
        // Each case takes a fresh number, whether or not its request is accepted.
        const int number = n++;
        int rc = mkres(number, 1, [&](ZvMakeReservationParms& p) {
            // Positive values are offsets and become absolute times. Zero must reach the request
            // unchanged because it means "not given", and the negative case because the negative
            // value itself is what is refused.
            p.expiration = c.asked > 0 ? first_ + c.asked : c.asked;
        });
        EXPECT_EQ(rc, c.rc) << c.what;
        std::string id = "schedd1." + std::to_string(number) + ".r";
        Ref<cmReservation> r = rs_->find(id.c_str());
        EXPECT_EQ(bool(r), c.rc == 0) << c.what;
        if (!r) continue;
        // -1 is stored as such and means no expiration; other expected values are offsets from
        // first_.
        EXPECT_EQ(r->rec.expiration, c.expiration == -1 ? -1 : first_ + c.expiration) << c.what;
        UpdateQueuesLock q("test");
        // Takes the accepted reservation away, so that its machine and alice's count are free for
        // the next case.
        rs_->unfile(r.get());
    }
    EXPECT_EQ(alice()->cur_total_reservations, 0);
}

// An occurrence with its duration must end by the time the next one starts its set-up. For an
// hourly schedule that is 3600 - 60 = 3540 seconds, and 3541 is refused. Two hours are accepted
// with an expiration of 600 seconds, because the next start at 3600 lies beyond it and nothing is
// left to overlap. The last two cases fail earlier: four fields are no schedule, and 09:00 is not
// a time that "30 9 * * *" gives.
TEST_F(RecurringReservations, AnOccurrenceMayNotOverlapTheNext) {
    // Hourly, setup 60 seconds: 3540 seconds leave the next setup free.
    struct Case {
        const char* what;
        const char* schedule;
        int duration;
        int64_t expiration;  // offset from the first start, 0 not given
        int rc;
    } cases[] = {
        {"ends where the next setup begins", "0 * * * *", 3540, 0, 0},
        {"a second longer", "0 * * * *", 3541, 0, RESERVATION_OCCURRENCE_OVERLAP},
        {"no next occurrence before the expiration", "0 * * * *", 7200, 600, 0},
        {"daily, a whole day", DAILY, 86400, 0, RESERVATION_OCCURRENCE_OVERLAP},
        {"not a schedule", "0 9 * *", 600, 0, RESERVATION_REQUEST_DATA_NOT_VALID},
        {"a start the schedule does not give", "30 9 * * *", 600, 0, RESERVATION_REQUEST_DATA_NOT_VALID},
    };
    int n = 40;
    for (const Case& c : cases) {
        const int number = n++;
        int rc = mkres(number, 1, [&](ZvMakeReservationParms& p) {
            p.schedule = c.schedule;
            p.duration = c.duration;
            // Zero leaves the field at its default, which stands for no expiration given.
            if (c.expiration) p.expiration = first_ + c.expiration;
        });
        EXPECT_EQ(rc, c.rc) << c.what;
        std::string id = "schedd1." + std::to_string(number) + ".r";
        // Only an accepted case leaves something filed to take away.
        if (Ref<cmReservation> r = rs_->find(id.c_str())) {
            UpdateQueuesLock q("test");
            rs_->unfile(r.get());
        }
    }
}

// Each state change may count the reservation at most once and release it at most once. Waiting
// set twice stays at 1, and complete followed by cancel stays at 0 instead of falling below it.
TEST_F(RecurringReservations, CountsStayRightThroughCancelAndBackToWaiting) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    // The cluster count is static and shared by all reservations, and it is read when this one is
    // already included. The expected value after each step is therefore cluster - 1 plus the
    // step's count.
    const int cluster = cmReservation::cur_total_reservations.load();
    struct Step {
        int state;
        int count;  // alice's, the group's and the cluster's (offset) after it
    } steps[] = {
        {RESERVATION_CANCEL, 0}, {RESERVATION_WAITING, 1}, {RESERVATION_WAITING, 1},
        {RESERVATION_CANCEL, 0}, {RESERVATION_COMPLETE, 0}, {RESERVATION_CANCEL, 0},
    };
    for (const Step& s : steps) {
        {
            UpdateQueuesLock q("test");
            rs_->setReservationStatus(r.get(), s.state);
        }
        EXPECT_EQ(alice()->cur_total_reservations, s.count) << reservation_state(s.state);
        EXPECT_EQ(staff()->cur_total_reservations, s.count) << reservation_state(s.state);
        EXPECT_EQ(cmReservation::cur_total_reservations.load(), cluster - 1 + s.count) << reservation_state(s.state);
    }
}

// A request is compared with the future occurrences of a series and not only with the one filed
// now. Occurrence 2 of the first reservation is still unmade when the one-time request for its day
// is judged.
TEST_F(RecurringReservations, LaterOccurrencesHoldTheirMachinesAgainstOtherRequests) {
    auto hosts = [](std::vector<const char*> names) {
        return [names](ZvMakeReservationParms& p) {
            p.data_type = RESERVATION_BY_HOSTLIST;
            for (const char* n : names) p.host_list.push_back(string(n));
        };
    };
    // The node count is 0 because the host list decides the machines.
    ASSERT_EQ(mkres(1, 0, hosts({"node0", "node1"})), 0);
    // A one-time window on the third day meets occurrence 2: three of the
    // five machines are left then.
    auto third_day = [&](int nodes) {
        // nodes is captured by value, since it is a parameter of the outer lambda and would be
        // gone when the inner one runs.
        return [&, nodes](ZvMakeReservationParms& p) {
            p.schedule = "";
            p.start_time = first_ + 2 * DAY + 600;
            p.duration = 600;
            p.number_of_nodes = nodes;
        };
    };
    // Occurrence 2 runs from 09:00 to 10:00 and the window from 09:10 to 09:20. With node0 and
    // node1 held, four of five machines cannot be had, three can.
    EXPECT_EQ(mkres(2, 4, third_day(4)), RESERVATION_NO_RESOURCE);
    EXPECT_EQ(mkres(3, 3, third_day(3)), 0);
    // A daily reservation at another hour never meets the first one, so
    // it may have its machines; one at the same hour, later on, may not.
    EXPECT_EQ(mkres(4, 0, [&](ZvMakeReservationParms& p) {
                  hosts({"node0", "node1"})(p);
                  p.schedule = "0 12 * * *";
                  p.start_time = first_ + 3 * 3600;
                  // 12:00 to 12:10 every day, against 09:00 to 10:00: the two series share the
                  // machines but never an instant.
                  p.duration = 600;
              }),
              0);
    EXPECT_EQ(mkres(5, 0, [&](ZvMakeReservationParms& p) {
                  hosts({"node0"})(p);
                  // The first start lies five days later, at the same hour, so it meets occurrence
                  // 5 of the first series on node0.
                  p.start_time = first_ + 5 * DAY;
              }),
              RESERVATION_NO_RESOURCE);
}

TEST_F(RecurringReservations, JudgingAHostLeavesNoStaleGatheredMachine) {
    // One-time requests in one window: four machines by count, then a
    // host-list request for one of them (refused), then two by count, of
    // which one is left.
    auto window = [&](ZvMakeReservationParms& p) {
        p.schedule = "";
        p.start_time = first_ + 3600;
        p.duration = 600;
    };
    // Four of the five machines go here, leaving one free in this window.
    ASSERT_EQ(mkres(1, 4, window), 0);
    Ref<cmReservation> a = rs_->find("schedd1.1.r");
    ASSERT_TRUE(a);
    const string held = a->rec.reserved_nodes[0];
    // Asks for exactly one machine that is known to be held, so the host is looked at and turned
    // down.
    EXPECT_EQ(mkres(2, 0, [&](ZvMakeReservationParms& p) {
                  window(p);
                  p.data_type = RESERVATION_BY_HOSTLIST;
                  p.host_list = {held};
              }),
              RESERVATION_NO_RESOURCE);
    // One machine is free, so two must be refused. Were the host judged above still among the
    // gathered machines, it could be counted as the second. The request for one that follows shows
    // the free machine is still offered.
    EXPECT_EQ(mkres(3, 2, window), RESERVATION_NO_RESOURCE);
    EXPECT_EQ(mkres(4, 1, window), 0);
}

// When no set of machines is free at every occurrence, the reservation keeps a main list and gets
// a separate list for each start at which the main one is not available. The entries of
// alternate_start_times and alternate_hosts(k) belong together by index.
TEST_F(RecurringReservations, OccurrencesWithoutTheFirstMachinesGetAlternates) {
    // Days 1 and 2 have other machines taken: no three machines are free
    // at every occurrence, but each occurrence finds three.
    Ref<cmReservation> r = with_alternates();
    ASSERT_TRUE(r);
    const std::vector<string> own = r->rec.reserved_nodes;
    ASSERT_EQ(own.size(), 3u);
    ASSERT_EQ(r->rec.alternate_start_times, (std::vector<int64_t>{first_ + DAY, first_ + 2 * DAY}));
    auto has = [](const std::vector<string>& v, const char* n) {
        return std::find(v.begin(), v.end(), string(n)) != v.end();
    };
    // Index 0 is day 1 and index 1 is day 2. Each list needs three machines and just three are
    // left on each day, so day 1 is node2, node3 and schedd1, and day 2 is node0, node1 and
    // schedd1.
    const std::vector<string> day1 = r->rec.alternate_hosts(0), day2 = r->rec.alternate_hosts(1);
    EXPECT_EQ(day1.size(), 3u);
    EXPECT_EQ(day2.size(), 3u);
    EXPECT_FALSE(has(day1, "node0") || has(day1, "node1"));
    EXPECT_FALSE(has(day2, "node2") || has(day2, "node3"));
    // Other requests see the alternates held at their occurrence only.
    EXPECT_EQ(mkres(4, 0, once_on(1, {day1[0].c_str()})), RESERVATION_NO_RESOURCE);
    // Day 5 has no alternate, so the series holds its own list then. The spare is node3 unless the
    // own list has it, otherwise schedd1.
    const char* spare = has(own, "node3") ? "schedd1" : "node3";
    EXPECT_EQ(mkres(5, 0, once_on(5, {spare})), 0);
    // Occurrence 1 runs on its alternate machines, 3 on the first ones.
    at(first_ - 60);
    at(first_);
    at(first_ + 3600);
    Ref<cmReservation> occ = r->first_occurrence();
    ASSERT_TRUE(occ);
    EXPECT_EQ(occ->rec.id, "schedd1.3.r.1");
    // The occurrence takes its machines from the list filed for its start time, not from the
    // parent's own.
    EXPECT_EQ(occ->rec.reserved_nodes, day1);
    // A daily request at noon whose fourth day has two machines free is
    // refused, with no alternates left.
    auto noon = [&](ZvMakeReservationParms& p) {
        p.schedule = "0 12 * * *";
        p.start_time = first_ + DAY + 3 * 3600;
        p.duration = 600;
    };
    // once_on supplies the names and the ten minutes; its start is then replaced by 12:05 on day
    // 4. This leaves node3 and schedd1 for the noon request, too few for three in any combination,
    // so an alternate cannot help either.
    ASSERT_EQ(mkres(6, 0, [&](ZvMakeReservationParms& p) {
                  once_on(4, {"node0", "node1", "node2"})(p);
                  p.start_time = first_ + 4 * DAY + 3 * 3600 + 300;
              }),
              0);
    EXPECT_EQ(mkres(7, 3, noon), RESERVATION_NO_RESOURCE);
    // A refused request leaves no record under its number.
    EXPECT_FALSE(rs_->find("schedd1.7.r"));
    // Its end takes it off the alternates' machines too.
    {
        UpdateQueuesLock q("test");
        rs_->unfile(r.get());
    }
    for (cmMachine* m : machines_) {
        // The reservation was holding machines through its own list and through both alternates.
        // Going over all the machines shows that unfile releases each of these lists.
        std::vector<string> held = rs_->reservation_ids(m);
        EXPECT_FALSE(has(held, "schedd1.3.r")) << m->name().c_str();
    }
}

// Here the record arrives ready made, with its cancelled numbers and alternates, and bypasses
// MakeReservation. The occurrence to file has to be found from that record: 0 and 1 are cancelled,
// so the first one is number 2, on day 2.
TEST_F(RecurringReservations, AResentReservationMovesPastCancelledOccurrencesToTheirAlternates) {
    // As a schedd resends it: the current occurrence 0 and the next one
    // cancelled; occurrence 2 runs on an alternate machine.
    Reservation sent;
    sent.setReservationAttributes("schedd1", 7, "schedd1", "alice", "staff", first_, 3600, RESERVATION_FIRM, {}, {},
                                  RESERVATION_WAITING, -1, 1, false, "", 60, T0);
    sent.schedule_text = DAILY;
    sent.schedule_anchor = first_;
    sent.reserved_nodes = {string("node0")};
    // Number 0 is in the list too, so the occurrence made first below cannot stay the current one.
    sent.skipped_occurrences = {0, 1};
    sent.addAlternate(first_ + 2 * DAY, {string("node3")});
    Ref<cmReservation> r = Ref<cmReservation>::make("test", sent);
    {
        UpdateQueuesLock q("test");
        // The first occurrence is created before the parent is enqueued, both under the same lock.
        // Enqueueing then moves on from a cancelled occurrence to the next valid one.
        ASSERT_EQ(r->createFirstOccurrence(0), 0);
        rs_->enqueue_reservation(r.get(), true);
    }
    ASSERT_EQ(rs_->find("schedd1.7.r").get(), r.get());
    Ref<cmReservation> occ = r->first_occurrence();
    ASSERT_TRUE(occ);
    EXPECT_EQ(occ->rec.id, "schedd1.7.r.2");
    EXPECT_EQ(occ->rec.start_time, first_ + 2 * DAY);
    EXPECT_EQ(occ->rec.reserved_nodes, std::vector<string>{string("node3")});
    // Occurrence 3 has no alternate: the reservation's own machine.
    at(first_ + 2 * DAY - 60);
    at(first_ + 2 * DAY);
    at(first_ + 2 * DAY + 3600);
    // The old reference still points at occurrence 2, so the current one is fetched again after
    // its end.
    occ = r->first_occurrence();
    ASSERT_TRUE(occ);
    EXPECT_EQ(occ->rec.id, "schedd1.7.r.3");
    EXPECT_EQ(occ->rec.reserved_nodes, std::vector<string>{string("node0")});
    // Resent with every later occurrence past its expiration: refused.
    Reservation late = sent;
    late.number = 8;
    late.id = "schedd1.8.r";
    // Occurrences 0 and 1 are cancelled and number 2 starts a day after this expiration, so none
    // is left to run. Creating the first occurrence still succeeds; it is the enqueueing that does
    // not file the reservation.
    late.expiration = first_ + DAY;
    Ref<cmReservation> l = Ref<cmReservation>::make("test", late);
    {
        UpdateQueuesLock q("test");
        ASSERT_EQ(l->createFirstOccurrence(0), 0);
        rs_->enqueue_reservation(l.get(), true);
    }
    EXPECT_FALSE(rs_->find("schedd1.8.r"));
}

// The planner's timeline gets one allocation for each coming occurrence inside the window.
// Cancelled occurrences are left out, and so are those of a reservation under change from the
// given number on, because their machines are being chosen anew.
TEST_F(RecurringReservations, WaitingOccurrencesOfAWindowGoOnTheTimeline) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    {
        WriteGuard w(r->lock, "test");
        r->rec.skipped_occurrences = {2};
    }
    Hard hard;
    // The scheduler is a local object, so the previous one is kept and put back at the end of the
    // test before `hard` is gone.
    Scheduler* before = c_.set_scheduler(&hard);
    // The start times entered for a window from day 1 to day 4.
    auto entered = [&](const string* id, int excluded) {
        // The lambda cleans up all it causes: the timeline is reset before and after, and the
        // allocations entered are taken off the shared planning list and deleted, so that the
        // second call starts from the same state as the first.
        UpdateQueuesLock q("test");
        virtual_spaces().resetAt(T0);
        // From 08:00 on day 1 to 08:00 on day 4. The starts of occurrences 1, 2 and 3 fall inside;
        // occurrence 4 starts an hour after the window's end.
        rs_->insert_reservation_virtual_space(first_ + DAY - 3600, first_ + 4 * DAY - 3600, id, excluded, 0);
        std::vector<int64_t> starts;
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        // Walking from the back keeps the remaining indexes valid when an entry is removed. Each
        // start is inserted at the front, which restores the order of the list.
        for (int i = list.size() - 1; i >= 0; --i)
            if (auto* a = dynamic_cast<ReservationAllocation*>(list[i])) {
                starts.insert(starts.begin(), a->start_time);
                EXPECT_EQ(a->machines().size(), 2u);
                EXPECT_GT(a->space, 0);
                list.remove(i);
                delete a;
            }
        planning::delete_availability_space();
        virtual_spaces().resetAt(T0);
        return starts;
    };
    // Occurrence 0 is over by then, 2 is cancelled.
    EXPECT_EQ(entered(nullptr, -1), (std::vector<int64_t>{first_ + DAY, first_ + 3 * DAY}));
    // The reservation being changed from occurrence 3 on keeps only 1.
    const string id("schedd1.1.r");
    // Leaving out numbers from 3 on takes away day 3, and 2 is cancelled, so day 1 alone remains.
    EXPECT_EQ(entered(&id, 3), (std::vector<int64_t>{first_ + DAY}));
    c_.set_scheduler(before);
}

// The host list compared is the one valid at the given start: the alternate filed for exactly that
// time, or else the reservation's own list. The reservations here are built in memory and never
// filed, so only the lists decide.
TEST_F(RecurringReservations, OccurrencesOverlapWhenTheirHostListsShareAHost) {
    auto made = [](std::vector<const char*> own) {
        Ref<cmReservation> r = Ref<cmReservation>::make("test");
        r->rec.schedule_text = DAILY;
        // Type 1 is the value a daily request receives in the first test of this group; the
        // alternates apply to recurring reservations.
        r->rec.reservation_type = 1;
        for (const char* h : own) r->rec.reserved_nodes.push_back(string(h));
        return r;
    };
    Ref<cmReservation> a = made({"node0", "node1"}), b = made({"node2"});
    const int64_t t = 2000000000, u = t + DAY;
    // From here on, a uses node2 and node3 at time u but still node0 and node1 at time t. The same
    // pair of reservations can therefore overlap at one time and not at the other.
    a->rec.addAlternate(u, {string("node2"), string("node3")});
    EXPECT_EQ(rs_->overlap_resource(a.get(), t, b.get(), t), 0);  // own lists apart
    EXPECT_EQ(rs_->overlap_resource(a.get(), u, b.get(), u), 1);  // a's alternate has node2
    b->rec.addAlternate(u, {string("node0")});
    EXPECT_EQ(rs_->overlap_resource(a.get(), u, b.get(), u), 0);  // both alternates apart
    EXPECT_EQ(rs_->overlap_resource(a.get(), t, b.get(), u), 1);  // a's own meets b's alternate
}

// Whether a running step, running longer, would overlap a reservation it
// does not belong to (asked before a wall-clock extension): the step's
// machines against the reservation's from its setup on; a setup beginning
// exactly at the step's end does not collide; the step's own reservation
// and cancelled ones never do.
TEST_F(RecurringReservations, ARunningStepOverlapsReservationsOnItsMachinesFromTheirSetup) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> daily = rs_->find("schedd1.1.r");
    ASSERT_TRUE(daily);
    ASSERT_EQ(daily->first_occurrence()->rec.reserved_nodes.size(), 1u);
    // Which machine the count request received is up to the selection, so the test reads it back
    // and builds the other roles around it.
    const std::string on_daily = daily->first_occurrence()->rec.reserved_nodes[0].c_str();
    const std::string on_once = on_daily == "node0" ? "node1" : "node0";
    // Runs from 11:00 to 12:00 on the first day with set-up at 10:59, on a machine other than the
    // daily one's first choice.
    ASSERT_EQ(mkres(2, 1, [&](ZvMakeReservationParms& p) {
                  p.schedule = "";
                  p.start_time = first_ + 2 * 3600;
                  p.data_type = RESERVATION_BY_HOSTLIST;
                  p.host_list = {on_once.c_str()};
              }),
              0);
    Ref<cmReservation> once = rs_->find("schedd1.2.r");
    ASSERT_TRUE(once);
    ASSERT_EQ(once->rec.reserved_nodes.size(), 1u);
    ASSERT_EQ(std::string(once->rec.reserved_nodes[0].c_str()), on_once);
    std::string elsewhere;
    // Two nodes at most are taken by the names above, so with four there is always one left.
    for (int i = 0; i < 4; ++i) {
        std::string n = "node" + std::to_string(i);
        if (n != on_daily && n != on_once) elsewhere = n;
    }
    cmMachine* m_daily = static_cast<cmMachine*>(Machine::find_machine(on_daily.c_str(), 0));
    cmMachine* m_once = static_cast<cmMachine*>(Machine::find_machine(on_once.c_str(), 0));
    cmMachine* m_else = static_cast<cmMachine*>(Machine::find_machine(elsewhere.c_str(), 0));
    ASSERT_TRUE(m_daily && m_once && m_else);
    // Makes a step that looks as if it had been running: the state is changed through changeState
    // under the queue lock, while the machines it runs on and its expected end are filled in
    // directly.
    auto running_on = [&](const char* id, cmMachine* m, int64_t end) {
        cmStep* st = step(id, machines_.front(), {m});
        {
            UpdateQueuesLock q("test");
            st->changeState(STATE_RUNNING);
        }
        st->run_mach.assign(std::vector<cmMachine*>{m});
        st->runMachineCount = 1;
        // The field has 32 bits. The times used here, around 1900055000, stay below the limit of
        // 2147483647.
        st->expectedEndTime = static_cast<int32_t>(end);
        return st;
    };
    // The overlap begins at the set-up and not at the start, 60 seconds earlier. A step ending at
    // daily_setup - 100 may be extended by 100 seconds, which reaches the set-up exactly, but not
    // by 101.
    const int64_t daily_setup = first_ - 60, once_setup = first_ + 2 * 3600 - 60;
    struct Case {
        const char* name;
        cmMachine* m;
        int64_t end, extra;
        const char* bound;
        bool overlaps;
    } cases[] = {
        {"ends before the daily setup", m_daily, daily_setup - 100, 0, "", false},
        {"extended into the daily setup", m_daily, daily_setup - 100, 101, "", true},
        {"extended to exactly the daily setup", m_daily, daily_setup - 100, 100, "", false},
        {"runs into the next day's occurrence", m_daily, daily_setup - 100, 86400 + 101, "", true},
        {"extended into the one-time setup", m_once, once_setup - 10, 11, "", true},
        {"to exactly the one-time setup", m_once, once_setup - 10, 10, "", false},
        {"another machine", m_else, daily_setup - 100, 3 * 86400, "", false},
        {"bound to the one-time reservation", m_once, once_setup - 10, 3600, "schedd1.2.r", false},
        {"bound to the daily reservation, no occurrence", m_daily, daily_setup - 100, 3600, "schedd1.1.r", false},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string id = "schedd1." + std::to_string(50 + k++) + ".0";
        cmStep* st = running_on(id.c_str(), c.m, c.end);
        // The parent's id without an occurrence number is enough to exempt the step from every
        // occurrence of that reservation.
        st->reservationId = c.bound;
        // The lock is taken after running_on, which takes the same lock in a block of its own, and
        // is released at the end of each round.
        UpdateQueuesLock q("test");
        EXPECT_EQ(rs_->step_would_overlap(st, c.extra), c.overlaps) << c.name;
    }
    // A step that does not run never overlaps.
    cmStep* idle = step("schedd1.90.0", machines_.front(), {m_daily});
    idle->run_mach.assign(std::vector<cmMachine*>{m_daily});
    idle->runMachineCount = 1;
    {
        UpdateQueuesLock q("test");
        EXPECT_FALSE(rs_->step_would_overlap(idle, 10 * 86400));
    }
    // Cancelled, the one-time reservation no longer counts.
    cmStep* st = running_on("schedd1.91.0", m_once, once_setup - 10);
    UpdateQueuesLock q("test");
    // Only the state is changed; the reservation is still filed. The extension by 3600 seconds
    // goes far past the set-up, where 11 seconds were an overlap in the table above.
    rs_->setReservationStatus(once.get(), RESERVATION_CANCEL);
    EXPECT_FALSE(rs_->step_would_overlap(st, 3600));
}

}  // namespace


// ---- removing occurrences and whole recurring reservations

class RecurringRemove : public RecurringReservations {
protected:
    // A begin or end of 0 means that side of the window is not given. An id with an occurrence
    // number names that one occurrence, and an id without one names the series, which the window
    // then narrows.
    int rm(std::vector<string> ids, int64_t begin = 0, int64_t end = 0, const char* who = "alice") {
        ZvRemoveReservationParms p;
        p.ids = std::move(ids);
        p.begin = begin;
        p.end = end;
        RemoveReservation remove(*rs_, p, who, false);
        return remove.do_command();
    }
    // The number of the current occurrence after the requests.
    int current(const Ref<cmReservation>& r) {
        // -1 can never equal an occurrence number, so a series without a current occurrence fails
        // the comparison instead of crashing.
        Ref<cmReservation> occ = r->first_occurrence();
        return occ ? occ->rec.occurrence_id : -1;
    }
};

// Cancelling occurrences adds their numbers to skipped_occurrences and leaves the series waiting.
// When the current one is among them, the next number not cancelled is filed at once; when not,
// the current one is left alone. An end alone reaches back to the current occurrence, so up to day
// 1 it covers 0 and 1. A begin alone selects nothing and is still answered with 0.
TEST_F(RecurringRemove, NamedOccurrencesAndWindowsSkipOnlyThoseOccurrences) {
    struct Case {
        const char* what;
        std::vector<string> ids;
        int64_t begin, end;
        int current;                 // the occurrence filed afterwards
        std::vector<int> skipped;    // the reservation's cancelled numbers
    } cases[] = {
        {"a later occurrence", {"schedd1.1.r.2"}, 0, 0, 0, {2}},
        {"the current occurrence", {"schedd1.1.r.0"}, 0, 0, 1, {0}},
        {"the current and the next", {"schedd1.1.r.0", "schedd1.1.r.1"}, 0, 0, 2, {0, 1}},
        {"an end alone: from the current one on", {"schedd1.1.r"}, 0, first_ + DAY + 100, 2, {0, 1}},
        {"a window over days 2 and 3", {"schedd1.1.r"}, first_ + 2 * DAY - 100, first_ + 3 * DAY + 100, 0, {2, 3}},
        {"a begin alone names none", {"schedd1.1.r"}, first_ + DAY, 0, 0, {}},
    };
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkres(number, 1), 0);
        std::string id = "schedd1." + std::to_string(number) + ".r";
        std::vector<string> ids;
        // The ids in the table are written for reservation 1. "schedd1.1.r" has 11 characters, so
        // what follows is the occurrence suffix, if there is one: ".2" is added to "schedd1.3.r"
        // in the third round.
        for (const string& s : c.ids) ids.push_back(string((id + std::string(s.c_str()).substr(11)).c_str()));
        Ref<cmReservation> r = rs_->find(id.c_str());
        ASSERT_TRUE(r);
        // Held across the removal, because the parent may point to another occurrence afterwards
        // and the state of the first one is still checked.
        Ref<cmReservation> occ0 = r->first_occurrence();
        EXPECT_EQ(rm(ids, c.begin, c.end), 0);
        EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
        EXPECT_EQ(current(r), c.current);
        EXPECT_EQ(r->rec.skipped_occurrences, c.skipped);
        EXPECT_EQ(occ0->rec.state, c.current == 0 ? RESERVATION_WAITING : RESERVATION_CANCEL);
        if (c.current != 0) {
            Ref<cmReservation> occ = r->first_occurrence();
            // Numbers count days here, so the occurrence number gives its start directly. The
            // check is made only when a new occurrence was filed.
            EXPECT_EQ(occ->rec.start_time, first_ + c.current * DAY);
            EXPECT_EQ(occ->machine_count(), 1);
        }
        // It still counts once against alice and her group.
        EXPECT_EQ(alice()->cur_total_reservations, 1);
        EXPECT_EQ(staff()->cur_total_reservations, 1);
        // Then it goes, leaving its machine to the next case.
        EXPECT_EQ(rm({string(id.c_str())}), 0);
        EXPECT_EQ(alice()->cur_total_reservations, 0);
        // Time does not move in this test, so the next case takes a new number instead of waiting
        // for the cancelled reservation to leave.
        number++;
    }
}

// Cancelled numbers are remembered and not reused. With 1 cancelled in advance, the end of 0 files
// 2, on day 2; cancelling 2 while it runs files 3.
TEST_F(RecurringRemove, TheNextOccurrenceAfterACancelledOneIsTheOneAfterIt) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    EXPECT_EQ(rm({"schedd1.1.r.1"}), 0);
    at(first_ - 60);
    at(first_);
    at(first_ + 3600);
    EXPECT_EQ(current(r), 2);
    EXPECT_EQ(r->first_occurrence()->rec.start_time, first_ + 2 * DAY);
    // A running occurrence named goes at once; the next is filed.
    at(first_ + 2 * DAY - 60);
    at(first_ + 2 * DAY);
    // The reference keeps occurrence 2 at hand after the series has moved on to 3.
    Ref<cmReservation> occ2 = r->first_occurrence();
    ASSERT_EQ(occ2->rec.state, RESERVATION_ACTIVE);
    EXPECT_EQ(rm({"schedd1.1.r.2"}), 0);
    EXPECT_EQ(occ2->rec.state, RESERVATION_CANCEL);
    EXPECT_EQ(occ2->machine_count(), 0);
    EXPECT_TRUE(rs_->active_reservations().empty());
    EXPECT_EQ(current(r), 3);
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
    // An occurrence already over, or one cancelled before, is passed over.
    EXPECT_EQ(rm({"schedd1.1.r.0"}), 0);
    EXPECT_EQ(rm({"schedd1.1.r.1"}), 0);
    EXPECT_EQ(current(r), 3);
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
}

// Naming the series without a window cancels it as a whole, even when one of its occurrences is
// named in the same request. Parent and occurrence are both cancelled, and no further one is
// filed.
TEST_F(RecurringRemove, TheWholeReservationGoesWithItsOccurrence) {
    struct Case {
        const char* what;
        std::vector<string> ids;
    } cases[] = {
        {"named without an occurrence", {"schedd1.1.r"}},
        {"named with and without one", {"schedd1.1.r.1", "schedd1.1.r"}},
        {"all", {"all"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkres(1, 2), 0);
        Ref<cmReservation> r = rs_->find("schedd1.1.r");
        ASSERT_TRUE(r);
        Ref<cmReservation> occ = r->first_occurrence();
        EXPECT_EQ(alice()->cur_total_reservations, 1);
        EXPECT_EQ(rm(c.ids), 0);
        EXPECT_EQ(r->rec.state, RESERVATION_CANCEL);
        EXPECT_EQ(occ->rec.state, RESERVATION_CANCEL);
        EXPECT_EQ(occ->machine_count(), 0);
        EXPECT_EQ(alice()->cur_total_reservations, 0);
        EXPECT_EQ(staff()->cur_total_reservations, 0);
        // Its set-up time passes without effect; it leaves after the
        // remove-completed interval.
        at(first_ - 60);
        // The set-up of the occurrence was filed before the removal; when its time comes, the
        // cancelled state must hold and the count must not rise again.
        EXPECT_EQ(occ->rec.state, RESERVATION_CANCEL);
        EXPECT_EQ(alice()->cur_total_reservations, 0);
        at(first_ + 30);
        EXPECT_FALSE(rs_->find("schedd1.1.r"));
        // The clock goes back without running anything, so the next case can use the same number
        // and the same first start.
        Clock::set_simulated(T0);
    }
}

// The permission check covers both ways of removing a part of the series, the occurrence id and
// the window, and comes before any number is marked as cancelled.
TEST_F(RecurringRemove, AnotherUsersOccurrenceIsNotRemoved) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    EXPECT_EQ(rm({"schedd1.1.r.0"}, 0, 0, "bob"), RESERVATION_NO_PERMISSION);
    EXPECT_EQ(rm({"schedd1.1.r"}, 0, first_ + 2 * DAY, "bob"), RESERVATION_NO_PERMISSION);
    EXPECT_EQ(current(r), 0);
    EXPECT_TRUE(r->rec.skipped_occurrences.empty());
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(r->first_occurrence()->rec.state, RESERVATION_WAITING);
}

// ---- changing one occurrence or the whole recurring reservation

class RecurringChange : public RecurringReservations {
protected:
    int change(std::function<void(ZvChangeReservationParms&)> what, const char* who = "alice", bool admin = false) {
        ZvChangeReservationParms p;
        // The id is a default set before the caller's function, which can replace it along with
        // the other fields.
        p.reservation_id = "schedd1.1.r";
        what(p);
        ChangeReservation ch(*rs_, p, who, admin);
        return ch.do_command();
    }
};

// A whole series cannot have its start shifted, since the starts come from the schedule; a single
// occurrence cannot get an owner, group, expiration or binding of its own. The two overlap cases
// reach the next set-up by a set duration of one day and by adding a day to the present 3600
// seconds. Each refusal must leave both the series and the current occurrence as they were.
TEST_F(RecurringChange, RefusalsOfTheWholeReservationAndOfOneOccurrence) {
    ASSERT_EQ(mkres(1, 2), 0);
    struct Case {
        const char* what;
        std::function<void(ZvChangeReservationParms&)> set;
        int rc;
    } cases[] = {
        {"a start shift of the whole", [](auto& p) { p.start_kind = 1; p.start_value = 600; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"an absolute start of the whole", [&](auto& p) { p.start_kind = 0; p.start_value = first_ + 600; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"a duration into the next occurrence", [](auto& p) { p.duration_kind = 2; p.duration_value = DAY; },
         RESERVATION_OCCURRENCE_OVERLAP},
        {"an expiration already past", [](auto& p) { p.expiration = T0 - 10; }, RESERVATION_REQUEST_DATA_NOT_VALID},
        {"one occurrence into the next", [](auto& p) { p.single_occurrence = 1; p.duration_kind = 3; p.duration_value = DAY; },
         RESERVATION_OCCURRENCE_OVERLAP},
        {"one occurrence's owner", [](auto& p) { p.single_occurrence = 1; p.owner_flag = 1; p.new_owner = "bob"; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"one occurrence's group", [](auto& p) { p.single_occurrence = 1; p.group_owner_flag = 1; p.new_group_owner = "x"; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"one occurrence's expiration", [](auto& p) { p.single_occurrence = 1; p.expiration = T0 + 9 * DAY; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"one occurrence's binding", [](auto& p) { p.single_occurrence = 1; p.binding_method = RESERVATION_SOFT; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"one occurrence of someone else's", [](auto& p) { p.single_occurrence = 1; p.duration_kind = 2; p.duration_value = 60; },
         RESERVATION_NO_PERMISSION},
    };
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    Ref<cmReservation> occ = r->first_occurrence();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case meant for another requester is recognised by the word in its description.
        const bool other = std::string(c.what).find("someone") != std::string::npos;
        EXPECT_EQ(change(c.set, other ? "bob" : "alice"), c.rc);
        // The same object must still be current, which shows that a refused change has not made
        // the occurrence anew.
        EXPECT_EQ(r->first_occurrence().get(), occ.get());
        EXPECT_EQ(occ->rec.start_time, first_);
        EXPECT_EQ(occ->rec.duration, 3600);
        EXPECT_EQ(r->rec.duration, 3600);
        EXPECT_EQ(r->rec.owner, "alice");
    }
    // A one-time reservation has no occurrence to change.
    ZvChangeReservationParms p;
    p.reservation_id = "schedd1.9.r";
    ChangeReservation none(*rs_, p, "alice", false);
    EXPECT_EQ(none.do_command(), RESERVATION_NOT_EXIST);
}

// A start shift for one occurrence moves its set-up along with it, from 08:59 to 09:09, and does
// not touch the schedule: the next occurrence is at 09:00 on the following day.
TEST_F(RecurringChange, OneOccurrenceMovesAloneAndTheNextKeepsTheSchedule) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    ASSERT_EQ(change([](auto& p) {
                  p.single_occurrence = 1;
                  p.start_kind = 1;
                  p.start_value = 600;
              }),
              0);
    // Fetched after the change, because the check is about whichever occurrence is current now.
    Ref<cmReservation> occ = r->first_occurrence();
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.0");
    EXPECT_EQ(occ->rec.start_time, first_ + 600);
    EXPECT_EQ(occ->rec.setup_time, first_ + 600 - 60);
    EXPECT_EQ(occ->machine_count(), 2);
    EXPECT_EQ(r->rec.last_modified_by, "alice");
    // It sets up at its new time, not at the old one.
    at(first_ - 60);
    // The old set-up time was filed when the reservation was made and must have no effect after
    // the move.
    EXPECT_EQ(occ->rec.state, RESERVATION_WAITING);
    at(first_ + 540);
    EXPECT_EQ(occ->rec.state, RESERVATION_SETUP);
    at(first_ + 600);
    at(first_ + 600 + 3600);
    EXPECT_EQ(occ->rec.state, RESERVATION_COMPLETE);
    Ref<cmReservation> occ1 = r->first_occurrence();
    EXPECT_EQ(occ1->rec.id, "schedd1.1.r.1");
    // One day from first_, and not from the moved start at first_ + 600.
    EXPECT_EQ(occ1->rec.start_time, first_ + DAY);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
}

// Kind 2 sets the duration and kind 3 adds to it. A waiting occurrence takes the new duration at
// once. A running one keeps its window, and the value is used from the next occurrence on: 7200 -
// 5400 = 1800.
TEST_F(RecurringChange, ANewDurationRemakesAWaitingOccurrenceAndReachesTheNextAfterARunningOne) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    ASSERT_EQ(change([](auto& p) {
                  p.duration_kind = 2;
                  p.duration_value = 7200;
              }),
              0);
    EXPECT_EQ(r->rec.duration, 7200);
    Ref<cmReservation> occ = r->first_occurrence();
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.0");
    EXPECT_EQ(occ->rec.duration, 7200);
    EXPECT_EQ(occ->rec.start_time, first_);
    EXPECT_EQ(occ->machine_count(), 2);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
    EXPECT_EQ(staff()->cur_total_reservations, 1);
    at(first_ - 60);
    EXPECT_EQ(occ->rec.state, RESERVATION_SETUP);
    at(first_);
    ASSERT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    // While it runs, a shorter duration is for the occurrences after it.
    ASSERT_EQ(change([](auto& p) {
                  p.duration_kind = 3;
                  p.duration_value = -5400;
              }),
              0);
    EXPECT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    EXPECT_EQ(occ->rec.duration, 7200);
    EXPECT_EQ(occ->machine_count(), 2);
    // An hour after the start is the end under the first duration; the occurrence must run on
    // until 7200 seconds have passed.
    at(first_ + 3600);
    EXPECT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    at(first_ + 7200);
    EXPECT_EQ(occ->rec.state, RESERVATION_COMPLETE);
    Ref<cmReservation> occ1 = r->first_occurrence();
    EXPECT_EQ(occ1->rec.id, "schedd1.1.r.1");
    EXPECT_EQ(occ1->rec.duration, 1800);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
}

// Here both limits must exist for either to count: with no user limit, 90 days are accepted
// against a group limit of 30. This differs from making a reservation, where the group's limit is
// applied by itself.
TEST_F(RecurringChange, ANewExpirationIsHeldToTheLimitsUnlessEitherHasNone) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    const int64_t before = r->rec.expiration;
    struct Case {
        const char* what;
        int64_t user_limit, group_limit, asked;  // asked: offset from the first start
        int rc;
    } cases[] = {
        {"within both", 30 * DAY, 60 * DAY, 30 * DAY, 0},
        {"beyond the smaller", 30 * DAY, 60 * DAY, 30 * DAY + 60, RESERVATION_EXPIRE_TOO_LONG},
        {"the user without a limit", -1, 30 * DAY, 90 * DAY, 0},
        {"neither with a limit", -1, -1, 400 * DAY, 0},
        {"before the next occurrence", -1, -1, -DAY, RESERVATION_REQUEST_DATA_NOT_VALID},
    };
    // Follows the last accepted value, so a refused case is checked to have left the expiration of
    // the case before it.
    int64_t expected = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alice()->max_reservation_expiration = c.user_limit;
        staff()->max_reservation_expiration = c.group_limit;
        EXPECT_EQ(change([&](auto& p) { p.expiration = first_ + c.asked; }), c.rc);
        if (c.rc == 0) expected = first_ + c.asked;
        EXPECT_EQ(r->rec.expiration, expected);
    }
}

// Machines added to a series must be free at each coming occurrence, not just the current one.
// node3 is taken for ten minutes on day 2, and that is enough to refuse it.
TEST_F(RecurringChange, MachinesOfTheWholeReservationAreFreeAtEveryOccurrence) {
    auto hosts = [](std::vector<const char*> names) {
        return [names](ZvMakeReservationParms& p) {
            p.data_type = RESERVATION_BY_HOSTLIST;
            for (const char* n : names) p.host_list.push_back(string(n));
        };
    };
    ASSERT_EQ(mkres(1, 0, hosts({"node0", "node1"})), 0);
    // node3 is held on the third day, during occurrence 2.
    ASSERT_EQ(mkres(2, 0, [&](ZvMakeReservationParms& p) {
                  hosts({"node3"})(p);
                  p.schedule = "";
                  p.start_time = first_ + 2 * DAY + 600;
                  p.duration = 600;
              }),
              0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    auto add = [](const char* host) {
        return [host](ZvChangeReservationParms& p) {
            p.node_kind = RESERVATION_ADD_HOSTS;
            p.node_list_input = {string(host)};
        };
    };
    EXPECT_EQ(change(add("node3")), RESERVATION_NO_RESOURCE);
    EXPECT_EQ(change(add("node1")), RESERVATION_REQUEST_DATA_NOT_VALID);  // reserved already
    // Neither refusal has changed the waiting occurrence.
    EXPECT_EQ(r->first_occurrence()->machine_count(), 2);
    // node2 is free every day: the waiting occurrence is made with it.
    ASSERT_EQ(change(add("node2")), 0);
    EXPECT_EQ(r->machine_count(), 3);
    Ref<cmReservation> occ = r->first_occurrence();
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.0");
    EXPECT_EQ(occ->machine_count(), 3);
    // A longer duration keeps machines free every day; a count of five
    // (with schedd1) needs node3 on the third day and is refused.
    EXPECT_EQ(change([](auto& p) { p.duration_kind = 2; p.duration_value = 7200; }), 0);
    // The count would need all five machines at every occurrence, and node3 is not free on day 2.
    EXPECT_EQ(change([](auto& p) { p.node_kind = RESERVATION_BY_NODE; p.number_of_nodes = 5; }),
              RESERVATION_NO_RESOURCE);
    EXPECT_EQ(r->machine_count(), 3);
    // Deleting one leaves the others.
    ASSERT_EQ(change([](auto& p) {
                  p.node_kind = RESERVATION_DEL_HOSTS;
                  p.node_list_input = {string("node0")};
              }),
              0);
    EXPECT_EQ(r->machine_count(), 2);
    // The deletion reaches the waiting occurrence too, and the duration changed before it is kept.
    EXPECT_EQ(r->first_occurrence()->machine_count(), 2);
    EXPECT_EQ(r->first_occurrence()->rec.duration, 7200);
    // Two because the one-time reservation of node3 is alice's as well.
    EXPECT_EQ(alice()->cur_total_reservations, 2);
}

// New machines for a single occurrence are stored in the parent as an alternate for that start.
// The parent's own list stays untouched, so later occurrences are not affected.
TEST_F(RecurringChange, OneOccurrencesNewMachinesBecomeItsAlternate) {
    Ref<cmReservation> r = with_alternates();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rec.alternate_start_times.size(), 2u);
    const std::vector<string> own = r->rec.reserved_nodes;
    // Occurrence 0 gives up one machine, twice: one alternate of its own
    // start, with the machines it keeps.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Ref<cmReservation> occ = r->first_occurrence();
        const string host = occ->rec.reserved_nodes.back();
        ASSERT_EQ(change(
                      [&](auto& p) {
                          p.reservation_id = "schedd1.3.r";
                          p.single_occurrence = 1;
                          p.node_kind = RESERVATION_DEL_HOSTS;
                          p.node_list_input = {host};
                      }),
                  0);
        EXPECT_EQ(occ->machine_count(), 2 - round);
        EXPECT_EQ(r->rec.reserved_nodes, own);
        ASSERT_EQ(r->rec.alternate_start_times.size(), 3u);
        // The index is looked up by start time because the position of the new entry among the
        // others is not assumed.
        const int k = r->rec.alternate_at(first_);
        ASSERT_GE(k, 0);
        EXPECT_EQ(r->rec.alternate_hosts(k), occ->rec.reserved_nodes);
    }
}

// A new schedule is applied from now on: at 17:46 the next 14:00 is that of the following day,
// five hours after first_. The waiting occurrence is made again with the same number 0 and the
// same count of machines, and the start of the series moves with it.
TEST_F(RecurringChange, ANewScheduleRemakesTheWaitingOccurrenceFromItsFirstStartAfterNow) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    const int64_t two = first_ + 5 * 3600;  // 14:00 on the first day
    ASSERT_EQ(change([](auto& p) { p.schedule = "0 14 * * *"; }), 0);
    EXPECT_EQ(r->rec.schedule_text, "0 14 * * *");
    EXPECT_EQ(r->rec.start_time, two);
    Ref<cmReservation> occ = r->first_occurrence();
    EXPECT_EQ(occ->rec.id, "schedd1.1.r.0");
    EXPECT_EQ(occ->rec.start_time, two);
    EXPECT_EQ(occ->rec.setup_time, two - 60);
    EXPECT_EQ(occ->machine_count(), 2);
    // A first start given with the schedule holds it back.
    ASSERT_EQ(change([&](auto& p) {
                  p.schedule = "0 14 * * *";
                  // Without this value the first start would again be the nearest 14:00; with it,
                  // occurrence 0 waits two more days, and the old set-up time passes without
                  // effect.
                  p.schedule_start = two + 2 * DAY;
              }),
              0);
    occ = r->first_occurrence();
    EXPECT_EQ(occ->rec.start_time, two + 2 * DAY);
    at(first_ - 60);
    EXPECT_EQ(occ->rec.state, RESERVATION_WAITING);
    at(two + 2 * DAY - 60);
    EXPECT_EQ(occ->rec.state, RESERVATION_SETUP);
    at(two + 2 * DAY);
    at(two + 2 * DAY + 3600);
    EXPECT_EQ(occ->rec.state, RESERVATION_COMPLETE);
    Ref<cmReservation> next = r->first_occurrence();
    EXPECT_EQ(next->rec.id, "schedd1.1.r.1");
    EXPECT_EQ(next->rec.start_time, two + 3 * DAY);
    EXPECT_EQ(alice()->cur_total_reservations, 1);
}

// While an occurrence runs, a new schedule cannot alter it; its first start is the next one the
// new schedule gives, under the next number. That start must leave room for the running
// occurrence: 09:30 falls inside 09:00 to 10:00 and is refused, 14:00 is accepted.
TEST_F(RecurringChange, ARunningOccurrenceKeepsItsWindowAndTheNewScheduleTakesTheNextNumber) {
    ASSERT_EQ(mkres(1, 2), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    at(first_ - 60);
    at(first_ + 600);
    Ref<cmReservation> occ = r->first_occurrence();
    ASSERT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    // 09:30 today would set up while occurrence 0 still runs.
    EXPECT_EQ(change([](auto& p) { p.schedule = "30 9 * * *"; }), RESERVATION_REQUEST_DATA_NOT_VALID);
    EXPECT_EQ(r->rec.schedule_text, DAILY);
    ASSERT_EQ(change([](auto& p) { p.schedule = "0 14 * * *"; }), 0);
    EXPECT_EQ(occ->rec.state, RESERVATION_ACTIVE);
    EXPECT_EQ(occ->rec.start_time, first_);
    // The start of the series stays with the running occurrence, unlike the change made while the
    // occurrence was still waiting.
    EXPECT_EQ(r->rec.start_time, first_);
    at(first_ + 3600);
    Ref<cmReservation> next = r->first_occurrence();
    EXPECT_EQ(next->rec.id, "schedd1.1.r.1");
    EXPECT_EQ(next->rec.start_time, first_ + 5 * 3600);
    EXPECT_EQ(next->machine_count(), 2);
}

// The new schedule is judged together with the other values of the same request. Hourly starts
// leave no room for 3600 seconds and a set-up of 60, and six-hourly ones none for six hours. With
// an expiration of 10:00, the first 14:00 is too late.
TEST_F(RecurringChange, ScheduleRefusalsLeaveTheReservationAsItWas) {
    ASSERT_EQ(mkres(1, 2), 0);
    ASSERT_EQ(mkres(2, 0, once_on(3, {"node3"})), 0);
    struct Case {
        const char* what;
        const char* id;
        std::function<void(ZvChangeReservationParms&)> set;
        int rc;
    } cases[] = {
        {"one occurrence in crontab form", "schedd1.1.r",
         [](auto& p) { p.single_occurrence = 1; p.schedule = "0 14 * * *"; }, RESERVATION_REQUEST_DATA_NOT_VALID},
        {"a one-time reservation", "schedd1.2.r", [](auto& p) { p.schedule = "0 14 * * *"; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"not a schedule", "schedd1.1.r", [](auto& p) { p.schedule = "61 9 * * *"; },
         RESERVATION_REQUEST_DATA_NOT_VALID},
        {"hourly occurrences of an hour and its setup", "schedd1.1.r", [](auto& p) { p.schedule = "0 * * * *"; },
         RESERVATION_OCCURRENCE_OVERLAP},
        {"a longer duration on the new schedule", "schedd1.1.r",
         [](auto& p) { p.schedule = "0 */6 * * *"; p.duration_kind = 2; p.duration_value = 6 * 3600; },
         RESERVATION_OCCURRENCE_OVERLAP},
        {"past the expiration", "schedd1.1.r",
         [&](auto& p) { p.schedule = "0 14 * * *"; p.expiration = first_ + 3600; }, RESERVATION_REQUEST_DATA_NOT_VALID},
    };
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The id is set before the case's own function, so one table serves both the series and
        // the one-time reservation.
        EXPECT_EQ(change([&](auto& p) { p.reservation_id = c.id; c.set(p); }), c.rc);
        EXPECT_EQ(r->rec.schedule_text, DAILY);
        EXPECT_EQ(r->first_occurrence()->rec.start_time, first_);
        EXPECT_EQ(rs_->find("schedd1.2.r")->rec.schedule_text, "");
    }
    // Six-hourly occurrences of five hours fit.
    EXPECT_EQ(change([](auto& p) { p.schedule = "0 */6 * * *"; p.duration_kind = 2; p.duration_value = 5 * 3600; }), 0);
}

// The main list is kept where possible, and an alternate is made just for the occurrence that
// cannot use it. On day 2 the longer window, 09:00 to 11:00, meets node1's reservation from 10:30
// to 10:40. A cancelled occurrence is not checked, so in the last case the same change needs no
// alternate at all.
TEST_F(RecurringChange, AnOccurrenceWhoseMachinesAreTakenGetsTheOnlyAlternate) {
    // node1 is held at 10:30 on the third day: free for an hour from
    // 09:00, taken for two. Three machines are free at every occurrence
    // without it, so a count of three needs no alternate.
    struct Case {
        const char* what;
        std::function<void(ZvChangeReservationParms&)> set;
        int machines;
        bool alternate;
        bool keeps_node1;
        bool cancelled2;  // occurrence 2 cancelled before the change
    } cases[] = {
        {"a longer duration", [](auto& p) { p.duration_kind = 2; p.duration_value = 7200; }, 2, true, true, false},
        {"a longer duration and a count of three",
         [](auto& p) { p.duration_kind = 2; p.duration_value = 7200; p.node_kind = RESERVATION_BY_NODE; p.number_of_nodes = 3; },
         3, false, false, false},
        {"a longer duration past a cancelled occurrence", [](auto& p) { p.duration_kind = 2; p.duration_value = 7200; },
         2, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkres(1, 0, [](ZvMakeReservationParms& p) {
                      p.data_type = RESERVATION_BY_HOSTLIST;
                      p.host_list = {string("node0"), string("node1")};
                  }),
                  0);
        ASSERT_EQ(mkres(2, 0, [&](ZvMakeReservationParms& p) {
                      // once_on gives the host and the ten minutes; the start is then moved to
                      // 10:30.
                      once_on(2, {"node1"})(p);
                      p.start_time = first_ + 2 * DAY + 5400;
                  }),
                  0);
        Ref<cmReservation> r = rs_->find("schedd1.1.r");
        ASSERT_TRUE(r);
        if (c.cancelled2) {
            WriteGuard w(r->lock, "test");  // the orders' threads read the record
            r->rec.skipped_occurrences = {2};
        }
        ASSERT_EQ(change(c.set), 0);
        EXPECT_EQ(r->rec.duration, 7200);
        const std::vector<string> own = r->rec.reserved_nodes;
        EXPECT_EQ(static_cast<int>(own.size()), c.machines);
        EXPECT_EQ(std::find(own.begin(), own.end(), "node1") != own.end(), c.keeps_node1);
        // Stays equal to the main list unless an alternate is expected, so the loop below can
        // compare day 2 in the same way for all cases.
        std::vector<string> alt = own;
        if (c.alternate) {
            ASSERT_EQ(r->rec.alternate_start_times.size(), 1u);
            EXPECT_EQ(r->rec.alternate_start_times[0], first_ + 2 * DAY);
            alt = r->rec.alternate_hosts(0);
            EXPECT_EQ(static_cast<int>(alt.size()), c.machines);
            // The alternate has as many machines as the main list, but without the one that is
            // taken.
            EXPECT_TRUE(std::find(alt.begin(), alt.end(), "node1") == alt.end());
        } else {
            EXPECT_TRUE(r->rec.alternate_start_times.empty());
        }
        // Occurrences 0, 1 and 3 run on its own machines, 2 on the
        // alternate.
        for (int day = 0; day < 4; ++day) {
            // Occurrence 2 is never filed in this case; the end of 1 files 3 directly.
            if (c.cancelled2 && day == 2) continue;
            at(first_ + day * DAY - 60);
            Ref<cmReservation> occ = r->first_occurrence();
            ASSERT_EQ(occ->rec.id, "schedd1.1.r." + std::to_string(day));
            EXPECT_EQ(occ->rec.state, RESERVATION_SETUP);
            EXPECT_EQ(occ->rec.reserved_nodes, day == 2 ? alt : own);
            // The end of this day's two hours, which files the occurrence that the next round
            // looks at.
            at(first_ + day * DAY + 7200);
        }
        // Both reservations are unfiled and the clock set back, so each case can make numbers 1
        // and 2 from the same start.
        UpdateQueuesLock q("test");
        for (const Ref<cmReservation>& x : rs_->all()) rs_->unfile(x.get());
        Clock::set_simulated(T0);
    }
}

// A change of owner moves one count from the old owner to the new one. The cluster's count stays
// the same, which would not hold if the reservation were counted again for bob or released for
// alice only.
TEST_F(RecurringChange, ANewOwnerTakesTheWaitingOccurrenceAndExactlyOneCount) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    UserRec* bob = c_.queues.do_get_user("bob");
    // bob has no entry in the configuration of this fixture, so his limit is set here to leave
    // room for the reservation.
    bob->max_reservations = 5;
    const int bob_before = bob->cur_total_reservations;
    const int cluster = cmReservation::cur_total_reservations.load();
    ASSERT_EQ(change([](auto& p) { p.owner_flag = 1; p.new_owner = "bob"; }, "admin", true), 0);
    EXPECT_EQ(r->rec.owner, "bob");
    // The waiting occurrence carries an owner of its own, which has to follow the parent's.
    EXPECT_EQ(r->first_occurrence()->rec.owner, "bob");
    EXPECT_EQ(alice()->cur_total_reservations, 0);
    EXPECT_EQ(bob->cur_total_reservations, bob_before + 1);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), cluster);
}

// Cancelling the only occurrence left finds no further start, so the series ends as complete and
// not as cancelled. Its count must be released exactly once, for the user, the group and the
// cluster, although both a removal and a completion take place.
TEST_F(RecurringRemove, RemovingTheLastOccurrenceCompletesTheReservationCountedOnce) {
    ASSERT_EQ(mkres(1, 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    {
        WriteGuard w(r->lock, "test");
        r->rec.expiration = first_ + 100;  // occurrence 0 is the only one
    }
    const int cluster = cmReservation::cur_total_reservations.load();
    EXPECT_EQ(rm({"schedd1.1.r.0"}), 0);
    EXPECT_EQ(r->rec.state, RESERVATION_COMPLETE);
    EXPECT_EQ(alice()->cur_total_reservations, 0);
    EXPECT_EQ(staff()->cur_total_reservations, 0);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), cluster - 1);
    // This is long after the 30 seconds for which a finished reservation is kept. The count is
    // read once more, since leaving must not release it a second time.
    at(first_);
    EXPECT_FALSE(rs_->find("schedd1.1.r"));
    EXPECT_EQ(alice()->cur_total_reservations, 0);
}
