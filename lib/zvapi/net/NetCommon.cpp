#include "zvapi/net/NetCommon.h"

#include <cstdarg>
#include <mutex>

#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {
std::mutex name_lock;
string program_name;
}  // namespace

const char* net_program_name() {
    {
        std::lock_guard<std::mutex> g(name_lock);
        if (!program_name.empty()) return program_name.c_str();
    }
    return dprintf_command();
}

void set_net_program_name(const char* name) {
    std::lock_guard<std::mutex> g(name_lock);
    const char* slash = name ? std::strrchr(name, '/') : nullptr;
    program_name = slash ? slash + 1 : (name ? name : "");
}

void net_fatal(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = zvlog::vformat(fmt, ap);
    va_end(ap);
    zvexcept_at(file, line, 1, "%s", text.c_str());
}
