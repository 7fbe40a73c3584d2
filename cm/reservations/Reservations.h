// The daemon's advance reservations: every reservation by id
// (global_reservation_path), the active ones by start time
// (active_reservation_path), the four timed queues that move a reservation
// through its states, the binding of steps, the orders to the schedd and
// the mails. One object per daemon, filling the registry's reservations
// slot and the planner's reservation slot (Install.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cm/machines/ReservationService.h"
#include "cm/reservations/cmReservation.h"
#include "cm/scheduler/PlanningServices.h"
#include "zvapi/core/TimeDelayQueue.h"

class DaemonContext;
class OutboundTransAction;
class ReservationAllocation;
class Reservations;

// The four timed queues. Each files reservations by its due time and, when
// it falls due, moves the reservation on under "Update Queues".
class ReservationTimedQueue : public TimeDelayQueue<cmReservation> {
public:
    explicit ReservationTimedQueue(Reservations& owner, CompareFn order) : TimeDelayQueue(order), owner_(owner) {}

protected:
    Reservations& owner_;
};

class ReservationSetupQueue : public ReservationTimedQueue {
public:
    explicit ReservationSetupQueue(Reservations& o);
    time_t get_timestamp(cmReservation* r) override;
    int process(cmReservation* r) override;
};
class ReservationStartQueue : public ReservationTimedQueue {
public:
    explicit ReservationStartQueue(Reservations& o);
    time_t get_timestamp(cmReservation* r) override;
    int process(cmReservation* r) override;
};
class ReservationEndQueue : public ReservationTimedQueue {
public:
    explicit ReservationEndQueue(Reservations& o);
    time_t get_timestamp(cmReservation* r) override;
    int process(cmReservation* r) override;
};
class ReservationRemoveQueue : public ReservationTimedQueue {
public:
    explicit ReservationRemoveQueue(Reservations& o);
    void set_timestamp(cmReservation* r) override;
    time_t get_timestamp(cmReservation* r) override;
    int process(cmReservation* r) override;
    // NEGOTIATOR_REMOVE_COMPLETED, read before an entry goes in: the
    // queue's lock ranks with the configuration's, so the timestamps
    // never read the configuration.
    std::atomic<int64_t> remove_completed{0};
};

int reservation_start_time_compare(const cmReservation* a, const cmReservation* b);
int reservation_end_time_compare(const cmReservation* a, const cmReservation* b);

// What the reservations ask of the daemon; the install fills it from the
// daemon's context, tests with their own.
struct ReservationHost {
    // The daemon (its queues, records and step index).
    DaemonContext* daemon = nullptr;
    // Wakes the dispatch thread (never called holding "Update Queues").
    std::function<void()> tap;
    // Queues an order on a known schedd machine's queue; false when no
    // machine of that name is known (no machine is made for it).
    std::function<bool(const string& host, OutboundTransAction* order)> queue_order;
    // Sends a mail; 0 when it went.
    std::function<int(const std::vector<string>& to, const string& subject, const string& body)> mail;
    // Preempts a step that invades a reservation, by the method, under the
    // start-and-preempt collection's lock (none: the collection does).
    std::function<void(cmStep* s, const string& reservation, int method)> preempt;
};

class Reservations : public ReservationService, public ReservationPlanning {
public:
    explicit Reservations(ReservationHost host);
    ~Reservations() override;
    Reservations(const Reservations&) = delete;
    Reservations& operator=(const Reservations&) = delete;

    // ---- the settings (read from the configuration in force)
    struct Settings {
        int max_reservations = 10;
        int64_t min_advance = 0;  // seconds
        int64_t setup = 60;       // seconds
        int64_t remove_completed = 0;
        bool backfill = true;
        bool preempt_invading = true;
        int preempt_method = 0;  // the cluster's default (0 suspend)
        bool can_be_exceeded = false;
        std::vector<string> admins;
    };
    Settings settings() const;
    // Tests set the settings; null: the configuration's again.
    void set_settings(const Settings* s);

    // ---- the reservations
    // The reservation of an id (an occurrence id finds its base), held.
    Ref<cmReservation> find(const string& id);
    std::vector<Ref<cmReservation>> all();
    std::vector<Ref<cmReservation>> active();
    int count();

    // State change with its side effects.
    void setReservationStatus(cmReservation* r, int state);
    // Files a new (or resent) reservation; true when a mode bit was reset.
    bool enqueue_reservation(cmReservation* r, bool recovering);
    // The final removal (out of global_reservation_path).
    void removeReservationFromQueue(cmReservation* r);
    // Undoes a filing that the make request could not finish.
    void unfile(cmReservation* r);

    // The machines held (1) or freed (0).
    void change_reserved_machine_status(cmReservation* r, int status);
    void cancel_reservation(cmReservation* r);
    // The setup work; the text of the non-preemptable invading steps.
    void setupReservation(cmReservation* r);
    string preemptInvadingSteps(cmReservation* r);

    // ---- the timed queues
    ReservationSetupQueue reservationsetupqueue;
    ReservationStartQueue reservationstartqueue;
    ReservationEndQueue reservationendqueue;
    ReservationRemoveQueue reservationremovequeue;
    // Runs every due entry of the four queues now (each queue's action
    // under its lock), in setup, start, end, remove order.
    void run_due();

    // ---- binding
    void enqueue_step_reservation(cmStep* s);
    void dequeue_step_reservation(cmStep* s);
    void bind_step(cmReservation* r, cmStep* s);
    void reservation_enqueue_step(cmReservation* r, cmStep* s);
    void reservation_dequeue_step(cmReservation* r, cmStep* s);
    void unbind_step(cmStep* s);
    void reservation_unbind_step(cmReservation* r, cmStep* s);
    void unbind_all_steps(cmReservation* r);
    void setStepBindMessage(const string& id, cmStep* s, cmReservation* r);
    // The binding requeue: `change` sets the new binding between the
    // dequeue and the enqueue; the schedd is told after.
    void rebind(cmStep* s, const std::function<void(cmStep*)>& change);
    static string step_owner(cmStep* s);

    // ---- orders to the schedd (124, 125, 126) and mails
    void sendReservationData(cmReservation* r);
    void sendReservationRemoveOrder(cmReservation* r);
    void sendJobBindInfo(cmStep* s);
    void setupErrorMail(cmReservation* r, const std::vector<int>& availability, const string& invading,
                        const string& torus);
    void modeResetMail(cmReservation* r, int arrived_mode);

    // ---- the dump (in the daemon's own directory)
    void print(const char* file) override;

    // ---- ReservationService
    std::vector<void*> reservations_naming(const string& machine) override;
    void add_machine_to_reservation(void* reservation, cmMachine* m, const char* label) override;
    std::vector<string> reservation_ids(cmMachine* m) override;
    void enqueue_step(cmStep* s) override { enqueue_step_reservation(s); }
    void dequeue_step(cmStep* s) override { dequeue_step_reservation(s); }
    bool step_would_overlap(cmStep* s, int64_t seconds) override;
    // The names of a step's run machines (its first runMachineCount).
    static std::vector<string> step_run_machine_names(cmStep* s);
    // The names of the machines on the step's nodes' machine lists, node by
    // node.
    static std::vector<string> step_node_machine_names(cmStep* s);
    // Whether the step, on its nodes' machines and running `seconds` longer,
    // collides with this one reservation (or occurrence); its own
    // reservation never does. The caller holds the step's lock.
    bool step_overlaps(cmStep* s, cmReservation* r, int64_t seconds);

    // ---- ReservationPlanning
    std::vector<Ref<PlannedReservation>> global_reservations() override;
    bool any_global_reservation() override { return !global_.empty(); }
    std::vector<Ref<PlannedReservation>> active_reservations() override;
    Ref<PlannedReservation> current_reservation(cmStep* s) override;
    bool steps_may_outlast_reservations() override { return settings().can_be_exceeded; }
    void insert_reservation_virtual_space(int64_t start, int64_t end, const string* id, int occurrence,
                                          int flag) override;
    void prepare_schedule_step(cmStep* s, PlannedReservation* r, std::vector<ResourceAllocation*>& saved,
                               int& saved_state) override;
    void post_schedule_step(std::vector<ResourceAllocation*>& saved, int& saved_state) override;
    bool after_reservation_dispatch(PlannedReservation* r) override;

    // Lets a finished reservation's steps and machines go and files it in
    // the remove queue; the caller taps the dispatch thread once it has
    // given "Update Queues" back.
    void to_remove_queue(cmReservation* r);

    // ---- recurring reservations
    // The object to file for a new (or resent) reservation: itself when
    // one-time, else its current occurrence (held by it); null when no
    // occurrence lies before the expiration or none could be made.
    cmReservation* create_first_occurrence(cmReservation* r, bool recovering);
    // Files the occurrence after the one `id` names (or that one, with
    // include_current), or completes the reservation past its expiration.
    void processRecurringReservation(const string& id, bool include_current);
    // 1 when occurrence ta of a and occurrence tb of b share a machine,
    // else 0.
    int overlap_resource(cmReservation* a, int64_t ta, cmReservation* b, int64_t tb);
    // The same on two records (a received copy is not filed).
    static int overlap_resource(const Reservation& a, int64_t ta, const Reservation& b, int64_t tb);
    void setIncludeFirstOccurrence(const string& id, bool on);
    // The timeline entries of a recurring reservation's occurrences that
    // meet [start, end) and are not entered yet (under the global path's
    // read lock and "Update Queues"); entries on alternate hosts get their
    // names in `named`, resolved once the lock is given back.
    void enter_occurrences(cmReservation* r, int64_t start, int64_t end, const string* id, int occurrence, int flag,
                           const std::function<bool(cmReservation*, int64_t)>& entered,
                           std::vector<ReservationAllocation*>& local,
                           std::vector<std::pair<ReservationAllocation*, std::vector<string>>>& named,
                           bool& setup_passed);
    static void resolve_named(std::vector<std::pair<ReservationAllocation*, std::vector<string>>>& named);
    // Takes a reservation out of active_reservation_path; true when it was
    // there (the remove request).
    bool deactivate(cmReservation* r) { return active_remove(r); }

    const ReservationHost& host() const { return host_; }
    // The reservation holding a machine ("" none), and its overlap mark.
    string holder_of(const string& machine, bool* overlap = nullptr);

private:
    // `one`: asked of one reservation (step_overlaps), which checks the
    // occurrence the reservation stands for and ends at the first
    // occurrence on its planned machines; else every occurrence is checked.
    bool recurring_step_overlap(cmReservation* r, const Reservation& rec, cmStep* s, const std::vector<string>& names,
                                int64_t end, const string& own, int step_occurrence, bool one = false);

    friend class ReservationSetupQueue;
    friend class ReservationStartQueue;
    friend class ReservationEndQueue;
    friend class ReservationRemoveQueue;
    friend class ReservationSync;

    void active_add(cmReservation* r);
    bool active_remove(cmReservation* r);

    ReservationHost host_;
    // global_reservation_path: by base id; active_reservation_path: by start.
    std::map<std::string, Ref<cmReservation>> global_;
    // Counts the changes of global_ (under its write lock).
    uint64_t global_version_ = 0;
    void global_erase(std::map<std::string, Ref<cmReservation>>::iterator it);
    // global_'s reservations in its order for the planner's walks, made
    // again after a change; the caller holds global_'s lock for read and
    // plans (the timeline's discipline: one planner at a time).
    const std::vector<cmReservation*>& planned_order();
    std::vector<cmReservation*> planned_order_;
    uint64_t planned_version_ = ~0ull;
    // The reservations a window can enter, by their places in
    // planned_order(): the waiting one-time reservations by setup time (with
    // their ends), and every recurring one. Made again after a change of
    // global_ or of any reservation's state or window; same discipline.
    struct WaitingEntry {
        int64_t setup;
        int64_t end;
        uint32_t place;
    };
    struct WindowIndex {
        uint64_t version = ~0ull, changes = ~0ull;
        std::vector<WaitingEntry> waiting;
        std::vector<uint32_t> recurring;
        std::vector<uint32_t> met;  // a walk's places, reused
    };
    WindowIndex window_index_;
    WindowIndex& window_index();
    std::vector<Ref<cmReservation>> active_;
    // The parent of each active occurrence, which the planner works on.
    std::map<const cmReservation*, Ref<cmReservation>> active_parents_;
    // The holder of each reserved machine, and whether a second
    // reservation claimed it while the first held it (under "Update
    // Queues").
    struct Holder {
        string id;
        bool overlap = false;
    };
    std::map<std::string, Holder> holders_;
    // The reservation whose claim is lifted for one placement.
    Ref<cmReservation> lifted_;
    bool settings_set_ = false;
    Settings settings_;
};
