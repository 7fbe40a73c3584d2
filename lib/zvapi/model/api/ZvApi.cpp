/*
 * Helpers for the command line tools: parsing job-step identifiers, normalising host names, and
 * keeping the library's last error. The local host name is looked up once and then serves as the
 * default host of identifiers. The last error is one process-wide object behind a mutex, handed
 * over by pointer.
 */
#include "zvapi/model/api/ZvApi.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "zvapi/core/ZvError.h"

namespace {

// A decimal number of 1 to 10 digits that fits in 32 bits; -1 otherwise.
long parse_number(const char* s, size_t n) {
    // The digit limit bounds the value before it is compared with INT32_MAX; an empty part, as
    // between two dots, is refused too.
    if (n == 0 || n > 10) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v > INT32_MAX ? -1 : v;
}

}  // namespace

const char* zv_local_hostname() {
    static char name[256];
    static std::once_flag once;
    std::call_once(once, [] {
        if (gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
        name[sizeof name - 1] = '\0';
    });
    return name;
}

PROC_ID* ConvertToProcId(const char* text) {
    thread_local PROC_ID id;
    if (!text || !*text) return nullptr;
    size_t len = std::strlen(text);

    // The last one or two dot-separated parts are numbers; what stands before
    // them is the host.
    const char* last_dot = std::strrchr(text, '.');
    long last = last_dot ? parse_number(last_dot + 1, len - (last_dot + 1 - text))
                         : parse_number(text, len);
    if (last < 0) return nullptr;

    long job = last, step = -1;
    const char* host_end = last_dot;   // null: no host given
    if (last_dot) {
        const char* prev_dot = nullptr;
        for (const char* p = last_dot - 1; p >= text; --p)
            if (*p == '.') { prev_dot = p; break; }
        const char* start = prev_dot ? prev_dot + 1 : text;
        long before = parse_number(start, static_cast<size_t>(last_dot - start));
        // For cm1.site.12.3 the part before the last dot is 12, giving job 12, step 3 and host
        // cm1.site. For node5.12 that part is no number, so 12 is the job, step stays -1 and the
        // host is node5. For 12.3 there is no earlier dot, so host_end becomes null and the local
        // host is used.
        if (before >= 0) {
            job = before;
            step = last;
            host_end = prev_dot;
        }
    }
    if (job <= 0) return nullptr;

    const char* host = zv_local_hostname();
    size_t host_len = std::strlen(host);
    if (host_end) {
        host = text;
        host_len = static_cast<size_t>(host_end - text);
    }
    // Catches .5, whose host is empty, and a..5, whose host would be "a." with a stray dot.
    if (host_len == 0 || host_len > 255 || host[host_len - 1] == '.') return nullptr;

    char* h = static_cast<char*>(std::malloc(host_len + 1));
    if (!h) return nullptr;
    std::memcpy(h, host, host_len);
    h[host_len] = '\0';
    id.job = static_cast<int32_t>(job);
    id.step = static_cast<int32_t>(step);
    id.host = h;
    return &id;
}

void adjustHostName(string& name) {
    name.strip();
    // Runs after the strip so that a dot before trailing blanks is found; a name that is just "."
    // is left alone.
    if (name.length() > 1 && name[name.length() - 1] == '.') name = name.substr(0, name.length() - 1);
    name.to_lower();
}

int nls_verify_string(const char*, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
        if (*p > 0x7f) return 1;
    return 0;
}

namespace {
std::mutex last_error_lock;
std::unique_ptr<ZvError> last_error;
}  // namespace

void zv_set_last_error(ZvError* err) {
    std::lock_guard<std::mutex> g(last_error_lock);
    last_error.reset(err);
}

// The pointer stays owned by the library and is valid only until the next zv_set_last_error, or a
// zv_error call that takes the stored error.
ZvError* zv_last_error() {
    std::lock_guard<std::mutex> g(last_error_lock);
    return last_error.get();
}

int zv_error(ZvError** err, int mode) {
    std::unique_ptr<ZvError> e;
    if (err && *err) {
        e.reset(*err);
        *err = nullptr;
    } else {
        std::lock_guard<std::mutex> g(last_error_lock);
        // Moving the error out clears the stored one and lets explain run without the lock; the
        // object is deleted on return.
        e = std::move(last_error);
    }
    if (!e || e->empty()) return 0;
    e->explain(mode);
    return 1;
}
