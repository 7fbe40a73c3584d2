// The backfill scheduler: it plans on a timeline of future resource
// availability, starts what fits now, holds future resources for blocked
// high-priority steps (top dogs) and backfills lower-priority steps around
// them. This class holds the timeline's operations (inserting, moving and
// removing virtual spaces), the tentative assignment of a node selection to
// a step, and the preparation of each pass. Node selection, the pass itself
// and the top dogs are its other operations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cm/scheduler/SchedulerChecks.h"
#include "util/BTreeManager.h"
#include "zvapi/core/String.h"

class Accumulator;
class ClusterAvailabilityVSpace;
class cmMachine;
class PlannedReservation;
class cmStep;
class Machine_Allocation;
class NodeMachineUsage;
class ResourceAllocation;
class TopDog;

class Hard : public SchedulerChecks {
public:
    Hard();
    ~Hard() override;

    // ---- what the folders below ask of the running scheduler
    // The time of the timeline's working space.
    int64_t current_space_time() override;
    int64_t topdog_start_time(TopDog* td) override;
    bool topdog_persists(TopDog* td) override;

    // ---- the virtual-space timeline
    // The new space's index; -1 when t is earlier than V0's time (nothing
    // changes).
    int addVirtualSpace(int64_t t);
    // The space's new index; -1 when refused (logged).
    int moveVirtualSpace(int space, int64_t t);
    // Always 1; refusals are logged.
    int removeVirtualSpace(int space);
    // In [1, number-1] and named by no resource allocation.
    bool isEmptyVirtualSpace(int space);

    // ---- tentative assignment of a node selection
    void virtual_assign_step(cmStep* s, Accumulator* acc);
    void virtual_assign_single_step(cmStep* s, Accumulator* acc);
    void virtual_assign_cpus_adps(NodeMachineUsage* u, Machine_Allocation* a, int cpus, int flag);
    void virtual_assign_adapters(cmStep* s, uint64_t fabric);
    void virtual_unassign_step(cmStep* s);
    void virtual_unassign_single_step(cmStep* s);
    // The start's undoing of the assignment planned from its selection and
    // the redoing of it from the same selection once its usage data is
    // complete: together as virtual_unassign_step and virtual_assign_step.
    // Node machine lists that hold just the selection are kept between the
    // two (not for a coscheduled or torus step, nor while a debug class is
    // on); the undo answers whether they were, and the redo is told.
    bool undo_assignment_for_start(cmStep* s, Accumulator* acc);
    void redo_assignment_for_start(cmStep* s, Accumulator* acc, bool kept);
    // The single-step forms: with `keep_machines` the node machine lists keep
    // their entries; with `lists_kept` they hold the selection already.
    void unassign_single_step(cmStep* s, bool keep_machines);
    void assign_single_step(cmStep* s, Accumulator* acc, bool lists_kept);
    // The last space the step would still occupy if it started at the
    // working space's time.
    int computeLastInterferingVirtualSpace(cmStep* s);
    // Puts the reservations the step may meet on the timeline and sets the
    // working last to its last interfering space (mode 1: nothing).
    void calculateInterfereTime(cmStep* s, int mode);

    // ---- the preparation of a pass
    int initializeResources(int64_t& now, int& free_initiator_machines, int& free_dstg_initiator_machines,
                            int& num_domains, bool keep_persistent, string* messages);
    void initializeStepJustArrived();
    void initializeStepQueuePositions();
    // Numbers one queue from `first`; the next free number.
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first);
    void computeLongestWallClockLimit();
    // The largest expected remaining wall clock of a queue's steps (0 when
    // empty).
    int64_t computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);

    // ---- node selection
    // Which machines can run the step at the working virtual space. 0: placed,
    // `acc` holds the selection with one reference for the caller; non-zero:
    // not placed, `acc` is null. `whatfor` is 1 when machines are chosen for
    // an advance reservation, else 0. schedule_step places a coscheduled
    // step together with its whole set (all or nothing); do_schedule_step
    // places the one step, trying the cluster's fabrics in turn.
    virtual int schedule_step(cmStep* s, Accumulator*& acc, int whatfor);
    virtual int do_schedule_step(cmStep* s, Accumulator*& acc, int whatfor);
    // The strategies: 0 the Accumulator is complete; 1 not placed, another
    // fabric may help; -1 not placed, no fabric will help.
    int schedule_by_nodes(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_blocking(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_packing(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_hostlist(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_task_geometry(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor);
    // Every node's run list holds its minimum (0), else -1.
    int minimum_nodes(cmStep* s, Accumulator* acc);
    // Non-preferred machines promoted until every node has its minimum (0),
    // else -1.
    int preference_nodes(cmStep* s, Accumulator* acc, int whatfor);
    // One machine against the task-geometry rows: 1 every row filled, 0 go
    // on with the next machine.
    int check_all_nodes(cmStep* s, Accumulator* acc, cmMachine* m, int& nodes_to_go, int whatfor);
    int process_secondary_nodes(cmStep* s, Accumulator* acc, Machine_Allocation* a, int prefer, int row);
    int move_top_row_down(cmStep* s, Accumulator* acc, int& nodes_to_go);
    int preference_nodes_for_tg(cmStep* s, Accumulator* acc);
    // What an earlier look (this call or an earlier fabric) learned of the
    // machine for node n: -2 unusable, 0 first look (now marked checked),
    // 1 looked at and reusable, -1 looked at and not reusable.
    int reuse_check(cmStep* s, Accumulator* acc, int n, cmMachine* m);
    // False when the step, bound to a reservation, would end after it.
    bool stepWCLLessThanReservationDuration(cmStep* s, int mode);
    // Raised by every placement; picks the first fabric tried. Unsigned, so
    // that it wraps to 0 and every value names a fabric.
    uint64_t fabric_rotation = 0;

    // ---- the feasibility test of a step on the machines it is assigned
    // to: every limit of its records, machines, adapters, processors,
    // consumables and the torus machine against the counter's virtual value
    // plus the step's own need plus the requirement the caller filled. The
    // caller holds the machines' write locks. `method` (a tracker planning
    // method) picks the consumables: SUSPEND only the preemptable ones.
    bool test_schedule_with_requirements(cmStep* s, int method);
    // The single step; `windows` is handed to the adapters' window test.
    bool do_test_schedule_with_requirements(cmStep* s, int method, bool windows);

    // ---- the checks the start path makes before it sends a start order
    // Every machine assigned to the step's nodes is still on the server
    // path (always true on the scale-across main cluster).
    bool verify_assigned_resources(cmStep* s);
    // The processor-affinity and adapter usage of the step's start
    // selection: 0 done, -1 no selection, -2 an affinity check failed, -3
    // a machine has no free adapter for the step.
    int completeUsageDataForJobStart(cmStep* s);

    // ---- parts of the pass preparation that the top-dog and scale-across
    // operations provide; by default they do nothing, as for a cluster
    // without persistent top dogs or scale-across steps.
    virtual void initializePersistentTopDogs();
    virtual void initializeScaleAcrossStepsMain() {}
    virtual void initializeScaleAcrossIdleStepHash() {}

    // ---- the START_CLASS rules: 0 when they let the step start on every
    // machine of its allocation (on the machine), -1 otherwise; with
    // `requirements` the counters' requirements are added.
    int checkStartClass(cmStep* s, bool requirements);
    int checkStartClass(cmStep* s, cmMachine* m, bool requirements) override;

    // ---- the backfill pass
    int do_dispatching() override;
    // The walk of one queue (a reservation's wait queue with the
    // reservation); the deadline is the pass's (0: none).
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, int64_t& deadline, PlannedReservation* r);
    // True when the pass must end before the named queue (the daemon
    // stops, or the deadline passed: logged with the queue's name).
    bool do_dispatching_time_is_up(int64_t deadline, const char* queue);
    // Whether the walk decides the step now (its coscheduled set in one).
    bool isStepPrimaryCoSchedule(cmStep* s, BTreeManager<cmStep, cmStep>& queue);
    void do_dispatching_process_interrupt(cmStep* s, int& position, int64_t& t, PlannedReservation* r);
    void do_dispatching_post_schedule_step(cmStep* s);
    void do_dispatching_post_process();
    void interactive_steps_post_process();
    // One decision of the pass: the caller holds "serverpath", "Update
    // Queues", the collection's lock and the step's promotable read lock.
    void do_dispatching_schedule_step(cmStep* s, int& position, int64_t& t, PlannedReservation* r);
    // The pass's number (wraps to 0), and the time of all passes.
    int dispatch_cycle_count = 0;
    double dispatch_time_total = 0;
    // The top dogs of the previous pass, and those kept across passes.
    std::vector<TopDog*> previous_top_dogs;
    std::vector<TopDog*> persistent_top_dogs;
    // TopDog entries of the resource-allocation list, a coscheduled set
    // counting once.
    int countOfTopDogs();

    // The steps of the step's coscheduled set in the job's order (the step
    // alone when it is not coscheduled).
    static std::vector<cmStep*> coschedule_members(cmStep* s);

    // ---- the step's why-not explanation, alike on every step of a
    // coscheduled set (whose lock the caller holds for promotable read)
    void clearQueryData(cmStep* s);
    void addStaticReasons(cmStep* s);
    void setQueryMessage(cmStep* s, const string& text, bool clear_first);
    void setConsideredAt(cmStep* s, int64_t& t);
    // addStaticReasons, setQueryMessage of each text after them and
    // setConsideredAt, made at once: each member's messages written once.
    void setWhyNot(cmStep* s, std::initializer_list<const char*> texts, int64_t& t);

    // ---- what later parts of the backfill scheduler provide; the defaults
    // do the least that works and say once that they are not built.
    // The earliest future start of a step that does not fit now, as a top
    // dog in the resource-allocation list; null: none (by default never).
    virtual TopDog* compute_top_dog_start_time(cmStep* s);
    // Plans the preemption of running work for the step; true when the
    // step will start once its victims are gone (by default never).
    virtual bool schedule_step_using_preemption(cmStep* s);
    // A top dog of the previous pass whose step is no longer one.
    virtual void formerTopDog(TopDog* td);
    // ---- top dogs
    // The expected end of the space's last holder (0: none) plus the
    // longest remaining wall clock of the waiting steps.
    int64_t compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas);
    // Withdraws a scale-across top dog, its resources given back.
    void removeTopDogConsumer(TopDog* td);
    // The reservations' part: the walk of every active reservation's wait
    // queue (true when reserved resources were freed); whether the pass
    // reached the step's occurrence; the reservation's own resources set
    // free around a placement of its step, and put back.
    virtual bool do_dispatching_reservation(int64_t& deadline);
    virtual bool arrivedOccurrenceDispatchingTime(cmStep* s, PlannedReservation* r) {
        (void)s;
        (void)r;
        return true;
    }
    virtual void reservation_prepare_schedule_step(cmStep* s, PlannedReservation* r,
                                                   std::vector<ResourceAllocation*>& saved, int& saved_state);
    virtual void reservation_post_schedule_step(std::vector<ResourceAllocation*>& saved, int& saved_state);
    // The scale-across part (a cluster without it never calls them).
    virtual void synchronizeWithLocalClusters(cmStep* s) { (void)s; }
    virtual void unsynchronizeWithLocalClusters() {}
    virtual void processScaleAcrossSynchronization(cmStep* s, int& position, int64_t& t, PlannedReservation* r) {
        (void)s;
        (void)position;
        (void)t;
        (void)r;
    }
    virtual void schedule_scale_across_step(cmStep* s);
    virtual void post_schedule_scale_across_step(cmStep* s) { (void)s; }

    // V0's time of the pass (kept when scale-across is configured).
    int64_t cycle_start_time = 0;
    // The machines with free initiators and free data-staging initiators,
    // as the pass's preparation leaves them.
    int machines_with_free_initiators = 0;
    int machines_with_free_dstg_initiators = 0;
};
