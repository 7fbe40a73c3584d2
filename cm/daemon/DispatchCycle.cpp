/*
 * Runs the dispatch thread as a small state machine: TOP waits or reconfigures, PASS does the work
 * and the dispatching, GAP handles what arrives between passes. With a maximum delay of 1 or more
 * the waiting is done in timed_wait after a pass; otherwise TOP blocks until the dispatch event is
 * posted. All daemon work goes through the host, and the timer shares the host's dispatch event
 * with other posters.
 */
#include "cm/daemon/DispatchCycle.h"

#include <climits>

#include "zvapi/core/Clock.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Timer.h"

EventDispatchTimer::EventDispatchTimer() : timer_(new Timer) {}

EventDispatchTimer::~EventDispatchTimer() { delete timer_; }

int EventDispatchTimer::arm(long milliseconds, Event& ev) { return timer_->enable(milliseconds, &ev); }

void EventDispatchTimer::cancel() { timer_->cancel(); }

int EventDispatchTimer::wait(Event& ev) { return ev.wait(); }

long DispatchCycle::timer_ms(long long seconds) {
    long long ms = seconds * 1000LL;
    // 2147483 seconds give 2147483000 ms; 2147484 would pass INT_MAX and is cut to 2147483647.
    if (seconds > INT_MAX / 1000) ms = INT_MAX;
    if (seconds < INT_MIN / 1000) ms = INT_MIN;
    return static_cast<long>(ms);
}

void DispatchCycle::run() {
    Next next = TOP;
    try {
        while (!h_.stop_cycle()) {
            switch (next) {
            case TOP:
                if (h_.max_cycle_delay() >= 1) {
                    h_.performPendingReconfig();
                } else {
                    c_.wait(h_.dispatchEvent());
                    h_.dispatchEvent().reset();
                    if (h_.stop_cycle()) return;
                    // A reconfiguration asked for by SIGHUP runs here, on
                    // this thread, also without a timed cycle.
                    h_.performPendingReconfig();
                }
                next = PASS;
                break;
            case PASS: next = pass(); break;
            case GAP: next = gap(); break;
            }
        }
    } catch (...) {
        c_.cancel();
        throw;
    }
}

DispatchCycle::Next DispatchCycle::pass() {
    dprintfx(D_SCHED, "Dispatching.\n");
    time_t s = Clock::now();
    pass_start_ = s;
    int max = h_.max_cycle_delay();
    // The last check starts at 0, so the first pass checks too; with a maximum of 0 each pass
    // does.
    if (s - last_orphan_check_ >= max) {
        h_.checkOrphan();
        last_orphan_check_ = s;
    }
    h_.processPendingWork();
    if (h_.stop_cycle()) return TOP;
    h_.do_dispatching();
    // Read again, as the work above may have changed the delay.
    max = h_.max_cycle_delay();
    if (max <= 0) return TOP;
    time_t e = Clock::now();
    pass_end_ = e;
    // With a maximum of 300 and a pass of 20 seconds, 280 remain; if that is not above the
    // minimum, the gap waits out the minimum instead.
    long long r = static_cast<long long>(max) - static_cast<long long>(e - s);
    if (r > h_.min_cycle_delay()) return timed_wait(r);
    return GAP;
}

DispatchCycle::Next DispatchCycle::gap() {
    h_.processPendingWork();
    h_.performPendingReconfig();
    if (h_.immediate_steps() > 0) return TOP;
    if (h_.take_fastpath_pending()) return TOP;
    // Measured from the end of the pass, so repeated interruptions cannot put off the next one:
    // with a minimum of 10, a wake-up after 4 seconds leaves 6.
    long long w = static_cast<long long>(h_.min_cycle_delay()) - static_cast<long long>(Clock::now() - pass_end_);
    return timed_wait(w);
}

DispatchCycle::Next DispatchCycle::timed_wait(long long seconds) {
    int shown = seconds > INT_MAX ? INT_MAX : (seconds < INT_MIN ? INT_MIN : static_cast<int>(seconds));
    dprintfx(D_SCHED, "Enabling dispatching timer for %d seconds.\n", shown);
    Event& ev = h_.dispatchEvent();
    int armed = c_.arm(timer_ms(seconds), ev);
    if (armed <= 0) return TOP;
    int v = c_.wait(ev);
    c_.cancel();
    // Reset only after the cancel, since a later expiry would leave the event posted for the next
    // wait.
    ev.reset();
    if (h_.stop_cycle()) return TOP;
    dprintfx(D_SCHED, "Dispatching event wait %s.\n", v == 1 ? "was interrupted" : "timed out");
    return v == 1 ? GAP : TOP;
}
