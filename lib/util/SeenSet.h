// Marks values met before: a short list searched in place, a hash set once
// it grows past `Small` values. NumberedSeenSet does the same for pointers
// to objects that carry a small number of their own (a machine's number).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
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
// grows past `Small`, a slot per object number (`Number()(p)`, dense and
// from 0), so that a set of thousands of machines costs no hashing. A
// pointer whose number is negative, or whose slot holds another object of
// the same number, is kept in a hash set beside the slots.
template <class T, class Number, size_t Small = 16>
class NumberedSeenSet {
public:
    // True the first time `p` is offered.
    bool first(T* const& p) {
        if (!numbered_) {
            for (T* x : small_)
                if (x == p) return false;
            if (small_.size() < Small) {
                small_.push_back(p);
                return true;
            }
            numbered_ = true;
            for (T* x : small_) file(x);
            small_.clear();
        }
        return file(p);
    }

private:
    bool file(T* p) {
        const long n = p ? (long)Number()(p) : -1;
        if (n < 0) return others_.insert(p).second;
        if ((size_t)n >= slots_.size()) slots_.resize(std::max((size_t)n + 1, slots_.size() * 2), nullptr);
        T*& slot = slots_[(size_t)n];
        if (slot == p) return false;
        if (!slot) {
            slot = p;
            return true;
        }
        return others_.insert(p).second;
    }

    bool numbered_ = false;
    std::vector<T*> small_;
    std::vector<T*> slots_;  // by number
    std::unordered_set<T*> others_;
};
