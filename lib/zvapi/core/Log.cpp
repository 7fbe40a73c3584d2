/*
 * Carries a log call to the default printer, and turns a settings text into that printer's class
 * mask. The printing forms test the flags first, then take a reference to the default printer for
 * the length of the call and hand it the format and the argument list. A line stays a catalogue
 * line only while D_CATALOG is in its flags, so the plain forms clear that bit on the way. The
 * dprintfToBuf forms skip the flag test, since their caller wants the text in any case.
 */
#include "zvapi/core/Log.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvapi/core/Printer.h"

namespace zvlog {

// At 0, only D_ALWAYS lines pass dprintf_flag_is_set. Printer.cpp writes it whenever the default
// printer or its masks change.
std::atomic<uint64_t> enabled_mask{0};

std::string vformat(const char* fmt, va_list ap) {
    if (!fmt) return std::string();
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try runs on a copy and ap is still
    // unread for the second.
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the final NUL: 511 bytes still fit in small, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

}  // namespace zvlog

namespace {

void print_default(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    // getDefPrinter has added a reference for the caller; adopt takes it over, so the printer
    // outlives this call even if another thread replaces the default.
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (p) p->vprint(flags, set, number, fmt, ap);
}

std::string format_default(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    // Only a catalogue text needs the printer; without one the built-in fmt serves.
    if (!(flags & D_CATALOG)) return zvlog::vformat(fmt, ap);
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (!p) return zvlog::vformat(fmt, ap);
    return p->vformat(flags, set, number, fmt, ap);
}

struct ClassName {
    const char* name;
    uint64_t bit;
};

// Every name starts with "D_", which debug_class_by_name relies on. Where entries share a bit,
// debug_class_name gives the first.
constexpr ClassName class_names[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_ERROR", D_ERROR},
    {"D_LIMITS", D_LIMITS},
    {"D_THREAD", D_THREAD},
    {"D_LOCK", D_LOCK},
    {"D_STREAM", D_STREAM},
    {"D_XACTION", D_XACTION},
    {"D_REJECT", D_REJECT},
    {"D_STEP", D_STEP},
    {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_CONFIG", D_CONFIG},
    {"D_SCHED", D_SCHED},
    {"D_DUMP", D_DUMP},
    {"D_DATABASE", D_DATABASE},
    {"D_HEARTBEAT", D_HEARTBEAT},
    {"D_QUEUE", D_QUEUE},
    {"D_STATS", D_STATS},
    {"D_SEVERE", D_SEVERE},
    {"D_RESERVATION", D_RESERVATION},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_RESOURCE", D_RESOURCE},
    {"D_SCHEDD", D_SCHEDD},
    {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_JX", D_JX},
    {"D_REQUEST", D_REQUEST},
    {"D_ENTRY", D_ENTRY},
    {"D_JXWIRE", D_JXWIRE},
    {"D_ALL", D_ALL},
};

}  // namespace

void vdprintfx(uint64_t flags, const char* fmt, va_list ap) {
    if (!dprintf_flag_is_set(flags)) return;
    // With the bit left in, the printer would look up message 0 of set 0 instead of using fmt.
    print_default(flags & ~D_CATALOG, 0, 0, fmt, ap);
}

void vdprintfx(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    if (!dprintf_flag_is_set(flags)) return;
    print_default(flags, set, number, fmt, ap);
}

void dprintfx_text(uint64_t flags, const char* text, size_t len) {
    if (!dprintf_flag_is_set(flags)) return;
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (p) p->print_text(flags & ~D_CATALOG, text, len);
}

void vvdprintf(uint64_t flags, const char* fmt, va_list ap) { vdprintfx(flags, fmt, ap); }

// The out-of-line forms (with GCC, those the inline dprintfx calls once its
// flags are set; elsewhere dprintfx itself) pass their arguments on to the
// va_list forms.
#if defined(__GNUC__) && !defined(__clang__)
#define DPRINTFX_OUT dprintfx_print
#else
#define DPRINTFX_OUT dprintfx
#endif
void DPRINTFX_OUT(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, fmt, ap);
    va_end(ap);
}

void DPRINTFX_OUT(uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, set, number, fmt, ap);
    va_end(ap);
}
#undef DPRINTFX_OUT

int dprintfToBuf(string& buf, uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The text is complete before buf is replaced, so an argument may point into buf's old text.
    buf = string(zvlog::vformat(fmt, ap));
    va_end(ap);
    (void)flags;
    return buf.length();
}

int dprintfToBuf(string& buf, uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    buf = string(format_default(flags, set, number, fmt, ap));
    va_end(ap);
    return buf.length();
}

const char* dprintf_command() {
    // Holds a copy, because the printer reference ends with the call. The pointer returned is good
    // until the same thread calls again.
    thread_local std::string name;
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    name = p ? p->progName() : "";
    return name.c_str();
}

uint64_t debug_class_by_name(const char* name) {
    if (!name || !*name) return 0;
    for (const auto& c : class_names) {
        // Skipping two characters makes the prefix optional: "lock", "LOCK" and "D_Lock" all give
        // D_LOCK.
        if (strcasecmp(name, c.name) == 0 || strcasecmp(name, c.name + 2) == 0) return c.bit;
    }
    return 0;
}

const char* debug_class_name(uint64_t bit) {
    for (const auto& c : class_names)
        if (c.bit == bit) return c.name;
    return nullptr;
}

// Words apply from left to right, so order counts: "D_LOCK -D_LOCK" ends with the bit clear,
// "-D_LOCK D_LOCK" with it set.
uint64_t parse_debug_classes(const char* setting, string* unknown) {
    if (unknown) unknown->clear();
    uint64_t mask = 0;
    if (!setting) return 0;
    std::string text(setting);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
        size_t b = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',') ++i;
        // Only separators were left at the end of the text.
        if (b == i) break;
        std::string word = text.substr(b, i - b);
        bool remove = false;
        std::string name = word;
        if (name[0] == '-' || name[0] == '!') {
            remove = true;
            name.erase(0, 1);
        }
        uint64_t bits = 0;
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
            char* end = nullptr;
            errno = 0;
            // Base 0 reads "48", "0x30" and "060" as the same value. errno is cleared first
            // because strtoull sets it on overflow but never resets it.
            unsigned long long v = std::strtoull(name.c_str(), &end, 0);
            if (end && *end == '\0' && errno == 0) bits = v;
        } else {
            bits = debug_class_by_name(name.c_str());
        }
        // A number with trailing characters, one that overflows and a plain 0 all end here as
        // unknown, like a misspelt name; the word is reported with its sign.
        if (bits == 0) {
            if (unknown) {
                if (!unknown->empty()) *unknown += " ";
                *unknown += word.c_str();
            }
            continue;
        }
        // D_CATALOG marks a kind of line, not a class, so it never enters the mask.
        bits &= ~D_CATALOG;
        if (remove)
            mask &= ~bits;
        else
            mask |= bits;
    }
    return mask;
}

uint64_t set_debug_classes(uint64_t mask) {
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (!p) return 0;
    p->set_flags(mask);
    // Reads the mask back, as set_flags may have dropped a bit of the one passed in.
    return p->flags();
}

uint64_t set_debug_classes(const char* setting, string* unknown) {
    // D_ALWAYS is added after the parse, so "-D_ALWAYS" in the setting cannot remove it.
    return set_debug_classes(D_ALWAYS | parse_debug_classes(setting, unknown));
}
