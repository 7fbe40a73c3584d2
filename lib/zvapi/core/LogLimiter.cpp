/*
 * Decides for each line a peer causes whether it prints or is only counted. vprint tests the flags
 * first, so disabled lines use up no budget, then asks admit, which checks the pair's interval and
 * the shared line budget under m_. The mutex is free again before anything is printed. When a
 * pair's next line is let through, the count admit hands back is printed ahead of it.
 */
#include "zvapi/core/LogLimiter.h"

#include <cstdio>
#include <cstring>

#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

namespace {

int64_t now_ms() { return Clock::steady_us() / 1000; }

const char* const kOthers = "other peers";

}  // namespace

LogLimiter::LogLimiter(int interval_ms, int max_lines, size_t max_peers)
    : interval_ms_(interval_ms), max_lines_(max_lines > 0 ? max_lines : 1),
      max_peers_(max_peers > 0 ? max_peers : 1) {}

void LogLimiter::set_interval(int ms) {
    std::lock_guard<std::mutex> g(m_);
    interval_ms_ = ms;
}

int LogLimiter::interval_ms() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_ms_;
}

// suppressed_ is left alone, so the total runs on across resets.
void LogLimiter::reset() {
    std::lock_guard<std::mutex> g(m_);
    entries_.clear();
    window_ = 0;
    lines_ = 0;
}

uint64_t LogLimiter::suppressed_total() const {
    std::lock_guard<std::mutex> g(m_);
    return suppressed_;
}

size_t LogLimiter::entries() const {
    std::lock_guard<std::mutex> g(m_);
    return entries_.size();
}

bool LogLimiter::admit(const char* peer, const char* fmt, int& held, std::string& who) {
    held = 0;
    who = peer && *peer ? peer : "any peer";
    // The key: the sender and the format's address (one kind of line).
    std::string key = who;
    // A peer name cannot contain a NUL, so different pairs never build the same key.
    key += '\0';
    key.append(reinterpret_cast<const char*>(&fmt), sizeof fmt);
    int64_t now = now_ms();
    std::lock_guard<std::mutex> g(m_);
    if (interval_ms_ <= 0) return true;
    // The budget's window is fixed, not sliding: with the defaults, 100 lines may print at its
    // 59th second and 100 more once it reopens at 60.
    if (now - window_ >= interval_ms_) {
        window_ = now;
        lines_ = 0;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= max_peers_) {
            // Forget the pairs whose interval has passed with nothing held.
            for (auto e = entries_.begin(); e != entries_.end();)
                e = (now - e->second.since >= interval_ms_ && e->second.held == 0) ? entries_.erase(e) : std::next(e);
        }
        if (entries_.size() >= max_peers_) {
            who = kOthers;
            // The shared key still holds the format, so there is one such entry per format, added
            // even when the map is full.
            key = std::string(kOthers) + '\0';
            key.append(reinterpret_cast<const char*>(&fmt), sizeof fmt);
            it = entries_.find(key);
        }
        if (it == entries_.end()) it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    // printed marks a fresh entry, whose since of 0 could otherwise pass for a recent line while
    // the clock is low.
    if ((e.printed && now - e.since < interval_ms_) || lines_ >= max_lines_) {
        e.held++;
        suppressed_++;
        return false;
    }
    held = e.held;
    e.held = 0;
    e.since = now;
    e.printed = true;
    lines_++;
    return true;
}

bool LogLimiter::vprint(const char* peer, uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    if (!dprintf_flag_is_set(flags)) return false;
    int held = 0;
    std::string who;
    if (!admit(peer, fmt, held, who)) return false;
    if (held > 0) {
        // An interval under 1000 ms divides to 0 and is reported as 1 second.
        int secs = interval_ms() / 1000;
        dprintfx(flags & ~D_CATALOG, "%d lines like the following from %s suppressed in the last %d seconds.\n",
                 held, who.c_str(), secs > 0 ? secs : 1);
    }
    if (flags & D_CATALOG) {
        vdprintfx(flags, set, number, fmt, ap);
        return true;
    }
    // A peer's text in the line is cut: the line keeps MAX_LINE bytes.
    char buf[MAX_LINE + 1];
    // n is the full length: for 1500 bytes, buf keeps 1024 and the note says 476 were cut.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return false;
    if (n <= MAX_LINE) {
        // Passed through "%s" so that a percent sign in the peer's text is not read as a format.
        dprintfx(flags, "%s", buf);
    } else {
        // The cut loses the format's final newline, so it is put back.
        bool nl = fmt[0] && fmt[std::strlen(fmt) - 1] == '\n';
        dprintfx(flags, "%s... (%d bytes cut)%s", buf, n - MAX_LINE, nl ? "\n" : "");
    }
    return true;
}

bool LogLimiter::print(const char* peer, uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool rc = vprint(peer, flags & ~D_CATALOG, 0, 0, fmt, ap);
    va_end(ap);
    return rc;
}

LogLimiter& LogLimiter::global() {
    // Never destroyed: threads may log while the process ends.
    static LogLimiter* l = new LogLimiter;
    return *l;
}

void dprintf_limited(const char* peer, uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogLimiter::global().vprint(peer, flags & ~D_CATALOG, 0, 0, fmt, ap);
    va_end(ap);
}

void dprintf_limited(const char* peer, uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogLimiter::global().vprint(peer, flags, set, number, fmt, ap);
    va_end(ap);
}
