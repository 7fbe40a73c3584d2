// The server path as one array of machines and numbers: made again after
// every change of the path, each machine with its own number, also when
// machines moved or one was destroyed and another made since.
#include "SchedulerTestSupport.h"
#include "cm/scheduler/PlanningData.h"

namespace schedtest {
namespace {

class ServerListTest : public PlanningTest {
protected:
    // The list's machines in order, each checked against its own number.
    std::vector<cmMachine*> listed() {
        std::vector<cmMachine*> out;
        for (const planning::PathMachine& pm : *planning::server_list()) {
            EXPECT_EQ(pm.number, pm.machine->machine_index) << pm.machine->name().str();
            out.push_back(pm.machine);
        }
        return out;
    }
    void move(cmMachine* m, float prio) {
        serverpath().dequeue(m);
        m->machprio = prio;
        serverpath().enqueue(m, m);
    }
};

TEST_F(ServerListTest, FollowsThePathThroughMovesAndNewMachines) {
    std::vector<cmMachine*> ms;
    for (const char* n : {"sl_a", "sl_b", "sl_c", "sl_d", "sl_e"}) ms.push_back(machine(n));
    EXPECT_EQ(listed(), ms);
    auto same = planning::server_list();
    EXPECT_EQ(planning::server_list(), same) << "an unchanged path is not listed again";
    move(ms[1], -5);  // to the end
    move(ms[4], 5);   // to the front
    EXPECT_EQ(listed(), (std::vector<cmMachine*>{ms[4], ms[0], ms[2], ms[3], ms[1]}));
    // A machine destroyed and another made: the new one has its own number.
    serverpath().dequeue(ms[2]);
    string n = ms[2]->name();
    Machine::remove_machine(n.c_str());
    ms[2]->rel_ref("fixture");
    machines_.erase(std::find(machines_.begin(), machines_.end(), ms[2]));
    cmMachine* fresh = machine("sl_f");
    EXPECT_EQ(listed(), (std::vector<cmMachine*>{ms[4], ms[0], ms[3], fresh, ms[1]}));
}

}  // namespace
}  // namespace schedtest
