// The reservation mails: the action-required mail of a set-up with
// resources that cannot be used, and the mode-reset mail of a reservation
// received back with another mode; both to the administrators and the
// owner.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/reservations/Orders.h"
#include "cm/reservations/Reservations.h"
#include "cm/reservations/cmReservation.h"

namespace {

// One captured mail. The fields are std::string copies, so the tests can compare them with
// literals and std::vector contents directly.
struct Sent {
    std::vector<std::string> to;
    std::string subject, body;
};

class ReservationMail : public ::testing::Test {
protected:
    // Builds a Reservations object whose host has its mail hook set here, so each mail lands in
    // sent_ and the hook returns 0. The reservation is not filed in rs_; the tests hand res_
    // straight to the mail methods.
    ReservationMail() {
        ReservationHost h;
        h.mail = [this](const std::vector<string>& to, const string& subject, const string& body) {
            Sent s;
            for (const string& t : to) s.to.push_back(t.c_str());
            s.subject = subject.c_str();
            s.body = body.c_str();
            sent_.push_back(s);
            return 0;
        };
        rs_ = std::make_unique<Reservations>(h);
        Reservations::Settings st;
        // The third entry holds a space and a semicolon. Both tests expect the recipients root,
        // ops and alice, so this name has to be dropped on the way.
        st.admins = {string("root"), string("ops"), string("bad name;rm")};
        rs_->set_settings(&st);
        Reservation r;
        r.id = "sched1.7.r";
        r.owner = "alice";
        r.schedd_host = "sched1";
        r.start_time = 1900000000;
        r.reserved_nodes = {string("node0"), string("node1"), string("node2")};
        r.state = RESERVATION_WAITING;
        r.mode = RESERVATION_SHARED;
        res_ = new cmReservation(r);
        // res_ is a plain pointer that owns this one reference; the destructor gives it back under
        // the same label.
        res_->get_ref("test");
    }
    ~ReservationMail() override {
        res_->rel_ref("test");
        rs_->set_settings(nullptr);
    }
    // ctime_r formats in the local time zone and ends its text with a newline. The expected body
    // therefore follows the zone of the machine running the test, and the text after it starts on
    // a new line.
    std::string when() const {
        char buf[64];
        time_t t = 1900000000;
        ctime_r(&t, buf);
        return buf;
    }
    std::unique_ptr<Reservations> rs_;
    cmReservation* res_ = nullptr;
    std::vector<Sent> sent_;
};

// Entry i of availability is the code of reserved node i. For {0, 3, 9}, node0 gets no line, node1
// gets 2544-804 and node2 gets UNKNOWN; the codes 1 to 5 map to the messages 2544-802 to 2544-806.
TEST_F(ReservationMail, ActionRequiredListsTheMachinesThatCannotBeUsed) {
    const std::string head = "Zorv_negotiator: 2544-801\nReservation \"sched1.7.r\" (owner=alice)\nis scheduled to start at " +
                             when() +
                             "and one or more reserved resources are not available for use.\n\nThe following machines "
                             "are not available:\n\n";
    struct Case {
        const char* name;
        std::vector<int> availability;
        std::string invading, torus, body;
    } cases[] = {
        {"codes 0 left out, above 6 unknown", {0, 3, 9}, "", "",
         head + "   node1:\t2544-804 One or more nonpreemptable steps are running.\n   node2:\tUNKNOWN\n"},
        {"every code", {1, 2, 5}, "", "",
         head + "   node0:\t2544-802 This machine is not in the Central Manager's machine list.\n"
                "   node1:\t2544-803 Startd is not running.\n   node2:\t2544-806 Startd is in draining or drained state.\n"},
        {"torus text only", {0, 0, 0}, "", "torus text\n", head + "torus text\n"},
        {"invading steps after the torus text", {0, 4, 0}, "s1.0\ns2.0\n", "torus text\n",
         head + "   node1:\t2544-805 Startd is in flush state.\ntorus text\n"
                "2544-813 The following nonpreemptable steps are running:\n\ns1.0\ns2.0\n"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a size of 1 means this call sent exactly one mail.
        sent_.clear();
        rs_->setupErrorMail(res_, c.availability, string(c.invading.c_str()), string(c.torus.c_str()));
        ASSERT_EQ(sent_.size(), 1u) << c.name;
        EXPECT_EQ(sent_[0].subject, "Zorv_negotiator: 2544-800 Action Required for Reservation sched1.7.r") << c.name;
        EXPECT_EQ(sent_[0].body, c.body) << c.name;
        // The administrators that are user names, then the owner.
        EXPECT_EQ(sent_[0].to, (std::vector<std::string>{"root", "ops", "alice"})) << c.name;
    }
}

// res_ itself is only SHARED, while the argument also has REMOVE_ON_IDLE. The argument must appear
// as the mode received and the record's own mode as the one now set.
TEST_F(ReservationMail, ModeResetNamesBothModes) {
    rs_->modeResetMail(res_, RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].subject, "Zorv_negotiator: 2544-808 Mode Reset For Reservation sched1.7.r");
    const std::string body = sent_[0].body;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // check and gives npos otherwise.
    EXPECT_EQ(body.rfind("2544-809 Reservation sched1.7.r was received from the\nSchedd on sched1 in state WAITING\n"
                         "with mode ",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find(" after a Central Manager restart.\nThe reservation's mode has been set to "), std::string::npos)
        << body;
    // The mode's text comes from reservation_mode, so the check is about which mode stands in
    // which place and not about its wording.
    EXPECT_NE(body.find(std::string(reservation_mode(RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE).c_str()) +
                        " after a Central"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("set to " + std::string(reservation_mode(RESERVATION_SHARED).c_str()) +
                        ".\nThe mode can be restored to its previous value using the zvchres command.\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(sent_[0].to, (std::vector<std::string>{"root", "ops", "alice"}));
}

}  // namespace
