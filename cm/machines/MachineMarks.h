// MachineMarks: the machines of one walk, each once, told by a slot per
// machine number that holds the machine met there. A start's machines (one
// to hundreds) are told apart with one look each and no table of their own:
// the slots stay with the thread and a walk empties only those it filled.
// A machine whose number is taken by another machine, or lies past the
// slots, is searched in a short list.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "cm/machines/cmMachine.h"

class MachineMarks {
public:
    // One walk: the machines offered are met until the walk ends.
    class Walk {
    public:
        explicit Walk(MachineMarks& marks) : marks_(marks) {}
        ~Walk() { marks_.clear(); }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;
        // True the first time `m` is offered in this walk.
        bool first(cmMachine* m) { return marks_.first(m); }

    private:
        MachineMarks& marks_;
    };

private:
    static constexpr int kSlots = 1 << 20;

    bool first(cmMachine* m) {
        if (!m) return !std::exchange(null_met_, true);
        const int n = m->machine_index;
        if (n >= 0 && n < kSlots) {
            if ((size_t)n >= slots_.size()) slots_.resize(std::max((size_t)n + 1, 2 * slots_.size()), nullptr);
            cmMachine*& slot = slots_[(size_t)n];
            if (slot == m) return false;
            if (!slot) {
                slot = m;
                filled_.push_back(n);
                return true;
            }
        }
        if (std::find(others_.begin(), others_.end(), m) != others_.end()) return false;
        others_.push_back(m);
        return true;
    }
    void clear() {
        for (int n : filled_) slots_[(size_t)n] = nullptr;
        filled_.clear();
        others_.clear();
        null_met_ = false;
    }

    std::vector<cmMachine*> slots_;
    std::vector<int> filled_;
    std::vector<cmMachine*> others_;
    bool null_met_ = false;
};
