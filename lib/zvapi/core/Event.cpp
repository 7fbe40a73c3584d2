/*
 * Posts and waits meet under m_, while user_lock_ is taken here only by reset, and always before
 * m_.
 */
#include "zvapi/core/Event.h"

void Event::do_post(int value) {
    std::lock_guard<std::mutex> g(m_);
    posted_ = true;
    value_ = value;
    gen_++;
    cv_.notify_all();
}

int Event::post_if_clear(int value) {
    std::lock_guard<std::mutex> g(m_);
    if (posted_) return 0;
    posted_ = true;
    value_ = value;
    gen_++;
    cv_.notify_all();
    return 1;
}

int Event::wait() {
    std::unique_lock<std::mutex> g(m_);
    // A post wakes the waiters even when the mark is cleared before they run.
    const unsigned long gen = gen_;
    // If gen_ was 4 on entry, a do_post followed by clear leaves posted_ false but gen_ at 5, so
    // the waiter still returns.
    cv_.wait(g, [&] { return posted_ || gen_ != gen; });
    return value_;
}

void Event::reset() {
    // This mutex is not recursive: a thread that holds the event's lock must give it up before
    // calling reset.
    std::lock_guard<std::mutex> u(user_lock_);
    std::lock_guard<std::mutex> g(m_);
    if (!posted_) {
        value_ = 0;
        gen_++;
        cv_.notify_all();
    }
    posted_ = false;
}

void Event::clear() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = false;
}

bool Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

int Event::value() const {
    std::lock_guard<std::mutex> g(m_);
    return value_;
}
