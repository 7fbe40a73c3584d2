// LeanString: a text member for records kept by the thousand whose texts
// are mostly empty (what a step or its variables rarely carry). One pointer:
// nothing on the heap while empty, else one block of the characters, where
// a string takes 32 bytes inline whether set or not. Reads give a C text
// ("" when empty) or a string copy; the length is kept, so a text with a
// NUL inside comes back whole from str().
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>

#include "zvapi/core/String.h"

class LeanString {
public:
    LeanString() = default;
    LeanString(const char* s) { set(s, s ? std::strlen(s) : 0); }
    LeanString(const string& s) { set(s.c_str(), s.str().size()); }
    LeanString(const LeanString& o) { set(o.c_str(), o.size()); }
    LeanString(LeanString&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~LeanString() { delete[] p_; }
    LeanString& operator=(const LeanString& o);
    LeanString& operator=(LeanString&& o) noexcept;
    LeanString& operator=(const string& s);
    LeanString& operator=(const char* s);

    const char* c_str() const { return p_ ? p_ + HEAD : ""; }
    operator const char*() const { return c_str(); }
    string str() const { return string(c_str(), size()); }
    bool empty() const { return p_ == nullptr; }
    int length() const { return static_cast<int>(size()); }
    void clear();

    friend bool operator==(const LeanString& a, const LeanString& b) { return a.view() == b.view(); }
    friend bool operator==(const LeanString& a, const string& b) { return a.view() == b.view(); }
    friend bool operator==(const LeanString& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
    friend bool operator!=(const LeanString& a, const LeanString& b) { return !(a == b); }
    friend bool operator!=(const LeanString& a, const string& b) { return !(a == b); }
    friend bool operator!=(const LeanString& a, const char* b) { return !(a == b); }

private:
    // The block: the length (32 bits), the characters, a NUL.
    static constexpr size_t HEAD = sizeof(uint32_t);
    size_t size() const {
        uint32_t n = 0;
        if (p_) std::memcpy(&n, p_, HEAD);
        return n;
    }
    std::string_view view() const { return std::string_view(c_str(), size()); }
    // Takes a copy of n characters; an empty text keeps nothing.
    void set(const char* s, size_t n);

    char* p_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const LeanString& s);
