// What the folders below the scheduler ask of the running scheduler object.
// The daemon makes one scheduler when it first reads its parameters and
// publishes it here for its life; that object alone says which kind runs.
// Before it runs, the answers are those of a daemon with no scheduler.
#pragma once

#include <cstdint>

#include "util/ResourceAmount.h"
#include "zvapi/config/ZvCluster.h"

class cmMachine;
class cmStep;
class Node;
class TopDog;

// No scheduler runs yet (the SCHEDULER_* kinds are 0 to 2).
constexpr int SCHEDULER_NONE = -1;

class SchedulerService {
public:
    virtual ~SchedulerService() = default;

    // The SCHEDULER_* kind of this scheduler.
    virtual int kind() const { return SCHEDULER_NONE; }
    // The time of the planning timeline's current space (space 0 is now).
    virtual int64_t current_space_time();
    // A top dog's planned start time, and whether it persists across
    // dispatch cycles.
    virtual int64_t topdog_start_time(TopDog* td) {
        (void)td;
        return 0;
    }
    virtual bool topdog_persists(TopDog* td) {
        (void)td;
        return false;
    }
    // A machine's state changed (the backfill scheduler stamps the time).
    virtual void inform_changes(cmMachine* m) { (void)m; }
    // Files a machine into its machine group (backfill).
    virtual void group_machine(cmMachine* m) { (void)m; }
    // A machine got its number.
    virtual void addMachine(int number, cmMachine* m) {
        (void)number;
        (void)m;
    }
    // The scheduler's count of idle machines; null when it keeps none.
    virtual ResourceAmount<int>* idle_machine_count() { return nullptr; }
    // Whether the machine's adapters can serve the node of the step now
    // (a scheduler that checks no adapters: yes). The caller holds the
    // machine's lock for write.
    virtual bool adapters_can_serve(cmStep* s, Node* n, cmMachine* m) {
        (void)s;
        (void)n;
        (void)m;
        return true;
    }
};

// The running scheduler (a scheduler of no kind before the daemon made one).
SchedulerService& running_scheduler();
// The daemon publishes its scheduler (null: none runs); not owned. Answers
// the one published before.
SchedulerService* set_running_scheduler(SchedulerService* s);
// The running scheduler is the backfill scheduler.
bool backfill_scheduler();
