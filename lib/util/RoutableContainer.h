// Routable wrappers of standard vectors: the elements are the vector's own,
// and route sends or reads them on a ZvStream.
//
// Stream form of both derived containers: int count (never negative), then
// count elements, index 0 first; no terminator. Decoding replaces the
// contents; the count is not trusted (room grows as elements arrive).
//
// RoutableContainer: a vector of int, each element one int.
// RoutablePtrContainer<T>: a vector of pointers to objects that route
// themselves (T::route(ZvStream&), or an Element's own form). A null pointer
// cannot be sent. Decoding makes a fresh object for each element (for a
// non-element T, `new T`, with whatever reference T gives a new object); the
// objects belong to the holder, as with any vector of pointers (so it
// settles the previous ones before decoding). A decode that fails releases
// the objects it made and leaves the vector empty.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "util/Vector.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

// Base of the routable wrappers; only derived classes route.
template <class Vec, class Elem>
class RoutableContainerBase : public Vec {
public:
    typedef Elem element_type;
    using Vec::Vec;
    virtual ~RoutableContainerBase() {}
    virtual int route(ZvStream&) { return 0; }

protected:
    // The shared frame of the derived routes: the count, then each element
    // through `one`; decoding empties the vector first, and on failure gives
    // back (`drop`) what it made.
    template <class One, class Drop>
    int route_elements(ZvStream& s, One one, Drop drop) {
        if (s.encoding()) {
            if (this->size() > (size_t)INT32_MAX) return 0;
            int n = (int)this->size();
            if (!s.route(n)) return 0;
            for (Elem& e : *this)
                if (!one(s, e)) return 0;
            return 1;
        }
        if (!s.decoding()) return 1;
        this->clear();
        int n = 0;
        if (!s.route(n) || n < 0) return 0;
        this->reserve(n < zvvec::DecodeChunk ? n : zvvec::DecodeChunk);
        for (int i = 0; i < n; ++i) {
            Elem e{};
            if (!one(s, e)) {
                for (Elem& made : *this) drop(made);
                this->clear();
                return 0;
            }
            this->push_back(e);
        }
        return 1;
    }
};

class RoutableContainer : public RoutableContainerBase<std::vector<int>, int> {
public:
    using RoutableContainerBase::RoutableContainerBase;
    int route(ZvStream& s) override {
        return route_elements(s, [](ZvStream& st, int& v) { return st.route(v); }, [](int&) {});
    }
};

template <class T>
class RoutablePtrContainer : public RoutableContainerBase<std::vector<T*>, T*> {
public:
    using RoutableContainerBase<std::vector<T*>, T*>::RoutableContainerBase;
    int route(ZvStream& s) override {
        return this->route_elements(s, route_one, release);
    }

private:
    static int route_one(ZvStream& s, T*& v) {
        if constexpr (std::is_base_of_v<Element, T>) {
            if (!s.decoding() && !v) return 0;
            return zvvec::route_element(s, v);
        } else {
            if (s.decoding()) {
                T* made = new T();
                if (!made->route(s)) {
                    release(made);
                    return 0;
                }
                v = made;
                return 1;
            }
            return v ? v->route(s) : 0;
        }
    }
    // Gives back an object that a failed decode made.
    static void release(T*& v) {
        if (!v) return;
        if constexpr (std::is_base_of_v<Element, T>) {
            Element::free_decoded(v);
        } else if constexpr (requires { v->free_if_unheld(); }) {
            v->free_if_unheld();
        } else if constexpr (requires { v->rel_ref(nullptr); }) {
            v->rel_ref(nullptr);
        } else {
            delete v;
        }
        v = nullptr;
    }
};
