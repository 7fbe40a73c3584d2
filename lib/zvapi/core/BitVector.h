// BitVector: a set of bit numbers 0..size-1 (machines by machine number,
// keywords by code, ...). A bit at or beyond the size reads as clear.
//
// A BitVector has the width it was made with: set() of a bit outside it is
// refused (0) and changes nothing; resize() changes the width. BitArray
// (BitArray.h) is the form that grows on demand.
//
// The binary operations take operands of any sizes; the result has the
// larger size. Equality compares the bits that are set, not the sizes.
// Complement (~) stays within the own size, so "a but not b" is a - b.
//
// Storage: 32-bit words, bit i in word i / 32 at (1 << i % 32); bits past
// the size are always 0. words() and set_words() give the wire layer the
// bits to route. A copy shares the words of its original until one of the
// two changes (copy on write): the maps that many steps take from one
// build cost one set of words. A set that has never had a bit set reads
// one all-zero store that every such set shares (up to ZeroBits bits): it
// gets words of its own at its first change.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class BitVector {
public:
    // Largest size a set may take (2^24 bits, 2 MiB); bigger requests are
    // refused rather than allocated.
    static constexpr int MaxBits = 1 << 24;
    // Largest size that starts on the shared all-zero store.
    static constexpr int ZeroBits = 1 << 20;

    BitVector() = default;
    // `size` bits (clamped to 0..MaxBits), all clear, or all set when
    // `value` is non-zero.
    explicit BitVector(int size, int value = 0);
    virtual ~BitVector();
    BitVector(const BitVector& o);
    BitVector(BitVector&& o) noexcept;
    BitVector& operator=(const BitVector& o);
    BitVector& operator=(BitVector&& o) noexcept;

    int size() const { return size_; }
    // New bits are clear; bits at or past `n` are dropped. 0 when `n` is out
    // of range (nothing changes), else 1.
    int resize(int n) {
        // Growing within the last word: its new bits are clear already.
        if (n >= size_ && size_ > 0 && words_for(n) == nwords()) {
            size_ = n;
            return 1;
        }
        return resize_words(n);
    }
    // Room for `bits` bits in words of its own, the size unchanged (a set
    // that will grow to about that size does not move its words on the way).
    void reserve(int bits);

    // 1 when the bit is set afterwards; 0 when it lies outside the set (and,
    // for a growing set, outside 0..MaxBits-1).
    int set(int bit) {
        if ((unsigned)bit < (unsigned)size_ && store_->refs.load(std::memory_order_acquire) == 1) {
            store_->words()[(unsigned)bit / 32] |= 1u << ((unsigned)bit % 32);
            return 1;
        }
        return set_other(bit);
    }
    void reset(int bit);
    void flip(int bit);
    bool test(int bit) const {
        return (unsigned)bit < (unsigned)size_ && (store_->words()[(unsigned)bit / 32] >> ((unsigned)bit % 32) & 1u);
    }
    bool operator[](int bit) const { return test(bit); }
    void set();    // every bit of the size
    void reset();  // every bit

    int count() const;  // bits set
    int ones() const { return count(); }
    bool any() const;
    bool none() const { return !any(); }
    // Lowest set bit, the lowest above `bit`, the highest; -1 when none.
    int first() const;
    int next(int bit) const;
    int last() const;

    BitVector& operator|=(const BitVector& o);
    BitVector& operator&=(const BitVector& o);
    BitVector& operator^=(const BitVector& o);
    BitVector& operator-=(const BitVector& o);  // and-not
    BitVector operator~() const;

    friend BitVector operator|(const BitVector& a, const BitVector& b) { BitVector r(a); r |= b; return r; }
    friend BitVector operator&(const BitVector& a, const BitVector& b) { BitVector r(a); r &= b; return r; }
    friend BitVector operator^(const BitVector& a, const BitVector& b) { BitVector r(a); r ^= b; return r; }
    friend BitVector operator-(const BitVector& a, const BitVector& b) { BitVector r(a); r -= b; return r; }

    bool operator==(const BitVector& o) const;
    bool operator!=(const BitVector& o) const { return !(*this == o); }
    bool intersects(const BitVector& o) const;
    // Every bit of `o` is set here.
    bool contains(const BitVector& o) const;

    // Printable form: ascending bit numbers with runs as ranges, "0-3,5,8-9";
    // an empty set prints as "".
    string to_string() const;
    // Reads the printable form (blanks allowed) into this set, which takes
    // the size that the highest bit needs when that is larger. False (and no
    // change) on bad text or a bit outside 0..MaxBits-1.
    bool from_string(const char* text);

    std::vector<uint32_t> words() const { return std::vector<uint32_t>(data(), data() + nwords()); }
    static int words_for(int bits) { return (bits + 31) / 32; }
    // Replaces the contents: `size` bits from `nwords` words. 0 (no change)
    // when the size is out of range or the word count does not match it.
    int set_words(int size, const uint32_t* words, int nwords);

protected:
    // Whether set() and flip() widen the set to reach a bit.
    virtual bool grows() const { return false; }
    // Makes room for `bit` when the set grows on demand.
    bool reach(int bit);
    void trim();  // clears the bits past the size in the last word

private:
    // The words, counted by the sets that share them; room for `capacity`.
    struct Store {
        std::atomic<int> refs;
        int capacity;
        uint32_t* words() { return reinterpret_cast<uint32_t*>(this + 1); }
    };
    // The forms of resize() and set() past their inline cases.
    int resize_words(int n);
    int set_other(int bit);
    static Store* make_store(int capacity);
    // The shared all-zero words (room for ZeroBits bits); never counted,
    // never written, capacity 0 so that nothing writes in place.
    static Store* zero_store();
    static void add_ref(Store* s) noexcept;
    static void release(Store* s) noexcept;
    int nwords() const { return words_for(size_); }
    const uint32_t* data() const { return store_ ? store_->words() : nullptr; }
    // The words for writing: this set's own.
    uint32_t* own();

    int size_ = 0;
    Store* store_ = nullptr;
};
