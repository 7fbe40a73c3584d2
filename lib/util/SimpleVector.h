// Growable arrays: GenericVector (element-type-free base), SimpleVector<T>.
// The stream-routing form Vector<T> lives in util/Vector.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/net/ZvStream.h"

// Base of every vector: sized, routed and handed over without knowing the
// element type.
class GenericVector : public StreamRoutable {
public:
    virtual ~GenericVector() {}
    virtual int size() const = 0;
    // A plain vector routes nothing and reports success.
    int route(ZvStream&) override { return 1; }
    // Hands this vector's contents over to `target` (same element type).
    virtual void assign(GenericVector* target) = 0;
};

namespace zvvec {
// Equality used by find/locate without a comparator.
template <class T>
inline bool equal(const T& a, const T& b) { return a == b; }
inline bool equal(const string& a, const string& b) { return strcmpx(a.c_str(), b.c_str()) == 0; }
}  // namespace zvvec

template <class T>
class SimpleVector : public GenericVector {
public:
    typedef int (*Compare)(const T&, const T&);
    typedef int (*QsortCompare)(const void*, const void*);

    SimpleVector(int capacity = 0, int increment = 5)
        : capacity_(0), count_(0), increment_(increment), buffer_(nullptr) {
        if (capacity > 0) {
            buffer_ = allocate(capacity);
            capacity_ = capacity;
        }
    }
    SimpleVector(const SimpleVector& o) : SimpleVector(o.capacity_, o.increment_) { *this = o; }
    virtual ~SimpleVector() { clear(); }

    virtual int size() const override { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }

    // Growing index: indexing past the capacity grows the buffer, past the
    // count raises the count.
    T& operator[](int i) {
        if (i < 0) return slot0();
        if (i >= capacity_) {
            if (resize(i) < 0) return capacity_ > 0 ? buffer_[capacity_ - 1] : scratch();
        }
        if (i >= count_) count_ = i + 1;
        return buffer_[i];
    }

    // Read-only index: no growth; outside the capacity gives slot 0, and an
    // empty buffer gives a default value.
    const T& operator[](int i) const {
        if (i < 0 || i >= capacity_) return capacity_ > 0 ? buffer_[0] : empty_value();
        return buffer_[i];
    }

    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity_) {
            count_ = n;
            return n;
        }
        if (increment_ < 1) return -1;
        int64_t want = (int64_t)n < 2 * (int64_t)capacity_ ? 2 * (int64_t)capacity_ : (int64_t)n + 1;
        if (want > INT32_MAX) {
            if ((int64_t)n >= INT32_MAX) throw std::bad_alloc();
            want = INT32_MAX;
        }
        T* nb = allocate((int)want);
        for (int k = 0; k < count_; ++k) nb[k] = buffer_[k];
        delete[] buffer_;
        buffer_ = nb;
        capacity_ = (int)want;
        count_ = n;
        return n;
    }

    int insert(const T& value) {
        int at = count_;
        if (points_into(&value)) {
            T copy(value);
            (*this)[at] = copy;
        } else {
            (*this)[at] = value;
        }
        return at;
    }

    SimpleVector& insert(const SimpleVector& other) {
        int n = count_;
        int m = other.count_;
        for (int k = m - 1; k >= 0; --k) {
            T& dst = (*this)[n + k];
            dst = other[k];
        }
        return *this;
    }

    int find(const T& value, Compare cmp = nullptr) const { return locate(value, 0, cmp) >= 0 ? 1 : 0; }

    int find(const SimpleVector& other, Compare cmp = nullptr) const {
        for (int i = 0; i < count_; ++i)
            if (other.find(buffer_[i], cmp)) return 1;
        return 0;
    }

    int locate(const T& value, int start = 0, Compare cmp = nullptr) const {
        if (start < 0) start = 0;
        for (int i = start; i < count_; ++i) {
            if (cmp ? cmp(value, buffer_[i]) == 0 : zvvec::equal(buffer_[i], value)) return i;
        }
        return -1;
    }

    int remove(int i) {
        if (count_ < 1 || i < 0 || i >= count_) return -1;
        --count_;
        for (int j = i; j < count_; ++j) buffer_[j] = buffer_[j + 1];
        return 0;
    }

    int fast_remove(int i) {
        if (count_ < 1 || i < 0 || i >= count_) return -1;
        --count_;
        if (i < count_) buffer_[i] = buffer_[count_];
        return 0;
    }

    void clear() {
        delete[] buffer_;
        buffer_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    virtual void assign(GenericVector* target) override {
        SimpleVector* t = dynamic_cast<SimpleVector*>(target);
        if (!t || t == this) return;
        if (t->buffer_) t->clear();
        t->capacity_ = capacity_;
        t->count_ = count_;
        t->increment_ = increment_;
        t->buffer_ = buffer_;
        capacity_ = 0;
        count_ = 0;
        buffer_ = nullptr;
    }

    SimpleVector& operator=(const SimpleVector& o) {
        if (&o == this) return *this;
        T* nb = o.capacity_ > 0 ? allocate(o.capacity_) : nullptr;
        for (int k = 0; k < o.count_; ++k) nb[k] = o.buffer_[k];
        delete[] buffer_;
        buffer_ = nb;
        capacity_ = o.capacity_;
        count_ = o.count_;
        increment_ = o.increment_;
        return *this;
    }

    // Sorts slots 0..count-1; a nonzero flag drops adjacent duplicates.
    void qsort(int unique, QsortCompare cmp) {
        if (count_ <= 1 || !cmp) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            ::qsort(buffer_, (size_t)count_, sizeof(T), cmp);
        } else {
            // Class-type elements cannot be moved bytewise.
            std::stable_sort(buffer_, buffer_ + count_,
                             [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
        }
        if (unique) {
            int kept = 0;
            for (int i = 1; i < count_; ++i) {
                if (cmp(&buffer_[kept], &buffer_[i]) != 0) {
                    ++kept;
                    if (kept < i) buffer_[kept] = buffer_[i];
                }
            }
            count_ = kept + 1;
        }
    }

protected:
    // Decoding support for Vector<T>: replaces the buffer with `n` fresh slots.
    void reset_buffer(int n) {
        T* nb = n > 0 ? allocate(n) : nullptr;
        delete[] buffer_;
        buffer_ = nb;
        capacity_ = n > 0 ? n : 0;
    }
    T* data() { return buffer_; }

    int capacity_ = 0;
    int count_ = 0;
    int increment_ = 0;
    T* buffer_ = nullptr;

private:
    static T* allocate(int n) { return new T[(size_t)n](); }
    bool points_into(const T* p) const {
        return buffer_ && std::less_equal<const T*>()(buffer_, p) && std::less<const T*>()(p, buffer_ + capacity_);
    }
    T& slot0() { return capacity_ > 0 ? buffer_[0] : scratch(); }
    // A vector without a buffer has no slot to give; this stands in for one.
    static T& scratch() {
        static thread_local T s{};
        s = T{};
        return s;
    }
    static const T& empty_value() {
        static const T e{};
        return e;
    }
};

// Copies a SimpleVector into a standard dynamic array.
template <class T, class U>
void convertToStdVector(const SimpleVector<T>& src, std::vector<U>& dst) {
    dst.clear();
    dst.resize((size_t)src.size());
    for (int i = 0; i < src.size(); ++i) dst[(size_t)i] = src[i];
}
