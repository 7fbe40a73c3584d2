/*
 * Carries a step's nodes, their tasks and the task instances over a ZvStream, and counts the tasks
 * a node stands for. Field tables route the plain members, while Task and Node add their own
 * encode and decode steps for the members left outside the tables. Back links are not routed, so
 * each verify_content that has children sets them again. A node keeps its initiator counts until a
 * change to its task list, or to a linked task, calls tasksChanged.
 */
#include "zvapi/model/job/Node.h"

#include <memory>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"

// ---- TaskInstance

const FieldTable<TaskInstance>& TaskInstance::fields() {
    static const FieldTable<TaskInstance> t = {
        {ZV_TaskInstanceNumber, &TaskInstance::instance},
        {ZV_TaskInstanceState, &TaskInstance::state},
        {ZV_TaskInstanceMachine, &TaskInstance::machineName},
        {ZV_TaskInstanceCpuUsage, &TaskInstance::cpuUsage},
    };
    return t;
}

// The accepted range, 0 to 63, is wider than the named states: state 30 passes here and stateName
// gives "Unknown" for it.
int TaskInstance::verify_content() { return state >= 0 && state < 64 ? 1 : 0; }

const char* TaskInstance::stateName(int state) { return step_state_name(state); }
const char* TaskInstance::stateName() const { return stateName(state); }

// The instance number and the task link stay, so the same instance can be assigned again.
void TaskInstance::clearAssignment() {
    machineName.clear();
    cpuUsage.cpus = BitArray();
    state = 0;
}

// ---- Task

Task::Task() = default;

const FieldTable<Task>& Task::fields() {
    static const FieldTable<Task> t = {
        {ZV_TaskName, &Task::name},
        {ZV_TaskParallelType, &Task::parallel_type_},
        {ZV_TaskNumTasks, &Task::num_tasks_},
        {ZV_TaskTaskVars, &Task::vars_},
        {ZV_TaskResourceReqs, &Task::resourceReqs},
        {ZV_TaskInstances, &Task::instances},
    };
    return t;
}

// The staging node is sent only when set, so a task without data staging
// keeps the bytes its peers have always read; it is outside the table.
int Task::encode(ZvStream& s) {
    if (!Routed<Task>::encode(s)) return 0;
    if (dstgNode == 0) return 1;
    int code = ZV_TaskDstgNode;
    std::unique_ptr<Element> e(Element::allocate_int(dstgNode));
    Element* p = e.get();
    return s.route(code) && s.route(p);
}

int Task::decode(ZV_Specification spec, ZvStream& s) {
    if (spec == ZV_TaskDstgNode) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return 0;
        int v = 0;
        const int ok = e->get_int(v);
        // The element was made by route_decode for this call alone, so it is released before the
        // checks that may return.
        e->deallocate();
        if (!ok || v < 0 || v > 2) {
            dprintfx(D_ALWAYS, "Task %s: staging node %d refused.\n", name.c_str(), v);
            return 0;
        }
        dstgNode = v;
        return 1;
    }
    if (spec == ZV_TaskResourceReqs) resourceReqs.clearList();
    else if (spec == ZV_TaskInstances) instances.clearList();
    const int rc = Routed<Task>::decode(spec, s);
    // The counts are dropped even when the read failed, since the member may have changed by then.
    // A task not yet linked to a node has no counts to drop.
    if (node && (spec == ZV_TaskNumTasks || spec == ZV_TaskParallelType)) node->tasksChanged();
    return rc;
}

void Task::setParallelType(int v) {
    parallel_type_ = v;
    if (node) node->tasksChanged();
}

void Task::setNumTasks(int n) {
    num_tasks_ = n;
    if (node) node->tasksChanged();
}

int Task::verify_content() {
    if (num_tasks_ < 0 || parallel_type_ < UNSPECIFIED || parallel_type_ > PARALLEL) return 0;
    if (num_tasks_ > ZV_MAX_STEP_TASKS) {
        dprintf_limited(nullptr, D_ALWAYS, "%s: task %s refused: %d tasks, more than %lld.\n", __PRETTY_FUNCTION__,
                        name.c_str(), num_tasks_, (long long)ZV_MAX_STEP_TASKS);
        return 0;
    }
    // Instances that came through decode have no task link yet; addInstance sets it only for those
    // added locally.
    UiList<TaskInstance>::cursor_t c = nullptr;
    while (TaskInstance* i = instances.list().next(c)) i->task = this;
    if (node) node->tasksChanged();
    return 1;
}

const char* Task::parallelTypeName(int v) {
    switch (v) {
    case UNSPECIFIED: return "UNSPECIFIED";
    case MASTER: return "MASTER";
    case PARALLEL: return "PARALLEL";
    default: return "UNKNOWN";
    }
}

TaskVars* Task::taskVars() {
    if (!vars_) vars_ = Ref<TaskVars>(new TaskVars, "Task::taskVars");
    return vars_.get();
}

void Task::addInstance(TaskInstance* i) {
    if (!i) return;
    i->task = this;
    instances.insert_last(i);
}

// ---- Node

Node::MachineListAllocFcn Node::_machineListAllocFcn = nullptr;

Node::Node() {
    tasks.deleteFlag = 1;
}

Node::~Node() = default;

// The machine list is absent from the table, so encode, decode and fetch each handle its code
// themselves.
const FieldTable<Node>& Node::fields() {
    static const FieldTable<Node> t = {
        {ZV_NodeName, &Node::name},
        {ZV_NodeMinInstances, &Node::minInstances},
        {ZV_NodeMaxInstances, &Node::maxInstances},
        {ZV_NodeRequirements, &Node::requirements},
        {ZV_NodePreferences, &Node::preferences},
        {ZV_NodeHostlistIndex, &Node::hostlistIndex},
        {ZV_NodeTasks, &Node::tasks},
        {ZV_NodeResourceReqs, &Node::resourceReqs},
    };
    return t;
}

int Node::encode(ZvStream& s) {
    if (!Routed<Node>::encode(s)) return 0;
    // A node without a machine list sends not even the code, so its reader is never asked to make
    // one.
    if (!machines_) return 1;
    int code = ZV_NodeMachines;
    return s.route(code) && machines_->route(s);
}

int Node::decode(ZV_Specification spec, ZvStream& s) {
    if (spec == ZV_NodeTasks) {
        tasks.clearList();
        const int rc = Routed<Node>::decode(spec, s);
        // Follows the read, whatever its result, so that no count taken from the old tasks
        // outlives them.
        tasksChanged();
        return rc;
    }
    if (spec == ZV_NodeResourceReqs) resourceReqs.clearList();
    if (spec != ZV_NodeMachines) return Routed<Node>::decode(spec, s);
    // The list must exist before its content is read, because only the installed allocation
    // function knows the concrete type to make.
    Context* list = machineList(true);
    if (!list) {
        dprintfx(D_ALWAYS, "%s: node %s: a machine list arrived but this program keeps none; refused.\n",
                 __PRETTY_FUNCTION__, name.c_str());
        return 0;
    }
    Element* e = list;
    return Element::route_decode(s, e);
}

Element* Node::fetch(ZV_Specification spec) {
    if (spec == ZV_NodeMachines) return machines_.get();
    return Routed<Node>::fetch(spec);
}

int Node::verify_content() {
    tasksChanged();
    if (minInstances < 0 || maxInstances < minInstances) return 0;
    // Both sides are 64-bit, so a large product is compared without wrapping: 8192 instances of
    // 16384 tasks make 2^27, above the limit of 2^26, and are refused.
    if (maxInstances > ZV_MAX_STEP_TASKS || maxTasks() > ZV_MAX_STEP_TASKS) {
        dprintf_limited(nullptr, D_ALWAYS, "%s: node %s refused: %d instances of %lld tasks, more than %lld tasks.\n",
                        __PRETTY_FUNCTION__, name.c_str(), maxInstances, (long long)taskEntries(),
                        (long long)ZV_MAX_STEP_TASKS);
        return 0;
    }
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = tasks.list().next(c)) t->node = this;
    return 1;
}

void Node::addTask(Task* t) {
    if (!t) return;
    t->node = this;
    tasks.insert_last(t);
    tasksChanged();
}

int Node::initiatorCount(int includeMaster) const {
    // Slot 0 holds the count without the master, slot 1 the count with it. Relaxed order is
    // enough: readers counting at once over an unchanged task list store the same number.
    std::atomic<int>& kept = initiators_[includeMaster ? 1 : 0];
    int n = kept.load(std::memory_order_relaxed);
    if (n == kNotCounted) {
        n = countInitiators(includeMaster);
        kept.store(n, std::memory_order_relaxed);
    }
    return n;
}

// With a master task of 1 and a parallel task of 4, the result is 4, or 5 with includeMaster. An
// UNSPECIFIED task counts like a parallel one.
int Node::countInitiators(int includeMaster) const {
    int n = 0;
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = tasks.list().next(c)) {
        if (t->isMaster() && !includeMaster) continue;
        n += t->numTasks();
    }
    return n;
}

int64_t Node::taskEntries() const {
    int64_t n = 0;
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = tasks.list().next(c)) n += t->numTasks();
    return n;
}

int64_t Node::maxTasks() const {
    int64_t per = taskEntries();
    // A node without tasks counts as one task an instance, so 8 instances give 8; with 5 task
    // entries they give 40.
    return static_cast<int64_t>(maxInstances) * (per > 0 ? per : 1);
}

// Master tasks are left out, unlike in maxTasks: 2 minimum instances with a master and 4 parallel
// tasks give 8, not 10.
int Node::totalTasks() const { return minInstances * initiatorCount(0); }

// Without create this only looks. When no function is installed or it returns null, nothing is
// kept, and a later call with create tries again.
Context* Node::machineList(bool create) {
    if (!machines_ && create && _machineListAllocFcn) {
        Context* l = _machineListAllocFcn();
        if (l) machines_ = Ref<Context>(l, "Node::machineList");
    }
    return machines_.get();
}

// Tasks and their instances remain; only the assignments go. A later machineList(true) starts with
// a new list.
void Node::removeMachines() {
    machines_.reset();
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = tasks.list().next(c)) {
        UiList<TaskInstance>::cursor_t ci = nullptr;
        while (TaskInstance* i = t->instances.list().next(ci)) i->clearAssignment();
    }
}
