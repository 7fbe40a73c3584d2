/*
 * Armed timers sit in one multimap ordered by due time in microseconds, and one service thread
 * sleeps until the first of them is due. Enabling files a timer there and notifies the thread; the
 * loop takes due entries off and posts their events, while cancelling removes an entry before that
 * happens. The service mutex guards the map and the timers' own fields, which is why the plain
 * queries take it too.
 */
#include "zvapi/core/Timer.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "zvapi/core/Clock.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/Thread.h"

namespace {

// Microseconds, so that a timer never fires before its full delay.
long long now_us() { return Clock::steady_us(); }

}  // namespace

struct TimerService {
    using Map = std::multimap<long long, Timer*>;

    std::mutex m;
    std::condition_variable cv;
    ClockWaiter clock{m, cv};
    Map armed;
    bool started = false;

    static TimerService& get() {
        // Never destroyed: its thread runs until the process ends.
        static TimerService* s = new TimerService;
        return *s;
    }

    static void run(void* p) { static_cast<TimerService*>(p)->loop(); }

    void loop() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (armed.empty()) {
                clock.wait_until(g, Clock::NO_DUE);
                continue;
            }
            auto first = armed.begin();
            if (first->first > now_us()) {
                clock.wait_until(g, first->first);
                continue;
            }
            // The entry leaves the map and is_armed_ drops before the post, because slot_ is now a
            // dead iterator and disarm must not erase through it.
            Timer* t = first->second;
            armed.erase(first);
            t->is_armed_ = false;
            t->expired_ = true;
            // Posting under the service lock: cancel and the destructor never
            // see a post still on its way.
            if (t->event_) t->event_->post_if_clear(0);
        }
    }

    // Called with m held.
    void start_thread() {
        // A failed thread start clears the flag again, so the next enable makes another attempt.
        if (started) return;
        started = true;
        clock.starting();
        if (Thread::start(Thread::default_attrs, &TimerService::run, this, 1, "Timer") < 0) {
            started = false;
            clock.idle();
        }
    }

    // Called with m held.
    bool disarm(Timer* t) {
        if (!t->is_armed_) return false;
        armed.erase(t->slot_);
        t->is_armed_ = false;
        return true;
    }
};

Timer::~Timer() { cancel(); }

int Timer::enable(long milliseconds, Event* event) {
    if (!event) return -1;
    if (milliseconds <= 0) return 0;
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    s.start_thread();
    s.disarm(this);
    // Only the bare pointer is kept, so the event must stay alive until the timer has fired or
    // been cancelled.
    event_ = event;
    expired_ = false;
    // The clamp keeps the multiplication by 1000 below far from overflow, whatever delay the
    // caller passes.
    long long ms = milliseconds < MAX_DELAY_MS ? milliseconds : MAX_DELAY_MS;
    due_us_ = now_us() + ms * 1000LL;
    slot_ = s.armed.emplace(due_us_, this);
    is_armed_ = true;
    // The new entry may be due before the one the thread is sleeping for, so it has to look at the
    // map again.
    s.clock.notify();
    return 1;
}

int Timer::cancel() {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    return s.disarm(this) ? 1 : 0;
}

int Timer::get_remaining_time() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    if (!is_armed_) return 0;
    long long left = due_us_ - now_us();
    if (left <= 0) return 0;
    // Rounds up to whole seconds: 1 microsecond left gives 1, and 1000001 give 2.
    return static_cast<int>((left + 999999) / 1000000);
}

bool Timer::expired() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    return expired_;
}

bool Timer::armed() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    return is_armed_;
}

void Timer::selectDelay(int milliseconds) {
    if (milliseconds > 0) Clock::sleep_for(std::chrono::milliseconds(milliseconds));
}
