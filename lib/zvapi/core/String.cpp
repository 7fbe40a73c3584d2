#include "zvapi/core/String.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

}  // namespace

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    auto p = s_.find(c, static_cast<size_t>(from));
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

int string::find(const char* sub, int from) const {
    if (!sub) return -1;
    if (from < 0) from = 0;
    auto p = s_.find(sub, static_cast<size_t>(from));
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

int string::rfind(char c) const {
    auto p = s_.rfind(c);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

bool string::ends_with(const char* p) const {
    if (!p) return false;
    size_t n = std::strlen(p);
    return s_.size() >= n && s_.compare(s_.size() - n, n, p) == 0;
}

string string::substr(int start, int n) const {
    if (start < 0) start = 0;
    if (start >= length()) return string();
    return string(s_.substr(static_cast<size_t>(start), n < 0 ? std::string::npos : static_cast<size_t>(n)));
}

string& string::strip() {
    size_t b = 0, e = s_.size();
    while (b < e && is_blank(s_[b])) ++b;
    while (e > b && is_blank(s_[e - 1])) --e;
    s_ = s_.substr(b, e - b);
    return *this;
}

string& string::strtrunc(int n) {
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < s_.size()) s_.resize(static_cast<size_t>(n));
    return *this;
}

string& string::margin(const char* m) {
    if (!m || !*m) return *this;
    std::string out;
    out.reserve(s_.size());
    for (size_t i = 0; i < s_.size(); ++i) {
        out += s_[i];
        if (s_[i] == '\n' && i + 1 < s_.size()) out += m;
    }
    s_.swap(out);
    return *this;
}

string string::token(const char* sep) {
    if (!sep || !*sep) {
        string all(std::move(s_));
        s_.clear();
        return all;
    }
    auto p = s_.find(sep);
    if (p == std::string::npos) {
        string all(std::move(s_));
        s_.clear();
        return all;
    }
    string head(s_.substr(0, p));
    s_.erase(0, p + std::strlen(sep));
    return head;
}

string& string::to_lower() {
    for (auto& c : s_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *this;
}

string& string::to_upper() {
    for (auto& c : s_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return *this;
}

int string::replace_all(const char* from, const char* to) {
    if (!from || !*from) return 0;
    if (!to) to = "";
    size_t fl = std::strlen(from), tl = std::strlen(to);
    int n = 0;
    for (size_t p = s_.find(from); p != std::string::npos; p = s_.find(from, p + tl)) {
        s_.replace(p, fl, to);
        ++n;
    }
    return n;
}

int string::count(char c) const {
    int n = 0;
    for (char x : s_) n += (x == c);
    return n;
}

bool string::equals_ignore_case(const char* o) const { return strcasecmp(s_.c_str(), o ? o : "") == 0; }

string string::repeat(char c, int n) { return n > 0 ? string(std::string(static_cast<size_t>(n), c)) : string(); }

string& string::sprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    s_ = vformat(fmt, ap);
    va_end(ap);
    return *this;
}

string string::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string r(vformat(fmt, ap));
    va_end(ap);
    return r;
}

int string::to_int(int dflt) const {
    int err = 0;
    int v = atoi32x(c_str(), &err);
    return err ? dflt : v;
}

int64_t string::to_int64(int64_t dflt) const {
    int err = 0;
    int64_t v = atoi64(c_str(), &err);
    return err ? dflt : v;
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os << s.str(); }

int strcmpx(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }
int strncmpx(const char* a, const char* b, size_t n) { return std::strncmp(a ? a : "", b ? b : "", n); }
int stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a ? a : "", b ? b : "", n); }

char* strdupx(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(std::malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

size_t strlenx(const char* s) { return s ? std::strlen(s) : 0; }
char* strcpyx(char* dst, const char* src) { return std::strcpy(dst, src ? src : ""); }
char* strcatx(char* dst, const char* src) { return std::strcat(dst, src ? src : ""); }

char* strncpyx(char* dst, const char* src, size_t n) {
    if (n == 0) return dst;
    std::strncpy(dst, src ? src : "", n - 1);
    dst[n - 1] = '\0';
    return dst;
}

char* strchrx(const char* s, int c) { return s ? const_cast<char*>(std::strchr(s, c)) : nullptr; }
char* strrchrx(const char* s, int c) { return s ? const_cast<char*>(std::strrchr(s, c)) : nullptr; }
char* strstrx(const char* s, const char* sub) {
    return (s && sub) ? const_cast<char*>(std::strstr(s, sub)) : nullptr;
}
char* strtok_rx(char* s, const char* delim, char** save) {
    if (!save) return nullptr;
    if (!s && !*save) return nullptr;
    return strtok_r(s, delim ? delim : "", save);
}

char* strlower(char* s) {
    for (char* p = s; p && *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return s;
}

char* strupper(char* s) {
    for (char* p = s; p && *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

int atoix(const char* s) {
    if (!s) return 0;
    errno = 0;
    long long v = std::strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t atoi64(const char* s, int* err) {
    if (err) *err = 0;
    if (!s) { if (err) *err = 1; return 0; }
    while (is_blank(*s)) ++s;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s) { if (err) *err = 1; return 0; }
    while (is_blank(*end)) ++end;
    if (*end) { if (err) *err = 1; }
    if (errno == ERANGE) { if (err) *err = 2; }
    return static_cast<int64_t>(v);
}

int32_t atoi32x(const char* s, int* err) {
    int e = 0;
    int64_t v = atoi64(s, &e);
    // Clamped whatever the error: a 64-bit overflow must not wrap either.
    if (v > INT32_MAX || v < INT32_MIN) {
        if (e == 0) e = 2;
        v = v > 0 ? INT32_MAX : INT32_MIN;
    }
    if (err) *err = e;
    return static_cast<int32_t>(v);
}

double atofx(const char* s) { return s ? std::atof(s) : 0.0; }

int isint(const char* s) {
    if (!s) return 0;
    while (is_blank(*s)) ++s;
    if (*s == '+' || *s == '-') ++s;
    if (!std::isdigit(static_cast<unsigned char>(*s))) return 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) ++s;
    while (is_blank(*s)) ++s;
    return *s == '\0' ? 1 : 0;
}
