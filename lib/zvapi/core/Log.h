// Logging: dprintfx and the debug classes.
//
//   dprintfx(flags, fmt, ...)                     plain message
//   dprintfx(flags | 0x80, set, number, fmt, ...) catalogue message; fmt is the
//                                                 built-in default text
//
// Bit 0x1 always prints; other bits are debug classes (DebugClasses.h) that
// print only when enabled on the default printer. A disabled line is refused
// before anything is formatted. Formats may use positional forms ("%1$s").
// Lines go to the default printer (Printer.h); with none, nothing prints.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zvapi/core/DebugClasses.h"
#include "zvapi/core/String.h"

namespace zvlog {
// Classes that print on the default printer right now (mirror of its masks;
// 0 when there is none or its output is off). 0x1 is treated as always on.
extern std::atomic<uint64_t> enabled_mask;
}  // namespace zvlog

// True when a line with these flags would print.
inline bool dprintf_flag_is_set(uint64_t flags) {
    uint64_t classes = flags & ~D_CATALOG;
    return (classes & D_ALWAYS) ||
           (classes & zvlog::enabled_mask.load(std::memory_order_relaxed)) != 0;
}

// The printing forms of dprintfx: the flags are tested again inside.
void dprintfx_print(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx_print(uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#if defined(__GNUC__) && !defined(__clang__)
// With GCC the flags are tested where the line is, so that a disabled line
// costs a load and a test instead of a variadic call (the arguments are
// still evaluated, as for any call).
__attribute__((always_inline, format(printf, 2, 3))) inline void dprintfx(uint64_t flags, const char* fmt, ...) {
    if (dprintf_flag_is_set(flags)) dprintfx_print(flags, fmt, __builtin_va_arg_pack());
}
__attribute__((always_inline, format(printf, 4, 5))) inline void dprintfx(uint64_t flags, int set, int number,
                                                                           const char* fmt, ...) {
    if (dprintf_flag_is_set(flags)) dprintfx_print(flags, set, number, fmt, __builtin_va_arg_pack());
}
#else
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#endif
// dprintfx that tests the flags before the arguments are evaluated, for
// lines on hot paths (nothing is computed when the line would not print).
#define DPRINTF_IF(flags, ...) (dprintf_flag_is_set(flags) ? dprintfx((flags), __VA_ARGS__) : (void)0)
// A line already formatted (`len` bytes, the line's end included), for hot
// lines built without a format; the flags are tested first.
void dprintfx_text(uint64_t flags, const char* text, size_t len);
// va_list forms.
void vdprintfx(uint64_t flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void vdprintfx(uint64_t flags, int set, int number, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// The framework's trace hook for outside libraries: a plain line of `flags`.
void vvdprintf(uint64_t flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Formats like dprintfx into `buf` (replacing its text) whether or not the
// flags are enabled; returns the length. Catalogue texts come from the
// default printer's catalogue.
int dprintfToBuf(string& buf, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int dprintfToBuf(string& buf, uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The program name bound to the default printer's catalogue ("" when none).
const char* dprintf_command();

namespace zvlog {
// printf into a std::string; never fails (a bad format gives "").
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
}  // namespace zvlog
