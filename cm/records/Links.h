// Links from a record to objects of classes that the records only name
// (machines, torus partitions, the scheduler's and scale-across objects).
//
// CountedLink<T> holds one reference on a counted T; OwnedLink<T> owns a T.
// Both are set where T is complete (the template set() captures how to let
// go of it) and let go anywhere, T being only forward-declared.
#pragma once

#include <type_traits>

#include "zvapi/core/RefCounted.h"

template <class T>
class CountedLink {
public:
    CountedLink() = default;
    CountedLink(const CountedLink&) = delete;
    CountedLink& operator=(const CountedLink&) = delete;
    ~CountedLink() { reset(nullptr); }

    // Takes a reference on `p` (labelled), after giving back the old one
    // (labelled `old_label`).
    template <class U>
    void set(U* p, const char* label, const char* old_label = nullptr) {
        static_assert(std::is_base_of_v<RefCounted, U>, "a counted class");
        if (p) p->get_ref(label);
        reset(old_label);
        p_ = p;
        counted_ = p;
    }
    // Takes over a reference the caller holds on `p`, whose counted base is
    // `c` (the object's class need not be complete where this is called).
    void adopt(T* p, const RefCounted* c, const char* old_label = nullptr) {
        reset(old_label);
        p_ = p;
        counted_ = p ? c : nullptr;
    }
    // Gives the reference back (labelled) and forgets the object.
    void reset(const char* label) {
        const RefCounted* c = counted_;
        p_ = nullptr;
        counted_ = nullptr;
        if (c) c->rel_ref(label);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
    const RefCounted* counted_ = nullptr;
};

template <class T>
class OwnedLink {
public:
    OwnedLink() = default;
    OwnedLink(const OwnedLink&) = delete;
    OwnedLink& operator=(const OwnedLink&) = delete;
    ~OwnedLink() { reset(); }

    // Takes `p` over (the old object is deleted).
    template <class U>
    void set(U* p) {
        reset();
        p_ = p;
        del_ = [](T* q) { delete static_cast<U*>(q); };
    }
    void reset() {
        T* p = p_;
        void (*del)(T*) = del_;
        p_ = nullptr;
        del_ = nullptr;
        if (p && del) del(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
    void (*del_)(T*) = nullptr;
};
