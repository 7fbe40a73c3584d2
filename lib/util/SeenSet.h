// Marks values met before: a short list searched in place, a hash set once
// it grows past `Small` values. NumberedSeenSet does the same for pointers
// to objects that carry a small number of their own (a machine's number).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

template <class T, class Hash = std::hash<T>, size_t Small = 16>
class SeenSet {
public:
    // True the first time `v` is offered.
    bool first(const T& v) {
        if (!big_.empty()) return big_.insert(v).second;
        for (const T& x : small_)
            if (x == v) return false;
        if (small_.size() < Small) {
            if (small_.empty()) small_.reserve(Small);  // one allocation for the short list
            small_.push_back(v);
            return true;
        }
        big_.insert(small_.begin(), small_.end());
        small_.clear();
        return big_.insert(v).second;
    }

private:
    std::vector<T> small_;
    std::unordered_set<T, Hash> big_;
};

// Marks pointers met before: a short list searched in place, then, once it
// grows past `Small`, a table of the pointers met (open addressing, the slot
// found from the object's number, `Number()(p)`, so that a set of thousands
// of machines costs no hashing). The table grows with the pointers met, not
// with the numbers: a set of a few dozen machines among many costs no pass
// over every number. A pointer whose number is negative is placed by its
// address instead.
template <class T, class Number, size_t Small = 16>
class NumberedSeenSet {
public:
    // True the first time `p` is offered.
    bool first(T* const& p) {
        if (!numbered_) {
            for (size_t i = 0; i < small_count_; ++i)
                if (small_[i] == p) return false;
            if (small_count_ < Small) {
                small_[small_count_++] = p;
                return true;
            }
            numbered_ = true;
            for (size_t i = 0; i < small_count_; ++i) file(small_[i]);
            small_count_ = 0;
        }
        return file(p);
    }

    // Room for `more` pointers beyond those met, made at once: past the
    // short list's size the table takes them without growing on the way.
    void reserve(size_t more) {
        const size_t want = (numbered_ ? count_ : small_count_) + more;
        if (want <= Small) return;
        if (!numbered_) {
            numbered_ = true;
            const size_t n = small_count_;
            small_count_ = 0;
            size_for(want);
            for (size_t i = 0; i < n; ++i) file(small_[i]);
            return;
        }
        size_for(want);
    }

private:
    // Slots for `n` pointers at most half full, the met ones placed again.
    void size_for(size_t n) {
        const size_t need = std::bit_ceil(2 * n + 1);
        if (slots_.size() < need) grow_to(std::max(need, std::bit_ceil(2 * Small)));
    }
    static size_t place_of(T* p) {
        const long n = (long)Number()(p);
        return n >= 0 ? (size_t)n : std::hash<T*>()(p);
    }
    bool file(T* p) {
        if (!p) return !std::exchange(null_met_, true);
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = place_of(p) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == p) return false;
            if (!slots_[i]) {
                slots_[i] = p;
                ++count_;
                return true;
            }
        }
    }
    void grow() { grow_to(slots_.empty() ? std::bit_ceil(2 * Small) : slots_.size() * 2); }
    void grow_to(size_t size) {
        std::vector<T*> old(size, nullptr);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (T* x : old) {
            if (!x) continue;
            size_t i = place_of(x) & mask;
            while (slots_[i]) i = (i + 1) & mask;
            slots_[i] = x;
        }
    }

    bool numbered_ = false;
    bool null_met_ = false;
    T* small_[Small];  // the first small_count_ in use: a short set allocates nothing
    size_t small_count_ = 0;
    std::vector<T*> slots_;  // a power of two long, at most half full
    size_t count_ = 0;
};

// Pointers met since the last start(): one table kept from use to use, each
// slot marked with the round that filled it, so that a new round clears
// nothing and a set used once per start allocates only while it grows.
// Pointers are placed by address.
template <class T>
class RoundSeenSet {
public:
    // A new round with room for `n` pointers made at once.
    void start(size_t n) {
        if (++round_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            round_ = 1;
        }
        count_ = 0;
        const size_t need = std::bit_ceil(2 * n + 2);
        if (slots_.size() < need) resize(need);
    }
    // True the first time `p` is offered in this round.
    bool first(T* p) {
        if ((count_ + 1) * 2 > slots_.size()) resize(std::max<size_t>(16, 2 * slots_.size()));
        const size_t mask = slots_.size() - 1;
        for (size_t i = place_of(p) & mask;; i = (i + 1) & mask) {
            Slot& sl = slots_[i];
            if (sl.round != round_) {
                sl = {p, round_};
                ++count_;
                return true;
            }
            if (sl.p == p) return false;
        }
    }

private:
    struct Slot {
        T* p = nullptr;
        uint32_t round = 0;
    };
    static size_t place_of(T* p) {
        return (size_t)(((uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull) >> 32);
    }
    // `size` slots (a power of two), this round's pointers placed again.
    void resize(size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& x : old) {
            if (x.round != round_) continue;
            size_t i = place_of(x.p) & mask;
            while (slots_[i].round == round_) i = (i + 1) & mask;
            slots_[i] = x;
        }
    }

    std::vector<Slot> slots_;  // a power of two long, at most half full
    size_t count_ = 0;
    uint32_t round_ = 1;  // slots of no round hold 0
};
