// BTree: a sorted tree of untyped members (a B-tree with nodes of a fixed
// number of entries), walked and changed through BT_Path.
//
// The tree keeps pointers only: it never creates, copies or frees a member.
// Its order is that of its comparison function, called as
// compare(stored member, search key) and answering negative, 0 or positive
// as the member orders before, equal to or after the key. Two members that
// compare equal are the same entry, so a tree never holds two of them.
//
// A tree may keep each member's sort key beside it in its nodes (set_key):
// its own lookups then compare the kept keys and read a member only where
// the keys leave the order open, so a lookup touches the tree's nodes and
// not the members. A kept key is taken when the member is inserted; a
// member's order must not change while it is in the tree (as without keys).
//
// All lookups and changes go through a path vector owned by the caller (see
// BT_Path.h): the tree itself holds no position, so any number of readers,
// each with its own path vector, may walk it at the same time while no one
// changes it.
#pragma once

#include <cstdint>
#include <memory>

struct BTreeNode;

// One level of a path: the node and, at inner levels, the child taken; at
// the last level the member's index, or with `gap` set the place before
// member `index` of a leaf (index == member count: after its last member).
struct BTreePathEntry {
    BTreeNode* node = nullptr;
    int index = 0;
    bool gap = false;
};

// A path in working form, used between the path-vector adapters of BT_Path
// and the tree. Every node but the root has at least two children, so no
// tree of int-counted members is more than 32 levels high.
struct BTreeWalk {
    static constexpr int MaxDepth = 64;
    // Levels below `depth` are written before they are read: not cleared.
    BTreeWalk() {}
    union {
        BTreePathEntry level[MaxDepth];
    };
    int depth = 0;
    // The tree's shape when it last made or changed this walk: while the
    // tree keeps that shape, the walk's nodes are still the tree's.
    uint64_t shape = 0;
    BTreePathEntry& last() { return level[depth - 1]; }
    const BTreePathEntry& last() const { return level[depth - 1]; }
};

// A sort key kept in the nodes. Keys order by `major`; equal majors order
// by `minor` when both minors are non-zero (equal ones are the same entry);
// a minor of 0 leaves the tie to the compare function.
struct BTreeKey {
    uint64_t major = 0;
    uint64_t minor = 0;
    bool operator==(const BTreeKey&) const = default;
};

class BTree {
public:
    typedef int (*CompareFn)(const void* stored, const void* key);
    // The sort key of a member, or of a search key that the compare function
    // takes; it must order as the compare function does.
    typedef BTreeKey (*KeyFn)(const void* member_or_key);

    // Members per node; the default is used by every tree of the system.
    static constexpr int DefaultEntries = 32;
    static constexpr int MinEntries = 3;
    static constexpr int MaxEntries = 4096;

    // An empty tree ordered by `compare`; `entries` (clamped to
    // MinEntries..MaxEntries) is the most members a node holds.
    explicit BTree(CompareFn compare = nullptr, int entries = DefaultEntries);
    // Frees the tree's own storage, never its members.
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // Empties the tree in one step; the members are not freed. Every path
    // vector over the tree is void afterwards (BT_Path refuses it safely).
    void destroy();

    int count() const;
    int entries() const { return max_; }
    // Levels from the root to the leaves (1 for a tree that is one leaf).
    int height() const;
    CompareFn compare() const { return compare_; }
    // A new order; kept keys are dropped with the old one.
    void set_compare(CompareFn compare);
    // Keeps every member's key in the nodes from now on (null: none); the
    // keys of the members present are taken now.
    void set_key(KeyFn key);
    KeyFn key() const { return key_; }
    // Taken anew whenever a member is inserted or erased, the tree is
    // emptied or its order changes; unique among all trees of the process,
    // so an equal stamp means the same members in the same order.
    uint64_t stamp() const { return stamp_; }
    // The lowest rank at which a member was inserted or erased since the
    // tree had the stamp `since`: count() when none was, -1 when that is not
    // known (more changes than are kept, the tree emptied or reordered, or
    // the first asking: changes are kept from then on).
    int lowest_change_since(uint64_t since) const;

    // Structural self-check (node fill, child links, leaf depth, subtree
    // counts, and each kept key equal to its member's key now); true when
    // sound. For tests and debugging.
    bool check() const;

    // Calls f(member) for every member in order, with no path to keep; f
    // must not change the tree.
    template <class F>
    void each(F f) const {
        BTreeWalk w;
        for (void* m = first(w); m; m = next(w)) f(m);
    }
    // The same while f(member) answers true; false when f ended the walk.
    template <class F>
    bool each_while(F f) const {
        BTreeWalk w;
        for (void* m = first(w); m; m = next(w))
            if (!f(m)) return false;
        return true;
    }

    // The same from the member of rank `from` (0: the first) on.
    template <class F>
    bool each_while_from(int from, F f) const {
        if (from <= 0) return each_while(f);
        if (from >= count()) return true;
        BTreeWalk w;
        for (void* m = at_rank(w, from); m; m = next(w))
            if (!f(m)) return false;
        return true;
    }

private:
    friend class BT_Path;

    // Operations on a working path; see BT_Path for their contracts.
    bool valid(const BTreeWalk& w) const;
    // `known`, where given, is the kept key of `key` (or `member`) taken
    // already, so a lookup and the insertion after it take it once.
    void* find(BTreeWalk& w, const void* key, CompareFn compare, const BTreeKey* known = nullptr) const;
    void* first(BTreeWalk& w) const;
    void* next(BTreeWalk& w) const;
    void* prior(BTreeWalk& w) const;
    int insert_at(BTreeWalk& w, void* member, const BTreeKey* known = nullptr);
    int erase_at(BTreeWalk& w);
    // The path made ready for erase_at when it is at `member`, or at the gap
    // that `member` follows in its leaf; false otherwise.
    bool at_member(BTreeWalk& w, const void* member) const;
    // The path moved to the gap right after its leaf member when `member`
    // belongs there (between that member and the next one in order); false
    // otherwise.
    bool gap_after(BTreeWalk& w, const void* member, const BTreeKey* known = nullptr) const;
    // The path, at a member, moved to the gap right before (right after)
    // it when `member` belongs there; false otherwise (the path may have
    // moved).
    static bool is_leaf(const BTreeNode* x);
    bool gap_before(BTreeWalk& w, const void* member, const BTreeKey* known = nullptr) const;
    bool gap_beyond(BTreeWalk& w, const void* member, const BTreeKey* known = nullptr) const;
    // The members right before and after the member the walk is at (null:
    // none), read in its leaf where they stand there.
    void neighbours(const BTreeWalk& w, void*& before, void*& after) const;
    // The walk, at a leaf member or gap, moved to `member` when that is the
    // member there, right after or right before (tried in that order); 1
    // moved, 0 not there, -1 when a place to try is outside the leaf (the
    // walk unchanged).
    int in_leaf_beside(BTreeWalk& w, const void* member) const;
    // The member's kept key in `out` (null: the tree keeps none).
    const BTreeKey* key_of(const void* member, BTreeKey& out) const {
        if (!key_) return nullptr;
        out = key_(member);
        return &out;
    }
    // Member against member by the kept keys where they decide, else by the
    // compare function (compare's sign).
    int order(const BTreeNode* x, int i, const void* member, const BTreeKey& key) const;

    int rank_of(const BTreeWalk& w) const;
    void descend_to_member(BTreeWalk& w, int rank) const;
    // The walk at the member of that rank (within the count); the member.
    void* at_rank(BTreeWalk& w, int rank) const;
    void descend_to_gap(BTreeWalk& w, int rank) const;
    void split_child(BTreeWalk& w, int level);
    void fix_underflow(BTreeWalk& w, int level);
    BTreeNode* new_node(bool leaf) const;
    static void free_node(BTreeNode* x);
    static void free_nodes(BTreeNode* node);

    // The members of the subtree at `x` take their keys anew.
    void take_keys(BTreeNode* x) const;

    CompareFn compare_;
    KeyFn key_ = nullptr;
    int max_;  // most members of a node
    int min_;  // fewest members of a node other than the root
    BTreeNode* root_;
    uint64_t stamp_;
    // The last changes with their ranks, once lowest_change_since is asked.
    struct ChangeLog {
        static constexpr int Kept = 1024;
        uint64_t stamp[Kept];
        int rank[Kept];
        uint64_t written = 0;  // changes logged in all
        uint64_t floor = 0;    // every change after this stamp is logged
    };
    mutable std::unique_ptr<ChangeLog> changes_;
    // A new stamp for a member inserted or erased at `rank` (its rank
    // before an erase, after an insert).
    void note_change(int rank);
    // A new stamp for a change of the whole tree.
    void note_reset();
    // Taken anew whenever a node is made, freed or has its children moved
    // (a split, a refill or merge, a new root, the tree emptied): a walk
    // left under the same shape needs no check of its inner levels.
    uint64_t shape_;
};

// The walker comes with the tree.
#include "zvapi/core/BT_Path.h"
