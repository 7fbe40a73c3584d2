// Step scans, queue dumps, waiting-queue positions and rescan marks.
#include "cm/daemon/StepScans.h"

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

using stepq::sid;

// ---- ScanSteps

void ScanSteps::update_step_list(cmStep* s, Vector<cmStep*>* steps, ScanSteps* scanner) {
    ::update_step_list(s, steps, scanner);
}

void ScanSteps::update_list(cmStep* s, Vector<cmStep*>* steps, ScanSteps* scanner) {
    ::update_step_list(s, steps, scanner);
}

// The casts undo exactly what the timed queue's scan passes as void*: a Vector<cmStep*>* and a
// ScanSteps*. The entry is taken to be a step, so this callback fits queues of steps such as the
// deferred one, not the reject queue, whose entries are RejectedStepMach.
void ScanSteps::update_context_list(Context* c, void* steps, void* scanner) {
    ::update_step_list(static_cast<cmStep*>(c), static_cast<Vector<cmStep*>*>(steps),
                       static_cast<ScanSteps*>(scanner));
}

// ---- StepScans

StepScans::StepScans(StepQueues& q, Semaphore& update_queues) : q_(q), update_queues_(update_queues) {}

namespace {
void offer_index(StepIndex& index, Vector<cmStep*>* steps, ScanSteps* scanner) {
    index.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, steps, scanner); });
}
}  // namespace

// Walks the user's sub-records, one per class, and offers the steps of both queues in each. The
// scanner and the vector reach the lambda by capture, so do_scan's two argument slots stay null.
void StepScans::scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* request) {
    if (!steps || !user || !request)
        zvexcept("Invalid entry to scan_steps (%p %p %p).", (void*)steps, (void*)user, (void*)request);
    user->classes.do_scan(
        [&](AuxClassRec* rec, void*, void*) {
            offer_index(rec->queued_steps, steps, request);
            offer_index(rec->not_queued_steps, steps, request);
        },
        nullptr, nullptr);
}

void StepScans::scan_steps(Vector<cmStep*>* steps, cmMachine* schedd, ScanSteps* scanner) {
    if (!steps || !schedd || !scanner)
        zvexcept("Invalid entry to scan_steps (%p %p %p).", (void*)steps, (void*)schedd, (void*)scanner);
    schedd->schedd_steppath.scan(&ScanSteps::update_list, steps, scanner);
}

void StepScans::scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* request) {
    static const char* const me = "void cm::scan_steps(Vector<cmStep*>*, string*, UserCommand*)";
    if (!steps || !job_id || !request)
        zvexcept("Invalid entry to scan_steps (%p %p %p).", (void*)steps, (void*)job_id, (void*)request);
    BTreeManager<cmJob, char>& jobs = record_services().jobPath();
    // adopt takes over the reference that find returned, so the job stays alive until this
    // function returns. An unknown job id leaves the vector as it was.
    Ref<cmJob> held = Ref<cmJob>::adopt(jobs.find(const_cast<char*>(job_id->c_str())), me);
    cmJob* j = held.get();
    if (!j) return;
    Semaphore& list_lock = j->steps().lock;
    dprintfx(D_LOCK, "%s: Attempting to lock Step list lock on Job %s for read, value = %d\n", me, j->name().c_str(),
             list_lock.value());
    // The job's list lock is held for the whole walk, and the global step tree is searched inside
    // it. Code that needs both must take them in this order or it can deadlock with this scan. No
    // guard object releases the lock, so an early return added to the loop would have to call v()
    // itself.
    list_lock.pr(me);
    dprintfx(D_LOCK, "%s: Got Job's Step list read lock, value = %d\n", me, list_lock.value());
    BTreeManager<cmStep, char>& all = record_services().stepPath();
    UiList<Step>::cursor_t c = nullptr;
    for (Step* js = j->steps().list().next(c); js; js = j->steps().list().next(c)) {
        dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath\n", me);
        // The job's list holds Step objects, while the scanner wants the cmStep, so each one is
        // looked up by id in the global tree. A step listed by the job but absent from the tree is
        // passed over.
        Ref<cmStep> s = Ref<cmStep>::adopt(all.find_r(const_cast<char*>(js->id().c_str())), me);
        dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath\n", me);
        if (!s) continue;
        // A step taken goes to the list with its reference.
        if (request->check_step(s.get())) steps->insert(s.release());
    }
    dprintfx(D_LOCK, "%s: Releasing Step list lock on Job %s , value = %d\n", me, j->name().c_str(), list_lock.value());
    list_lock.v(me);
}

void StepScans::scan_steps(Vector<cmStep*>* steps, ScanSteps* scanner) {
    static const char* const me = "scan_steps - all";
    if (!steps || !scanner) zvexcept("Invalid entry to scan_steps (%p %p).", (void*)steps, (void*)scanner);
    // "Update Queues" is taken before the machine locks below and stays held through every walk,
    // so a step cannot slip from one queue to another between two walks and be missed, as long as
    // whoever moves it holds this lock.
    UpdateQueuesLock queues(me, update_queues_);

    // MachineSync is held while the machines are listed; each keeps a
    // reference while its indexes are walked.
    for (const Ref<Machine>& mm : Machine::all_machines(me)) {
        auto* m = dynamic_cast<cmMachine*>(mm.get());
        if (m && m->isCurrent()) {
            // Both indexes are walked under one hold of the machine's lock; releasing it in
            // between would let a step go from pending to running, or back, unseen.
            m->write_lock(me);
            m->running_steps.scan(&ScanSteps::update_list, steps, scanner);
            m->pending_steps.scan(&ScanSteps::update_list, steps, scanner);
            m->unlock(me);
        }
    }

    // The scanner goes in as its StepScanner base, so the class records ask isSelected, which
    // ScanSteps forwards to check_step. The choice is therefore the same as in the other walks.
    record_services().classPath().scan(&ClassRec::scan, steps, static_cast<StepScanner*>(scanner));
    dprintfx(D_LOCK, " LOCK: classpath released for scan_steps - all\n");
    // The scanner travels as void* and is cast straight back to ScanSteps*, so it must be passed
    // as exactly that type. A pointer to another base or to the derived handler could have a
    // different address.
    q_.deferredqueue.scan(&ScanSteps::update_context_list, steps, scanner);
    dprintfx(D_LOCK, " LOCK: deferred released for scan_steps - all\n");
    offer_index(q_.holdpath, steps, scanner);
    offer_index(q_.completedpath, steps, scanner);

    queues.unlock();
}

// ---- queue dumps

namespace {
void dump(StepIndex& index) {
    index.for_each([](cmStep* s) { dprintfx(D_QUEUE, "\t\t\tFound step %s\n", sid(s)); });
}
}  // namespace

// Lists the whole queues the step's records own, not just the step's own place, so the output
// grows with the number of queued steps. A record the step lacks drops its section, and a missing
// name prints as an empty string.
void StepScans::show_queues(cmStep* s) {
    if (!s) return;
    const char* user = s->userRec ? s->userRec->name.c_str() : "";
    const char* group = s->groupRec ? s->groupRec->name.c_str() : "";
    const char* cls = s->classRec ? s->classRec->name.c_str() : "";
    if (AuxClassRec* uc = s->userClassRec) {
        dprintfx(D_QUEUE, "\t\tUser %s class %s queued queue\n", user, cls);
        dump(uc->queued_steps);
        dprintfx(D_QUEUE, "\t\tUser %s class %s not queued queue\n", user, cls);
        dump(uc->not_queued_steps);
    }
    if (AuxClassRec* gc = s->groupClassRec) {
        dprintfx(D_QUEUE, "\t\tGroup %s class %s queued queue\n", group, cls);
        dump(gc->queued_steps);
        dprintfx(D_QUEUE, "\t\tGroup %s class %s not queued queue\n", group, cls);
        dump(gc->not_queued_steps);
    }
    if (ClassRec* c = s->classRec) {
        dprintfx(D_QUEUE, "\t\tClass %s waiting queue\n", cls);
        dump(c->queued_steps);
        dprintfx(D_QUEUE, "\t\tClass %s not queued queue\n", cls);
        dump(c->not_queued_steps);
    }
}

namespace {
// The class sub-records' two queues of an owner record ("User", "Group").
void dump_class_queues(OwnerRec* r, const char* kind) {
    r->classes.do_scan(
        [r, kind](AuxClassRec* rec, void*, void*) {
            dprintfx(D_QUEUE, "\t\t%s %s class %s queued queue\n", kind, r->name.c_str(), rec->className());
            dump(rec->queued_steps);
            dprintfx(D_QUEUE, "\t\t%s %s class %s not queued queue\n", kind, r->name.c_str(), rec->className());
            dump(rec->not_queued_steps);
        },
        nullptr, nullptr);
}
}  // namespace

void StepScans::show_queues_usergroup() {
    // One read hold covers both trees, since the user and group records share this lock. It lasts
    // until the last queue has been logged.
    ReadGuard records(q_.records_lock);
    q_.userpath.do_scan([](UserRec* u, void*, void*) { dump_class_queues(u, "User"); }, nullptr, nullptr);
    q_.grouppath.do_scan([](GroupRec* g, void*, void*) { dump_class_queues(g, "Group"); }, nullptr, nullptr);
}

// ---- waiting-queue positions

void StepScans::update_queue_info() {
    static const char* const me = "void cm::update_queue_info()";
    struct Queue {
        int bit;
        BTreeManager<cmStep, cmStep>* path;
    };
    // Each dirty bit has the same value as the waiting-queue id of its queue (1, 2 and 4), which
    // lets the bit be handed on below as the id stored in the step. Changing one enum without the
    // other would give steps the wrong queue.
    const Queue queues[] = {{StepQueues::DIRTY_SYSPREEMPTED, &q_.systempreemptedpath},
                            {StepQueues::DIRTY_GLOBALWAIT, &q_.globalwaitpath},
                            {StepQueues::DIRTY_FASTPATH, &q_.fastpath}};
    // The dirty bits are taken and cleared under their lock, which is the
    // innermost: the queues and their steps are walked after it is released.
    Semaphore& lock = q_.queue_dirty_flags_lock;
    // A first look under the read lock lets a call with nothing to renumber return without taking
    // the write lock.
    lock.pr(me);
    if (q_.queue_dirty_flags == 0) {
        lock.v(me);
        return;
    }
    lock.v(me);
    int dirty = 0;
    {
        WriteGuard g(lock, me);
        // The word is read again because it may have changed between the two holds. Just the bits
        // in the table are collected and cleared: with a word of 6, dirty becomes 6, the word 0,
        // and the global wait and fastpath queues are walked. A bit set after this point stays for
        // the next call.
        for (const Queue& qu : queues) dirty |= q_.queue_dirty_flags & qu.bit;
        q_.queue_dirty_flags &= ~dirty;
    }
    for (const Queue& qu : queues) {
        if (!(dirty & qu.bit)) continue;
        int bit = qu.bit;
        // Positions start again at 1 in each queue, so three steps in one queue get 1, 2 and 3 in
        // scan order.
        int counter = 1;
        qu.path->scan(&StepScans::set_queue_info, static_cast<void*>(&bit), static_cast<void*>(&counter));
    }
}

void StepScans::set_queue_info(cmStep* s, void* bit, void* counter) {
    if (!s || !bit || !counter) zvexcept("Invalid entry to set_queue_info(%p %p %p).", (void*)s, bit, counter);
    // The counter belongs to the caller and is shared by all calls of one scan, so the position a
    // step gets is its rank in the walk.
    int& n = *static_cast<int*>(counter);
    stepq::set_waiting_queue(s, *static_cast<int*>(bit), n, "static void cm::set_queue_info(cmStep*, void*, void*)");
    ++n;
}

void StepScans::set_rescan_on(cmStep* s, void* skip, void* unused) {
    if (!s || unused) zvexcept("Invalid entry to set_rescan_on (%p %p %p).", (void*)s, skip, unused);
    // Tested before locking, so the skipped step's lock is not touched here. The comparison is by
    // address, so the caller must pass a cmStep pointer; null skips nothing.
    if (s == skip) return;
    static const char* const me = "static void cm::set_rescan_on(cmStep*, void*, void*)";
    // The state is tested and the mark set under one hold of the step's lock, so the step cannot
    // leave Idle in between.
    s->contextLock(nullptr, me, __LINE__);
    if (s->state == STATE_IDLE) {
        dprintfx(D_SCHED, "Rescan needed for step %s\n", sid(s));
        stepq::mark_rescan(s);
    }
    s->contextUnLock(nullptr, me, __LINE__);
}
