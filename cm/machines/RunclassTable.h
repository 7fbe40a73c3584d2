// A machine's run-class records by class record: the first few in the
// machine itself (beside the starter limits the same checks read), so that
// node selection finds a step's run class without a name lookup or a trip
// to another allocation.
#pragma once

#include <utility>
#include <vector>

class ClassRec;
class RunClassRec;

class RunclassTable {
public:
    RunClassRec* find(const ClassRec* c) const {
        const int n = count_ < kInPlace ? count_ : kInPlace;
        for (int i = 0; i < n; ++i)
            if (in_place_[i].first == c) return in_place_[i].second;
        for (const auto& [k, r] : more_)
            if (k == c) return r;
        return nullptr;
    }
    void add(const ClassRec* c, RunClassRec* r) {
        if (count_ < kInPlace) in_place_[count_] = {c, r};
        else more_.emplace_back(c, r);
        ++count_;
    }
    void remove(const RunClassRec* r) {
        for (int i = 0; i < count_; ++i) {
            if (at(i).second != r) continue;
            // The last entry takes the place of the one that goes.
            at(i) = at(count_ - 1);
            if (count_ > kInPlace) more_.pop_back();
            --count_;
            return;
        }
    }
    void clear() {
        count_ = 0;
        more_.clear();
    }
    int count() const { return count_; }
    // Every record, in the table's order.
    template <class F>
    void each(F f) const {
        const int n = count_ < kInPlace ? count_ : kInPlace;
        for (int i = 0; i < n; ++i) f(in_place_[i].second);
        for (const auto& e : more_) f(e.second);
    }

    // The records kept in the table itself, 0 .. in_place_count() - 1
    // (those a prefetch may read without the owner's lock: no other
    // allocation is read).
    int in_place_count() const { return count_ < kInPlace ? count_ : kInPlace; }
    RunClassRec* in_place(int i) const { return i >= 0 && i < kInPlace ? in_place_[i].second : nullptr; }
    const ClassRec* in_place_key(int i) const { return i >= 0 && i < kInPlace ? in_place_[i].first : nullptr; }

private:
    static constexpr int kInPlace = 3;
    std::pair<const ClassRec*, RunClassRec*>& at(int i) { return i < kInPlace ? in_place_[i] : more_[(size_t)(i - kInPlace)]; }
    std::pair<const ClassRec*, RunClassRec*> in_place_[kInPlace] = {};
    int count_ = 0;
    std::vector<std::pair<const ClassRec*, RunClassRec*>> more_;
};
