// Service slots: the default of an empty slot, filling and emptying, the
// slot the lower folders reach, and a scoped filling.
#include <gtest/gtest.h>

#include <string>

#include "cm/records/ServiceSlot.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

// The service type is also its own default: an empty slot answers with this base class, hence 0.
// The two static names are what the slot reports as service and owner, and the first also begins
// its log line.
struct Answer {
    static constexpr const char* service_name = "Answering";
    static constexpr const char* owner_name = "tests";
    virtual ~Answer() = default;
    virtual int answer() { return 0; }
};
struct Real : Answer {
    int answer() override { return 42; }
};

// Counts occurrences, so that a test can tell a line logged once from one logged at every use.
int lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
}

TEST(ServiceSlot, EmptyAnswersTheDefaultAndSaysSoOnce) {
    coretest::LogCapture log(D_ALWAYS);
    ServiceSlot<Answer> slot;
    EXPECT_FALSE(slot.filled());
    EXPECT_STREQ(slot.service(), "Answering");
    EXPECT_STREQ(slot.owner(), "tests");
    EXPECT_EQ(slot->answer(), 0);
    EXPECT_EQ(slot.get().answer(), 0);
    // The default was reached twice above, through the arrow and through get(), yet only the first
    // use logs.
    EXPECT_EQ(lines(log.text(), "Answering is not built yet\n"), 1);
}

TEST(ServiceSlot, FilledAnswersTheFillingWithoutALogLine) {
    coretest::LogCapture log(D_ALWAYS);
    ServiceSlot<Answer> slot;
    Real r;
    slot.fill(&r);
    EXPECT_TRUE(slot.filled());
    EXPECT_EQ(slot->answer(), 42);
    EXPECT_EQ(lines(log.text(), "Answering is not built yet\n"), 0);
    // Filling with null empties the slot, and the default answers again.
    slot.fill(nullptr);
    EXPECT_FALSE(slot.filled());
    EXPECT_EQ(slot->answer(), 0);
}

TEST(ServiceSlot, ThePublishedSlotIsTheOneInForceWhileItLives) {
    ServiceSlot<Answer>& fallback = ServiceSlot<Answer>::current();
    Real r;
    {
        // The inner scope ends the slot's life while it is published; its end alone must bring the
        // earlier slot back.
        ServiceSlot<Answer> slot;
        slot.fill(&r);
        slot.publish();
        EXPECT_EQ(&ServiceSlot<Answer>::current(), &slot);
        EXPECT_EQ(service<Answer>().answer(), 42);
    }
    EXPECT_EQ(&ServiceSlot<Answer>::current(), &fallback);
    EXPECT_EQ(service<Answer>().answer(), 0);
}

TEST(ServiceSlot, AScopedFillingPutsThePreviousOneBack) {
    Real outer;
    struct Other : Answer {
        int answer() override { return 7; }
    } inner;
    ScopedService<Answer> a(&outer);
    {
        ScopedService<Answer> b(&inner);
        EXPECT_EQ(service<Answer>().answer(), 7);
    }
    // 42 and not the default's 0: the end of the inner scope restores the previous filling instead
    // of emptying the slot.
    EXPECT_EQ(service<Answer>().answer(), 42);
}

}  // namespace
