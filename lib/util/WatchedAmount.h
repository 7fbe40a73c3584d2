// A resource amount that tells of every change of its values: each
// operation that changes them (and a move onto another table) ends in
// changed(), which counts the change on the counter it watches with (none:
// nothing). A reader that summarizes the values takes the count before it
// reads them; its summary holds while the count stays.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "util/ResourceAmount.h"

template <class T>
class WatchedAmount : public ResourceAmount<T> {
    using Base = ResourceAmount<T>;

public:
    explicit WatchedAmount(int connotation) : Base(connotation) {}
    WatchedAmount(const WatchedAmount&) = delete;
    // The values of `o`; the counter stays.
    WatchedAmount& operator=(const WatchedAmount& o) {
        operator=(static_cast<const Base&>(o));
        return *this;
    }
    Base& operator=(const Base& o) override {
        Base::operator=(o);
        changed();
        return *this;
    }
    // Counts every later change on `changes`.
    void watch(std::atomic<uint64_t>* changes) { changes_ = changes; }

    using Base::decreaseReal;
    using Base::decreaseVirtual;
    using Base::increaseReal;
    using Base::increaseVirtual;
    using Base::setReal;
    void setReal(T amount, int last) override {
        Base::setReal(amount, last);
        changed();
    }
    void increaseReal(T amount, int last) override {
        Base::increaseReal(amount, last);
        changed();
    }
    void decreaseReal(T amount, int last) override {
        Base::decreaseReal(amount, last);
        changed();
    }
    void increaseVirtual(T amount, int from, int to) override {
        Base::increaseVirtual(amount, from, to);
        changed();
    }
    void decreaseVirtual(T amount, int from, int to) override {
        Base::decreaseVirtual(amount, from, to);
        changed();
    }
    void resetVirtual(int space) override {
        Base::resetVirtual(space);
        changed();
    }
    void setAmountConnotation(_amount_connotation c) override {
        Base::setAmountConnotation(c);
        changed();
    }
    void join(const VirtualSpaces& t) {
        Base::join(t);
        changed();
    }

    // Whether every slot holds the same value (`v`): the amount is then `v`
    // in every space and over every range. The copies the table records
    // move values between slots and bring in none that no slot holds, so
    // this stays true however the spaces are mapped (a slot past the
    // capacity reads slot 0).
    bool uniform(T& v) const {
        this->sync();
        const auto& slots = std::as_const(this->virtual_);
        v = slots[0];
        for (int i = 1; i < slots.capacity(); ++i)
            if (slots[i] != v) return false;
        return true;
    }
    // What testVirtual answers over any range when every slot holds `v`.
    bool passes(T v, T amount, T limit) const { return !this->fails(v, amount, limit); }

protected:
    virtual void changed() {
        if (changes_) changes_->fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<uint64_t>* changes_ = nullptr;
};
