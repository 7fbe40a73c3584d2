/*
 * Takes a line from its flags to the printer's outputs. destination picks printing, buffering or
 * neither, vprint formats, and put_text either keeps the text in the thread's held lines or passes
 * it on, to be written or buffered under lock_. DeferredLines and LogBatch are per-thread scopes
 * that count their nesting and act when the outermost one ends. The default printer and the mask
 * mirrored from it are guarded by def_lock, and a change to a printer's masks must end in
 * refresh_mirror, or dprintfx goes on testing the old ones.
 */
#include "zvapi/core/Printer.h"

#include "zvapi/core/Catalog.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/PrinterToFile.h"

namespace {

std::mutex def_lock;
Printer* def_printer = nullptr;
// Set also by setDefPrinter(nullptr), so that a default removed on purpose is not made again by
// ensure_default.
bool def_initialized = false;

// Mirrors the default printer's classes into the mask that dprintfx tests
// before it formats anything. Called with def_lock held.
void store_mirror(const Printer* p, uint64_t printed, uint64_t buffered, bool on) {
    if (p != def_printer) return;
    // Buffered classes count too; otherwise dprintfx would refuse their lines before they reached
    // the buffer.
    zvlog::enabled_mask.store(on ? (printed | buffered) : 0, std::memory_order_relaxed);
}

// Until a program sets its own, the default printer writes always-lines to
// standard error.
void ensure_default() {
    if (def_initialized) return;
    def_initialized = true;
    auto* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    // The reference held by def_printer itself, which setDefPrinter drops when it replaces the
    // printer.
    p->get_ref();
    def_printer = p;
    zvlog::enabled_mask.store(0, std::memory_order_relaxed);
}

// The lines a thread holds back, and how many DeferredLines scopes it is in.
struct HeldLine {
    // Keeps the printer alive until the line is written.
    Ref<Printer> printer;
    uint64_t flags;
    // Settled when the line was made; a mask change before it is written does not alter it.
    bool printed;
    std::string text;
};
struct HeldLines {
    int depth = 0;
    std::vector<HeldLine> lines;
};
thread_local HeldLines held;

// The scope of a thread's gathered lines: its depth and the objects that hold
// pending text of it.
struct BatchScope {
    int depth = 0;
    std::vector<Ref<PrinterObj>> objects;
};
thread_local BatchScope batch;

}  // namespace

Printer::Printer(PrinterObj* obj, uint64_t mask) : obj_(obj, "Printer"), mask_(mask) {}

Printer::~Printer() {
    {
        // Deleted directly while still the default: no default from now on.
        std::lock_guard<std::mutex> g(def_lock);
        if (def_printer == this) {
            def_printer = nullptr;
            zvlog::enabled_mask.store(0, std::memory_order_relaxed);
        }
    }
}

void Printer::addRoute(PrinterObj* obj, uint64_t route_mask) {
    if (!obj) return;
    std::lock_guard<std::mutex> g(lock_);
    routes_.push_back({Ref<PrinterObj>(obj, "Printer::addRoute"), route_mask});
}

void Printer::refresh_mirror() const {
    std::lock_guard<std::mutex> g(def_lock);
    // The masks are read under def_lock, so when two threads change them at once, the last to get
    // here stores the newest values.
    store_mirror(this, mask_.load(), buffer_mask_.load(), enabled_.load());
}

void Printer::set_flags(uint64_t mask) {
    mask_.store(mask & ~D_CATALOG);
    refresh_mirror();
}

bool Printer::flagIsSet(uint64_t line_flags) const {
    uint64_t cls = line_flags & ~D_CATALOG;
    // Output that is off stops even D_ALWAYS lines, which dprintf_flag_is_set lets through.
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    return (cls & D_ALWAYS) || (cls & (mask_.load(std::memory_order_relaxed) |
                                       buffer_mask_.load(std::memory_order_relaxed))) != 0;
}

int Printer::enablePrint(int on) {
    bool prev = enabled_.exchange(on != 0);
    refresh_mirror();
    return prev ? 1 : 0;
}

int Printer::catalog(const char* catfile, const char* progname, int) {
    // Fetched before lock_ is taken, so other threads' lines need not wait for it.
    auto c = Catalog::get(catfile);
    std::lock_guard<std::mutex> g(lock_);
    catalog_ = c;
    progname_ = progname ? progname : "";
    // A catalogue that is not open is bound all the same, and the program name with it; -1 only
    // reports it.
    return c->isOpen() ? 0 : -1;
}

nl_catd Printer::getCatd() const {
    std::lock_guard<std::mutex> g(lock_);
    // (nl_catd)-1 is what catopen returns on failure.
    return catalog_ ? catalog_->handle() : reinterpret_cast<nl_catd>(-1);
}

const char* Printer::catFormat(int set, int number, const char* dflt) const {
    std::shared_ptr<Catalog> c;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only the pointer is copied under lock_; the lookup runs without it.
        c = catalog_;
    }
    if (!dflt) dflt = "";
    // The catalogue is shared and outlives this call while any printer is
    // bound to it; Catalog::get keeps one per file.
    return c ? c->format(set, number, dflt) : dflt;
}

void Printer::setLogBuffer(size_t max_bytes, uint64_t buffer_mask) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // A smaller size trims nothing yet: the oldest lines go when the next one is buffered.
        buffer_max_ = max_bytes;
        if (max_bytes == 0) {
            buffer_.clear();
            buffer_bytes_ = 0;
        }
        buffer_mask_.store(max_bytes ? (buffer_mask & ~D_CATALOG) : 0);
    }
    // Called once lock_ is released, so def_lock is not taken inside it.
    refresh_mirror();
}

// Writes the buffered lines to the printer's own object, not to the routes. Returns -3 with no
// buffer set, -4 when it is empty and -1 when there is no object or a write fails.
int Printer::dumpLogsToFile() {
    std::lock_guard<std::mutex> g(lock_);
    if (buffer_max_ == 0) return -3;
    if (buffer_.empty()) return -4;
    int rc = 0;
    if (!obj_) rc = -1;
    for (const auto& line : buffer_) {
        if (rc == 0 && obj_->dprintfx(line.c_str(), line.size()) < 0) rc = -1;
    }
    // Emptied even after a failure, which also skips the lines that follow it.
    buffer_.clear();
    buffer_bytes_ = 0;
    return rc;
}

std::string Printer::vformat(uint64_t line_flags, int set, int number, const char* fmt, va_list ap) const {
    if (!fmt) return std::string();
    if (line_flags & D_CATALOG) fmt = catFormat(set, number, fmt);
    return zvlog::vformat(fmt, ap);
}

// Called with lock_ held, which keeps lines of different threads apart. Routes see only lines that
// print: a class in a route's mask but not in mask_ never gets here, and a D_ALWAYS line needs
// that bit in the route's mask as well.
void Printer::emit(uint64_t line_flags, const char* text, size_t len) {
    if (obj_) obj_->dprintfx(text, len);
    uint64_t cls = line_flags & ~D_CATALOG;
    for (auto& r : routes_)
        if (cls & r.mask) r.obj->dprintfx(text, len);
}

// 0 when a line of these flags goes nowhere, else 1 printed, 2 buffered.
int Printer::destination(uint64_t line_flags) const {
    if (!enabled_.load(std::memory_order_relaxed)) return 0;
    uint64_t cls = line_flags & ~D_CATALOG;
    // Printing wins: a class in both masks is printed and not buffered.
    if ((cls & D_ALWAYS) || (cls & mask_.load(std::memory_order_relaxed))) return 1;
    return (cls & buffer_mask_.load(std::memory_order_relaxed)) ? 2 : 0;
}

void Printer::vprint(uint64_t line_flags, int set, int number, const char* fmt, va_list ap) {
    const int to = destination(line_flags);
    if (!to || !fmt) return;
    if (line_flags & D_CATALOG) fmt = catFormat(set, number, fmt);
    // A line that fits is formatted on the stack and handed on from there.
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    // An empty text or a format error prints nothing.
    if (n <= 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        put_text(line_flags, to == 1, small, static_cast<size_t>(n));
        return;
    }
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    put_text(line_flags, to == 1, std::move(text));
}

void Printer::print_text(uint64_t line_flags, const char* text, size_t len) {
    const int to = destination(line_flags);
    if (!to || !text || !len) return;
    put_text(line_flags, to == 1, text, len);
}

void Printer::put_text(uint64_t line_flags, bool printed, const char* text, size_t len) {
    // The common case writes straight from the caller's bytes. A held or buffered line needs its
    // own string, as those bytes may be on a stack that is soon gone.
    if (printed && held.depth == 0) {
        std::lock_guard<std::mutex> g(lock_);
        emit(line_flags, text, len);
        return;
    }
    put_text(line_flags, printed, std::string(text, len));
}

void Printer::put_text(uint64_t line_flags, bool printed, std::string text) {
    if (held.depth > 0) {
        held.lines.push_back({Ref<Printer>(this, nullptr), line_flags, printed, std::move(text)});
        return;
    }
    deliver(line_flags, printed, std::move(text));
}

void Printer::deliver(uint64_t line_flags, bool printed, std::string text) {
    std::lock_guard<std::mutex> g(lock_);
    if (printed) {
        emit(line_flags, text.data(), text.size());
        return;
    }
    // The buffer may have been turned off after destination chose it, above all for a line that
    // was held.
    if (buffer_max_ == 0) return;
    buffer_bytes_ += text.size();
    buffer_.push_back(std::move(text));
    // Drops the oldest first: with a limit of 100 and lines of 60 and 30, adding 40 makes 130, and
    // dropping the 60 leaves 70. A line longer than the limit empties the buffer, itself included.
    while (buffer_bytes_ > buffer_max_ && !buffer_.empty()) {
        buffer_bytes_ -= buffer_.front().size();
        buffer_.pop_front();
    }
}

DeferredLines::DeferredLines() { held.depth++; }

DeferredLines::~DeferredLines() {
    // The depth may already be 0 when write_held_and_stop ran inside the scope; the destructor
    // then does nothing.
    if (held.depth > 0 && --held.depth == 0) write_held();
}

// Called at depth 0: lines printed while these are written (a printer
// object's own) are not held but go out in their place.
void DeferredLines::write_held() {
    std::vector<HeldLine> lines;
    // Swapped out first, so a line held during the writing goes to a new vector and not the one
    // being walked.
    lines.swap(held.lines);
    // The held lines go out together.
    LogBatch together;
    for (HeldLine& l : lines) l.printer->deliver(l.flags, l.printed, std::move(l.text));
}

void DeferredLines::write_held_and_stop() {
    // Open scopes no longer hold anything, so this thread's later lines go out directly.
    held.depth = 0;
    write_held();
    // The batch in write_held does not flush when it is nested in an outer one, so the outer one
    // is ended here.
    LogBatch::flush_and_stop();
}

LogBatch::LogBatch() { batch.depth++; }

LogBatch::~LogBatch() {
    if (batch.depth > 0 && --batch.depth == 0) flush();
}

bool LogBatch::active() { return batch.depth > 0; }

void LogBatch::note(PrinterObj* obj) {
    for (const Ref<PrinterObj>& o : batch.objects)
        if (o.get() == obj) return;
    // Listed once, an object is flushed once however many lines it gathered.
    batch.objects.emplace_back(obj, nullptr);
}

void LogBatch::flush() {
    std::vector<Ref<PrinterObj>> objects;
    objects.swap(batch.objects);
    for (Ref<PrinterObj>& o : objects) o->flushPrint();
}

void LogBatch::flush_and_stop() {
    batch.depth = 0;
    flush();
}

void Printer::print(uint64_t line_flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(line_flags, 0, 0, fmt, ap);
    va_end(ap);
}

// Adds no reference, so the pointer is good only while this printer stays the default;
// getDefPrinter gives one the caller must release.
Printer* Printer::defPrinter() {
    std::lock_guard<std::mutex> g(def_lock);
    ensure_default();
    return def_printer;
}

Printer* Printer::getDefPrinter() {
    std::lock_guard<std::mutex> g(def_lock);
    ensure_default();
    // Taken under def_lock, so setDefPrinter cannot drop the last reference between the read and
    // the count.
    if (def_printer) def_printer->get_ref();
    return def_printer;
}

void Printer::setDefPrinter(Printer* p) {
    Printer* old;
    {
        std::lock_guard<std::mutex> g(def_lock);
        def_initialized = true;
        // Counted before the old one is released, so setting the current default again does not
        // destroy it.
        if (p) p->get_ref();
        old = def_printer;
        def_printer = p;
        if (p)
            store_mirror(p, p->mask_.load(), p->buffer_mask_.load(), p->enabled_.load());
        else
            zvlog::enabled_mask.store(0, std::memory_order_relaxed);
    }
    // Released outside def_lock, because the last release can run ~Printer, which locks def_lock
    // itself and would deadlock.
    if (old) old->rel_ref();
    LogLimiter::global().reset();
}
