// The project's own string class, used throughout in place of std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class string {
public:
    string() = default;
    string(const char* s) : s_(s ? s : "") {}
    string(const char* s, size_t n) : s_(s ? s : "", s ? n : 0) {}
    string(const std::string& s) : s_(s) {}
    string(std::string&& s) : s_(std::move(s)) {}
    string(std::string_view s) : s_(s) {}
    explicit string(int v) : s_(std::to_string(v)) {}
    explicit string(long v) : s_(std::to_string(v)) {}
    explicit string(long long v) : s_(std::to_string(v)) {}
    explicit string(unsigned v) : s_(std::to_string(v)) {}
    explicit string(unsigned long v) : s_(std::to_string(v)) {}
    explicit string(unsigned long long v) : s_(std::to_string(v)) {}
    string(const string&) = default;
    string(string&&) noexcept = default;
    string& operator=(const string&) = default;
    string& operator=(string&&) noexcept = default;
    string& operator=(const char* s) { s_ = s ? s : ""; return *this; }

    // Text access.
    const char* c_str() const { return s_.c_str(); }
    const char* chars() const { return s_.c_str(); }
    operator const char*() const { return s_.c_str(); }
    const std::string& str() const { return s_; }
    std::string& str() { return s_; }
    std::string_view view() const { return s_; }

    int length() const { return static_cast<int>(s_.size()); }
    int len() const { return length(); }
    bool empty() const { return s_.empty(); }
    void clear() { s_.clear(); }
    char operator[](int i) const { return (i >= 0 && i < length()) ? s_[i] : '\0'; }

    string& operator+=(const string& o) { s_ += o.s_; return *this; }
    string& operator+=(const char* o) { if (o) s_ += o; return *this; }
    string& operator+=(char c) { s_ += c; return *this; }
    string& operator+=(int v) { s_ += std::to_string(v); return *this; }
    string& operator+=(long v) { s_ += std::to_string(v); return *this; }
    string& operator+=(long long v) { s_ += std::to_string(v); return *this; }
    string& operator+=(unsigned v) { s_ += std::to_string(v); return *this; }
    string& operator+=(unsigned long v) { s_ += std::to_string(v); return *this; }

    friend string operator+(const string& a, const string& b) { return string(a.s_ + b.s_); }
    friend string operator+(const string& a, const char* b) { string r(a); r += b; return r; }
    friend string operator+(const char* a, const string& b) { string r(a); r += b; return r; }
    friend string operator+(const string& a, char c) { string r(a); r += c; return r; }

    friend bool operator==(const string& a, const string& b) { return a.s_ == b.s_; }
    friend bool operator==(const string& a, const char* b) { return a.s_ == (b ? b : ""); }
    friend bool operator!=(const string& a, const string& b) { return !(a == b); }
    friend bool operator!=(const string& a, const char* b) { return !(a == b); }
    friend bool operator<(const string& a, const string& b) { return a.s_ < b.s_; }
    friend bool operator>(const string& a, const string& b) { return b < a; }
    friend bool operator<=(const string& a, const string& b) { return !(b < a); }
    friend bool operator>=(const string& a, const string& b) { return !(a < b); }

    // Index of the first occurrence at or after `from`, or -1.
    int find(char c, int from = 0) const;
    int find(const char* sub, int from = 0) const;
    // Index of the last occurrence, or -1.
    int rfind(char c) const;
    bool contains(const char* sub) const { return find(sub) >= 0; }
    bool starts_with(const char* p) const { return p && s_.compare(0, std::strlen(p), p) == 0; }
    bool ends_with(const char* p) const;

    // The text from `start`, at most `n` characters (n < 0: to the end).
    string substr(int start, int n = -1) const;

    // Removes blanks (space, tab, newline, carriage return) at both ends.
    string& strip();
    // Cuts the text to at most n characters.
    string& strtrunc(int n);
    // Prefixes every line after the first with `margin`.
    string& margin(const char* margin);
    // Cuts the text up to the first `sep` off this string and returns it;
    // the separator is dropped. With no separator left the whole rest is
    // returned and this string becomes empty.
    string token(const char* sep);

    string& to_lower();
    string& to_upper();

    // Replaces every occurrence of `from` (not empty) by `to`; returns the
    // number replaced.
    int replace_all(const char* from, const char* to);
    // Number of occurrences of c.
    int count(char c) const;
    // Case-insensitive equality.
    bool equals_ignore_case(const char* o) const;
    // c repeated n times (none for n <= 0).
    static string repeat(char c, int n);

    // printf-style formatting; replaces the text.
    string& sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    int to_int(int dflt = 0) const;
    int64_t to_int64(int64_t dflt = 0) const;

private:
    std::string s_;
};

std::ostream& operator<<(std::ostream& os, const string& s);

template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept { return std::hash<std::string>()(s.str()); }
};

// C-style helpers. Each accepts null pointers where the C library would crash.
int strcmpx(const char* a, const char* b);       // null sorts as ""
int strncmpx(const char* a, const char* b, size_t n);
int stricmp(const char* a, const char* b);       // case-insensitive strcmpx
int strnicmp(const char* a, const char* b, size_t n);
char* strdupx(const char* s);                    // malloc'd copy; null for null
size_t strlenx(const char* s);                   // 0 for null
char* strcpyx(char* dst, const char* src);
char* strcatx(char* dst, const char* src);
char* strncpyx(char* dst, const char* src, size_t n);  // always terminates
char* strchrx(const char* s, int c);
char* strrchrx(const char* s, int c);
char* strstrx(const char* s, const char* sub);
char* strtok_rx(char* s, const char* delim, char** save);  // null when nothing is left
char* strlower(char* s);
char* strupper(char* s);
// Decimal conversions; anything not a number gives 0, as atoi would; values
// beyond the type's range are clamped.
int atoix(const char* s);
int32_t atoi32x(const char* s, int* err = nullptr);   // err: 1 on bad text, 2 on overflow
int64_t atoi64(const char* s, int* err = nullptr);
double atofx(const char* s);
// 1 when the text is a decimal integer (blanks around it and one sign
// allowed), else 0.
int isint(const char* s);
