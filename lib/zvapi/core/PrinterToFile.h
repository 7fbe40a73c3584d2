// Printer objects over streams and files, and daemon log files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zvapi/core/Printer.h"
#include "zvapi/core/String.h"

// Writes to an open stream: every text whole, flushed at once, or gathered
// with the others of a LogBatch scope and written with them.
class PrinterToFile : public PrinterObj {
public:
    // Over a stream the caller keeps open (never closed here).
    PrinterToFile(FILE* fp, const char* name);
    // Opens `path` for appending ("a") or truncating ("w"); the file is
    // created with mode 0600 and a symbolic link is refused. isOpen() tells
    // whether it worked.
    PrinterToFile(const char* path, const char* mode);
    ~PrinterToFile() override;

    const char* getName() const override { return name_.c_str(); }
    FILE* get_fp() override { return fp_; }
    bool isOpen() const { return fp_ != nullptr; }
    int dprintfx(const char* text, size_t len) override;
    using PrinterObj::dprintfx;
    // Writes the pending text of a LogBatch scope.
    void flushPrint() override;
    int dcopy(int) override { return -1; }

protected:
    // Writes a text, or keeps it pending inside a LogBatch scope. Called
    // with lock_ held; false when a write failed.
    bool put_locked(const char* text, size_t len);
    bool flush_locked();
    // Opens `path` with the given open(2) flags (O_NOFOLLOW, O_CLOEXEC and
    // mode 0600 added); null on failure, errno set.
    static FILE* open_file(const char* path, int oflags);

    FILE* fp_ = nullptr;
    bool owns_ = false;
    string name_;
    std::string pending_;
    int64_t pending_since_ = 0;  // steady-clock ns of the oldest pending text
};

class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout() : PrinterToFile(stdout, "stdout") {}
    int open() override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr() : PrinterToFile(stderr, "stderr") {}
    int open() override { return 0; }
};

// A daemon's log file: lines stamped with the local time ("MM/DD HH:MM:SS "),
// the file moved to "<file>.old" when the next line would take it past the
// size limit, and a fresh file started.
class PrinterToLogFile : public PrinterToFile {
public:
    // max_size <= 0: no limit. trunc_on_open empties the file when opened.
    PrinterToLogFile(const char* path, int64_t max_size, int trunc_on_open);

    int open() override;  // 0 or -1 (errno set); called by the constructor
    int dprintfx(const char* text, size_t len) override;
    using PrinterObj::dprintfx;
    int64_t size() const { return size_; }
    const char* path() const { return name_.c_str(); }

private:
    int rotate();

    int64_t max_size_;
    int trunc_;
    int64_t size_ = 0;
    bool at_line_start_ = true;
};

struct DaemonLogSettings {
    string directory;          // the daemon's configured log directory
    string file;               // log file; a name without '/' goes into directory
    string debug;              // debug setting (DebugClasses.h)
    int64_t max_size = 65536;  // bytes before rotation; <= 0 no limit
    int64_t buffer_size = 0;   // bytes of buffered (unprinted) lines; 0 none
    string buffer_debug;       // classes that are buffered; empty: every class
    int trunc_on_open = 0;
};

// Builds the daemon's log printer (not yet the default). Null with a reason in
// `error` when the file cannot be opened or its name is refused.
ZvPrinter* open_daemon_log(const DaemonLogSettings& settings, string* error = nullptr);
