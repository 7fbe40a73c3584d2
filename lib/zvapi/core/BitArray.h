// BitArray: a BitVector that grows on demand (CPU sets, reservation machine
// maps). set() or flip() of a bit past the size widens the set to hold it;
// a bit beyond the size reads as clear. It is an element type of the
// system's vectors; its stream form belongs to the wire layer, which routes
// size() and words() and rebuilds the set with set_words().
#pragma once

#include "zvapi/core/BitVector.h"

class BitArray : public BitVector {
public:
    BitArray() = default;
    explicit BitArray(int size, int value = 0) : BitVector(size, value) {}
    explicit BitArray(const BitVector& bits) : BitVector(bits) {}
    ~BitArray() override;
    BitArray(const BitArray&) = default;
    BitArray(BitArray&&) noexcept = default;
    BitArray& operator=(const BitArray&) = default;
    BitArray& operator=(BitArray&&) noexcept = default;

    BitArray operator~() const { return BitArray(BitVector::operator~()); }

    friend BitArray operator|(const BitArray& a, const BitVector& b) { BitArray r(a); r |= b; return r; }
    friend BitArray operator&(const BitArray& a, const BitVector& b) { BitArray r(a); r &= b; return r; }
    friend BitArray operator^(const BitArray& a, const BitVector& b) { BitArray r(a); r ^= b; return r; }
    friend BitArray operator-(const BitArray& a, const BitVector& b) { BitArray r(a); r -= b; return r; }

protected:
    bool grows() const override { return true; }
};
