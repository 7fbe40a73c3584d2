#include "zvapi/net/NetCommon.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "zvapi/core/Log.h"

namespace {
std::mutex name_lock;
string program_name("zorv");
}  // namespace

const char* net_program_name() {
    std::lock_guard<std::mutex> g(name_lock);
    return program_name.c_str();
}

void set_net_program_name(const char* name) {
    std::lock_guard<std::mutex> g(name_lock);
    const char* slash = name ? std::strrchr(name, '/') : nullptr;
    program_name = slash ? slash + 1 : (name ? name : "");
}

void net_fatal(const char* file, int line, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s: %s (file %s, line %d)\n", net_program_name(), buf, file, line);
    std::fflush(nullptr);
    _exit(1);
}
