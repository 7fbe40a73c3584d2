// The daemon as the program builds it: which service slots its subsystems
// fill, which requests they register, and what the empty slots answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/Install.h"
#include "cm/programs/Negotiator.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ConfigTestSupport.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/CommandTable.h"

namespace {

struct Slot {
    std::string service, owner;
    bool filled;
    bool operator==(const Slot& o) const { return service == o.service && owner == o.owner && filled == o.filled; }
};
std::ostream& operator<<(std::ostream& o, const Slot& s) {
    return o << s.service << "/" << s.owner << (s.filled ? " filled" : " empty");
}

class CompositionRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(configtest::load_text(""));
        daemon_.reset(build_negotiator());
        // The core runs the subsystems' install once its request table is made.
        char prog[] = "Zorv_negotiator";
        char* argv[] = {prog, nullptr};
        ASSERT_EQ(daemon_->initialize(1, argv), 0);
    }
    std::unique_ptr<cm> daemon_;
};

TEST_F(CompositionRoot, TheHandlersSchedulerAndPreemptionFillTheirSlotsSoFar) {
    std::vector<Slot> got;
    for (const ServiceSlotBase* s : daemon_->services.slots()) got.push_back({s->service(), s->owner(), s->filled()});
    EXPECT_EQ(got, (std::vector<Slot>{{"Request handlers", "handlers", true},
                                      {"Scheduler", "scheduler", true},
                                      {"Preemption", "preemption", true},
                                      {"Reservations", "reservations", true},
                                      {"Torus support", "torus", false},
                                      {"Scale-across", "scale-across", false},
                                      {"Data-staging queueing", "scheduler", true}}));
}

TEST_F(CompositionRoot, TheStartUpLogNamesEveryEmptySlotUnderItsDebugClass) {
    {
        coretest::LogCapture log(D_FULLDEBUG);
        daemon_->services.log_empty_slots();
        for (const char* s : {"Torus support", "Scale-across"})
            EXPECT_TRUE(log.contains(std::string("Service slot ") + s + " (owner ")) << s;
        EXPECT_FALSE(log.contains("Service slot Request handlers"));
        EXPECT_FALSE(log.contains("Service slot Reservations"));
        EXPECT_FALSE(log.contains("Service slot Preemption"));
        EXPECT_FALSE(log.contains("Service slot Scheduler"));
        EXPECT_FALSE(log.contains("Service slot Data-staging queueing"));
    }
    coretest::LogCapture quiet(D_ALWAYS);
    daemon_->services.log_empty_slots();
    EXPECT_FALSE(quiet.contains("Service slot "));
}

// The folders below reach the daemon's slots, and the daemon's own step
// services: one source for each.
TEST_F(CompositionRoot, TheLowerFoldersReachTheDaemonsSlots) {
    EXPECT_EQ(&ServiceSlot<HandlerOrders>::current(), &daemon_->services.handlers);
    EXPECT_EQ(&ServiceSlot<TorusService>::current(), &daemon_->services.torus);
    EXPECT_EQ(&service<HandlerOrders>(), daemon_->services.handlers.filled_with());
    EXPECT_EQ(&step_subsystems(), &daemon_->step_subsystems_);
    // The eligibility order about a step is the handlers' 235.
    cmStep* s = new cmStep;
    s->get_ref("test");
    OutboundTransAction* t = service<HandlerOrders>().make_eligible_order(s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->command(), 235);
    t->free_if_unheld();
    s->rel_ref("test");
}

// An empty slot answers its default and says so once.
TEST_F(CompositionRoot, AnEmptySlotSaysOnceThatItIsNotBuilt) {
    coretest::LogCapture log(D_ALWAYS);
    service<TorusService>().make_objects();
    service<TorusService>().make_objects();
    std::string text = log.text();
    size_t first = text.find("Torus support is not built yet\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Torus support is not built yet\n", first + 1), std::string::npos);
}

// The requests bound are the handlers' install's (the other subsystems bind
// none yet); every other entry refuses its request.
TEST_F(CompositionRoot, TheHandlersRegisterTheirRequests) {
    CommandTable* t = daemon_->commandTable();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(daemon_->requests().faults().empty());
    // The handlers' bindings alone, on rows of their own.
    RequestRows handlers_only;
    CommandTable own(t->size());
    handlers_only.fill(&own);
    RequestBinder b(&own, handlers_only);
    cmhandlers::bind_requests(b);
    std::vector<int> bound = daemon_->requests().bound_numbers();
    EXPECT_EQ(bound, handlers_only.bound_numbers());
    EXPECT_FALSE(bound.empty());
    int n = 0;
    const RequestEntry* e = request_entries(n);
    for (int i = 0; i < n; i++) {
        const CommandTableEntry* x = t->get(e[i].number);
        EXPECT_EQ(x->name, string(e[i].name));
        bool built = std::find(bound.begin(), bound.end(), e[i].number) != bound.end();
        EXPECT_EQ(x->run != &CommandDriver<UnbuiltRequest>::run, built) << e[i].number;
    }
}

}  // namespace
