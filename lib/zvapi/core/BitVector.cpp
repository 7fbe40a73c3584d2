#include "zvapi/core/BitVector.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {
inline uint32_t mask(int bit) { return 1u << (bit % 32); }
}  // namespace

BitVector::BitVector(int size, int value) {
    resize(std::clamp(size, 0, MaxBits));
    if (value) set();
}

BitVector::~BitVector() = default;

int BitVector::resize(int n) {
    if (n < 0 || n > MaxBits) return 0;
    size_ = n;
    words_.resize(words_for(n), 0);
    trim();
    return 1;
}

void BitVector::trim() {
    if (size_ % 32 && !words_.empty()) words_.back() &= (1u << (size_ % 32)) - 1;
}

bool BitVector::reach(int bit) {
    if (bit >= 0 && bit < size_) return true;
    if (!grows() || bit < 0 || bit >= MaxBits) return false;
    return resize(bit + 1) == 1;
}

int BitVector::set(int bit) {
    if (!reach(bit)) return 0;
    words_[bit / 32] |= mask(bit);
    return 1;
}

void BitVector::reset(int bit) {
    if (bit >= 0 && bit < size_) words_[bit / 32] &= ~mask(bit);
}

void BitVector::flip(int bit) {
    if (reach(bit)) words_[bit / 32] ^= mask(bit);
}

bool BitVector::test(int bit) const {
    return bit >= 0 && bit < size_ && (words_[bit / 32] & mask(bit));
}

void BitVector::set() {
    std::fill(words_.begin(), words_.end(), ~0u);
    trim();
}

void BitVector::reset() { std::fill(words_.begin(), words_.end(), 0u); }

namespace {
// Bits set in a 64-bit word, in registers: the build targets processors
// without a bit-count instruction, where std::popcount calls the compiler's
// library once per word.
inline int ones64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int)((x * 0x0101010101010101ull) >> 56);
}
}  // namespace

int BitVector::count() const {
    int n = 0;
    const size_t words = words_.size();
    size_t i = 0;
    for (; i + 1 < words; i += 2) n += ones64((uint64_t)words_[i] | ((uint64_t)words_[i + 1] << 32));
    if (i < words) n += ones64(words_[i]);
    return n;
}

bool BitVector::any() const {
    return std::any_of(words_.begin(), words_.end(), [](uint32_t w) { return w != 0; });
}

int BitVector::first() const { return next(-1); }

int BitVector::next(int bit) const {
    int from = bit < 0 ? 0 : bit + 1;
    if (from >= size_) return -1;
    size_t w = from / 32;
    uint32_t word = words_[w] & (~0u << (from % 32));
    for (;;) {
        if (word) return static_cast<int>(w * 32) + std::countr_zero(word);
        if (++w >= words_.size()) return -1;
        word = words_[w];
    }
}

int BitVector::last() const {
    for (size_t w = words_.size(); w-- > 0;)
        if (words_[w]) return static_cast<int>(w * 32) + 31 - std::countl_zero(words_[w]);
    return -1;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    for (size_t w = 0; w < o.words_.size(); ++w) words_[w] |= o.words_[w];
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    for (size_t w = 0; w < words_.size(); ++w) words_[w] &= w < o.words_.size() ? o.words_[w] : 0u;
    return *this;
}

BitVector& BitVector::operator^=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    for (size_t w = 0; w < o.words_.size(); ++w) words_[w] ^= o.words_[w];
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    for (size_t w = 0; w < o.words_.size(); ++w) words_[w] &= ~o.words_[w];
    return *this;
}

BitVector BitVector::operator~() const {
    BitVector r(*this);
    for (uint32_t& w : r.words_) w = ~w;
    r.trim();
    return r;
}

bool BitVector::operator==(const BitVector& o) const {
    size_t n = std::max(words_.size(), o.words_.size());
    for (size_t w = 0; w < n; ++w) {
        uint32_t a = w < words_.size() ? words_[w] : 0u;
        uint32_t b = w < o.words_.size() ? o.words_[w] : 0u;
        if (a != b) return false;
    }
    return true;
}

bool BitVector::intersects(const BitVector& o) const {
    size_t n = std::min(words_.size(), o.words_.size());
    for (size_t w = 0; w < n; ++w)
        if (words_[w] & o.words_[w]) return true;
    return false;
}

bool BitVector::contains(const BitVector& o) const {
    for (size_t w = 0; w < o.words_.size(); ++w) {
        uint32_t mine = w < words_.size() ? words_[w] : 0u;
        if (o.words_[w] & ~mine) return false;
    }
    return true;
}

string BitVector::to_string() const {
    std::string out;
    for (int b = first(); b >= 0;) {
        int end = b;
        while (test(end + 1)) ++end;
        if (!out.empty()) out += ',';
        out += std::to_string(b);
        if (end > b) out += '-' + std::to_string(end);
        b = next(end);
    }
    return string(std::move(out));
}

bool BitVector::from_string(const char* text) {
    if (!text) return false;
    std::vector<std::pair<int, int>> runs;
    const char* p = text;
    auto blanks = [&p] { while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p; };
    auto number = [&p](int& v) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        errno = 0;
        char* end;
        long n = std::strtol(p, &end, 10);
        if (errno || n >= MaxBits) return false;
        v = static_cast<int>(n);
        p = end;
        return true;
    };
    blanks();
    while (*p) {
        int lo, hi;
        if (!number(lo)) return false;
        hi = lo;
        blanks();
        if (*p == '-') {
            ++p;
            blanks();
            if (!number(hi) || hi < lo) return false;
            blanks();
        }
        runs.emplace_back(lo, hi);
        if (*p == ',') {
            ++p;
            blanks();
            if (!*p) return false;
        } else if (*p) {
            return false;
        }
    }
    int top = size_;
    for (auto& r : runs) top = std::max(top, r.second + 1);
    resize(top);
    reset();
    for (auto& r : runs)
        for (int b = r.first; b <= r.second; ++b) words_[b / 32] |= mask(b);
    return true;
}

int BitVector::set_words(int size, const uint32_t* words, int nwords) {
    if (size < 0 || size > MaxBits || nwords != words_for(size) || (nwords > 0 && !words)) return 0;
    size_ = size;
    words_.assign(words, words + nwords);
    trim();
    return 1;
}
