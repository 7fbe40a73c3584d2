// Small helpers shared by the wire layer.
#pragma once

#include "zvapi/core/String.h"

// The program's short name, used in user-visible messages.
const char* net_program_name();
void set_net_program_name(const char* name);

// Fatal internal inconsistency: logs the text with its source and line
// and ends the process.
[[noreturn]] void net_fatal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define NET_FATAL(...) net_fatal(__FILE__, __LINE__, __VA_ARGS__)

#include <chrono>
#include <mutex>

// Lets at most one line of a kind through per interval (lines that peers
// cause); the line that passes tells how many were held back before it.
class LineLimiter {
public:
    explicit LineLimiter(int interval_ms) : interval_(std::chrono::milliseconds(interval_ms)) {}
    // True: write the line now; `held_back` is the count held back since the
    // last line written.
    bool pass(int& held_back) {
        std::lock_guard<std::mutex> g(m_);
        auto now = std::chrono::steady_clock::now();
        if (written_ && now - last_ < interval_) {
            held_back_++;
            return false;
        }
        written_ = true;
        last_ = now;
        held_back = held_back_;
        held_back_ = 0;
        return true;
    }

private:
    std::mutex m_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
    int held_back_ = 0;
};
