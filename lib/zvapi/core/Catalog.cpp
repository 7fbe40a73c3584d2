/*
 * Looks up texts in a message catalogue and falls back to the caller's built-in text when the
 * lookup gives nothing usable. For a text meant for printf, both formats are parsed into a list of
 * argument kinds by position, and the catalogue text is used only if the two lists are equal. Open
 * catalogues are shared through a map of weak references under one lock, so a catalogue closes
 * when its last user lets go.
 */
#include "zvapi/core/Catalog.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Argument kinds a printf conversion consumes.
enum ArgKind : char {
    K_NONE = 0,
    K_INT = 'i',       // int, char, short (promoted)
    K_LONG = 'l',      // long
    K_LLONG = 'L',     // long long, intmax_t
    K_SIZE = 'z',      // size_t, ptrdiff_t
    K_DOUBLE = 'd',
    K_LDOUBLE = 'D',
    K_STRING = 's',
    K_WSTRING = 'S',
    K_POINTER = 'p',
    K_WCHAR = 'c',
};

// Reads decimal digits and moves p past them. On a value above 1000 it fails with p left inside
// the number, so callers save p and restore it.
bool read_number(const char*& p, int& out) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p - '0');
        if (v > 1000) return false;
        ++p;
    }
    out = static_cast<int>(v);
    return true;
}

// The argument kinds of a format, by argument position (index 0 = first
// argument). False for a format glibc would refuse or that writes (%n).
bool signature(const char* f, std::vector<char>& sig) {
    sig.clear();
    int next = 0;            // next sequential argument
    int style = 0;           // 1 sequential, 2 positional
    auto put = [&](int pos, char kind) {
        if (pos < 0 || pos > 1000) return false;
        if (static_cast<size_t>(pos) >= sig.size()) sig.resize(pos + 1, K_NONE);
        // One argument may be used twice, as in "%1$d %1$d", but only with the same kind.
        if (sig[pos] != K_NONE && sig[pos] != kind) return false;
        sig[pos] = kind;
        return true;
    };
    auto use_style = [&](int s) {
        if (style == 0) style = s;
        return style == s;
    };
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        // Optional "N$".
        int pos = -1;
        const char* save = p;
        int n;
        if (read_number(p, n) && *p == '$' && n > 0) {
            pos = n - 1;
            ++p;
            if (!use_style(2)) return false;
        } else {
            // The digits were not a position: in "%5d" the 5 is read again below as the width.
            p = save;
            if (!use_style(1)) return false;
        }
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // Width and precision, possibly from arguments.
        for (int part = 0; part < 2; ++part) {
            // The first pass takes the width, the second the precision, and only after a dot. A
            // star takes its int before the value's own argument, so "%.*f" gives {i, d}.
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                ++p;
                int wpos;
                const char* s2 = p;
                if (read_number(p, n) && *p == '$' && n > 0) {
                    if (style != 2) return false;
                    wpos = n - 1;
                    ++p;
                } else {
                    p = s2;
                    if (style != 1) return false;
                    wpos = next++;
                }
                if (!put(wpos, K_INT)) return false;
            } else {
                while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
            }
        }
        // Length modifier.
        int longs = 0;
        bool h = false, size = false, ld = false;
        for (;;) {
            if (*p == 'h') { h = true; ++p; }
            else if (*p == 'l') { ++longs; ++p; }
            else if (*p == 'L' || *p == 'q') { ld = true; longs = 2; ++p; }
            else if (*p == 'j') { longs = 2; ++p; }
            else if (*p == 'z' || *p == 't' || *p == 'Z') { size = true; ++p; }
            else break;
        }
        (void)h;
        char kind;
        switch (*p) {
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
                kind = size ? K_SIZE : longs >= 2 ? K_LLONG : longs == 1 ? K_LONG : K_INT;
                break;
            case 'c':
                kind = longs ? K_WCHAR : K_INT;
                break;
            case 'C':
                kind = K_WCHAR;
                break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                kind = ld ? K_LDOUBLE : K_DOUBLE;
                break;
            case 's':
                kind = longs ? K_WSTRING : K_STRING;
                break;
            case 'S':
                kind = K_WSTRING;
                break;
            case 'p':
                kind = K_POINTER;
                break;
            case 'm':
                kind = K_NONE;
                break;
            // Returning here also keeps the loop from stepping past the terminating null after a
            // lone '%'.
            default:  // %n, unknown conversions, a '%' at the end
                return false;
        }
        // "%m" prints the errno text and takes no argument, so a position on it is refused.
        if (kind == K_NONE) {
            if (pos >= 0) return false;
            continue;
        }
        if (pos < 0) pos = next++;
        if (!put(pos, kind)) return false;
    }
    // Positional formats must use every argument up to the highest one.
    for (char k : sig)
        if (k == K_NONE) return false;
    return true;
}

std::mutex catalogs_lock;
// Callers hold catalogs_lock while they use the map.
std::map<std::string, std::weak_ptr<Catalog>>& catalogs() {
    static std::map<std::string, std::weak_ptr<Catalog>> m;
    return m;
}

}  // namespace

// A translation may reorder its arguments: "%2$d %1$s" matches "%s %d", since both give {s, i}.
bool same_printf_arguments(const char* a, const char* b) {
    if (!a || !b) return false;
    std::vector<char> sa, sb;
    if (!signature(a, sa) || !signature(b, sb)) return false;
    return sa == sb;
}

const char* zv_catgets(nl_catd catd, int set, int number, const char* dflt) {
    if (!dflt) dflt = "";
    if (catd == reinterpret_cast<nl_catd>(-1) || set <= 0 || number <= 0) return dflt;
    const char* t = catgets(catd, set, number, dflt);
    return t ? t : dflt;
}

Catalog::Catalog(const char* name) : name_(name), catd_(reinterpret_cast<nl_catd>(-1)) {
    if (name && *name) catd_ = catopen(name, NL_CAT_LOCALE);
}

Catalog::~Catalog() {
    if (isOpen()) catclose(catd_);
}

const char* Catalog::message(int set, int number, const char* dflt) const {
    return zv_catgets(catd_, set, number, dflt);
}

const char* Catalog::format(int set, int number, const char* dflt) const {
    if (!dflt) dflt = "";
    const char* t = message(set, number, dflt);
    // Equal texts need no parsing. Otherwise a default that signature() refuses matches nothing,
    // and the default is returned.
    if (t == dflt || std::strcmp(t, dflt) == 0) return dflt;
    return same_printf_arguments(t, dflt) ? t : dflt;
}

std::shared_ptr<Catalog> Catalog::get(const char* name) {
    std::string key(name ? name : "");
    // Held through the open as well, so two threads asking for one name get the same object.
    std::lock_guard<std::mutex> g(catalogs_lock);
    auto& m = catalogs();
    if (auto it = m.find(key); it != m.end())
        if (auto c = it->second.lock()) return c;
    auto c = std::make_shared<Catalog>(key.c_str());
    // Also replaces an expired entry; the weak reference does not keep the catalogue open.
    m[key] = c;
    return c;
}
