#include "zvapi/core/Log.h"

#include <cstdarg>
#include <cstdio>

namespace zvlog {
std::atomic<uint64_t> enabled_mask{0};
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
    if (!dprintf_flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int, int, const char* fmt, ...) {
    if (!dprintf_flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

int dprintfToBuf(string& buf, uint64_t, const char* fmt, ...) {
    char tmp[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    buf = tmp;
    return buf.length();
}

int dprintfToBuf(string& buf, uint64_t, int, int, const char* fmt, ...) {
    char tmp[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    buf = tmp;
    return buf.length();
}
