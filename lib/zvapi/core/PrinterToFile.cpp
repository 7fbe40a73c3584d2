#include "zvapi/core/Clock.h"
#include "zvapi/core/PrinterToFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

PrinterToFile::PrinterToFile(FILE* fp, const char* name) : fp_(fp), owns_(false), name_(name) {}

PrinterToFile::PrinterToFile(const char* path, const char* mode) : name_(path) {
    int oflags = O_WRONLY | O_CREAT | ((mode && mode[0] == 'w') ? O_TRUNC : O_APPEND);
    fp_ = open_file(path, oflags);
    owns_ = fp_ != nullptr;
}

PrinterToFile::~PrinterToFile() {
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
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return fp;
}

int PrinterToFile::dprintfx(const char* text, size_t len) {
    if (!text) return 0;
    std::lock_guard<std::mutex> g(lock_);
    if (!fp_) return -1;
    size_t n = std::fwrite(text, 1, len, fp_);
    std::fflush(fp_);
    return n == len ? static_cast<int>(n) : -1;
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
    if (fstat(fileno(fp_), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(fp_);
        fp_ = nullptr;
        owns_ = false;
        errno = EINVAL;
        return -1;
    }
    size_ = st.st_size;
    at_line_start_ = true;
    return 0;
}

// Called with lock_ held.
int PrinterToLogFile::rotate() {
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
    owns_ = false;
    string old = name_ + ".old";
    if (std::rename(name_.c_str(), old.c_str()) != 0) {
        // Cannot move it aside: start the file over rather than grow it.
        fp_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    } else {
        fp_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
    }
    if (!fp_) return -1;
    owns_ = true;
    size_ = 0;
    return 0;
}

int PrinterToLogFile::dprintfx(const char* text, size_t len) {
    if (!text || len == 0) return 0;
    // Stamp every line start.
    char stamp[32];
    time_t now = Clock::now();
    struct tm tmv;
    localtime_r(&now, &tmv);
    size_t slen = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);

    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    out.reserve(len + slen + 8);
    bool start = at_line_start_;
    for (size_t i = 0; i < len; ++i) {
        if (start) out.append(stamp, slen);
        out += text[i];
        start = text[i] == '\n';
    }
    if (max_size_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(out.size()) > max_size_) rotate();
    if (!fp_) return -1;
    size_t n = std::fwrite(out.data(), 1, out.size(), fp_);
    std::fflush(fp_);
    size_ += static_cast<int64_t>(n);
    at_line_start_ = start;
    return n == out.size() ? static_cast<int>(len) : -1;
}

ZvPrinter* open_daemon_log(const DaemonLogSettings& s, string* error) {
    auto fail = [&](const char* why) -> ZvPrinter* {
        if (error) *error = why;
        return nullptr;
    };
    if (s.file.empty()) return fail("no log file name");
    string path;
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
    auto* obj = new PrinterToLogFile(path.c_str(), s.max_size, s.trunc_on_open);
    if (!obj->isOpen()) {
        string why = string::format("cannot open log file %s: %s", path.c_str(), std::strerror(errno));
        delete obj;
        if (error) *error = why;
        return nullptr;
    }
    auto* p = new ZvPrinter(obj, D_ALWAYS | parse_debug_classes(s.debug.c_str()));
    if (s.buffer_size > 0) {
        uint64_t bm = s.buffer_debug.empty() ? D_ALL : parse_debug_classes(s.buffer_debug.c_str());
        p->setLogBuffer(static_cast<size_t>(s.buffer_size), bm);
    }
    return p;
}
