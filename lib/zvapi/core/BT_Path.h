// BT_Path: the walker of a BTree.
//
// A BT_Path is bound to one tree and holds no position of its own: every
// operation takes the caller's path vector, which records the way from the
// root to a member (or to the place where a key would go). The path vector
// may be any container of BT_Path::PList with `size()`, `resize(n)` and
// `operator[](i)` (a SimpleVector<BT_Path::PList>, a std::vector, ...).
// The lookups only read the tree, so readers with their own path vectors may
// share one BT_Path.
//
// Path states:
//  - at a member: after a successful locate_value, locate_first or
//    locate_next, and after insert_element (at the new member);
//  - at an insertion point: after a failed locate_value, and after
//    delete_element (at the place of the removed member, so that
//    locate_next goes on with the member that followed it);
//  - empty (size 0): not yet placed, or refused as void.
// A path vector stays good while the tree is changed only through it. Once
// the tree is changed otherwise (another path, BTree::destroy) the path is
// checked against the tree before use; one that no longer matches is
// refused (result null or 0) and emptied, never followed.
#pragma once

#include <cstddef>

#include "zvapi/core/BTree.h"

class BT_Path {
public:
    typedef BTreePathEntry PList;
    typedef BTree::CompareFn CompareFn;

    explicit BT_Path(BTree* tree = nullptr) : tree_(tree) {}

    BTree* tree() const { return tree_; }
    void set_tree(BTree* tree) { tree_ = tree; }
    int count() const { return tree_ ? tree_->count() : 0; }

    // The member equal to `key`, or null. Either way the path is left at the
    // member or at the place where `key` would be inserted. A null `compare`
    // uses the tree's own; another one must order the tree the same way.
    template <class Path>
    void* locate_value(Path& path, const void* key, CompareFn compare = nullptr) const {
        BTreeWalk w;
        void* found = tree_ ? tree_->find(w, key, compare) : nullptr;
        store(w, path);
        return found;
    }

    // The first member in order, or null when the tree is empty.
    template <class Path>
    void* locate_first(Path& path) const {
        BTreeWalk w;
        void* found = tree_ ? tree_->first(w) : nullptr;
        store(w, path);
        return found;
    }

    // The member after the path's position (from an insertion point: the
    // member at it), or null after the last. At the end the path stays
    // there, so further calls answer null too.
    template <class Path>
    void* locate_next(Path& path) const {
        BTreeWalk w;
        if (!load(path, w)) return nullptr;
        void* found = tree_->next(w);
        store(w, path);
        return found;
    }

    // The member before the path's member, or null when it is the first
    // (the path then stays where it was).
    template <class Path>
    void* locate_prior(Path& path) const {
        BTreeWalk w;
        if (!load(path, w)) return nullptr;
        void* found = tree_->prior(w);
        if (found) store(w, path);
        return found;
    }

    // Inserts `member` at the insertion point that a failed locate_value left
    // the path at, and leaves the path at the new member. 1 when inserted;
    // 0 (nothing changed) when the path is not at an insertion point.
    // The caller makes sure the member belongs at that place.
    template <class Path>
    int insert_element(Path& path, void* member) {
        BTreeWalk w;
        if (!load(path, w)) return 0;
        int rc = tree_->insert_at(w, member);
        store(w, path);
        return rc;
    }

    // locate_value and, when the member is found, delete_element in one
    // walk: the member equal to `key`, taken out of the tree, or null. The
    // path is left where delete_element or the failed lookup leaves it.
    template <class Path>
    void* remove_value(Path& path, const void* key) {
        BTreeWalk w;
        void* found = tree_ ? tree_->find(w, key, nullptr) : nullptr;
        if (found && !tree_->erase_at(w)) found = nullptr;
        store(w, path);
        return found;
    }

    // locate_value and, when `member` is absent, insert_element in one walk:
    // 1 when inserted (the path at the new member), 0 when a member equal to
    // it is there (the path at that member).
    template <class Path>
    int insert_value(Path& path, void* member) {
        BTreeWalk w;
        int rc = 0;
        BTreeKey k;
        const BTreeKey* known = tree_ ? tree_->key_of(member, k) : nullptr;
        if (tree_ && !tree_->find(w, member, nullptr, known)) rc = tree_->insert_at(w, member, known);
        store(w, path);
        return rc;
    }

    // remove_value and insert_value of a member that is its own key, for a
    // caller that keeps a working path of its own from one call to the next
    // (a finger; depth 0 at first). A finger left at the member, or at the
    // gap the member follows (a removal just before), takes it out without
    // a lookup; a finger left at a member that `member` follows, with no
    // member between them (an insertion just before), inserts without one.
    // Otherwise the member is looked up. A finger that no longer matches the
    // tree (changed by other means) is checked before it is followed, as a
    // path vector is. The finger is left where the operation leaves a path.
    void* remove_near(BTreeWalk& w, void* member) {
        if (!tree_ || !member) return nullptr;
        if (!(tree_->valid(w) && tree_->at_member(w, member)) && !tree_->find(w, member, nullptr)) return nullptr;
        return tree_->erase_at(w) ? member : nullptr;
    }
    int insert_near(BTreeWalk& w, void* member) {
        if (!tree_ || !member) return 0;
        BTreeKey k;
        const BTreeKey* known = tree_->key_of(member, k);
        if (!(tree_->valid(w) && tree_->gap_after(w, member, known)) && tree_->find(w, member, nullptr, known)) return 0;
        return tree_->insert_at(w, member, known);
    }

    // A place kept by a caller between operations on one tree (a finger):
    // a walk, and the member it stands at (null: it stands at the gap before
    // a leaf member, which stays good when that member is taken out). It is
    // checked against the tree before it is followed, so a stale finger
    // costs only the lookup it did not save.
    struct Finger {
        static constexpr int Levels = 16;
        const BTree* tree = nullptr;
        const void* member = nullptr;
        int depth = 0;
        uint64_t shape = 0;
        // The last member moved went right after the one before it (tried
        // first next time).
        bool beyond = false;
        PList level[Levels];
    };

    // locate_value of a member that is its own key, tried first beside the
    // places of the fingers `found` and `left` (one step before or after):
    // no comparison where it stands there, as when a caller takes members in
    // order. `found` is left at the gap before the member (at the member
    // when that is an inner one).
    template <class Path>
    void* locate_member(Path& path, const void* member, Finger& found, const Finger& left) const {
        if (!tree_ || !member) return nullptr;
        BTreeWalk w;
        void* m = const_cast<void*>(member);
        if (!beside(found, member, w) && !beside(left, member, w)) m = tree_->find(w, member, nullptr);
        store(w, path);
        if (m) {
            keep(w, nullptr, found);
            if (found.depth > 0) {
                PList& e = found.level[found.depth - 1];
                if (BTree::is_leaf(e.node))
                    e.gap = true;
                else
                    found.member = member;
            }
        }
        return m;
    }

    // settle, with a moved member's new place tried first right before and
    // right after the member of finger `left` (where a caller filing members
    // in order puts each beside the one before) instead of a lookup. `left`
    // is left at the member.
    template <class Path>
    int settle_near(Path& path, void* member, Finger& left) {
        BTreeWalk w;
        if (!load(path, w)) return 0;
        bool beyond = left.beyond;
        int rc = settle_walk(w, member, &left, &beyond);
        if (rc) {
            store(w, path);
            keep(w, member, left);
            left.beyond = beyond;
        } else if (w.depth == 0) {
            path.resize(0);
        }
        return rc;
    }

    // The members right before and after the path's member (null: none, or
    // the path does not match the tree); the path is left as it is.
    template <class Path>
    void neighbours(Path& path, void*& before, void*& after) const {
        before = after = nullptr;
        BTreeWalk w;
        if (fill(path, w)) tree_->neighbours(w, before, after);
    }

    // Removes the member that the path is at (after a successful lookup or
    // during a walk) and leaves the path at its place. 1 when removed; 0
    // (nothing changed) when the path is not at a member.
    template <class Path>
    int delete_element(Path& path) {
        BTreeWalk w;
        if (!load(path, w)) return 0;
        int rc = tree_->erase_at(w);
        store(w, path);
        return rc;
    }

    // Files again the member that the path is at (found before its order
    // may have changed): it stays where it is while its neighbours still
    // bracket it, and is taken out and inserted at its new place otherwise.
    // The path is left at the member. 1 left in place, 2 moved; 0 when the
    // path is not at the member (nothing changed) or when a member equal to
    // it is filed already (it is then out of the tree).
    template <class Path>
    int settle(Path& path, void* member) {
        BTreeWalk w;
        if (!load(path, w)) return 0;
        int rc = settle_walk(w, member, nullptr, nullptr);
        if (rc)
            store(w, path);
        else if (w.depth == 0)
            path.resize(0);
        return rc;
    }

    // A path vector on the stack for one lookup and the change after it.
    // Levels are written before they are read: not cleared.
    struct LocalPath {
        LocalPath() {}
        // A copy takes the levels in use only.
        LocalPath(const LocalPath& o) : n(o.n), shape(o.shape) {
            for (size_t i = 0; i < n; ++i) level[i] = o.level[i];
        }
        LocalPath& operator=(const LocalPath& o) {
            n = o.n;
            shape = o.shape;
            for (size_t i = 0; i < n; ++i) level[i] = o.level[i];
            return *this;
        }
        union {
            PList level[BTreeWalk::MaxDepth];
        };
        size_t n = 0;
        // The tree's shape when the path was stored (see BTreeWalk).
        uint64_t shape = 0;
        size_t size() const { return n; }
        void resize(size_t k) { n = k; }
        PList& operator[](size_t i) { return level[i]; }
    };

    // Forgets the path's position (for instance after BTree::destroy).
    template <class Path>
    static void reset(Path& path) {
        path.resize(0);
    }

private:
    // settle on a working walk: 0 with the walk emptied when the member
    // left the tree, 0 with the walk as it was when it is not at the member.
    // `beyond` says which side of `near`'s member to try first, and where a
    // moved member went.
    int settle_walk(BTreeWalk& w, void* member, const Finger* near, bool* beyond) {
        if (!tree_->at_member(w, member)) return 0;
        BTree::CompareFn cmp = tree_->compare();
        if (!tree_->key() && cmp) {
            void* before;
            void* after;
            tree_->neighbours(w, before, after);
            if ((!before || cmp(before, member) < 0) && (!after || cmp(after, member) > 0)) return 1;
        }
        if (!tree_->erase_at(w)) return 0;
        BTreeWalk f;
        BTreeKey k;
        const BTreeKey* known = tree_->key_of(member, k);
        bool placed = false;
        if (near && follow(*near, f)) {
            BTreeWalk n;
            copy(f, n);
            const bool after_first = beyond && *beyond;
            for (int side = 0; side < 2 && !placed; ++side) {
                const bool after = (side == 0) == after_first;
                if (side) copy(n, f);
                placed = after ? tree_->gap_beyond(f, member, known) : tree_->gap_before(f, member, known);
                if (placed && beyond) *beyond = after;
            }
        }
        if ((!placed && tree_->find(f, member, nullptr, known)) || !tree_->insert_at(f, member, known)) {
            w.depth = 0;
            return 0;
        }
        copy(f, w);
        return 2;
    }


    // The finger's walk in `w` when it still matches the tree (at its
    // member, where it names one).
    bool follow(const Finger& f, BTreeWalk& w) const {
        if (f.tree != tree_ || f.depth < 1 || f.depth > Finger::Levels) return false;
        for (int i = 0; i < f.depth; ++i) w.level[i] = f.level[i];
        w.depth = f.depth;
        w.shape = f.shape;
        if (!tree_->valid(w)) return false;
        // Checked level by level: good for the tree's shape now.
        w.shape = tree_->shape_;
        return !f.member || tree_->at_member(w, f.member);
    }
    // `w` at `member` when it stands at the finger's place or one step
    // before or after it (from a gap: the member after it, or the one after
    // that, or the one before).
    bool beside(const Finger& f, const void* member, BTreeWalk& w) const {
        BTreeWalk at;
        if (!follow(f, at)) return false;
        // Most often all three places are in the finger's leaf.
        if (const int in_leaf = tree_->in_leaf_beside(at, member); in_leaf >= 0) {
            if (in_leaf == 1) copy(at, w);
            return in_leaf == 1;
        }
        const bool gap = at.last().gap;
        if (!gap) {
            copy(at, w);
            if (tree_->at_member(w, member)) return true;
        }
        copy(at, w);
        void* m = tree_->next(w);
        if (m == member) return true;
        if (gap && m && tree_->next(w) == member) return true;
        copy(at, w);
        return tree_->prior(w) == member;
    }
    // The walk kept in the finger (none when it is deeper than a finger).
    void keep(const BTreeWalk& w, const void* member, Finger& f) const {
        f.tree = tree_;
        f.member = member;
        f.depth = w.depth <= Finger::Levels ? w.depth : 0;
        f.shape = w.shape;
        for (int i = 0; i < f.depth; ++i) f.level[i] = w.level[i];
    }

    // Copies the caller's path in; false (and the path emptied) when it does
    // not match the tree.
    template <class Path>
    bool load(Path& path, BTreeWalk& w) const {
        if (fill(path, w)) return true;
        path.resize(0);
        return false;
    }
    // The same, leaving a path that does not match as it is.
    template <class Path>
    bool fill(Path& path, BTreeWalk& w) const {
        int n = static_cast<int>(path.size());
        if (!tree_ || n < 1 || n > BTreeWalk::MaxDepth) return false;
        for (int i = 0; i < n; ++i) w.level[i] = path[i];
        w.depth = n;
        w.shape = 0;
        if constexpr (requires { path.shape; }) w.shape = path.shape;
        if (!tree_->valid(w)) return false;
        w.shape = tree_->shape_;
        return true;
    }

    static void copy(const BTreeWalk& from, BTreeWalk& to) {
        for (int i = 0; i < from.depth; ++i) to.level[i] = from.level[i];
        to.depth = from.depth;
        to.shape = from.shape;
    }

    template <class Path>
    static void store(const BTreeWalk& w, Path& path) {
        path.resize(w.depth);
        for (int i = 0; i < w.depth; ++i) path[i] = w.level[i];
        if constexpr (requires { path.shape; }) path.shape = w.shape;
    }

    BTree* tree_;
};
