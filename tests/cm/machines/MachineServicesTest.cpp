// The machine services the daemon core installs.
#include "MachineTestSupport.h"

using namespace mtest;

namespace {

// Builds the configured machines with init_current_machines and follows svc1 from its stanza
// values through contact, transaction counting and enumeration to removal.
TEST(MachineServices, ConfiguredMachinesAreMadeAndInitialised) {
    load_config();
    HooksScope scope;
    init_current_machines("test");
    Machine* m = Machine::find_machine("svc1", 0);
    ASSERT_NE(m, nullptr);
    auto* cm = dynamic_cast<cmMachine*>(m);
    ASSERT_NE(cm, nullptr);
    EXPECT_TRUE(cm->isCurrent());
    EXPECT_EQ(cm->max_jobs_scheduled, 3);
    EXPECT_TRUE(cm->flags & cmMachine::master_only);
    // svc1 sets no resources of its own, so the 8 comes from the default stanza, while its
    // max_starters of 2 replaces the default 4.
    EXPECT_EQ(cm->initial_consumable_cpus, 8);
    ASSERT_NE(cm->runpolicy, nullptr);
    EXPECT_EQ(cm->runpolicy->max_starters(), 2);

    set_machine_contacted(cm);
    EXPECT_TRUE(cm->flags & cmMachine::contacted);
    machine_counter(cm)->incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    EXPECT_EQ(cm->counter.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);

    int seen = 0;
    for_each_machine([](Machine* x, void* arg) { *static_cast<int*>(arg) += x->name() == "svc1"; }, &seen);
    EXPECT_EQ(seen, 1);
    Machine::remove_machine("svc1");
    // Balances the reference held since find_machine; leaving the index does not give it back.
    m->rel_ref("test");
}

}  // namespace
