// Shared objects: one reference-counted base and the handle that holds a
// reference.
//
// The count starts at 0. get_ref and rel_ref answer the new count; the
// release that reaches 0 deletes the object; a count below 0 is a fatal
// internal error. Under D_REFCOUNT every change is traced as
//   "+REF(kind): id: count incremented to n, label l."
//   "-REF(kind): id: count decremented to n, label l."
// with kind and id from ref_kind/ref_id.
//
//   Ref<Step> s(step, "Dispatcher::run");      // takes a reference
//   auto c = Ref<Config>::adopt(make(), "l");   // a factory's object: fresh, or with
//                                               // the one reference its maker gave
//   auto n = Ref<Node>::make("l", args...);     // a new object, held
//   s.reset();                                  // gives it back early
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "zvapi/core/String.h"

class RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    virtual int get_ref(const char* label = nullptr) const;
    virtual int rel_ref(const char* label = nullptr) const;
    // The current count (a class that keeps its own count answers it).
    virtual int display_ref() const { return refs_.load(std::memory_order_acquire); }
    // Deletes an object that nobody holds (a fresh one given up); true when
    // it did.
    bool free_if_unheld() const;

protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

    // Names in the traces; the id is the address unless a class says more.
    virtual const char* ref_kind() const { return "OBJECT"; }
    virtual string ref_id() const;
    // The debug class of the traces; 0: none (printers, which the traces
    // would go through).
    virtual uint64_t ref_trace_flags() const;

private:
    mutable std::atomic<int> refs_{0};
};

// Holds one reference on a counted object (any class with get_ref/rel_ref
// taking a label), given back with the same label when the handle lets go.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes a new reference (a fresh object's first one, too).
    explicit Ref(T* p, const char* label = nullptr) : p_(p), label_(label) {
        if (p_) p_->get_ref(label_);
    }
    Ref(const Ref& o) : Ref(o.p_, o.label_) {}
    Ref(Ref&& o) noexcept : p_(o.p_), label_(o.label_) { o.p_ = nullptr; }
    template <class U>
    Ref(const Ref<U>& o) : Ref(o.get(), o.label()) {}
    Ref& operator=(Ref o) noexcept {
        swap(o);
        return *this;
    }
    ~Ref() { reset(); }

    // Takes charge of what a factory or finder gave: a fresh object that
    // nobody holds yet (count 0) gets its first reference; otherwise the
    // handle takes over the one reference the caller was handed. Given back
    // with `label`.
    static Ref adopt(T* p, const char* label = nullptr) {
        Ref r;
        r.p_ = p;
        r.label_ = label;
        if constexpr (requires { p->display_ref(); }) {
            if (p && p->display_ref() == 0) p->get_ref(label);
        }
        return r;
    }
    template <class... A>
    static Ref make(const char* label, A&&... args) {
        return Ref(new T(std::forward<A>(args)...), label);
    }

    // Gives the reference back now.
    void reset() {
        T* p = std::exchange(p_, nullptr);
        if (p) p->rel_ref(label_);
    }
    // Hands the reference to the caller, who gives it back itself.
    T* release() { return std::exchange(p_, nullptr); }
    void swap(Ref& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(label_, o.label_);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    const char* label() const { return label_; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
    const char* label_ = nullptr;
};
