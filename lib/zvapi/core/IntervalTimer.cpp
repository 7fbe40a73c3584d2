/*
 * Runs a periodic action on one thread that sleeps until due_, acts, and then fixes the next due_.
 * The callers change period_, due_ and quit_ under m_ and notify the clock, and the loop looks at
 * all of them again after each wake-up. gen_ tells the loop whether the schedule was changed while
 * it was acting with m_ released. Once stop has set quit_, no new thread is started.
 */
#include "zvapi/core/IntervalTimer.h"

#include "zvapi/core/Thread.h"

namespace {
// Widened before multiplying, since an int product would overflow above 2147483 ms, about 36
// minutes.
int64_t due_in(int ms) { return Clock::steady_us() + static_cast<int64_t>(ms) * 1000; }
}  // namespace

IntervalTimer::IntervalTimer(int interval_ms) : period_(interval_ms > 0 ? interval_ms : 0) {}

IntervalTimer::~IntervalTimer() { stop(); }

void IntervalTimer::run(void* self) { static_cast<IntervalTimer*>(self)->loop(); }

bool IntervalTimer::on_timer_thread() const { return thread_rec_ && thread_rec_ == Thread::current(); }

// Called with m_ held.
void IntervalTimer::start_locked() {
    if (thread_id_ > 0 || quit_) return;
    ThreadAttrs attrs = Thread::default_attrs;
    attrs.joinable = true;
    // Paired with idle(), called below when no thread could be started and otherwise at the end of
    // loop.
    clock_.starting();
    int id = Thread::start(attrs, &IntervalTimer::run, this, 1, "IntervalTimer");
    if (id > 0) thread_id_ = id;
    else clock_.idle();
}

void IntervalTimer::post_ready() {
    std::lock_guard<std::mutex> g(m_);
    if (ready_) return;
    ready_ = true;
    if (period_ > 0) {
        due_ = due_in(period_);
        gen_++;
        start_locked();
        clock_.notify();
    }
}

void IntervalTimer::update_interval(int interval_ms) {
    std::lock_guard<std::mutex> g(m_);
    period_ = interval_ms > 0 ? interval_ms : 0;
    gen_++;
    if (period_ > 0) {
        ready_ = true;
        due_ = due_in(period_);
        start_locked();
    }
    clock_.notify();
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> g(m_);
    if (period_ <= 0) return;
    due_ = Clock::steady_us();
    // During an action the new gen_ makes the loop keep this due_, so the action runs again as
    // soon as it ends.
    gen_++;
    clock_.notify();
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return period_;
}

bool IntervalTimer::action_running() const {
    std::lock_guard<std::mutex> g(m_);
    return active_;
}

void IntervalTimer::wait_till_inactive() {
    // Only the timer thread clears active_, so waiting here from inside an action would never end.
    if (on_timer_thread()) return;
    std::unique_lock<std::mutex> g(m_);
    idle_cv_.wait(g, [this] { return !active_; });
}

void IntervalTimer::stop() {
    int id;
    {
        std::lock_guard<std::mutex> g(m_);
        period_ = 0;
        quit_ = true;
        stopping_ = true;
        gen_++;
        clock_.notify();
        // The id is copied so that the join happens without m_, which the loop needs in order to
        // see quit_ and finish.
        id = thread_id_;
    }
    if (id > 0 && !on_timer_thread()) {
        Thread::join(id);
        std::lock_guard<std::mutex> g(m_);
        thread_id_ = 0;
    }
}

void IntervalTimer::loop() {
    std::unique_lock<std::mutex> g(m_);
    thread_rec_ = Thread::current();
    for (;;) {
        if (quit_) break;
        if (period_ <= 0) {
            clock_.wait_until(g, Clock::NO_DUE);
            continue;
        }
        if (Clock::steady_us() < due_) {
            clock_.wait_until(g, due_);
            continue;
        }
        const unsigned long gen = gen_;
        active_ = true;
        // Released so that the action can itself call update_interval or wakeup, which lock m_.
        g.unlock();

        const bool had_control = Thread::holdsControl();
        // A timer being stopped gives up waiting for the control lock, so a
        // destructor running under it does not wait forever.
        if (!lock_needed() || Thread::gainControlUnless(&stopping_) >= 0) {
            WriteGuard held(timer_lock_);
            IntervalAction();
        }
        // The timer thread holds the control lock only during an action.
        if (!had_control) Thread::loseControl();

        g.lock();
        active_ = false;
        idle_cv_.notify_all();
        // A period set during the action has already fixed the next wake-up.
        if (gen_ == gen && period_ > 0) due_ = due_in(period_);
    }
    clock_.idle();
}
