// Printers: where dprintfx lines go.
//
// A `Printer` decides whether a line prints (its class mask, its output
// switch), looks catalogue texts up, formats the line and hands the text to
// its printer objects (`PrinterObj`, e.g. `PrinterToFile`). A printer object
// writes one text whole under its own lock. One printer is the default;
// dprintfx writes to it.
//
// Reference counts: printers and printer objects start at 0. A `Printer`
// takes a reference on every object given to it and releases it when it is
// destroyed; `setDefPrinter` holds one on the default printer and
// `getDefPrinter` gives one to its caller (Ref<Printer>::adopt). Both are
// RefCounted without traces: the traces would be printed through them.
#pragma once

#include <nl_types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "zvapi/core/DebugClasses.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"

class Catalog;

// The abstract printer object: no stream; flushing, disabling and the message
// queues do nothing.
class PrinterObj : public RefCounted {
public:
    PrinterObj() = default;
    ~PrinterObj() override = default;

    virtual const char* getName() const { return ""; }
    virtual FILE* get_fp() { return nullptr; }
    virtual int open() { return 0; }
    // Writes one text whole; returns the count written (-1 on failure).
    virtual int dprintfx(const char* text, size_t len) { (void)text; return static_cast<int>(len); }
    int dprintfx(const string& text) { return dprintfx(text.c_str(), static_cast<size_t>(text.length())); }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    virtual void dequeueMsgList() {}
    virtual void printQueues() {}
    // Copies the output to another descriptor: not supported here.
    virtual int dcopy(int fd) { (void)fd; return -1; }

protected:
    uint64_t ref_trace_flags() const override { return 0; }
    std::mutex lock_;
};

class Printer : public RefCounted {
public:
    // A printer over one object with a class mask (D_ALWAYS lines print
    // whatever the mask).
    explicit Printer(PrinterObj* obj, uint64_t mask = D_ALWAYS);
    ~Printer() override;

    // A further object that receives the printed lines whose flags share a
    // bit with `route_mask` (include D_ALWAYS to receive always-lines). The
    // first object receives every printed line.
    void addRoute(PrinterObj* obj, uint64_t route_mask);
    PrinterObj* printerObj() const { return obj_.get(); }

    // Enabled classes.
    uint64_t flags() const { return mask_.load(std::memory_order_relaxed); }
    void set_flags(uint64_t mask);
    void add_flags(uint64_t mask) { set_flags(flags() | mask); }
    void clear_flags(uint64_t mask) { set_flags(flags() & ~mask); }
    // True when a line with these flags would print (or be buffered).
    bool flagIsSet(uint64_t line_flags) const;

    // Output switch. enablePrint gives the previous state (1 on, 0 off).
    int enablePrint(int on = 1);
    void disablePrint() { enablePrint(0); }
    int printEnabled() const { return enabled_.load() ? 1 : 0; }

    // Binds the message catalogue and the program name (%1$s of the
    // catalogue's messages is the caller's argument; the name serves
    // dprintf_command). Returns 0 when the catalogue opened, -1 when the
    // built-in texts will be used.
    int catalog(const char* catfile, const char* progname, int flags = 0);
    nl_catd getCatd() const;
    const char* progName() const { return progname_.c_str(); }
    // Catalogue text of (set, number) whose arguments match `dflt`, or `dflt`.
    const char* catFormat(int set, int number, const char* dflt) const;

    // Buffered lines: the lines of `buffer_mask` classes that are not printed
    // are kept, up to `max_bytes`, oldest dropped first; dumpLogsToFile
    // writes them to the first object. 0 turns buffering off.
    void setLogBuffer(size_t max_bytes, uint64_t buffer_mask);
    // 0 written, -3 buffering off, -4 buffer empty, -1 write failed.
    int dumpLogsToFile();

    // Prints one line (the flags are checked here). Inside a DeferredLines
    // scope of the calling thread the formatted line is held back.
    void vprint(uint64_t line_flags, int set, int number, const char* fmt, va_list ap)
        __attribute__((format(printf, 5, 0)));
    void print(uint64_t line_flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Prints a line already formatted (the flags are checked here).
    void print_text(uint64_t line_flags, const char* text, size_t len);
    // Formats without checking the flags (catalogue lookup when 0x80 is set).
    std::string vformat(uint64_t line_flags, int set, int number, const char* fmt, va_list ap) const
        __attribute__((format(printf, 5, 0)));

    // The default printer without a reference (test for existence only), with
    // a reference (release it), and setting it (null: none).
    static Printer* defPrinter();
    static Printer* getDefPrinter();
    static void setDefPrinter(Printer* p);

protected:
    uint64_t ref_trace_flags() const override { return 0; }

private:
    friend class DeferredLines;
    struct Route {
        Ref<PrinterObj> obj;
        uint64_t mask;
    };
    void emit(uint64_t line_flags, const char* text, size_t len);
    int destination(uint64_t line_flags) const;
    // A formatted line: held back, written or buffered.
    void put_text(uint64_t line_flags, bool printed, const char* text, size_t len);
    void put_text(uint64_t line_flags, bool printed, std::string text);
    // Writes a formatted line (printed) or keeps it in the buffer.
    void deliver(uint64_t line_flags, bool printed, std::string text);
    void refresh_mirror() const;

    Ref<PrinterObj> obj_;
    mutable std::mutex lock_;  // further routes, catalogue, buffer
    std::vector<Route> routes_;
    std::atomic<uint64_t> mask_;
    std::atomic<uint64_t> buffer_mask_{0};
    std::atomic<bool> enabled_{true};
    std::shared_ptr<Catalog> catalog_;
    string progname_;
    size_t buffer_max_ = 0;
    size_t buffer_bytes_ = 0;
    std::deque<std::string> buffer_;
};

// Holds back the lines the calling thread prints while it lives, so that a
// section holding a daemon lock does not wait for the log file (or for the
// other threads writing to it). When the outermost one ends, the lines go to
// the printers they were printed on, in the order they were printed; lines
// of other threads may come before them. A fatal end writes them first.
class DeferredLines {
public:
    DeferredLines();
    ~DeferredLines();
    DeferredLines(const DeferredLines&) = delete;
    DeferredLines& operator=(const DeferredLines&) = delete;
    // The fatal end: writes the calling thread's held lines, whatever the
    // nesting, and holds none from now on.
    static void write_held_and_stop();

private:
    static void write_held();
};

// Gathers the lines the calling thread writes to printer objects while it
// lives, so that a long section printing many lines (a scheduling pass)
// does not make a write to the file of each: a line goes into its object's
// pending text, which is written when it passes 64 kB or holds a line older
// than 50 ms, when a line comes from a thread outside such a scope, and for
// every object written when the outermost scope ends. Lines keep their
// order in the file; a fatal end writes them first.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
    // True inside a scope of the calling thread.
    static bool active();
    // An object that holds pending text of this thread's scope.
    static void note(PrinterObj* obj);
    // Writes every object's pending text of this thread's scope.
    static void flush();
    // The fatal end: flushes and gathers nothing from now on.
    static void flush_and_stop();
};

// The framework's printer kind; behaves as Printer.
class ZvPrinter : public Printer {
public:
    explicit ZvPrinter(PrinterObj* obj, uint64_t mask = D_ALWAYS) : Printer(obj, mask) {}
};
