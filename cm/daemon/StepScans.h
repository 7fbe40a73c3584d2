// Sets of steps collected for requests and periodic actions (by user, by
// schedd machine, by job, or every step), the queue dumps of the queue
// debug class, the waiting-queue positions shown to job queries and the
// rescan marking of an Idle step.
#pragma once

#include "cm/records/RecordServices.h"
#include "util/Vector.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class cmMachine;
class cmStep;
class Context;
class StepQueues;
class UserRec;

// A scanner: check_step decides whether a step is wanted. The request
// handlers carry one as a base.
class ScanSteps : public StepScanner {
public:
    virtual int check_step(cmStep* s) = 0;
    int isSelected(cmStep* s) override { return check_step(s); }

    // Appends the step to the vector with a reference when the scanner
    // accepts it.
    static void update_step_list(cmStep* s, Vector<cmStep*>* steps, ScanSteps* scanner);
    // The same as callbacks of the sorted indexes' and the timed queues'
    // scans.
    static void update_list(cmStep* s, Vector<cmStep*>* steps, ScanSteps* scanner);
    static void update_context_list(Context* c, void* steps, void* scanner);
};

class StepScans {
public:
    // The daemon's step queues and its "Update Queues" lock.
    StepScans(StepQueues& q, Semaphore& update_queues);
    StepScans(const StepScans&) = delete;
    StepScans& operator=(const StepScans&) = delete;

    // Every collected step carries a reference the caller releases.
    // The user's steps in its class queues and class not-queued queues (the
    // caller holds "Update Queues").
    void scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* request);
    // The steps the machine's schedd submitted.
    void scan_steps(Vector<cmStep*>* steps, cmMachine* schedd, ScanSteps* scanner);
    // The held steps of one job.
    void scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* request);
    // Every active, Idle, Not Queued, deferred, held and finished step
    // (takes "Update Queues": the caller must not hold it).
    void scan_steps(Vector<cmStep*>* steps, ScanSteps* scanner);

    // The step's user, group and class queues in the log (0x4000000).
    static void show_queues(cmStep* s);
    // The class queues of every user and every group.
    void show_queues_usergroup();

    // Renumbers the waiting-queue positions of the dirty queues.
    void update_queue_info();
    // Scan callbacks: one step's waiting queue (int* bit) and position (int*
    // counter, incremented); a rescan mark on an Idle step other than the
    // one to skip (the third argument must be null).
    static void set_queue_info(cmStep* s, void* bit, void* counter);
    static void set_rescan_on(cmStep* s, void* skip, void* unused);

private:
    StepQueues& q_;
    Semaphore& update_queues_;
};
