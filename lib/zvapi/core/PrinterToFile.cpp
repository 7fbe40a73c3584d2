/*
 * Writes log text to streams and files, and keeps a daemon's log stamped and within its size
 * limit. Text passes through dprintfx into put_locked, which writes it at once or, in a LogBatch
 * scope, adds it to the pending text that flush_locked writes later. Stream, pending text and
 * counted size share lock_: dprintfx, flushPrint, open and the destructor take it, and the helpers
 * under them expect it held. open_daemon_log joins a log file object to a printer and hands that
 * over without a reference.
 */
#include "zvapi/core/Clock.h"
#include "zvapi/core/PrinterToFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// Pending text of a LogBatch scope is written once it reaches this size or
// its oldest part this age (checked as lines come).
constexpr size_t kPendingBytes = 64 * 1024;
constexpr int64_t kPendingNs = 50'000'000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The line stamp of a time ("MM/DD HH:MM:SS "), made once a second.
size_t stamp_of(time_t now, char (&out)[32]) {
    // The cache belongs to the thread, so it needs no lock. The copy in `out` has no terminating
    // null; callers must use the returned length.
    thread_local time_t last = -1;
    thread_local char text[32];
    thread_local size_t len = 0;
    if (now != last) {
        struct tm tmv;
        localtime_r(&now, &tmv);
        len = strftime(text, sizeof text, "%m/%d %H:%M:%S ", &tmv);
        last = now;
    }
    std::memcpy(out, text, len);
    return len;
}

}  // namespace

PrinterToFile::PrinterToFile(FILE* fp, const char* name) : fp_(fp), owns_(false), name_(name) {}

PrinterToFile::PrinterToFile(const char* path, const char* mode) : name_(path) {
    int oflags = O_WRONLY | O_CREAT | ((mode && mode[0] == 'w') ? O_TRUNC : O_APPEND);
    fp_ = open_file(path, oflags);
    owns_ = fp_ != nullptr;
}

PrinterToFile::~PrinterToFile() {
    std::lock_guard<std::mutex> g(lock_);
    flush_locked();
    if (owns_ && fp_) std::fclose(fp_);
}

FILE* PrinterToFile::open_file(const char* path, int oflags) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, oflags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, (oflags & O_APPEND) ? "a" : "w");
    if (!fp) {
        // close may overwrite errno, so the reason from fdopen is kept for the caller.
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return fp;
}

bool PrinterToFile::put_locked(const char* text, size_t len) {
    if (LogBatch::active()) {
        const int64_t now = steady_ns();
        if (pending_.empty()) {
            pending_since_ = now;
            // Noted when the text goes from empty to non-empty, so once per filling; the end of
            // the scope flushes the noted objects.
            LogBatch::note(this);
        }
        pending_.append(text, len);
        if (pending_.size() >= kPendingBytes || now - pending_since_ >= kPendingNs) return flush_locked();
        return true;
    }
    // Outside a scope a text goes out at once, after what is pending.
    if (!pending_.empty()) {
        pending_.append(text, len);
        return flush_locked();
    }
    size_t n = std::fwrite(text, 1, len, fp_);
    std::fflush(fp_);
    return n == len;
}

bool PrinterToFile::flush_locked() {
    if (pending_.empty()) return true;
    bool ok = false;
    if (fp_) {
        ok = std::fwrite(pending_.data(), 1, pending_.size(), fp_) == pending_.size();
        std::fflush(fp_);
    }
    // Cleared even when the write failed or no stream is open, so a failing file does not pile up
    // memory; the result tells the caller.
    pending_.clear();
    // A long pass's text is not kept for the next one.
    if (pending_.capacity() > 4 * kPendingBytes) pending_.shrink_to_fit();
    return ok;
}

void PrinterToFile::flushPrint() {
    std::lock_guard<std::mutex> g(lock_);
    flush_locked();
}

int PrinterToFile::dprintfx(const char* text, size_t len) {
    if (!text) return 0;
    std::lock_guard<std::mutex> g(lock_);
    if (!fp_) return -1;
    return put_locked(text, len) ? static_cast<int>(len) : -1;
}

PrinterToLogFile::PrinterToLogFile(const char* path, int64_t max_size, int trunc_on_open)
    : PrinterToFile(static_cast<FILE*>(nullptr), path), max_size_(max_size), trunc_(trunc_on_open) {
    open();
}

int PrinterToLogFile::open() {
    std::lock_guard<std::mutex> g(lock_);
    if (fp_) return 0;
    fp_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | (trunc_ ? O_TRUNC : 0));
    if (!fp_) return -1;
    owns_ = true;
    struct stat st;
    // Rotation renames the file and counts its bytes, which suits only a regular file; a device or
    // pipe is refused.
    if (fstat(fileno(fp_), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(fp_);
        fp_ = nullptr;
        owns_ = false;
        errno = EINVAL;
        return -1;
    }
    // Text from earlier runs counts towards the limit.
    size_ = st.st_size;
    at_line_start_ = true;
    return 0;
}

// Called with lock_ held.
int PrinterToLogFile::rotate() {
    flush_locked();
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
    owns_ = false;
    string old = name_ + ".old";
    if (std::rename(name_.c_str(), old.c_str()) != 0) {
        // Cannot move it aside: start the file over rather than grow it.
        fp_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    } else {
        // O_EXCL makes the open fail if the name reappeared since the rename. On failure size_
        // keeps its value, so a later line over the limit tries the rotation again.
        fp_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
    }
    if (!fp_) return -1;
    owns_ = true;
    size_ = 0;
    return 0;
}

// The limit is tested on the stamped text: with a limit of 65536 and 65500 bytes in the file, 40
// more would make 65540, so the file is rotated first. An empty file takes a text of whatever
// length, since rotating it would gain nothing.
int PrinterToLogFile::dprintfx(const char* text, size_t len) {
    if (!text || len == 0) return 0;
    // Stamp every line start.
    char stamp[32];
    const size_t slen = stamp_of(Clock::now(), stamp);

    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    out.reserve(len + slen + 8);
    // Carries over from the previous call, as a text may end in mid-line: "a\nb" gets two stamps
    // and leaves `start` false, so a following "c\n" continues the line of b without a stamp.
    bool start = at_line_start_;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        if (start) out.append(stamp, slen);
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl + 1 : end;
        out.append(p, static_cast<size_t>(stop - p));
        start = nl != nullptr;
        p = stop;
    }
    // The size counts pending text: a rotation writes it to the old file first.
    if (max_size_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(out.size()) > max_size_) rotate();
    if (!fp_) return -1;
    const bool ok = put_locked(out.data(), out.size());
    if (ok) size_ += static_cast<int64_t>(out.size());
    at_line_start_ = start;
    return ok ? static_cast<int>(len) : -1;
}

ZvPrinter* open_daemon_log(const DaemonLogSettings& s, string* error) {
    auto fail = [&](const char* why) -> ZvPrinter* {
        if (error) *error = why;
        return nullptr;
    };
    if (s.file.empty()) return fail("no log file name");
    string path;
    // A name with a slash is used as it stands, and the configured directory is ignored.
    if (s.file.find('/') >= 0) {
        path = s.file;
    } else {
        if (s.directory.empty()) return fail("no log directory");
        path = s.directory;
        if (!path.ends_with("/")) path += "/";
        path += s.file;
    }
    // No parent-directory steps out of the configured place.
    if (path.str() == ".." || path.starts_with("../") || path.contains("/../") || path.ends_with("/.."))
        return fail("log file name contains \"..\"");
    // The object's count is still 0 until a printer takes it, which is why the failure path below
    // deletes it directly.
    auto* obj = new PrinterToLogFile(path.c_str(), s.max_size, s.trunc_on_open);
    if (!obj->isOpen()) {
        string why = string::format("cannot open log file %s: %s", path.c_str(), std::strerror(errno));
        delete obj;
        if (error) *error = why;
        return nullptr;
    }
    // D_ALWAYS is added whatever the debug setting says. The printer takes its own reference on
    // obj, which ends this function's charge of it.
    auto* p = new ZvPrinter(obj, D_ALWAYS | parse_debug_classes(s.debug.c_str()));
    if (s.buffer_size > 0) {
        uint64_t bm = s.buffer_debug.empty() ? D_ALL : parse_debug_classes(s.buffer_debug.c_str());
        p->setLogBuffer(static_cast<size_t>(s.buffer_size), bm);
    }
    return p;
}
