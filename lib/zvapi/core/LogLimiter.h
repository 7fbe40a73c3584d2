// Rate limits for the log lines that outside peers cause (refused requests,
// undecodable records, unknown attributes), so that a flood writes a bounded
// log.
//
//   dprintf_limited(peer, D_ALWAYS, "%s: Refused a request from %s: %s.\n", ...);
//
// Each (peer, format) pair prints at most one line per interval; the lines
// held back are counted, and the next line that prints is preceded by
//   "<n> lines like the following from <peer> suppressed in the last <s> seconds."
// Besides, the limiter prints at most `max_lines` limited lines per interval
// in all (many peers, or forged addresses), and keeps at most `max_peers`
// pairs (beyond that every new pair shares one entry, "other peers").
// Setting a new default printer starts the process's limits afresh.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class LogLimiter {
public:
    static constexpr int DEFAULT_INTERVAL_MS = 60000;
    static constexpr int DEFAULT_MAX_LINES = 100;
    static constexpr size_t DEFAULT_MAX_PEERS = 4096;
    // A limited line is cut after this many bytes (the rest of a peer's
    // long text is dropped, with a note of how much).
    static constexpr int MAX_LINE = 1024;

    explicit LogLimiter(int interval_ms = DEFAULT_INTERVAL_MS, int max_lines = DEFAULT_MAX_LINES,
                        size_t max_peers = DEFAULT_MAX_PEERS);
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // 0 or less turns the limits off: every line prints.
    void set_interval(int ms);
    int interval_ms() const;

    // Prints a dprintfx line unless the limits hold it back; true when it
    // printed. `peer` names the sender (an address; null or "" for none).
    bool print(const char* peer, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    bool vprint(const char* peer, uint64_t flags, int set, int number, const char* fmt, va_list ap)
        __attribute__((format(printf, 6, 0)));

    // Forgets every pair and the line budget (the counts held are dropped);
    // a new default printer does it, so that a new log starts afresh.
    void reset();

    // Lines held back so far, in all.
    uint64_t suppressed_total() const;
    // Pairs kept (for tests).
    size_t entries() const;

    // The process's limiter, used by dprintf_limited.
    static LogLimiter& global();

private:
    struct Entry {
        int64_t since = 0;  // when its last line printed, ms
        bool printed = false;
        int held = 0;       // lines held back since then
    };
    // Decides under the lock; `held` gets the count to report first.
    bool admit(const char* peer, const char* fmt, int& held, std::string& who);

    mutable std::mutex m_;
    int interval_ms_;
    int max_lines_;
    size_t max_peers_;
    std::unordered_map<std::string, Entry> entries_;
    int64_t window_ = 0;  // start of the current interval of the line budget
    int lines_ = 0;       // limited lines printed in it
    uint64_t suppressed_ = 0;
};

// dprintfx through the process's limiter; plain and catalogue forms.
void dprintf_limited(const char* peer, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintf_limited(const char* peer, uint64_t flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
