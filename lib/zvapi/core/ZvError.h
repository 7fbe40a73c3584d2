// ZvError: the library's error object, thrown (as a pointer or a value) and
// filled by request functions; `explain` prints or returns its texts.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class ZvError {
public:
    ZvError() = default;
    explicit ZvError(const char* text);
    // A catalogue message: flags 0x80 with set and number looks the text up
    // in the default printer's catalogue, `fmt` being the default text.
    ZvError(uint64_t flags, int set, int number, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    virtual ~ZvError() = default;

    // Appends a further text (kept in order).
    void add(const char* text);
    void add(uint64_t flags, int set, int number, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    // The texts, joined. With bit 0x1 of `print` they are also printed on the
    // default printer (D_ALWAYS).
    virtual string explain(int print = 0) const;
    // With a severity (kept for the caller; does not change the text).
    string explain(int severity, int print) const;

    int set() const { return set_; }
    int number() const { return number_; }
    int severity() const { return severity_; }
    void setSeverity(int s) { severity_ = s; }
    bool empty() const { return texts_.empty(); }
    const std::vector<string>& texts() const { return texts_; }

private:
    std::vector<string> texts_;
    int set_ = 0;
    int number_ = 0;
    int severity_ = 0;
};
