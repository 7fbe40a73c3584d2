// MemberOrigins<T>: a small map from members of a list to an int, kept as
// one pointer. Most lists record an entry or two (a step's node, a node's
// task): those are pairs in one block of their own (24 bytes for one),
// searched in turn; past kMostFlat entries the pairs move to a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

template <class T>
class MemberOrigins {
public:
    MemberOrigins() = default;
    MemberOrigins(const MemberOrigins&) = delete;
    MemberOrigins& operator=(const MemberOrigins&) = delete;
    ~MemberOrigins() { clear(); }

    static constexpr uint32_t kMostFlat = 32;

    bool empty() const { return size() == 0; }
    size_t size() const {
        if (Tree* t = tree()) return t->size();
        Flat* f = flat();
        return f ? f->count : 0;
    }

    // The value of `o`, null when it has none.
    int* find(T* o) {
        if (Tree* t = tree()) {
            auto it = t->find(o);
            return it == t->end() ? nullptr : &it->second;
        }
        Flat* f = flat();
        if (!f) return nullptr;
        for (uint32_t i = 0; i < f->count; ++i)
            if (f->items[i].member == o) return &f->items[i].value;
        return nullptr;
    }

    void set(T* o, int v) {
        if (int* had = find(o)) {
            *had = v;
            return;
        }
        if (Tree* t = tree()) {
            t->emplace(o, v);
            return;
        }
        Flat* f = flat();
        const uint32_t n = f ? f->count : 0;
        if (n == kMostFlat) {
            Tree* t = new Tree;
            for (uint32_t i = 0; i < n; ++i) t->emplace(f->items[i].member, f->items[i].value);
            t->emplace(o, v);
            std::free(f);
            bits_ = reinterpret_cast<uintptr_t>(t) | kTreeBit;
            return;
        }
        if (!f || n == f->capacity) f = grow(f, n == 0 ? 1 : 2 * n);
        f->items[n] = {o, v};
        f->count = n + 1;
    }

    void erase(T* o) {
        if (Tree* t = tree()) {
            t->erase(o);
            return;
        }
        Flat* f = flat();
        if (!f) return;
        for (uint32_t i = 0; i < f->count; ++i)
            if (f->items[i].member == o) {
                f->items[i] = f->items[--f->count];
                if (f->count == 0) clear();
                return;
            }
    }

    // Drops every entry whose member `keep` does not answer true for.
    template <class Keep>
    void erase_unless(Keep keep) {
        if (Tree* t = tree()) {
            for (auto it = t->begin(); it != t->end();) {
                if (keep(it->first)) ++it;
                else it = t->erase(it);
            }
            return;
        }
        Flat* f = flat();
        if (!f) return;
        for (uint32_t i = 0; i < f->count;) {
            if (keep(f->items[i].member)) ++i;
            else f->items[i] = f->items[--f->count];
        }
        if (f->count == 0) clear();
    }

    void clear() {
        if (Tree* t = tree()) delete t;
        else std::free(flat());
        bits_ = 0;
    }

private:
    using Tree = std::map<T*, int>;
    struct Item {
        T* member;
        int value;
    };
    struct Flat {
        uint32_t count;
        uint32_t capacity;
        Item items[1];  // `capacity` of them
    };
    static constexpr uintptr_t kTreeBit = 1;

    Tree* tree() const { return (bits_ & kTreeBit) ? reinterpret_cast<Tree*>(bits_ & ~kTreeBit) : nullptr; }
    Flat* flat() const { return (bits_ & kTreeBit) ? nullptr : reinterpret_cast<Flat*>(bits_); }
    Flat* grow(Flat* f, uint32_t capacity) {
        const size_t bytes = offsetof(Flat, items) + capacity * sizeof(Item);
        void* p = std::realloc(f, bytes);
        if (!p) throw std::bad_alloc();
        Flat* g = static_cast<Flat*>(p);
        if (!f) g->count = 0;
        g->capacity = capacity;
        bits_ = reinterpret_cast<uintptr_t>(g);
        return g;
    }

    // 0 when empty; else the block of pairs, or the tree with kTreeBit set.
    uintptr_t bits_ = 0;
};
