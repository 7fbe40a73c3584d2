// Fixture of the planning tests: the daemon object with a backfill
// scheduler whose node selection answers from a script, real machines on
// the server path, user, group and class records, and steps of jobs placed
// on machines node by node. Every counter snapshot walks the same counters
// the tracker changes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/records/StepMachines.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ConfigTestSupport.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace schedtest {

constexpr int64_t kNow = 100000;

inline const char* kConfig =
    "NEGOTIATOR_INTERVAL = 30\n"
    "MACHPRIO = 0 - (LoadAvg)\n"
    "PREEMPTION_SUPPORT = FULL\n";
inline const char* kAdmin =
    "default: type = user\n"
    "default: type = group\n"
    "small: type = class\n"
    "big: type = class\n"
    "data_stage: type = class\n";

// Node selection from a script: `select` answers the Accumulator (one
// reference for the caller) or null for "no solution".
class ScriptedHard : public Hard {
public:
    std::function<Accumulator*(cmStep*)> select;
    int calls = 0;
    int schedule_step(cmStep* s, Accumulator*& acc, int mode) override {
        (void)mode;
        ++calls;
        acc = select ? select(s) : nullptr;
        return acc ? 0 : -1;
    }
    // The top-dog search from a script (none by default).
    std::function<TopDog*(cmStep*)> top_dog;
    TopDog* compute_top_dog_start_time(cmStep* s) override { return top_dog ? top_dog(s) : nullptr; }
};

// Every value of one counter: the real value, then spaces 0 .. number-1.
template <class T>
std::vector<long long> values(const ResourceAmount<T>& a) {
    std::vector<long long> v{(long long)a.getReal()};
    for (int s = 0; s < virtual_spaces().number(); ++s) v.push_back((long long)a.getVirtual(s));
    return v;
}

class PlanningTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(configtest::load_text(config_text(), kAdmin));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        install_node_machine_list<ZvMachine>();
        daemon_ = std::make_unique<cm>();
        hard_ = new ScriptedHard;
        daemon_->set_scheduler(hard_);
        cmscheduler::install(daemon_->context());
        virtual_spaces().resetAt(kNow);
    }
    void TearDown() override {
        planning::delete_availability_space();
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        for (cmStep* s : steps_) {
            daemon_->paths.global_steppath.dequeue(const_cast<char*>(s->id().c_str()));
            s->scheddMachine.reset("fixture");
            s->jobRec.reset("fixture");
            s->restoreStepToIdle(true);
            s->clearNetworkUsages();
            s->rel_ref("fixture");
        }
        steps_.clear();
        for (cmJob* j : jobs_) j->rel_ref("fixture");
        jobs_.clear();
        // A startd report hands its machine to the server path's updater:
        // let every update end before the machines are taken off.
        EXPECT_TRUE(wait_update_threads());
        for (cmMachine* m : machines_) {
            serverpath().dequeue(m);
            // The machines are filed without the daemon's "on the server
            // path" mark, so a report gives one a new priority (and the
            // updater files it again) while its first entry stays under the
            // priority it was filed with: take that one out too.
            auto filed = filed_prio_.find(m);
            if (filed != filed_prio_.end() && !(m->machprio == filed->second)) {
                m->machprio = filed->second;
                serverpath().dequeue(m);
            }
            Cloudserverpath().dequeue(m);
            m->unaccounted_recovery_steps_list.clear();
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("fixture");
        }
        machines_.clear();
        filed_prio_.clear();
        // Nothing of this test is left for the next one on the process's path.
        EXPECT_EQ(serverpath().count(), 0);
        cmscheduler::uninstall();
        daemon_.reset();
        Machine::setAllocator(nullptr);
        ZvResourceList& floating = planning::floating_resources();
        floating.clear();
        virtual_spaces().reset(1);
    }
    virtual std::string config_text() const { return kConfig; }
    static bool wait_update_threads() {
        for (int i = 0; i < 1000 && cmMachine::outstanding_update_threads() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cmMachine::outstanding_update_threads() == 0;
    }

    // A machine with `initiators` starters, on the server path (or the
    // cloud server path).
    cmMachine* machine(const char* name, int initiators = 4, bool cloud = false) {
        cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        m->cmInit(m->name());
        m->max_initiators = initiators;
        m->flags |= cmMachine::resources_accounted;
        if (cloud) Cloudserverpath().enqueue(m, m);
        else if (serverpath().enqueue(m, m)) filed_prio_[m] = m->machprio;
        machines_.push_back(m);
        return m;
    }
    // Gives the machine a consumable of the kind.
    ZvResource* consumable(cmMachine* m, const char* name, int64_t amount, int kind = 0) {
        ZvResource* r = new ZvResource(string(name), amount);
        r->set_kind(kind);
        m->resources().add(r);
        return r;
    }
    ZvAdapter* adapter(cmMachine* m, ZvAdapter* a) {
        a->make_current();
        m->add_adapter(a);
        return a;
    }
    UserRec* user(const char* n) { return daemon_->queues.do_get_user(n); }
    GroupRec* group(const char* n) { return daemon_->queues.do_get_group(n); }
    ClassRec* cls(const char* n) {
        WriteGuard g(daemon_->paths.classpath.lock());
        return daemon_->paths.classpath.do_get(const_cast<char*>(n));
    }

    struct StepSpec {
        const char* user = "alice";
        const char* group = "staff";
        const char* cls = "small";
        std::vector<int> node_tasks{1};  // initiators per instance of each node
        int node_usage = Step::SHARED;
        int state = STATE_IDLE;
        int64_t wall_clock = 600;
        cmMachine* schedd = nullptr;
    };
    // A step of a new job (or the job given), filed in the global step path.
    cmStep* step(const char* job, const StepSpec& spec, cmJob* in = nullptr) {
        cmJob* j = in;
        if (!j) {
            j = new cmJob;
            j->get_ref("fixture");
            j->setName(job);
            jobs_.push_back(j);
        }
        cmStep* s = new cmStep;
        s->get_ref("fixture");
        s->number = j->steps().list().count();
        j->steps().addStep(s);
        s->jobRec.set(j, "fixture");  // as filing the step links its job
        s->createId();
        s->stepVars()->group = spec.group;
        s->stepVars()->jobClass = spec.cls;
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = spec.wall_clock;
        for (int t : spec.node_tasks) {
            Node* node = new Node;
            Task* task = new Task;
            task->setNumTasks(t);
            node->addTask(task);
            s->addNode(node);
        }
        s->stepSequence = ++arrivals_;  // distinct steps never compare equal in a queue
        s->nodeUsage = spec.node_usage;
        s->state = spec.state;
        s->userRec = user(spec.user);
        s->groupRec = group(spec.group);
        s->classRec = cls(spec.cls);
        s->userClassRec = s->userRec->get_uclass(s->classRec);
        if (spec.schedd) s->scheddMachine.set(spec.schedd, "fixture");
        daemon_->paths.global_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        steps_.push_back(s);
        return s;
    }
    // A Running step of one node on the machine whose holder ends `end`
    // seconds after now (its expected end plus 5), charged for real.
    cmStep* running_on(const char* job, cmMachine* m, int64_t end) {
        StepSpec spec;
        spec.state = STATE_RUNNING;
        cmStep* s = step(job, spec);
        place(s, 0, m, 1);
        s->expectedEndTime = (int32_t)(kNow + end - 5);
        PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
        return s;
    }
    Node* node(cmStep* s, int i) {
        UiList<Node>::cursor_t c = nullptr;
        Node* n = s->nodes.list().next(c);
        while (n && i-- > 0) n = s->nodes.list().next(c);
        return n;
    }
    // Places `instances` instances of node i of the step on the machine.
    NodeMachineUsage* place(cmStep* s, int i, cmMachine* m, int instances = 1) {
        NodeMachineUsage* u = new NodeMachineUsage;
        u->count = instances;
        node_machines<ZvMachine>(node(s, i), true)->insert_last(m, u);
        return u;
    }
    // A network usage of the step (owned by the step).
    ZvNetworkUsage* network_usage(cmStep* s, uint64_t id, int kind, int windows = 1) {
        ZvNetworkUsage* u = new ZvNetworkUsage;
        u->network_id = id;
        u->network_kind = kind;
        u->window_flag = (uint16_t)windows;
        s->networkUsages.push_back(u);
        return u;
    }
    // An Accumulator of one node per list: each entry (machine, tasks).
    Accumulator* selection(const std::vector<std::vector<std::pair<cmMachine*, int>>>& nodes) {
        Accumulator* a = new Accumulator((int)nodes.size());
        a->get_ref("selection");
        for (size_t i = 0; i < nodes.size(); ++i)
            for (auto& e : nodes[i]) {
                Machine_Allocation* ma = new Machine_Allocation;
                ma->get_ref("selection");
                ma->machine = e.first;
                ma->num_tasks = e.second;
                a->runlist[i].insert_last(ma);
            }
        return a;
    }
    // Spaces at the times, each starting from the one before (no holder is
    // applied).
    void set_spaces(const std::vector<int64_t>& times) {
        VirtualSpaces& vs = virtual_spaces();
        vs.resetAt(times.front());
        for (size_t i = 1; i < times.size(); ++i) {
            vs.appendSpace();
            vs.setTime((int)i, times[i]);
            PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace((int)i);
        }
    }

    ScriptedHard& hard() { return *hard_; }
    cm& daemon() { return *daemon_; }

    std::unique_ptr<cm> daemon_;
    ScriptedHard* hard_ = nullptr;
    std::vector<cmMachine*> machines_;
    // The priority each machine was filed on the server path with.
    std::map<cmMachine*, float> filed_prio_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
    int arrivals_ = 0;
};

// Every counter the tracker keeps, by name, for before/after comparisons.
class CounterSnapshot {
public:
    template <class T>
    void add(const std::string& name, const ResourceAmount<T>& a) {
        values_[name] = values(a);
    }
    void add(const std::string& name, long long v) { values_[name] = {v}; }
    bool operator==(const CounterSnapshot& o) const { return values_ == o.values_; }
    // The names whose values differ.
    std::vector<std::string> differences(const CounterSnapshot& o) const {
        std::vector<std::string> d;
        for (auto& e : values_) {
            auto it = o.values_.find(e.first);
            if (it == o.values_.end() || it->second != e.second) d.push_back(e.first);
        }
        return d;
    }

private:
    std::map<std::string, std::vector<long long>> values_;
};

inline CounterSnapshot snapshot(const std::vector<cmMachine*>& machines, const std::vector<cmStep*>& steps) {
    CounterSnapshot c;
    for (cmMachine* m : machines) {
        std::string n = m->name().str();
        c.add(n + ".steps_running", m->steps_running);
        c.add(n + ".tasks_running", m->running_tasks);
        c.add(n + ".dstg_tasks_run", m->running_dstg_tasks);
        c.add(n + ".exclusive_use", m->exclusive_use);
        c.add(n + ".steps_scheduled", m->scheduled_jobs);
        c.add(n + ".reserved_use", m->reservation_use);
        planning::for_each(m->runclasses, [&](RunClassRec* r) { c.add(n + ".run." + r->class_rec->name.str(), r->count); });
        int cur = 0;
        for (ZvResource* r = m->resources().getFirstResource(cur); r; r = m->resources().getNextResource(cur))
            c.add(n + ".res." + r->name().str(), r->used);
        for (ZvAdapter* a : m->adapters()) c.add(n + ".adapter." + a->adapterName().str(), a->planned_use);
    }
    for (cmStep* s : steps) {
        std::string id = s->id().str();
        c.add("user." + s->userRec->name.str() + ".steps_running", s->userRec->steps_running);
        c.add("user." + s->userRec->name.str() + ".cur_total_tasks", s->userRec->cur_total_tasks);
        c.add("group." + s->groupRec->name.str() + ".steps_running", s->groupRec->steps_running);
        c.add("group." + s->groupRec->name.str() + ".cur_total_tasks", s->groupRec->cur_total_tasks);
        c.add("class." + s->classRec->name.str() + ".steps_running", s->classRec->steps_running);
        c.add("class." + s->classRec->name.str() + ".cur_total_tasks", s->classRec->cur_total_tasks);
        c.add("class." + s->classRec->name.str() + ".num_init_avail", s->classRec->num_init_avail);
        c.add("class." + s->classRec->name.str() + ".num_node_avail", s->classRec->num_node_avail);
        std::string cu = "classuser." + s->classRec->name.str() + ":" + s->userRec->name.str();
        c.add(cu + ".steps_running", s->userClassRec->steps_running);
        c.add(cu + ".cur_total_tasks", s->userClassRec->cur_total_tasks);
        if (s->topDog) c.add("topdog." + id, s->topDog->counter);
    }
    if (ResourceAmount<int>* idle = planning::scheduler_counter()) c.add("idle_machines", *idle);
    int cur = 0;
    ZvResourceList& floating = planning::floating_resources();
    for (ZvResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur))
        c.add("floating." + r->name().str(), r->used);
    return c;
}

}  // namespace schedtest
