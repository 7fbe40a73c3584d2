// Cursor lists: a doubly linked list of element pointers that never owns its
// elements, traversed by cursors (a cursor is a link pointer; null stands
// before the first element). Set<T>: a UiList kept in ascending order of the
// pointed-to values, without duplicates.
#pragma once

#include <functional>

#include "zvapi/core/BlockCache.h"

// Links come from a per-thread cache of blocks: lists are built and
// dropped in bursts.
template <class T>
struct UiLink : CachedBlocks<UiLink<T>> {
    UiLink* next = nullptr;
    UiLink* previous = nullptr;
    T* element = nullptr;
};

// Where a list's links come from: the link cache, or the element itself
// when its class holds one (own_link(), dropped with the element).
template <class T>
struct UiLinks {
    static constexpr bool kInElement = requires(T* e) { e->own_link(); };
    static UiLink<T>* make(T* e) {
        if constexpr (kInElement) {
            return e->own_link();
        } else {
            UiLink<T>* l = new UiLink<T>;
            l->element = e;
            return l;
        }
    }
    static void drop(UiLink<T>* l) {
        if constexpr (!kInElement) delete l;
    }
};

template <class T>
class UiList {
public:
    typedef UiLink<T>* cursor_t;

    UiList() {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    // Not virtual: a list is a member of records kept by the hundred
    // thousand, and a table pointer would cost each list 8 bytes.
    cursor_t& get_cur() { return cursor_; }
    ~UiList() { destroy(); }

    int count() const { return count_; }
    int number() const { return count_; }
    cursor_t first() const { return first_; }
    cursor_t last() const { return last_; }

    T* next() { return next(get_cur()); }
    T* next(cursor_t& c) const {
        if (!c) {
            if (!first_) return nullptr;
            c = first_;
            return c->element;
        }
        if (!c->next) return nullptr;
        c = c->next;
        return c->element;
    }

    void insert_first(T* e) { insert_first(e, get_cur()); }
    void insert_first(T* e, cursor_t& c) {
        cursor_t l = UiLinks<T>::make(e);
        l->next = first_;
        if (first_) first_->previous = l;
        else last_ = l;
        first_ = l;
        ++count_;
        c = l;
    }

    void insert_last(T* e) { insert_last(e, get_cur()); }
    void insert_last(T* e, cursor_t& c) {
        cursor_t l = UiLinks<T>::make(e);
        l->previous = last_;
        if (last_) last_->next = l;
        else first_ = l;
        last_ = l;
        ++count_;
        c = l;
    }

    // Links the element in just before the cursor's link (appends for a null
    // cursor) and leaves the cursor on the new link.
    void insert_before(T* e, cursor_t& c) {
        if (!c) {
            insert_last(e, c);
            return;
        }
        if (c == first_) {
            insert_first(e, c);
            return;
        }
        cursor_t l = UiLinks<T>::make(e);
        l->next = c;
        l->previous = c->previous;
        c->previous->next = l;
        c->previous = l;
        ++count_;
        c = l;
    }

    // Appends every link of `other`, leaving it empty (its own cursor keeps
    // its value; callers destroy the emptied list).
    void insert_last(UiList& other) {
        if (&other == this || !other.first_) return;
        if (last_) {
            last_->next = other.first_;
            other.first_->previous = last_;
        } else {
            first_ = other.first_;
        }
        last_ = other.last_;
        count_ += other.count_;
        other.first_ = other.last_ = nullptr;
        other.count_ = 0;
    }

    T* delete_first() {
        if (!first_) return nullptr;
        cursor_t l = first_;
        T* e = l->element;
        first_ = l->next;
        if (first_) first_->previous = nullptr;
        else last_ = nullptr;
        --count_;
        UiLinks<T>::drop(l);
        return e;
    }

    T* delete_last() {
        if (!last_) return nullptr;
        cursor_t l = last_;
        T* e = l->element;
        last_ = l->previous;
        if (last_) last_->next = nullptr;
        else first_ = nullptr;
        --count_;
        UiLinks<T>::drop(l);
        return e;
    }

    // Removes the cursor's link; the cursor moves to the link before it
    // (null when it was the first), so a following next() yields the
    // element that came after the removed one.
    void delete_next() { delete_next(get_cur()); }
    void delete_next(cursor_t& c) {
        if (!c) return;
        if (c == first_) {
            delete_first();
            c = nullptr;
        } else if (c == last_) {
            delete_last();
            c = last_;
        } else {
            cursor_t l = c;
            c = l->previous;
            c->next = l->next;
            l->next->previous = c;
            --count_;
            UiLinks<T>::drop(l);
        }
    }

    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }
    T* delete_elem(T* e, cursor_t& c) {
        c = nullptr;
        T* x;
        while ((x = next(c)) != nullptr) {
            if (x == e) {
                delete_next(c);
                return x;
            }
        }
        return nullptr;
    }

    void destroy() { destroy(get_cur()); }
    void destroy(cursor_t& c) {
        while (count_ > 0 && first_) delete_first();
        first_ = last_ = nullptr;
        count_ = 0;
        c = nullptr;
    }

    // This list (emptied first) takes over `other`'s links and own cursor.
    void transfer(UiList& other) {
        if (&other == this) return;
        destroy();
        first_ = other.first_;
        last_ = other.last_;
        count_ = other.count_;
        get_cur() = other.get_cur();
        other.first_ = other.last_ = nullptr;
        other.count_ = 0;
        other.get_cur() = nullptr;
    }

private:
    cursor_t first_ = nullptr;
    cursor_t last_ = nullptr;
    int count_ = 0;
    cursor_t cursor_ = nullptr;
};

template <class T>
class Set : public UiList<T> {
public:
    typedef typename UiList<T>::cursor_t cursor_t;

    // 1 when added, 0 when an equal value is already present.
    int insert(T* p) {
        cursor_t c = nullptr;
        T* x;
        while ((x = this->next(c)) != nullptr && std::less<T>()(*x, *p)) {
        }
        if (!x) {
            c = nullptr;
            this->insert_before(p, c);
            return 1;
        }
        if (!std::less<T>()(*p, *x)) return 0;
        this->insert_before(p, c);
        return 1;
    }
};
