// Marks values met before: a short list searched in place, a hash set once
// it grows past `Small` values.
#pragma once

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
