// Captures the log lines of the process during a test.
#pragma once

#include <string>

#include "zvapi/core/CoreTestSupport.h"

// Installs a capturing default printer with the given classes for its life.
class LogCapture {
public:
    explicit LogCapture(uint64_t mask = D_ALWAYS) : guard_(mask | D_ALWAYS) {}
    std::string text() { return guard_.capture()->all(); }
    void clear() { guard_.capture()->clear(); }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }

private:
    coretest::CaptureDefault guard_;
};
