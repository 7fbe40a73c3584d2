// What the records, the machine model and the daemon core ask of the
// preemption subsystem: the start-and-preempt collection's lock and its
// end-of-step event, and the resource tracker of a step's own start or
// recovery. Held in the registry's preemption slot; without the subsystem
// the collection holds nothing and the tracker charges the step's machines,
// run classes, records and schedd machine directly.
#pragma once

#include "zvapi/core/Semaphore.h"

class cmStep;

// The one "JobStartPreemptCollection" lock of the process: the collection
// a subsystem installs answers it as its collection_lock too.
Semaphore& start_preempt_collection_lock();

class PreemptionService {
public:
    static constexpr const char* service_name = "Preemption";
    static constexpr const char* owner_name = "preemption";
    virtual ~PreemptionService() = default;

    // ---- the start-and-preempt collection
    // Its lock ("JobStartPreemptCollection").
    virtual Semaphore& collection_lock() { return start_preempt_collection_lock(); }
    // A step of the collection ended well (terminated or released): the
    // first half answers a position that the second half, called after the
    // step was filed again, is given. Both run under collection_lock.
    virtual int terminateSuccessEventHandler(cmStep* s) {
        (void)s;
        return 0;
    }
    virtual void postTerminateSuccessEventHandler(cmStep* s, int position) {
        (void)s;
        (void)position;
    }
    // A step reports that it started or resumed (a victim chosen while it
    // started is preempted now), and a victim that it is preempted (the
    // steps that waited on it may start).
    virtual void startSuccessEventHandler(cmStep* s) { (void)s; }
    virtual void preemptSuccessEventHandler(cmStep* s) { (void)s; }

    // ---- the start path: the scheduler's pass hands over a step that fits
    // now (its accForJobStart set); the collection dispatches it or keeps it
    // until its victims have given way. Without the subsystem nothing starts.
    virtual void addStartingCMStep(cmStep* s) { (void)s; }
    // The pass's hooks: at cycle preparation (dispatch what became startable,
    // refresh the others' claims), and at the end of the pass (dispatch every
    // startable step, then drop the starts that waited too long).
    virtual void removePreemptSuccessCMSteps() {}
    virtual void startStartableCMSteps() {}
    virtual void removeStuckStartingCMSteps() {}
    // The collection's diagnostic print (into the log).
    virtual void print() {}
    // The step's preempt wait list rebuilt for a job query (the caller
    // holds collection_lock for read and the step's lock for write): the
    // victims its start waits on, empty when it does not wait; its size.
    virtual int buildPreemptWaitList(cmStep* s);

    // ---- the resource tracker (method 1: a step's own start or recovery)
    // The write locks of all the step's machines, the requirements on every
    // resource the step's accounting touches, and the real charge by them
    // (which sets the step's MARK_CHARGED).
    virtual void lock_machines_of(cmStep* s);
    virtual void unlock_machines_of(cmStep* s);
    virtual void initialize_requirements(cmStep* s, int method);
    virtual void increase_requirements(cmStep* s, int method);
    virtual void decrease_real_resources(cmStep* s, int method);
};
