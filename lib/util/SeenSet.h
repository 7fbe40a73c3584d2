// Marks values met before: a short list searched in place, a hash set once
// it grows past `Small` values. NumberedSeenSet does the same for pointers
// to objects that carry a small number of their own (a machine's number).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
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
