/*
 * Feeds checkpoint events to a step through processData and checks the times the step keeps, then
 * sends the update through a record stream into a second object. One update and one step serve
 * throughout, so each check builds on what the earlier events left.
 */
#include <gtest/gtest.h>

#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/net/NetRecordStream.h"

TEST(CkptUpdateData, EventsReachTheStep) {
    Step* s = new Step();
    s->get_ref();
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref();
    u->startTime = 1000;
    u->endTime = 1060;
    u->event = CkptUpdateData::CKPT_START;
    EXPECT_EQ(u->processData(s), 0);
    EXPECT_EQ(s->ckptStartTime, 1000);
    u->event = CkptUpdateData::CKPT_END;
    EXPECT_EQ(u->processData(s), 0);
    EXPECT_EQ(s->goodCkptTime, 1060);
    // 1060 - 1000 = 60 seconds, which also opens the accumulated time.
    EXPECT_EQ(s->ckptElapseTime, 60);
    EXPECT_EQ(s->ckptAccumTime, 60);
    // A non-zero return code turns the end event into a failure: the failure time is set and the
    // accumulated time stays at 60.
    u->returnCode = 2;
    u->endTime = 2000;
    u->processData(s);
    EXPECT_EQ(s->failCkptTime, 2000);
    EXPECT_EQ(s->ckptAccumTime, 60);
    u->event = CkptUpdateData::CKPT_REQUEST;
    EXPECT_EQ(u->processData(s), 1);
    u->event = 99;
    EXPECT_EQ(u->processData(s), -1);
    EXPECT_STREQ(CkptUpdateData::eventName(CkptUpdateData::CKPT_END), "CKPT_END");

    NetRecordStream out(XDR_ENCODE);
    ASSERT_TRUE(u->route(out));
    out.endofrecord(TRUE);
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();
    CkptUpdateData* back = new CkptUpdateData();
    back->get_ref();
    Element* e = back;
    ASSERT_TRUE(Element::route_decode(in, e));
    EXPECT_EQ(back->endTime, 2000);
    EXPECT_EQ(back->returnCode, 2);
    back->rel_ref();
    u->rel_ref();
    s->rel_ref();
}
