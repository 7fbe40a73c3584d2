// A later space of the planning timeline takes its values from the space
// before it; a machine of the cloud server path takes only its six machine
// counters there, its run classes, consumables and adapters keep their own.
#include "../scheduler/SchedulerTestSupport.h"
#include "cm/machines/cmCpuManager.h"

namespace preempttest {
namespace {

using namespace schedtest;

class SpaceInitialisationTest : public PlanningTest {};

TEST_F(SpaceInitialisationTest, ACloudMachineTakesOnlyItsMachineCountersFromTheSpaceBefore) {
    cmMachine* server = machine("srv", 4);
    cmMachine* cloud = machine("cld", 4, true);
    ZvResource* server_mem = consumable(server, "ConsumableMemory", 100);
    ZvResource* cloud_mem = consumable(cloud, "ConsumableMemory", 100);
    ZvAdapter* cloud_adapter = adapter(cloud, new ZvSwitchAdapter(string("sw0")));
    RunClassRec* cloud_class = cloud->get_runclass(cls("small"));
    set_spaces({kNow, kNow + 100});
    // Space 1 differs from space 0 in every amount of both machines.
    for (cmMachine* m : {server, cloud}) m->steps_running.increaseVirtual(1, 1, 1);
    for (ZvResource* r : {server_mem, cloud_mem}) r->used.increaseVirtual(7, 1, 1);
    cloud_adapter->planned_use.increaseVirtual(2, 1, 1);
    cloud_class->count.increaseVirtual(3, 1, 1);

    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(1);

    EXPECT_EQ(server->steps_running.getVirtual(1), server->steps_running.getVirtual(0));
    EXPECT_EQ(server_mem->used.getVirtual(1), server_mem->used.getVirtual(0));
    EXPECT_EQ(cloud->steps_running.getVirtual(1), cloud->steps_running.getVirtual(0)) << "a machine counter";
    EXPECT_EQ(cloud_mem->used.getVirtual(1), cloud_mem->used.getVirtual(0) + 7) << "kept";
    EXPECT_EQ(cloud_adapter->planned_use.getVirtual(1), cloud_adapter->planned_use.getVirtual(0) + 2) << "kept";
    EXPECT_EQ(cloud_class->count.getVirtual(1), cloud_class->count.getVirtual(0) + 3) << "kept";
    // Space 0 takes the real values, the cloud machine's six counters alone.
    cloud_mem->used.increaseVirtual(4, 0, 0);
    cloud->steps_running.increaseVirtual(4, 0, 0);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(cloud->steps_running.getVirtual(0), cloud->steps_running.getReal());
    EXPECT_EQ(cloud_mem->used.getVirtual(0), cloud_mem->used.getReal() + 4) << "kept";
}

// The CPUs in use are kept like the consumables: a cloud machine's set in a
// later space stays its own, a server's follows the space before.
TEST_F(SpaceInitialisationTest, ACloudMachineKeepsItsCpuSetsInALaterSpace) {
    cmMachine* server = machine("srvc", 4);
    cmMachine* cloud = machine("cldc", 4, true);
    std::vector<cmCpuManager*> cpus;
    for (cmMachine* m : {server, cloud}) {
        auto* c = static_cast<cmCpuManager*>(cmCpuManager::allocCpuMgr());
        c->setMachine(m);
        c->set_cpus(8);
        delete m->cpu_manager;
        m->cpu_manager = c;
        cpus.push_back(c);
    }
    set_spaces({kNow, kNow + 100});
    BitArray two(8);
    two.set(0);
    two.set(1);
    for (cmCpuManager* c : cpus) c->setUsedCpusInSpace(1, two);

    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(1);

    EXPECT_EQ(cpus[0]->usedCpusInSpace(1).to_string(), cpus[0]->usedCpusInSpace(0).to_string()) << "a server follows";
    EXPECT_EQ(cpus[1]->usedCpusInSpace(1).to_string(), two.to_string()) << "a cloud machine keeps its set";
    EXPECT_NE(two.to_string(), cpus[1]->usedCpusInSpace(0).to_string());
}

}  // namespace
}  // namespace preempttest
