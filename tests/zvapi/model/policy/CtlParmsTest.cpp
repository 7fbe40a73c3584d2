// The control parameters travel whole through the factory: the order
// code, the class list and the event name, after the CmdParms part.
#include <gtest/gtest.h>

#include <string>

#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

TEST(CtlParmsTest, EveryFieldSurvivesARoundTrip) {
    // Comes before the decoding, since the factory can make a CtlParms from the record only once
    // its kind is registered.
    register_policy_specifications();
    Ref<CtlParms> p(new CtlParms(0), "test");
    p->user_name = "admin1";
    p->order = CtlParms::DRAINCLASS;
    p->classlist.insert(string("allclasses"));
    p->classlist.insert(string("small"));
    p->event_name = "ev7";
    NetRecordStream out(XDR_ENCODE);
    Element* e = p.get();
    ASSERT_TRUE(out.route(e));
    // Closes the record; the bytes are taken after this, so that the reader finds a complete
    // record to position on.
    ASSERT_TRUE(out.endofrecord(TRUE));
    const std::string& b = out.memory_bytes();
    NetRecordStream in(b.data(), static_cast<int>(b.size()));
    in.skiprecord();
    in.decode();
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* c = dynamic_cast<CtlParms*>(got);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->user_name, string("admin1"));
    EXPECT_EQ(c->order, CtlParms::DRAINCLASS);
    // Fatal on a wrong size, so the two index reads below stay within the list.
    ASSERT_EQ(c->classlist.size(), 2);
    EXPECT_EQ(c->classlist[0], string("allclasses"));
    EXPECT_EQ(c->classlist[1], string("small"));
    EXPECT_EQ(c->event_name, string("ev7"));
    // got is a bare pointer that no Ref holds, so the decoded object is given back here by hand.
    Element::free_decoded(got);
}

}  // namespace
