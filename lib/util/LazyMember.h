// LazyMember: a container member that most records leave empty, kept as
// one pointer: nothing on the heap until its first change. Reads of an
// absent container see an empty T (a shared default); every change, and
// every non-const access, makes it first, so each call does what it does
// on a T made at the record's creation.
#pragma once

#include <memory>
#include <utility>

template <class T>
class LazyMember {
public:
    LazyMember() = default;
    LazyMember(const LazyMember& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    LazyMember& operator=(const LazyMember& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }

    bool made() const { return p_ != nullptr; }
    const T& get() const { return p_ ? *p_ : empty_value(); }
    T& make() {
        if (!p_) make_new();
        return *p_;
    }
    operator const T&() const { return get(); }
    operator T&() { return make(); }

    // Reads.
    auto size() const { return get().size(); }
    auto count() const { return get().count(); }
    bool empty() const { return get().empty(); }
    auto increment() const { return get().increment(); }
    decltype(auto) operator[](int i) const { return get()[i]; }
    template <class... A>
    auto locate(A&&... a) const { return get().locate(std::forward<A>(a)...); }
    template <class... A>
    auto find(A&&... a) const { return get().find(std::forward<A>(a)...); }
    template <class C>
    auto next(C& cursor) const { return get().next(cursor); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }

    // Changes.
    decltype(auto) operator[](int i) { return make()[i]; }
    template <class... A>
    decltype(auto) insert(A&&... a) { return make().insert(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) insert_first(A&&... a) { return make().insert_first(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) insert_last(A&&... a) { return make().insert_last(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) push_back(A&&... a) { return make().push_back(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) remove(A&&... a) { return make().remove(std::forward<A>(a)...); }
    // Taking out of, or emptying, an absent container changes nothing.
    template <class... A>
    decltype(auto) delete_elem(A&&... a) {
        using R = decltype(p_->delete_elem(std::forward<A>(a)...));
        return p_ ? p_->delete_elem(std::forward<A>(a)...) : R(nullptr);
    }
    decltype(auto) delete_first() {
        using R = decltype(p_->delete_first());
        return p_ ? p_->delete_first() : R(nullptr);
    }
    void clear() {
        if (p_) p_->clear();
    }
    void destroy() {
        if (p_) p_->destroy();
    }

private:
    [[gnu::noinline, gnu::cold]] void make_new() { p_ = std::make_unique<T>(); }
    static const T& empty_value() {
        static const T e;
        return e;
    }
    std::unique_ptr<T> p_;
};
