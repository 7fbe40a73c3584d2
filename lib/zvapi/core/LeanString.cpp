/*
 * Every copying assignment goes through set, which replaces the whole block, while moves only hand
 * the pointer over.
 */
#include "zvapi/core/LeanString.h"

#include <ostream>
#include <utility>

void LeanString::set(const char* s, size_t n) {
    char* p = nullptr;
    if (s && n > 0) {
        if (n > UINT32_MAX) n = UINT32_MAX;  // far beyond any text a decoder takes
        uint32_t len = static_cast<uint32_t>(n);
        // The new block is filled before the old one is freed, so s may point into this object's
        // own text. "abc" takes 4 + 3 + 1 = 8 bytes.
        p = new char[HEAD + n + 1];
        std::memcpy(p, &len, HEAD);
        std::memcpy(p + HEAD, s, n);
        p[HEAD + n] = '\0';
    }
    delete[] p_;
    p_ = p;
}

LeanString& LeanString::operator=(const LeanString& o) {
    if (this != &o) set(o.c_str(), o.size());
    return *this;
}

LeanString& LeanString::operator=(LeanString&& o) noexcept {
    // Without this test a self-move would free the block and keep pointing at it.
    if (this != &o) {
        delete[] p_;
        p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
}

LeanString& LeanString::operator=(const string& s) {
    set(s.c_str(), s.str().size());
    return *this;
}

LeanString& LeanString::operator=(const char* s) {
    set(s, s ? std::strlen(s) : 0);
    return *this;
}

void LeanString::clear() {
    delete[] p_;
    p_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const LeanString& s) { return os << s.str(); }
