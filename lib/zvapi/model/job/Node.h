// The nodes of a step, their tasks and the tasks' instances.
//
// A node's machine list (AttributedList<ZvMachine, NodeMachineUsage>) belongs
// to the machine family: the node holds it as an opaque routable list that
// the machine family creates through Node::_machineListAllocFcn (installed
// where the machine model registers itself); until then a node has no
// machine list and routes none.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/ContextList.h"
#include "util/LazyContextList.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/FieldTable.h"

class Node;
class Step;
class Task;

class TaskInstance : public Routed<TaskInstance> {
public:
    using DirectDecoding = TaskInstance;  // FieldTable.h
    TaskInstance() = default;
    int sub_type() const override { return KIND_TASKINSTANCE; }
    static const FieldTable<TaskInstance>& fields();
    int verify_content() override;

    // "PENDING", "STARTING", "RUNNING", ... of `state`.
    const char* stateName() const;
    static const char* stateName(int state);
    // Forgets the machine and CPUs (the step went back to idle).
    void clearAssignment();

    int instance = 0;
    int state = 0;
    string machineName;  // empty while unassigned
    CpuUsage cpuUsage;
    Task* task = nullptr;  // back link, not routed

protected:
    const char* ref_kind() const override { return "TASKINSTANCE"; }
};

class Task : public Routed<Task> {
public:
    using DirectDecoding = Task;  // FieldTable.h
    enum { UNSPECIFIED, MASTER, PARALLEL };  // parallelType

    Task();
    int sub_type() const override { return KIND_TASK; }
    static const FieldTable<Task>& fields();
    // Lists decoded again replace the old ones.
    int decode(ZV_Specification spec, ZvStream& s) override;
    int encode(ZvStream& s) override;
    int verify_content() override;
    // Appends an instance (the list takes a reference) and links it.
    void addInstance(TaskInstance* i);

    bool isMaster() const { return parallel_type_ == MASTER; }
    // The kind and count of the task; setting either makes the task's node
    // count its initiators again.
    int parallelType() const { return parallel_type_; }
    int numTasks() const { return num_tasks_; }
    void setParallelType(int v);
    void setNumTasks(int n);
    static const char* parallelTypeName(int v);
    // The task's variables (made on first use).
    TaskVars* taskVars();
    void taskVars(TaskVars* v) { vars_ = Ref<TaskVars>(v, "Task::taskVars"); }
    // The variables if the task has them (null: none made or received).
    const TaskVars* taskVarsIfAny() const { return vars_.get(); }

    LeanString name;
    // Where a data-staging step's staging runs: 1 the application's master
    // machine, 2 all of its machines, 0 as the step's own selection gives.
    int dstgNode = 0;
    LazyContextList<ResourceReq> resourceReqs;
    LazyContextList<TaskInstance> instances;
    Node* node = nullptr;  // back link, not routed

protected:
    const char* ref_kind() const override { return "TASK"; }

private:
    int parallel_type_ = UNSPECIFIED;
    int num_tasks_ = 1;
    Ref<TaskVars> vars_;
};

class Node : public Routed<Node> {
public:
    using DirectDecoding = Node;  // FieldTable.h
    // Creates an empty machine list of this node (the machine family's
    // AttributedList<ZvMachine, NodeMachineUsage>).
    typedef Context* (*MachineListAllocFcn)();
    static MachineListAllocFcn _machineListAllocFcn;

    Node();
    ~Node() override;
    int sub_type() const override { return KIND_NODE; }
    static const FieldTable<Node>& fields();
    // The machine list has its own code rules (made before it is read).
    int encode(ZvStream& s) override;
    int decode(ZV_Specification spec, ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    int verify_content() override;
    // Appends a task (the list takes a reference) and links it.
    void addTask(Task* t);

    // Initiators one instance of the node takes: the tasks of its task
    // list, the master task only with includeMaster set. Both counts are
    // kept once counted, until tasksChanged.
    int initiatorCount(int includeMaster = 0) const;
    // Forgets the kept counts. The node's own changes of its task list
    // (addTask, decode, verify_content) and a linked task's setters, decode
    // and verify_content call it.
    void tasksChanged() const {
        initiators_[0].store(kNotCounted, std::memory_order_relaxed);
        initiators_[1].store(kNotCounted, std::memory_order_relaxed);
    }
    // Tasks of all instances of the node at its minimum count.
    int totalTasks() const;
    // The tasks of one instance, master included, and of all instances at
    // the maximum count (at least one task an instance), in 64 bits.
    int64_t taskEntries() const;
    int64_t maxTasks() const;
    // The machine list, made on first use (null without a machine family).
    Context* machineList(bool create = false);
    // Forgets every machine of the node and of its task instances.
    void removeMachines();

    LeanString name;
    int minInstances = 1;
    int maxInstances = 1;
    string requirements;
    LeanString preferences;
    int hostlistIndex = -1;
    ContextList<Task> tasks;
    LazyContextList<ResourceReq> resourceReqs;
    Step* step = nullptr;  // back link, not routed

protected:
    const char* ref_kind() const override { return "NODE"; }

private:
    static constexpr int kNotCounted = INT32_MIN;
    int countInitiators(int includeMaster) const;

    Ref<Context> machines_;
    // initiatorCount without and with the master, kNotCounted until counted
    // (readers holding the step's read lock may count at once).
    mutable std::atomic<int> initiators_[2] = {kNotCounted, kNotCounted};
};
