// MemberOrigins<T>: a small map from members of a list to an int, kept as
// one pointer. Most lists record one entry (a job's step, a step's node, a
// node's task): a member with a value that fits 16 bits is kept in the
// pointer itself; more entries are pairs in one block of their own (24
// bytes for one), searched in turn; past kMostFlat entries the pairs move
// to a tree.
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
        if (one()) return 1;
        Flat* f = flat();
        return f ? f->count : 0;
    }

    // The value of `o` into `v`; false (and `v` as it was) when it has none.
    bool get(T* o, int& v) const {
        if (Tree* t = tree()) {
            auto it = t->find(o);
            if (it == t->end()) return false;
            v = it->second;
            return true;
        }
        if (one()) {
            if (one_member() != o) return false;
            v = one_value();
            return true;
        }
        Flat* f = flat();
        if (!f) return false;
        for (uint32_t i = 0; i < f->count; ++i)
            if (f->items[i].member == o) {
                v = f->items[i].value;
                return true;
            }
        return false;
    }

    void set(T* o, int v) {
        if (Tree* t = tree()) {
            (*t)[o] = v;
            return;
        }
        if (one()) {
            T* had = one_member();
            if (had == o && fits_inline(o, v)) {
                bits_ = inline_bits(o, v);
                return;
            }
            const int had_value = one_value();
            bits_ = 0;
            Flat* f = grow(nullptr, 2);
            f->items[0] = {had, had_value};
            f->count = 1;
            if (had == o) {
                f->items[0].value = v;
                return;
            }
        } else if (empty() && fits_inline(o, v)) {
            bits_ = inline_bits(o, v);
            return;
        }
        Flat* f = flat();
        const uint32_t n = f ? f->count : 0;
        for (uint32_t i = 0; i < n; ++i)
            if (f->items[i].member == o) {
                f->items[i].value = v;
                return;
            }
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
        if (one()) {
            if (one_member() == o) bits_ = 0;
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
        if (one()) {
            if (!keep(one_member())) bits_ = 0;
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
    // One entry in the word: the member's address (below 2^48, its two low
    // bits clear) with this bit, and the value in the top 16 bits.
    static constexpr uintptr_t kOneBit = 2;
    static constexpr int kValueShift = 48;

    static bool fits_inline(T* o, int v) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(o);
        return (a & (kTreeBit | kOneBit)) == 0 && (a >> kValueShift) == 0 && v >= INT16_MIN && v <= INT16_MAX;
    }
    static uintptr_t inline_bits(T* o, int v) {
        return reinterpret_cast<uintptr_t>(o) | kOneBit |
               (static_cast<uintptr_t>(static_cast<uint16_t>(static_cast<int16_t>(v))) << kValueShift);
    }
    bool one() const { return (bits_ & kOneBit) != 0; }
    T* one_member() const {
        return reinterpret_cast<T*>(bits_ & ((uintptr_t(1) << kValueShift) - 1) & ~kOneBit);
    }
    int one_value() const { return static_cast<int16_t>(static_cast<uint16_t>(bits_ >> kValueShift)); }

    Tree* tree() const { return (bits_ & kTreeBit) ? reinterpret_cast<Tree*>(bits_ & ~kTreeBit) : nullptr; }
    Flat* flat() const { return (bits_ & (kTreeBit | kOneBit)) ? nullptr : reinterpret_cast<Flat*>(bits_); }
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

    // 0 when empty; else one entry (kOneBit), the block of pairs, or the
    // tree with kTreeBit set.
    uintptr_t bits_ = 0;
};
