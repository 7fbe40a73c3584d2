#include "zvapi/core/Clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Longest single wait in real mode; the waiter looks again then.
constexpr int64_t kMaxRealWaitUs = 3600LL * 1000000;

int64_t system_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t monotonic_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

struct ClockState {
    std::mutex m;
    std::condition_variable changed;  // a waiter's state changed
    std::vector<ClockWaiter*> waiters;
    std::mutex advancing;  // one advance at a time
    std::atomic<bool> sim{false};
    std::atomic<int64_t> wall_us{0};    // simulated
    std::atomic<int64_t> steady_us{0};  // simulated
    // Added to the system's monotonic clock, so that the due times' clock
    // does not go back after simulated time ran ahead.
    std::atomic<int64_t> offset_us{0};

    static ClockState& get() {
        // Never destroyed: timer threads use it until the process ends.
        static ClockState* s = new ClockState;
        return *s;
    }

    int64_t steady() const { return sim ? steady_us.load() : monotonic_us() + offset_us.load(); }

    // Marks the waiters that `pick` chooses as running and wakes them;
    // called with g held, returns with it held.
    template <class Pick>
    void wake(std::unique_lock<std::mutex>& g, Pick pick) {
        std::vector<ClockWaiter*> woken;
        for (ClockWaiter* w : waiters)
            if (w->state_ == ClockWaiter::WAITING && pick(w)) {
                w->state_ = ClockWaiter::RUNNING;
                w->in_use_++;
                woken.push_back(w);
            }
        if (woken.empty()) return;
        g.unlock();
        // Through the waiter's mutex: a waiter that saw the old time is
        // inside its wait before the notify.
        for (ClockWaiter* w : woken) {
            { std::lock_guard<std::mutex> l(w->m_); }
            w->cv_.notify_all();
        }
        g.lock();
        for (ClockWaiter* w : woken) w->in_use_--;
        changed.notify_all();
    }

    // Waits until no waiter is running; g held.
    void settle(std::unique_lock<std::mutex>& g) {
        changed.wait(g, [this] {
            return std::none_of(waiters.begin(), waiters.end(),
                                [](ClockWaiter* w) { return w->state_ == ClockWaiter::RUNNING; });
        });
    }

    // Simulated time moves to steady time t (never back); g held.
    void move_to(int64_t t) {
        int64_t now = steady_us.load();
        if (t <= now) return;
        wall_us += t - now;
        steady_us = t;
    }

    bool advance(int64_t dt) {
        std::lock_guard<std::mutex> one(advancing);
        std::unique_lock<std::mutex> g(m);
        if (!sim) return false;
        settle(g);
        int64_t now = steady_us.load();
        int64_t target = dt > 0 && now > INT64_MAX - 1 - dt ? INT64_MAX - 1 : now + std::max<int64_t>(dt, 0);
        for (;;) {
            ClockWaiter* first = nullptr;
            for (ClockWaiter* w : waiters)
                if (w->state_ == ClockWaiter::WAITING && w->due_ <= target && (!first || w->due_ < first->due_)) first = w;
            if (!first) break;
            move_to(first->due_);
            int64_t at = steady_us.load();
            wake(g, [at](ClockWaiter* w) { return w->due_ <= at; });
            settle(g);
        }
        move_to(target);
        return true;
    }

    int waiting_for_due() {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(std::count_if(waiters.begin(), waiters.end(), [](ClockWaiter* w) {
            return w->state_ == ClockWaiter::WAITING && w->due_ != Clock::NO_DUE;
        }));
    }

    // A change of mode: every waiter with a due time waits again.
    void rewait(std::unique_lock<std::mutex>& g) {
        wake(g, [](ClockWaiter* w) { return w->due_ != Clock::NO_DUE; });
        settle(g);
    }
};

int Clock::waiting_for_due() { return ClockState::get().waiting_for_due(); }

time_t Clock::now() {
    ClockState& s = ClockState::get();
    // time() itself in real mode: it may lag the fine clock by a tick, and
    // programs beside the daemon read it.
    return s.sim ? static_cast<time_t>(floor_div(s.wall_us.load(), 1000000)) : ::time(nullptr);
}

int64_t Clock::now_us() {
    ClockState& s = ClockState::get();
    return s.sim ? s.wall_us.load() : system_us();
}

timeval Clock::timeofday() {
    int64_t us = now_us();
    timeval tv;
    tv.tv_sec = static_cast<time_t>(floor_div(us, 1000000));
    tv.tv_usec = static_cast<suseconds_t>(us - static_cast<int64_t>(tv.tv_sec) * 1000000);
    return tv;
}

int64_t Clock::steady_us() { return ClockState::get().steady(); }

void Clock::set_simulated(time_t t) {
    constexpr int64_t lim = INT64_MAX / 1000000;
    int64_t s = t > lim ? lim : t < -lim ? -lim : static_cast<int64_t>(t);
    set_simulated_us(s * 1000000);
}

void Clock::set_simulated_us(int64_t us) {
    ClockState& s = ClockState::get();
    std::unique_lock<std::mutex> g(s.m);
    s.wall_us = us;
    if (s.sim) return;
    s.steady_us = s.steady();
    s.sim = true;
    s.rewait(g);
}

bool Clock::advance(std::chrono::microseconds dt) { return ClockState::get().advance(dt.count()); }

void Clock::set_real() {
    ClockState& s = ClockState::get();
    std::unique_lock<std::mutex> g(s.m);
    if (!s.sim) return;
    int64_t ahead = s.steady_us.load() - (monotonic_us() + s.offset_us.load());
    if (ahead > 0) s.offset_us += ahead;
    s.sim = false;
    s.rewait(g);
}

bool Clock::simulated() { return ClockState::get().sim; }

void Clock::sleep_for(std::chrono::microseconds d) {
    if (d.count() <= 0) return;
    std::mutex m;
    std::condition_variable cv;
    ClockWaiter w(m, cv);
    std::unique_lock<std::mutex> g(m);
    int64_t now = steady_us();
    int64_t due = now > INT64_MAX - 1 - d.count() ? INT64_MAX - 1 : now + d.count();
    while (steady_us() < due) w.wait_until(g, due);
}

ClockWaiter::ClockWaiter(std::mutex& m, std::condition_variable& cv) : m_(m), cv_(cv) {
    ClockState& s = ClockState::get();
    std::lock_guard<std::mutex> g(s.m);
    s.waiters.push_back(this);
}

ClockWaiter::~ClockWaiter() {
    ClockState& s = ClockState::get();
    std::unique_lock<std::mutex> g(s.m);
    s.changed.wait(g, [this] { return in_use_ == 0; });
    s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), this));
    s.changed.notify_all();
}

void ClockWaiter::wait_until(std::unique_lock<std::mutex>& g, int64_t due) {
    ClockState& s = ClockState::get();
    {
        std::lock_guard<std::mutex> l(s.m);
        state_ = WAITING;
        due_ = due;
        s.changed.notify_all();
    }
    if (s.sim) {
        if (due == Clock::NO_DUE || s.steady() < due) cv_.wait(g);
    } else if (due == Clock::NO_DUE) {
        cv_.wait(g);
    } else {
        int64_t left = due - s.steady();
        if (left > 0) cv_.wait_for(g, std::chrono::microseconds(std::min(left, kMaxRealWaitUs)));
    }
    std::lock_guard<std::mutex> l(s.m);
    state_ = RUNNING;
}

void ClockWaiter::notify() {
    ClockState& s = ClockState::get();
    {
        std::lock_guard<std::mutex> l(s.m);
        if (state_ == WAITING) state_ = RUNNING;
    }
    cv_.notify_all();
}

void ClockWaiter::starting() {
    ClockState& s = ClockState::get();
    std::lock_guard<std::mutex> l(s.m);
    state_ = RUNNING;
}

void ClockWaiter::idle() {
    ClockState& s = ClockState::get();
    std::lock_guard<std::mutex> l(s.m);
    state_ = IDLE;
    s.changed.notify_all();
}
