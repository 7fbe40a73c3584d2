// The record file of a stand-in daemon: lines appended by any thread, and
// the bound port written beside it (RECORD_FILE.port) once it listens.
#pragma once

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace standin {

inline std::string& record_path() {
    static std::string p;
    return p;
}

inline void write_file(const std::string& path, const std::string& text, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0600);
    if (fd < 0) return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

inline void append_line(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    write_file(record_path(), line, O_APPEND);
}

// The stand-in startd's notice to the stand-in schedd that a machine was
// flushed (its name): the steps running there are vacated, as a startd's
// flush vacates them. Between the stand-ins only.
constexpr int MACHINE_FLUSHED = 241;

inline void write_port(int port) { write_file(record_path() + ".port", std::to_string(port) + "\n", O_TRUNC); }

}  // namespace standin
