// Checks that a line a peer can cause goes through the process's log
// limiter: many repeats print it once, and the next one after the interval
// prints it again after the count of the lines held back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/LogLimiter.h"

namespace coretest {

// `once` makes the peer cause `line` one time; `peer` is the name the
// limiter knows the peer by.
inline ::testing::AssertionResult floods_limited(const std::function<void()>& once, const std::string& line,
                                                 const std::string& peer, int n = 500) {
    LogCapture log;
    for (int i = 0; i < n; i++) once();
    size_t first = log.count(line);
    LogLimiter& lim = LogLimiter::global();
    int saved = lim.interval_ms();
    lim.set_interval(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    once();
    lim.set_interval(saved);
    std::string summary = std::to_string(n - 1) + " lines like the following from " + peer + " suppressed";
    std::string text = log.text();
    size_t at = text.find(summary);
    if (first != 1 || log.count(line) != 2 || at == std::string::npos || text.find(line, at) == std::string::npos)
        return ::testing::AssertionFailure() << first << " line(s) after " << n << " repeats, " << log.count(line)
                                             << " after the interval; wanted 1, 2 and \"" << summary
                                             << "\" before the second:\n"
                                             << text.substr(0, 4000);
    return ::testing::AssertionSuccess();
}

}  // namespace coretest
