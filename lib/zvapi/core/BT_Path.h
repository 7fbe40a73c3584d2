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
        if (!load(path, w) || !tree_->at_member(w, member)) return 0;
        BTree::CompareFn cmp = tree_->compare();
        if (!tree_->key() && cmp) {
            BTreeWalk p, n;
            copy(w, p);
            copy(w, n);
            void* before = tree_->prior(p);
            void* after = tree_->next(n);
            if ((!before || cmp(before, member) < 0) && (!after || cmp(after, member) > 0)) return 1;
        }
        if (!tree_->erase_at(w)) return 0;
        BTreeWalk f;
        BTreeKey k;
        const BTreeKey* known = tree_->key_of(member, k);
        if (tree_->find(f, member, nullptr, known) || !tree_->insert_at(f, member, known)) {
            path.resize(0);
            return 0;
        }
        store(f, path);
        return 2;
    }

    // A path vector on the stack for one lookup and the change after it.
    // Levels are written before they are read: not cleared.
    struct LocalPath {
        LocalPath() {}
        union {
            PList level[BTreeWalk::MaxDepth];
        };
        size_t n = 0;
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
    // Copies the caller's path in; false (and the path emptied) when it does
    // not match the tree.
    template <class Path>
    bool load(Path& path, BTreeWalk& w) const {
        int n = static_cast<int>(path.size());
        if (!tree_ || n < 1 || n > BTreeWalk::MaxDepth) {
            path.resize(0);
            return false;
        }
        for (int i = 0; i < n; ++i) w.level[i] = path[i];
        w.depth = n;
        if (!tree_->valid(w)) {
            path.resize(0);
            return false;
        }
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
    }

    BTree* tree_;
};
