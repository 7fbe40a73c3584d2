// The planning timeline's table of virtual spaces: space 0 is now, higher
// numbers are later times. Resource amounts keep one value per space by slot;
// the map from space number to slot lets the planner insert, remove and
// reorder spaces without touching any amount. The current range (current
// space to last space) is what the short forms of the amount operations act
// on. One table per process (virtual_spaces()); it has no lock, the planner
// owns it while it plans. Each slot also keeps the time of the space that
// occupies it (seconds since the epoch).
//
// The table is written by the planner only, under the lock the planner
// holds for the machines ("serverpath", for write); every other reader
// holds that lock too. A report decoded without locks builds its amounts
// on the fixed table of one space instead (FixedShapeScope) and they join
// the planning table when the report is applied under the lock
// (ResourceAmount::join).
//
// A new space takes the values of the space before it in every amount
// (copyFromPrevious). The copy is recorded in the table, not made in each
// amount: an amount replays the copies it has not seen on its next use
// (catchUp), so inserting a space costs one entry however many amounts the
// daemon holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class VirtualSpaces {
public:
    // One space, space 0 in slot 0, range [0, 0].
    VirtualSpaces() { reset(1); }

    // n spaces (at least 1) mapped to slots 0..n-1; range [0, n-1].
    void reset(int n) {
        if (n < 1) n = 1;
        ++layout_;
        // With space 0 alone every other slot is free, and a copy that
        // wrote only such slots no longer matters to any amount.
        if (n == 1 && !copy_to_slot0_) {
            copy_base_ += copies_.size();
            copies_.clear();
        }
        map_.clear();
        free_.clear();
        for (int i = 0; i < n; ++i) map_.push_back(i);
        slot_limit_ = n;
        current_ = 0;
        last_ = n - 1;
        if ((int)times_.size() < n) times_.resize((size_t)n, 0);
    }

    // Space 0 alone at `now`, range [0, 0]; the next slot to be handed out
    // (slot 1) starts at the end of time.
    void resetAt(int64_t now) {
        reset(1);
        times_.assign(2, 0);
        times_[0] = now;
        times_[1] = END_OF_TIME;
    }
    static constexpr int64_t END_OF_TIME = 2147483647;

    // The time of a space, 0 for a space outside the table.
    int64_t time(int space) const {
        int sl = slot(space);
        return (sl >= 0 && sl < (int)times_.size()) ? times_[(size_t)sl] : 0;
    }
    // Sets the time of a space (nothing for a space outside the table).
    void setTime(int space, int64_t t) {
        int sl = slot(space);
        if (sl < 0) return;
        if (sl >= (int)times_.size()) times_.resize((size_t)sl + 1, 0);
        times_[(size_t)sl] = t;
    }

    int number() const { return (int)map_.size(); }

    // Slot of a space, or -1 for a space outside the table.
    int slot(int space) const {
        return (space >= 0 && space < (int)map_.size()) ? map_[(size_t)space] : -1;
    }

    // The slots of the spaces in order (number() of them).
    const int* slots() const { return map_.data(); }

    // One past the highest slot ever handed out.
    int slotLimit() const { return slot_limit_; }

    int currentSpace() const { return current_; }
    int lastSpace() const { return last_; }
    void setCurrentSpace(int s) { current_ = s; }
    void setLastSpace(int s) { last_ = s; }
    void setRange(int first, int last) {
        current_ = first;
        last_ = last;
    }

    // Inserts a new space at position `at` (clamped to 0..number); later
    // spaces move up one number. Returns the new space's slot: the lowest
    // free one, else a fresh one. Its values are undefined in every amount
    // until set (ResourceAmount::resetVirtual).
    int insertSpace(int at) {
        if (at < 0) at = 0;
        if (at > number()) at = number();
        int s;
        if (!free_.empty()) {
            s = *free_.begin();
            free_.erase(free_.begin());
        } else {
            s = slot_limit_++;
        }
        ++layout_;
        map_.insert(map_.begin() + at, s);
        return s;
    }
    int appendSpace() { return insertSpace(number()); }

    // Removes a space (never the last one left); its slot becomes free.
    // Returns 0, or -1 when the space does not exist or is the only one.
    int removeSpace(int space) {
        if (space < 0 || space >= number() || number() <= 1) return -1;
        free_.insert(map_[(size_t)space]);
        map_.erase(map_.begin() + space);
        return 0;
    }

    // Exchanges the slots of two spaces; -1 when either does not exist.
    int swapSpaces(int a, int b) {
        if (slot(a) < 0 || slot(b) < 0) return -1;
        std::swap(map_[(size_t)a], map_[(size_t)b]);
        return 0;
    }

    // Records that `space` takes the values of the space before it in every
    // amount (nothing for space 0 or a space outside the table).
    void copyFromPrevious(int space) {
        int to = slot(space), from = slot(space - 1);
        if (space < 1 || to < 0 || from < 0) return;
        copies_.push_back({to, from});
        if (to == 0) copy_to_slot0_ = true;
    }
    // The same for a space that held values of its own: they are replaced
    // without any amount being told, a change of the layout.
    void replaceFromPrevious(int space) { replaceFrom(space, space - 1); }
    // Space `space` takes the values of space `from` (either side of it) in
    // every amount, in place of its own; nothing for space 0, for a space
    // outside the table or for a space copied onto itself.
    void replaceFrom(int space, int from) {
        int to = slot(space), src = slot(from);
        if (space < 1 || from < 0 || to < 0 || src < 0 || to == src) return;
        copies_.push_back({to, src});
        if (to == 0) copy_to_slot0_ = true;
        ++layout_;
    }
    // Changes whenever a slot may become a space's without any amount
    // being told (a reset, a new space): what was derived from the values
    // of the spaces must be derived again.
    uint64_t layout() const { return layout_; }
    // The number of copies ever recorded: an amount that has seen as many is
    // current.
    uint64_t copyCount() const { return copy_base_ + copies_.size(); }
    // Replays the copies after the first `seen` through copy(to_slot,
    // from_slot), in the order they were recorded; returns the new count
    // seen.
    template <class F>
    uint64_t catchUp(uint64_t seen, F&& copy) const {
        const uint64_t end = copyCount();
        if (seen < copy_base_) seen = copy_base_;
        for (uint64_t i = seen; i < end; ++i) {
            const SlotCopy& c = copies_[(size_t)(i - copy_base_)];
            copy(c.to, c.from);
        }
        return end;
    }

    // The table of one space (space 0 in slot 0) that never changes: any
    // thread may read it without a lock.
    static const VirtualSpaces& single() {
        static const VirtualSpaces table;
        return table;
    }
    // The table an amount built now takes: single() while a FixedShapeScope
    // is alive on the calling thread, else `planning`.
    static const VirtualSpaces& for_new_amounts(const VirtualSpaces& planning) {
        return fixed_shape_depth() > 0 ? single() : planning;
    }

private:
    friend class FixedShapeScope;
    static int& fixed_shape_depth() {
        static thread_local int depth = 0;
        return depth;
    }

    struct SlotCopy {
        int to;
        int from;
    };
    std::vector<SlotCopy> copies_;
    uint64_t copy_base_ = 0;  // copies dropped from the front of copies_
    bool copy_to_slot0_ = false;
    std::vector<int> map_;
    std::set<int> free_;
    std::vector<int64_t> times_;
    int slot_limit_ = 0;
    uint64_t layout_ = 0;
    int current_ = 0;
    int last_ = 0;
};

// The process-wide table.
inline VirtualSpaces& virtual_spaces() {
    static VirtualSpaces table;
    return table;
}

// While one is alive, the amounts built on the calling thread keep the
// fixed shape of one space with no copies (VirtualSpaces::single()) and read
// nothing of the planning table: a report is decoded this way, lock-free,
// while a pass may reset the table on another thread.
class FixedShapeScope {
public:
    FixedShapeScope() { ++VirtualSpaces::fixed_shape_depth(); }
    ~FixedShapeScope() { --VirtualSpaces::fixed_shape_depth(); }
    FixedShapeScope(const FixedShapeScope&) = delete;
    FixedShapeScope& operator=(const FixedShapeScope&) = delete;
};
