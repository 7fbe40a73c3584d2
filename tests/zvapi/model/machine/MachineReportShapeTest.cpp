// A machine report is decoded without locks into a scratch machine whose
// amounts keep a fixed shape; they join the planning table only when the
// report is applied to the real machine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/StreamTestUtil.h"
#include "util/VirtualSpaces.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {

// A report of machine `name`: a plain adapter, an adapter manager with one
// switch adapter and a resource.
std::string report_of(const char* name) {
    Ref<ZvMachine> m = Ref<ZvMachine>::make("test");
    m->add_adapter(new ZvAdapter("eth0", "ethernet"));
    auto* agg = new ZvAdapterManager("ib");
    auto* ib0 = new ZvSwitchAdapter("ib0");
    ib0->windows.set_count(4);
    agg->add_managed(ib0);
    m->add_adapter(agg);
    m->resources().add(new ZvResource("ConsumableMemory", 2048));
    StringElement n{string(name)};
    m->do_insert(ZV_MachineName, &n);
    Element* e = m.get();
    return zvtest::encode_record([e](NetRecordStream& w) { return w.route(e); });
}

// Every amount a machine holds: its own, its adapters' (managed ones too)
// and its resources'.
template <class F>
void each_amount(ZvMachine& m, F f) {
    f(m.steps_running);
    for (ZvAdapter* a : m.adapters()) {
        f(a->planned_use);
        if (a->isType(ZvAdapter::KIND_MANAGER))
            for (ZvSwitchAdapter* sw : static_cast<ZvAdapterManager*>(a)->managed()) f(sw->planned_use);
    }
    int cursor = 0;
    for (ZvResource* r = m.resources().getFirstResource(cursor); r; r = m.resources().getNextResource(cursor))
        f(r->used);
}

class MachineReportShape : public ::testing::Test {
protected:
    VirtualSpaces& vs = virtual_spaces();
    // A planning table of three spaces, the later two copied forward, all
    // in the range.
    void SetUp() override {
        vs.resetAt(1000);
        vs.appendSpace();
        vs.copyFromPrevious(1);
        vs.appendSpace();
        vs.copyFromPrevious(2);
        vs.setRange(0, 2);
    }
    void TearDown() override { vs.reset(1); }
};

TEST_F(MachineReportShape, DecodedAmountsAreFixedAndJoinTheTableWhenCopied) {
    std::string payload = report_of("n1");
    auto r = zvtest::decoder(payload);
    int read = 0;
    Ref<ZvMachine> scratch = ZvMachine::read_report(*r, "n1", "test", read);
    ASSERT_EQ(read, 1);
    int amounts = 0;
    each_amount(*scratch, [&](auto& a) {
        ++amounts;
        EXPECT_TRUE(a.onTable(VirtualSpaces::single()));
    });
    EXPECT_EQ(amounts, 5);

    Ref<ZvMachine> m = Ref<ZvMachine>::make("test");
    StringElement n{string("n1")};
    m->do_insert(ZV_MachineName, &n);
    m->copy_reported_from(*scratch);
    ASSERT_EQ(m->adapter_count(), 2);
    ASSERT_NE(m->resources().find("ConsumableMemory"), nullptr);
    amounts = 0;
    each_amount(*m, [&](auto& a) {
        ++amounts;
        EXPECT_TRUE(a.onTable(vs));
    });
    EXPECT_EQ(amounts, 5);
    // The adopted amounts count in every space of the planning table.
    auto* ib0 = static_cast<ZvAdapterManager*>(m->adapters()[1])->managed()[0];
    ib0->planned_use.increaseReal(3);
    for (int s = 0; s < vs.number(); ++s) EXPECT_EQ(ib0->planned_use.getVirtual(s), 3) << s;
    ZvResource* mem = m->resources().find("ConsumableMemory");
    mem->consume(512, "step1");
    EXPECT_EQ(mem->used.getVirtual(2), 512);
}

// A report decoded on one thread while another resets and grows the
// planning table, as the scheduling pass does: the decode reads nothing of
// the table (ThreadSanitizer checks it).
TEST_F(MachineReportShape, DecodeRunsBesideAPassThatResetsTheTable) {
    const std::string payload = report_of("n1");
    std::atomic<bool> stop{false};
    std::thread pass([&] {
        for (int64_t t = 1; !stop.load(); ++t) {
            vs.resetAt(t);
            for (int s = 1; s < 4; ++s) {
                vs.appendSpace();
                vs.copyFromPrevious(s);
            }
        }
    });
    int decoded = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = zvtest::decoder(payload);
        int read = 0;
        Ref<ZvMachine> scratch = ZvMachine::read_report(*r, "n1", "test", read);
        if (read && scratch->adapter_count() == 2) ++decoded;
    }
    stop = true;
    pass.join();
    EXPECT_EQ(decoded, 300);
}

}  // namespace
