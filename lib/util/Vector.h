// Vector<T>: a SimpleVector that encodes and decodes itself on a ZvStream.
//
// Stream form: count (XDR int), increment (XDR int), then count elements in
// index order; no terminator. Decoding replaces the contents and takes the
// sender's increment. A decoder never trusts the count: the buffer starts
// small and grows as elements arrive, ending at exactly count slots.
#pragma once

#include <type_traits>
#include <utility>

#include "util/SimpleVector.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

namespace zvvec {
// Elements routed in one step; the rest follows as they arrive.
inline constexpr int DecodeChunk = 1024;
// Most slots route_size makes for a header alone (it has no elements to
// wait for).
inline constexpr int HeaderPrealloc = 65536;

inline int route_element(ZvStream& s, int& v) { return s.route(v); }
inline int route_element(ZvStream& s, unsigned& v) { return s.route(v); }
inline int route_element(ZvStream& s, unsigned long& v) {
    uint64_t x = v;
    int rc = s.route(x);
    v = x;
    return rc;
}
inline int route_element(ZvStream& s, string& v) { return s.route(v); }
inline int route_element(ZvStream& s, char*& v) { return s.route(v); }
inline int route_element(ZvStream& s, std::pair<string, int>& v) { return s.route(v.first) && s.route(v.second); }

// Records that route themselves in place, and pointers to routable objects.
template <class T>
int route_element(ZvStream& s, T& v) {
    if constexpr (std::is_base_of_v<Element, T>) {
        return s.route(static_cast<Element&>(v));
    } else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<Element, std::remove_cv_t<std::remove_pointer_t<T>>>) {
        if (s.decoding() && !v) {
            // A fresh slot: the object is made from what the stream carries
            // and belongs to the caller.
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return 0;
            T obj = dynamic_cast<T>(e);
            if (!obj) {
                Element::free_decoded(e);
                return 0;
            }
            v = obj;
            return 1;
        }
        Element* const e = v;
        return s.route(e);
    } else if constexpr (requires { s.route(v); }) {
        return s.route(v);  // a form the stream itself knows
    } else {
        (void)s;
        (void)v;
        return 0;  // element types without a stream form
    }
}
}  // namespace zvvec

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}
    Vector(const Vector& o) : SimpleVector<T>(o) {}
    Vector& operator=(const Vector& o) {
        SimpleVector<T>::operator=(o);
        return *this;
    }

    int route(ZvStream& s) override {
        if (s.encoding()) {
            if (!route_size(s)) return 0;
            for (int i = 0; i < this->count_; ++i)
                if (!zvvec::route_element(s, this->buffer_[i])) return 0;
            return 1;
        }
        if (!s.decoding()) return 1;
        int n = 0, inc = 0;
        if (!s.route(n) || n < 0) return 0;
        if (!s.route(inc)) return 0;
        this->reset_buffer(n < zvvec::DecodeChunk ? n : zvvec::DecodeChunk);
        this->count_ = 0;
        this->increment_ = inc;
        for (int i = 0; i < n; ++i) {
            if (i == this->capacity_) grow_for_decode(n);
            if (!zvvec::route_element(s, this->buffer_[i])) return 0;
            this->count_ = i + 1;
        }
        return 1;
    }

    // The header alone: count, then increment. Decoding replaces the buffer
    // with count fresh slots (refused above HeaderPrealloc).
    int route_size(ZvStream& s) {
        if (s.encoding()) {
            int n = this->count_, inc = this->increment_;
            if (n < 0) return 0;
            return s.route(n) && s.route(inc);
        }
        if (!s.decoding()) return 1;
        int n = 0, inc = 0;
        if (!s.route(n) || n < 0 || n > zvvec::HeaderPrealloc) return 0;
        if (!s.route(inc)) return 0;
        this->reset_buffer(n);
        this->count_ = n;
        this->increment_ = inc;
        return 1;
    }

private:
    // Doubles the buffer during decoding, never past the announced count.
    void grow_for_decode(int n) {
        int64_t want = 2 * (int64_t)this->capacity_;
        if (want > n) want = n;
        if (want < 1) want = 1;
        T* nb = new T[(size_t)want]();
        for (int k = 0; k < this->count_; ++k) nb[k] = std::move(this->buffer_[k]);
        delete[] this->buffer_;
        this->buffer_ = nb;
        this->capacity_ = (int)want;
    }
};
