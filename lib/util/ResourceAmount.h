// Resource amounts of the planning timeline: a real value (now), one value
// per virtual space (by slot, through the table's map), a requirement and a
// connotation that says whether use lowers (0) or raises (1) the amount.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

#include "util/Vector.h"
#include "zvapi/core/String.h"
#include "util/VirtualSpaces.h"

enum _amount_connotation {
    AMOUNT_REMAINING = 0,  // what is left; use lowers it; bound is the minimum
    AMOUNT_IN_USE = 1,     // what is in use; use raises it; bound is the maximum
};

namespace zvamount {
// Wrapping arithmetic in T (signed forms wrap through their unsigned twin).
template <class T>
inline T add(T a, T b) {
    typedef std::make_unsigned_t<T> U;
    return (T)((U)a + (U)b);
}
template <class T>
inline T sub(T a, T b) {
    typedef std::make_unsigned_t<T> U;
    return (T)((U)a - (U)b);
}
inline void append_number(string& s, int v) { s += v; }
inline void append_number(string& s, unsigned long v) { s += v; }
inline void append_number(string& s, long v) { s += v; }
inline void append_number(string& s, unsigned int v) { s += v; }

// An amount's values by slot, with the rules of a growable array of
// capacity 2: a read outside the capacity gives slot 0, a write past it
// grows the capacity to twice the old one or to the slot + 1, whichever is
// larger, the new slots 0. The first kInPlace slots live in the amount
// itself, so reading or changing an amount of a short timeline touches no
// other memory.
template <class T>
class SlotValues {
public:
    SlotValues() = default;
    SlotValues(const SlotValues& o) { *this = o; }
    SlotValues& operator=(const SlotValues& o) {
        if (&o == this) return *this;
        if (o.cap_ > kInPlace) {
            T* nb = new T[(size_t)o.cap_]();
            std::copy(o.heap_, o.heap_ + o.cap_, nb);
            delete[] heap_;
            heap_ = nb;
        } else {
            delete[] heap_;
            heap_ = nullptr;
            std::copy(o.in_place_, o.in_place_ + kInPlace, in_place_);
        }
        cap_ = o.cap_;
        return *this;
    }
    ~SlotValues() { delete[] heap_; }

    int capacity() const { return cap_; }
    // The slots' values (capacity() of them).
    const T* values() const { return data(); }
    // The same for writing in place (good until the capacity grows).
    T* writable() { return data(); }
    const T& operator[](int i) const {
        const T* d = data();
        return (i < 0 || i >= cap_) ? d[0] : d[i];
    }
    // The slot for writing, grown into when past the capacity; a negative
    // slot gives slot 0.
    T& operator[](int i) {
        if (i < 0) return data()[0];
        if (i >= cap_) grow(i);
        return data()[i];
    }

private:
    static constexpr int kInPlace = 4;
    const T* data() const { return heap_ ? heap_ : in_place_; }
    T* data() { return heap_ ? heap_ : in_place_; }
    void grow(int i) {
        int64_t want = (int64_t)i < 2 * (int64_t)cap_ ? 2 * (int64_t)cap_ : (int64_t)i + 1;
        if (want > INT32_MAX) throw std::bad_alloc();
        if (want <= kInPlace) {
            cap_ = (int)want;
            return;
        }
        T* nb = new T[(size_t)want]();
        const T* d = data();
        std::copy(d, d + cap_, nb);
        delete[] heap_;
        heap_ = nb;
        cap_ = (int)want;
    }

    int cap_ = 2;
    T in_place_[kInPlace] = {};
    T* heap_ = nullptr;
};
}  // namespace zvamount

template <class T>
class ResourceAmount {
public:
    // On the planning table, or on the fixed table of one space when built
    // inside a FixedShapeScope.
    explicit ResourceAmount(int connotation)
        : table_(&VirtualSpaces::for_new_amounts(virtual_spaces())),
          real_(0),
          requirement_(0),
          connotation_((_amount_connotation)(connotation ? 1 : 0)),
          seen_(table_->copyCount()) {
        int n = table_->slotLimit();
        if (n < table_->number()) n = table_->number();
        if (n < 1) n = 1;
        for (int k = 0; k < n; ++k) virtual_[k] = 0;
    }
    ResourceAmount(const ResourceAmount& o)
        : table_(o.table_), real_(o.real_), virtual_((o.sync(), o.virtual_)), requirement_(o.requirement_),
          connotation_(o.connotation_), seen_(o.seen_) {}
    virtual ~ResourceAmount() {}

    virtual ResourceAmount& operator=(const ResourceAmount& o) {
        if (&o == this) return *this;
        o.sync();
        table_ = o.table_;
        real_ = o.real_;
        virtual_ = o.virtual_;
        requirement_ = o.requirement_;
        connotation_ = o.connotation_;
        seen_ = o.seen_;
        return *this;
    }

    virtual operator string() const {
        sync();
        string s("cVS:");
        s += table_->currentSpace();
        s += " Real:";
        zvamount::append_number(s, real_);
        s += " Req:";
        zvamount::append_number(s, requirement_);
        for (int sp = 0; sp < table_->number(); ++sp) {
            int sl = table_->slot(sp);
            s += " V";
            s += sl;
            s += ":";
            zvamount::append_number(s, std::as_const(virtual_)[sl]);
        }
        return s;
    }

    // The reads are final (no amount reads differently), so that a call
    // needs no dispatch and may be inlined.
    virtual bool testVirtual(T amount, T limit) final {
        int failed;
        return testVirtual(amount, limit, failed);
    }
    virtual bool testVirtual(T amount, T limit, int& failed) final {
        failed = -1;
        sync();
        const int first = table_->currentSpace();
        const int last = table_->lastSpace();
        const Values values(*this);
        T value = values[first];
        if (first == last) {
            if (fails(value, amount, limit)) {
                failed = last;
                return false;
            }
            return true;
        }
        if (fails(value, amount, limit)) {
            failed = first;
            return false;
        }
        for (int s = first + 1; s <= last; ++s) {
            value = boundByAmountConnotation(value, values[s]);
            if (fails(value, amount, limit)) {
                failed = s;
                return false;
            }
        }
        return true;
    }

    virtual T getReal() const final { return real_; }
    virtual T getVirtual() const final { return getVirtual(table_->currentSpace(), table_->lastSpace()); }
    virtual T getVirtual(int space) const final {
        sync();
        return value_in(space);
    }
    virtual T getVirtual(int from, int to) const final {
        sync();
        const Values values(*this);
        T v = values[from];
        for (int s = from + 1; s <= to; ++s) v = boundByAmountConnotation(v, values[s]);
        return v;
    }

    // The values of spaces 0 .. last, each as getVirtual(space) reads it,
    // into out[0 .. last].
    void readSpaces(T* out, int last) const {
        sync();
        const Values values(*this);
        for (int s = 0; s <= last; ++s) out[s] = values[s];
    }

    virtual T getBoundedAmountRequirement() const {
        if constexpr (std::is_signed_v<T>) return requirement_ < 0 ? 0 : requirement_;
        return requirement_;
    }
    virtual T getAmountRequirement() const final { return requirement_; }

    virtual void increaseReal(T amount) { increaseReal(amount, table_->lastSpace()); }
    virtual void increaseReal(T amount, int last) {
        real_ = zvamount::add(real_, amount);
        sync();
        each_space(0, last, [amount](T x) { return zvamount::add(x, amount); });
    }
    virtual void decreaseReal(T amount) { decreaseReal(amount, table_->lastSpace()); }
    virtual void decreaseReal(T amount, int last) {
        real_ = zvamount::sub(real_, amount);
        sync();
        each_space(0, last, [amount](T x) { return zvamount::sub(x, amount); });
    }
    virtual void setReal(T amount) { setReal(amount, table_->lastSpace()); }
    virtual void setReal(T amount, int last) {
        real_ = amount;
        for (int s = 0; s <= last; ++s) set_at(s, amount);
    }

    virtual void increaseVirtual(T amount) {
        increaseVirtual(amount, table_->currentSpace(), table_->lastSpace());
    }
    virtual void increaseVirtual(T amount, int from, int to) {
        sync();
        each_space(from, to, [amount](T x) { return zvamount::add(x, amount); });
    }
    virtual void decreaseVirtual(T amount) {
        decreaseVirtual(amount, table_->currentSpace(), table_->lastSpace());
    }
    virtual void decreaseVirtual(T amount, int from, int to) {
        sync();
        each_space(from, to, [amount](T x) { return zvamount::sub(x, amount); });
    }
    virtual void resetVirtual(int space) {
        if (space < 0) return;
        set_at(space, space == 0 ? real_ : getVirtual(space - 1));
    }

    virtual void increaseVirtualResourcesByRequirements() {
        if (connotation_ == AMOUNT_REMAINING) increaseVirtual(getBoundedAmountRequirement());
        else decreaseVirtual(getBoundedAmountRequirement());
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        if (connotation_ == AMOUNT_REMAINING) decreaseVirtual(getBoundedAmountRequirement());
        else increaseVirtual(getBoundedAmountRequirement());
    }
    virtual void increaseRealResourcesByRequirements() {
        if (connotation_ == AMOUNT_REMAINING) increaseReal(getBoundedAmountRequirement());
        else decreaseReal(getBoundedAmountRequirement());
    }
    virtual void decreaseRealResourcesByRequirements() {
        if (connotation_ == AMOUNT_REMAINING) decreaseReal(getBoundedAmountRequirement());
        else increaseReal(getBoundedAmountRequirement());
    }

    virtual void resetRequirement() { requirement_ = 0; }
    virtual void increaseRequirement(T x) { requirement_ = zvamount::add(requirement_, x); }
    virtual void decreaseRequirement(T x) { requirement_ = zvamount::sub(requirement_, x); }
    virtual void setAmountConnotation(_amount_connotation c) { connotation_ = c; }
    virtual T boundByAmountConnotation(T a, T b) const final {
        if (connotation_ == AMOUNT_REMAINING) return a < b ? a : b;
        return b < a ? a : b;
    }

    _amount_connotation getAmountConnotation() const { return connotation_; }

    // Moves the amount onto table `t` (a report's amount of the fixed shape
    // joining a machine): every slot of `t` takes the amount's value in
    // space 0 and the amount has seen every copy `t` recorded. The caller
    // holds the lock that orders it against the writers of `t`. Nothing for
    // an amount already on `t`.
    void join(const VirtualSpaces& t) {
        if (table_ == &t) return;
        const T v0 = getVirtual(0);
        int n = t.slotLimit();
        if (n < t.number()) n = t.number();
        if (n < 1) n = 1;
        for (int k = 0; k < n; ++k) virtual_[k] = v0;
        table_ = &t;
        seen_ = t.copyCount();
    }
    bool onTable(const VirtualSpaces& t) const { return table_ == &t; }

protected:
    bool fails(T value, T amount, T limit) const {
        if (connotation_ == AMOUNT_IN_USE) return zvamount::add(value, amount) > limit;
        return zvamount::sub(value, amount) < limit;
    }
    // Writes skip spaces outside the table; a slot past the end of the
    // value vector extends it.
    void set_at(int space, T v) {
        sync();
        int sl = table_->slot(space);
        if (sl >= 0) virtual_[sl] = v;
    }
    void add_to(int space, T v) {
        sync();
        add_at(space, v);
    }
    void sub_from(int space, T v) {
        sync();
        sub_at(space, v);
    }
    // The same once the amount is in sync with the table.
    void add_at(int space, T v) {
        int sl = table_->slot(space);
        if (sl >= 0) {
            T& x = virtual_[sl];
            x = zvamount::add(x, v);
        }
    }
    void sub_at(int space, T v) {
        int sl = table_->slot(space);
        if (sl >= 0) {
            T& x = virtual_[sl];
            x = zvamount::sub(x, v);
        }
    }

    // op applied to the value of each space from .. to of an amount in sync
    // with the table, as add_at would: a space outside the table is left,
    // a slot past the values grows them.
    template <class Op>
    void each_space(int from, int to, Op op) {
        const int spaces = table_->number();
        if (from < 0) from = 0;
        if (to >= spaces) to = spaces - 1;
        const int* map = table_->slots();
        T* d = virtual_.writable();
        int cap = virtual_.capacity();
        for (int s = from; s <= to; ++s) {
            const int sl = map[s];
            if (sl < 0) continue;
            if (sl >= cap) {
                (void)virtual_[sl];
                d = virtual_.writable();
                cap = virtual_.capacity();
            }
            d[sl] = op(d[sl]);
        }
    }

    // The values by space of an amount in sync with the table, as the
    // table and the amount stand while it is read (slot 0 for a space
    // outside the table or a slot outside the values).
    class Values {
    public:
        explicit Values(const ResourceAmount& a)
            : map_(a.table_->slots()), spaces_(a.table_->number()), values_(a.virtual_.values()),
              cap_(a.virtual_.capacity()) {}
        T operator[](int space) const {
            const int sl = space >= 0 && space < spaces_ ? map_[space] : 0;
            return sl >= 0 && sl < cap_ ? values_[sl] : values_[0];
        }

    private:
        const int* map_;
        int spaces_;
        const T* values_;
        int cap_;
    };
    T value_in(int space) const { return Values(*this)[space]; }
    // Makes the copies the table recorded since this amount last looked
    // (a new space takes the values of the one before it); a read that
    // finds none pending calls nothing.
    void sync() const {
        if (seen_ != table_->copyCount()) catch_up();
    }
    [[gnu::noinline]] void catch_up() const {
        seen_ = table_->catchUp(seen_, [this](int to, int from) {
            T v = std::as_const(virtual_)[from];
            virtual_[to] = v;
        });
    }

    const VirtualSpaces* table_ = nullptr;
    T real_;
    mutable zvamount::SlotValues<T> virtual_;
    T requirement_;
    _amount_connotation connotation_;
    mutable uint64_t seen_;  // the table's copies this amount has made
};

// Unsigned 64-bit amount whose real value never falls below 0; S is the
// signed companion type the requirement is read as.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
public:
    ResourceAmountUnsigned() : ResourceAmount<T>(AMOUNT_IN_USE) {}
    ResourceAmountUnsigned(const ResourceAmountUnsigned& o) : ResourceAmount<T>(o) {}
    ResourceAmountUnsigned& operator=(const ResourceAmountUnsigned& o) {
        ResourceAmount<T>::operator=(o);
        return *this;
    }
    ResourceAmount<T>& operator=(const ResourceAmount<T>& o) override { return ResourceAmount<T>::operator=(o); }

    T getBoundedAmountRequirement() const override {
        S r = (S)this->requirement_;
        return r < 0 ? 0 : (T)r;
    }
    void decreaseReal(T amount) override { decreaseReal(amount, this->table_->lastSpace()); }
    void decreaseReal(T amount, int last) override {
        T take = this->real_ > amount ? amount : this->real_;
        this->real_ -= take;
        this->sync();
        this->each_space(0, last, [take](T x) { return zvamount::sub(x, take); });
    }
};
