// Logging: dprintfx and the debug classes.
//
//   dprintfx(flags, fmt, ...)                  plain message
//   dprintfx(flags | 0x80, set, number, fmt, ...) catalogue message; fmt is the
//                                              built-in default text
//
// Bit 0x1 always prints; other bits are debug classes that print only when
// enabled. A disabled line is refused before anything is formatted.
#pragma once

#include <atomic>
#include <cstdint>

#include "zvapi/core/String.h"

namespace zvlog {
// Debug classes enabled on the default printer (0x1 is always treated as on).
extern std::atomic<uint64_t> enabled_mask;
}  // namespace zvlog

constexpr uint64_t D_ALWAYS = 0x1;
constexpr uint64_t D_ERROR = 0x2;
constexpr uint64_t D_LOCK = 0x20;
constexpr uint64_t D_STREAM = 0x40;
constexpr uint64_t D_CATALOG = 0x80;
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;

// True when a line with these flags would print.
inline bool dprintf_flag_is_set(uint64_t flags) {
    uint64_t classes = flags & ~D_CATALOG;
    return (classes & D_ALWAYS) ||
           (classes & zvlog::enabled_mask.load(std::memory_order_relaxed)) != 0;
}

void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats like dprintfx into `buf` (replacing its text) whether or not the
// flags are enabled; returns the length.
int dprintfToBuf(string& buf, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int dprintfToBuf(string& buf, uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
