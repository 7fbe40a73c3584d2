// The schedd side of a machine: its reports, its coming up (the
// resynchronisation orders), its going down (its queued steps filed again)
// and the verification of its steps after it has sent them all again.
//
// Lock order: "Update Queues", a step's lock, the machine's lock, its
// schedd_steppath. Step locks are never taken under the machine's lock or
// under schedd_steppath: the steps are gathered first (each with a
// reference) and worked on afterwards.
#include <ctime>

#include "cm/machines/MachineServices.h"
#include "cm/machines/ScheddHooks.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/ServiceSlot.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/ZvStream.h"

namespace {
int now() { return (int)Clock::now(); }

cmScheddHooks default_schedd_hooks;
// The pointer is never null: it starts at the default hooks, and install_schedd_hooks puts them
// back when given null. So schedd_hooks can dereference it without a test.
std::atomic<cmScheddHooks*> installed_schedd_hooks{&default_schedd_hooks};

// The start-and-preempt collection's lock for a scope, only for the
// backfill scheduler; taken before a step's lock.
class CollectionHold {
public:
    // When the hold is not wanted, or the scheduler is not the backfill one, c_ stays null. The
    // destructor then unlocks nothing and get() returns null, which callers must test before they
    // run the terminate handlers.
    CollectionHold(bool wanted, const char* who) : who_(who) {
        if (!wanted || !backfill_scheduler()) return;
        c_ = &service<PreemptionService>();
        c_->collection_lock().p(who_);
    }
    ~CollectionHold() {
        if (c_) c_->collection_lock().v(who_);
    }
    PreemptionService* get() const { return c_; }
    // A copy would give the same lock back twice.
    CollectionHold(const CollectionHold&) = delete;
    CollectionHold& operator=(const CollectionHold&) = delete;

private:
    const char* who_;
    PreemptionService* c_ = nullptr;
};

void queue_schedd_order(cmMachine* m, MachineOrder* o) {
    // No order is made while the handlers are not installed.
    if (!o) return;
    // This reference spans the log line and the hand-over, so the order stays alive until
    // queueSchedd has returned.
    Ref<MachineOrder> held(o, "queue_schedd_order");
    dprintfx(D_FULLDEBUG, "Queueing %s (%d) to Schedd %s\n", o->name(), o->command(), m->name().c_str());
    m->queueSchedd(o);
}

// hasStepVars is asked first because stepVars() is dereferenced right after; a step without step
// variables counts as not scale-across.
bool scale_across(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS); }

const char* const separator = "=====================================================================\n";

void show_queues(const char* title) {
    // D_QUEUE only decides whether the queues are shown at all; the lines themselves go out under
    // D_ALWAYS. With the flag off the hook is not called either.
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_ALWAYS, "%s", separator);
    dprintfx(D_ALWAYS, "%s", title);
    schedd_hooks().show_queues_usergroup();
    dprintfx(D_ALWAYS, "%s", separator);
}
}  // namespace

cmScheddHooks& schedd_hooks() { return *installed_schedd_hooks.load(); }
// The pointer is stored as it is and nothing here deletes it, so installed hooks must outlive
// every caller that may still have fetched them.
void install_schedd_hooks(cmScheddHooks* h) { installed_schedd_hooks.store(h ? h : &default_schedd_hooks); }

// ---------------------------------------------------------------- reports

int cmMachine::scheddInfo(ZvStream& s) {
    static const char* const fn = "int cmMachine::scheddInfo(ZvStream&)";
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name_.c_str());
    // Read into a scratch machine before any lock: only a record read whole
    // changes this machine, and only in the schedd's own values.
    s.decode();
    int read = 0;
    auto report = ZvMachine::read_report(s, name_, fn, read);

    write_lock(fn);
    if (!read) {
        dprintf_limited(name_.c_str(), D_ALWAYS, "Cannot receive machine from schedd\n");
        unlock(fn);
        return 0;
    }
    // A fenced schedd's report is dropped before the time stamp, the connected flag or any value
    // changes. The caller still gets the nonzero read, since the record itself arrived whole.
    if (schedd_fenced) {
        dprintf_limited(name_.c_str(), D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
                        name_.c_str());
        unlock(fn);
        return read;
    }
    copy_schedd_report_from(*report);
    time_stamp = now();
    set_connected(1);
    // True when the schedd's state and the schedd_up flag tell different stories: available with
    // the flag clear calls for a reset, not available with the flag set calls for schedd_down.
    // When they agree, the report ends without taking "Update Queues".
    auto disagree = [this] {
        bool up = flags & schedd_up;
        return (schedd_state_ == SCHEDD_AVAIL && !up) || (schedd_state_ != SCHEDD_AVAIL && up);
    };
    if (disagree()) {
        // "Update Queues" comes before the machine's lock in the lock order, so the machine has to
        // be let go first. Another thread may settle the disagreement in that gap, which is why
        // both cases are tested afresh below.
        unlock(fn);
        UpdateQueuesLock uq("ScheddInfoCommand::do_command");
        write_lock(fn);
        bool up = flags & schedd_up;
        if (schedd_state_ == SCHEDD_AVAIL && !up) schedd_reset(RESET_SCHEDD);
        else if (schedd_state_ != SCHEDD_AVAIL && up) schedd_down();
        unlock(fn);
        uq.unlock();
        return read;
    }
    unlock(fn);
    return read;
}

void cmMachine::schedd_up_contact() {
    static const char* const fn = "void cmMachine::schedd_up()";
    // The usual case, every report of a known schedd: nothing to change, so
    // a shared hold does (the reports of one schedd do not queue on it).
    read_lock(fn);
    const bool known = (flags & contacted) && (flags & connected);
    unlock(fn);
    if (known) return;
    write_lock(fn);
    flags |= contacted;
    // The shared hold was given back before the write lock came, so another contact may have
    // connected the machine in between.
    if (flags & connected) {
        unlock(fn);
        return;
    }
    // A schedd that is not available is only marked as connected; no resynchronisation orders are
    // queued for it here.
    if (schedd_state_ != SCHEDD_AVAIL) {
        set_connected(1);
        unlock(fn);
        return;
    }
    unlock(fn);
    UpdateQueuesLock uq("schedd_up");
    write_lock(fn);
    // Of several contacts that reach this point together, only the one that still finds the flag
    // clear resets the schedd, so the orders are not queued once per contact.
    if (!(flags & connected)) {
        set_connected(1);
        if (schedd_state_ == SCHEDD_AVAIL) schedd_reset(RESET_SCHEDD);
    }
    uq.unlock();
    unlock(fn);
}

// ---------------------------------------------------------------- reset

void cmMachine::schedd_reset(int reason) {
    // The caller holds the machine's write lock and has it again on return, but it is released in
    // the middle while the steps are marked. Values read from the machine before the call may be
    // out of date after it.
    static const char* const fn = "void cmMachine::schedd_reset(int)";
    if (!(flags & schedd_up)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name_.c_str());
    flags |= schedd_up;
    schedd_state_ = SCHEDD_AVAIL;
    time_stamp = now();

    bool remote = reason == RESET_REMOTE_SCHEDD;
    HandlerOrders& orders = service<HandlerOrders>();
    Ref<MachineOrder> enable;
    // The version decides the order of the commands. On RESET_SCHEDD, a schedd of version 140 is
    // sent reservations, jobs, then enable; one of version 100 is sent jobs, enable, then
    // reservations; one of version 80 gets no reservations order. A remote reset asks for no
    // reservations at any version.
    if (reason == RESET_SCHEDD && getLastKnownVersion() >= 133) {
        queue_schedd_order(this, orders.make_send_all_reservations());
        enable = Ref<MachineOrder>(orders.make_enable_negotiator_queue(ENABLE_NEGOTIATOR_QUEUE), fn);
    }
    if (!(flags & verify_pending)) {
        // Set before the lock is released, so that a second reset arriving during the marking
        // takes the other branch and does not queue another send-all.
        flags |= verify_pending;
        // The marks are set under each step's lock, outside the machine's.
        std::vector<Ref<cmStep>> steps = schedd_steps(fn);
        unlock(fn);
        for (Ref<cmStep>& st : steps) {
            set_verify_on(st.get(), nullptr, nullptr);
            // Given back here, while the machine is unlocked; left to the vector, the references
            // would be dropped at the end of the block, under the machine's lock.
            st.reset();
        }
        write_lock(fn);
        // All the marks are set before the schedd is asked for its jobs, so no answer can arrive
        // ahead of its step's mark.
        queue_schedd_order(this, orders.make_send_all_jobs(remote ? SEND_ALL_JOBS_REMOTE : SEND_ALL_JOBS));
        queue_schedd_order(this, enable ? enable.get()
                                        : orders.make_enable_negotiator_queue(
                                              remote ? ENABLE_NEGOTIATOR_QUEUE_REMOTE : ENABLE_NEGOTIATOR_QUEUE));
    } else {
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name_.c_str());
        // From version 133 on, the enable order is sent on RESET_SCHEDD even while an earlier
        // send-all is still active.
        if (enable) queue_schedd_order(this, enable.get());
    }
    int version = getLastKnownVersion();
    if (version < 90)
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name_.c_str());
    else if (reason == RESET_SCHEDD && version < 133)
        queue_schedd_order(this, orders.make_send_all_reservations());
}

// ---------------------------------------------------------------- down

void cmMachine::schedd_down() {
    // Entered and left with the machine's write lock held. It is released for the whole walk,
    // because each step's lock must be taken without it.
    static const char* const fn = "virtual void cmMachine::schedd_down()";
    static const char* const who = "cmMachine::schedd_down";
    cmScheddHooks& hooks = schedd_hooks();
    if (flags & schedd_up) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name_.c_str());
    flags &= ~schedd_up;
    schedd_state_ = SCHEDD_DOWN;
    unlock(fn);
    show_queues("User and group queues before remove from system queues\n");

    // Each round takes the step after the last one worked (by id, so a step
    // that left the index meanwhile does not end the walk), with a
    // reference, and works on it without the index's lock.
    string last;
    bool started = false;
    for (;;) {
        Ref<cmStep> held;
        dprintfx(D_LOCK, " LOCK: Requested lock for schedd_steppath in %s\n", who);
        {
            // The index is locked only for the lookup. The reference is taken inside this hold, so
            // the step cannot vanish between being found and being locked.
            WriteGuard g(schedd_steppath.lock(), fn);
            dprintfx(D_LOCK, " LOCK: Acquired lock for schedd_steppath in %s\n", who);
            StepPath::PathVector path(0, 5);
            BT_Path& cur = schedd_steppath.path().cursor;
            void* m = nullptr;
            if (!started) {
                m = cur.locate_first(path);
            } else {
                cur.locate_value(path, last.c_str());
                m = cur.locate_next(path);
            }
            if (m) {
                held = Ref<cmStep>(static_cast<cmStep*>(m), fn);
                last = held->id();
                started = true;
            }
        }
        dprintfx(D_LOCK, " LOCK: Released lock for schedd_steppath in %s\n\n", who);
        if (!held) break;
        cmStep* s = held.get();

        // Read before the step's lock because it decides whether the collection's lock is needed,
        // and that one has to be taken first.
        bool sa = scale_across(s);
        {
            CollectionHold coll(sa, fn);
            s->contextLock(nullptr, fn);
            s->flags |= Step::SCHEDD_DOWN;
            int st = s->state;
            bool queued = s->stepMarks & cmStep::MARK_QUEUED;
            // Only a queued step outside these four states is filed again. A running step, for
            // example, just gets the SCHEDD_DOWN flag and stays where it is.
            if (!queued || st == STATE_PENDING || st == STATE_STARTING || st == STATE_RUNNING ||
                st == STATE_VACATE_PENDING) {
                s->contextUnLock(nullptr, fn);
                dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n", s->id().c_str());
            } else {
                if (sa) {
                    dprintfx(D_FULLDEBUG, "Release resources held for scale-across step %s\n", s->id().c_str());
                    // Without the backfill scheduler there is no collection to tell, but the
                    // scale-across allocations are released all the same.
                    if (PreemptionService* c = coll.get()) {
                        int r = c->terminateSuccessEventHandler(s);
                        c->postTerminateSuccessEventHandler(s, r);
                    }
                    service<ScaleAcrossService>().release_allocations(s);
                }
                dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", s->id().c_str());
                // The step leaves and re-enters the queues under one hold of its lock, with
                // SCHEDD_DOWN already set when the enqueue hook sees it.
                hooks.dequeue_step(s);
                hooks.enqueue_step(s);
                s->contextUnLock(nullptr, fn);
            }
        }
    }

    show_queues("User and group queues after remove from system queues\n");
    write_lock(fn);
}

// ---------------------------------------------------------------- check and verify

std::vector<Ref<cmStep>> cmMachine::schedd_steps(const char* label) {
    std::vector<Ref<cmStep>> out;
    // The count only sizes the vector ahead; the scan decides what goes in, and the vector grows
    // if there is more.
    out.reserve(schedd_steppath.count());
    StepPath::PathVector path(0, 5);
    schedd_steppath.scan(
        path, [label](cmStep* s, std::vector<Ref<cmStep>>* v, void*) { v->emplace_back(s, label); }, &out,
        static_cast<void*>(nullptr));
    return out;
}

int cmMachine::check_schedd() {
    // Returns 1 when the schedd is up and changes nothing then. When it is down, the pending
    // verification is called off, so that a later reset can queue a new send-all.
    static const char* const fn = "int cmMachine::check_schedd()";
    bool up;
    std::vector<Ref<cmStep>> steps;
    {
        MachineLock ml(this, fn);
        up = flags & schedd_up;
        if (!up) {
            flags &= ~verify_pending;
            steps = schedd_steps(fn);
        }
    }
    // The marks are cleared after the machine's lock is given back.
    for (Ref<cmStep>& s : steps) {
        set_verify_off(s.get(), nullptr, nullptr);
        s.reset();
    }
    return up ? 1 : 0;
}

void cmMachine::verify_steps() {
    // Works in two passes. The first collects the marked steps with only each step's own lock; the
    // second ends them under the wide locks, taken in the order "serverpath", "Update Queues",
    // collection, step. When no step is marked, the wide locks are not taken at all.
    static const char* const fn = "void cmMachine::verify_steps()";
    cmScheddHooks& hooks = schedd_hooks();
    std::vector<Ref<cmStep>> marked;
    for (Ref<cmStep>& s : schedd_steps(fn)) {
        add_verify_steps(s.get(), &marked, nullptr);
        s.reset();
    }
    if (!marked.empty()) {
        // Ending a step changes the planning table, which the machines'
        // reports read under "serverpath".
        WriteGuard sp(serverpath_lock(), fn, "serverpath");
        UpdateQueuesLock uq(fn);
        for (Ref<cmStep>& held : marked) {
            cmStep* s = held.get();
            {
                // Wanted for every step here, scale-across or not, unlike in schedd_down.
                CollectionHold coll(true, fn);
                s->contextLock(nullptr, fn);
                // A step that ended before "Update Queues" was taken (the
                // inactive queue terminates finished jobs' steps) has left
                // this schedd's steps; it is not ended twice.
                if ((s->stepMarks & cmStep::MARK_VERIFY) && lists_step(s)) {
                    // The step is taken out under its old state and filed again under
                    // STATE_TERMINATED. The post handler runs only after that and receives the
                    // result of the first handler.
                    hooks.dequeue_step(s);
                    if (s->state != STATE_TERMINATED) s->changeState(STATE_TERMINATED);
                    PreemptionService* c = coll.get();
                    int r = c ? c->terminateSuccessEventHandler(s) : 0;
                    hooks.enqueue_step(s);
                    if (c) c->postTerminateSuccessEventHandler(s, r);
                }
                s->contextUnLock(nullptr, fn);
            }
            held.reset();
        }
    }
    MachineLock ml(this, fn);
    // Cleared last, also when nothing was marked. Until then schedd_reset sees a verification in
    // progress and queues no second send-all.
    flags &= ~verify_pending;
}

bool cmMachine::lists_step(cmStep* s) {
    Ref<cmStep> held =
        Ref<cmStep>::adopt(schedd_steppath.find_r(const_cast<char*>(s->id().c_str())), "bool cmMachine::lists_step(cmStep*)");
    // Compares the objects, not the ids: if another step object is now filed under the same id, or
    // none is, the answer is false. The reference from find_r is adopted and so given back on
    // return.
    return held.get() == s;
}

void cmMachine::set_verify_on(cmStep* s, void* a, void* b) {
    // The two spare arguments must be null; anything else, or a null step, raises an exception
    // before a lock is taken.
    if (!s || a || b) zvexcept("Invalid entry to set_verify_on (%p %p %p).", (void*)s, a, b);
    s->contextLock(nullptr, "static void cmMachine::set_verify_on(cmStep*, void*, void*)");
    s->stepMarks |= cmStep::MARK_VERIFY;
    s->contextUnLock(nullptr, "static void cmMachine::set_verify_on(cmStep*, void*, void*)");
}

void cmMachine::set_verify_off(cmStep* s, void* a, void* b) {
    if (!s || a || b) zvexcept("Invalid entry to set_verify_off (%p %p %p).", (void*)s, a, b);
    s->contextLock(nullptr, "static void cmMachine::set_verify_off(cmStep*, void*, void*)");
    s->stepMarks &= ~cmStep::MARK_VERIFY;
    s->contextUnLock(nullptr, "static void cmMachine::set_verify_off(cmStep*, void*, void*)");
}

void cmMachine::add_verify_steps(cmStep* s, std::vector<Ref<cmStep>>* out, void* b) {
    if (!s || !out || b) zvexcept("Invalid entry to add_verify_steps (%p %p %p).", (void*)s, (void*)out, b);
    static const char* const fn = "static void cmMachine::add_verify_steps(cmStep*, std::vector<cmStep*>*, void*)";
    s->contextLock(nullptr, fn);
    // Tested under the step's lock, but the mark may change once that is released, so verify_steps
    // tests it again before it ends the step.
    if (s->stepMarks & cmStep::MARK_VERIFY) out->emplace_back(s, nullptr);
    s->contextUnLock(nullptr, fn);
}
