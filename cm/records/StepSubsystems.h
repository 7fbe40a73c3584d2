// What the step's operations need of the machine model and of the daemon
// core. The records never include the daemon: it installs its
// implementation (built on the machine model's part) for its life
// (install_step_subsystems). Until then the defaults serve records without
// machines: lookups find nothing and orders are released unsent. What the
// records need of the subsystems above the daemon goes through those
// subsystems' service slots (ServiceSlot.h).
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class cmJob;
class RefCounted;
class cmMachine;
class cmStep;
class GroupRec;
class Node;
class OutboundTransAction;
class UserRec;
class ZvStream;
class ZvMCluster;

class StepSubsystems {
public:
    virtual ~StepSubsystems() = default;

    // ---- machines (the machine model)
    // The machine of a host with a reference for the caller
    // (Machine::get_machine: made when the daemon does not know it yet).
    // `counted` receives the machine's counted base, for the link that keeps
    // the reference.
    virtual cmMachine* get_machine(const string& host, const RefCounted*& counted);
    // The same without making one (Machine::find_machine(name, 1)).
    virtual cmMachine* find_machine(const string& host);
    virtual void release_machine(cmMachine* m, const char* label);
    virtual string machine_name(cmMachine* m);
    // The machine's last known protocol version (under its protocol lock).
    virtual int last_known_version(cmMachine* m);
    // The machines of a node's machine list in list order, up to the first
    // entry without a machine.
    virtual std::vector<cmMachine*> node_machines(Node* n);
    // The first of them (null: none), without listing the others.
    virtual cmMachine* first_node_machine(Node* n);
    // The same machines added to the end of `out`, a list the caller keeps.
    virtual void append_node_machines(Node* n, std::vector<cmMachine*>& out);
    // Takes a machine off a node (Node::removeMachine).
    virtual void remove_node_machine(Node* n, cmMachine* m);
    // The preemption planner's marks on the machines of a step's nodes.
    virtual void mark_machines_of(cmStep* s, int mark);
    virtual bool machine_marked(cmMachine* m);
    // The adapter information of a machine's primary adapter; 0 on success.
    virtual int primary_adapter_info(cmMachine* m, string& adapter, string& network);
    // The physical network of an adapter (EvaluateAdapterPhysnet).
    virtual string evaluate_adapter_physnet(const string& adapter, const string& network);
    // Sets the two adapter texts of a node's usage record of a machine;
    // false when the node has no usage record of it.
    virtual bool set_usage_adapter(Node* n, cmMachine* m, const string& a, const string& b);
    // Routes a context list of clusters (locate on, references kept).
    virtual int route_cluster_list(ZvStream& s, const std::vector<ZvMCluster*>& clusters);
    // A cluster's name and its reference count.
    virtual string cluster_name(ZvMCluster* c);
    virtual void cluster_ref(ZvMCluster* c, bool take);

    // ---- the daemon core
    virtual UserRec* do_get_user(const string& name);
    virtual GroupRec* do_get_group(const string& name);
    // A job key from the daemon's key table; giving one back; marking one
    // in use after a restart.
    virtual int createJobKey();
    virtual void returnJobKey(cmStep* s, int key);
    virtual void recordJobKey(cmStep* s, int key);
    // Moves an admitted held-back step into the system queues
    // (cm::addmax_step).
    virtual void addmax_step(cmStep* s);
    // Queues an order about a step on its schedd machine's outbound queue;
    // the order is released when it cannot be queued.
    virtual void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t);
    // Purges an order from its machine queue.
    virtual void purge_order(OutboundTransAction* t);
    // Takes a step off the wall-clock hard and soft queues, and files it
    // again by its state (Scheduler::manage_wallclockqueue).
    virtual void dequeue_wallclock(cmStep* s);
    virtual void manage_wallclockqueue(cmStep* s);
    // Whether a preempted step may start again (step-side preemption).
    virtual bool preemptedStepStartable(cmStep* s);

    // ---- step-side preemption (the daemon core and the request handlers)
    // cm::dequeue_step and cm::enqueue_step (which sets queuedState).
    virtual void dequeue_step(cmStep* s);
    virtual void enqueue_step(cmStep* s);
    // cm::dequeue_userpreempted: 0 when the step was not on the queue.
    virtual int dequeue_userpreempted(cmStep* s);
    virtual void enqueue_step_system_preempted(cmStep* s);
    // Sets the daemon's work-pending flag.
    virtual void set_work_pending();
    // cm::show_queues: the step's user, group and class queues.
    virtual void show_queues(cmStep* s);
    // ---- consumable resources
    // The cluster-wide (floating) resources of a step: consumed when it is
    // charged, given back (of a type) when it is preempted, the list
    // scrubbed after a release.
    virtual void consume_cluster_resources(cmStep* s);
    virtual void release_cluster_resources(cmStep* s, int type);
    virtual void scrub_cluster_resources();
    // A node's consumables on one of its machines: charged when the step
    // is charged, given back when it releases the machine.
    virtual void consume_node_resources(cmStep* s, Node* n, cmMachine* m);
    virtual void release_node_resources(cmStep* s, Node* n, cmMachine* m);
};

StepSubsystems& step_subsystems();
// Installs the daemon's services (null: the defaults); not owned.
void install_step_subsystems(StepSubsystems* s);
