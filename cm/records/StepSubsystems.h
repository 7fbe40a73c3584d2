// What the step's scheduling, priority, admission, scale-across, top-dog
// and torus operations need of the daemon's higher folders. The records
// never include those folders: the daemon (and the scheduler, torus and
// scale-across code) install their implementation at start-up
// (install_step_subsystems). Until then the defaults serve a daemon without
// machines, partitions or remote clusters: lookups find nothing, orders
// are released unsent and the planning time is now.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class cmJob;
class RefCounted;
class cmJxBP;
class cmJxPartition;
class ExprContext;
class cmMachine;
class cmStep;
class GroupRec;
class Node;
class OutboundTransAction;
class TopDog;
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
    // The eligibility order (235) about a step (the request handlers'
    // JobEligibleCommand); null when none can be made.
    virtual OutboundTransAction* make_eligible_order(cmStep* s);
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
    // Orders 95 (preempt: step id, preemptor, value; request settings 3
    // and 2) and 133 (terminate: requester, mode) about a step; null when
    // none can be made.
    virtual OutboundTransAction* make_preempt_order(cmStep* s, const string& preemptor, int value);
    virtual OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode);
    // Gives a preempted step's cluster-wide resources of a type back
    // (ZvCluster::releaseResources).
    virtual void release_cluster_resources(cmStep* s, int type);
    // The cluster's preemption-support code.
    virtual int preemption_support();

    // ---- the step counters
    // The preemption resource tracker (method 1: a step's own start or
    // recovery): the write locks of all the step's machines, the
    // requirements on every resource the step's accounting touches, and
    // the real charge by them (which sets stepMarks 0x20). The defaults
    // lock the machines and charge the machines, run classes, records and
    // schedd machine directly.
    virtual void lock_machines_of(cmStep* s);
    virtual void unlock_machines_of(cmStep* s);
    virtual void initialize_requirements(cmStep* s, int method);
    virtual void increase_requirements(cmStep* s, int method);
    virtual void decrease_real_resources(cmStep* s, int method);
    // Consumable resources: the cluster's and a machine's with a current
    // requirement consumed for the step, a node's given back on a machine
    // (ZvCluster::releaseResources), the cluster's list scrubbed.
    virtual void consume_cluster_resources(cmStep* s);
    virtual void consume_machine_resources(cmStep* s, cmMachine* m);
    virtual void release_node_resources(cmStep* s, Node* n, cmMachine* m);
    virtual void scrub_cluster_resources();
    // The cluster takes part in scale-across and is the main cluster.
    virtual bool scale_across_main_cluster(cmStep* s);
    // Clears a torus partition's running-step link.
    virtual void clear_partition_step(cmJxPartition* p);

    // ---- the scheduler
    // The time of the planning timeline's current space (space 0 is now).
    virtual int64_t current_space_time();
    // A top dog's planned start time, and whether it persists across
    // dispatch cycles.
    virtual int64_t topdog_start_time(TopDog* td);
    virtual bool topdog_persists(TopDog* td);

    // ---- torus machine
    // A partition by id (no reference), and whether it is free.
    virtual cmJxPartition* find_partition(const string& id);
    virtual bool partition_free(cmJxPartition* p);
    virtual void partition_ref(cmJxPartition* p, bool take);
    // A base partition's name, its c-node memory (megabytes) and its
    // variables for a torus requirements expression (null: none).
    virtual string bp_name(cmJxBP* bp);
    virtual int64_t bp_real_memory(cmJxBP* bp);
    virtual const ExprContext* bp_variables(cmJxBP* bp);

    // ---- scale-across
    virtual void distribute_job(cmJob* j);
    // Seconds every scale-across wait lasts.
    virtual int scale_across_wait_time();
    // A cluster's flags word (under its "cluster_cm_lock"), its name, and its
    // reference count.
    virtual int cluster_flags(ZvMCluster* c);
    virtual string cluster_name(ZvMCluster* c);
    virtual void cluster_ref(ZvMCluster* c, bool take);
    // The clusters of the central manager's synchronisation exchange that
    // answered (RECEIVED), in its order.
    virtual std::vector<ZvMCluster*> synchronized_clusters();
    // Starts the cluster-down handling of a cluster whose answer timed out.
    virtual void cluster_timed_out(ZvMCluster* c);
};

StepSubsystems& step_subsystems();
// Installs the daemon's services (null: the defaults); not owned.
void install_step_subsystems(StepSubsystems* s);
