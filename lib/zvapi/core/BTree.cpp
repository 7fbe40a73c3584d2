#include "zvapi/core/BTree.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// A node: up to max_ members in order (one more while it is being split),
// and for an inner node one child more than members. `count` is the number
// of members in the node's whole subtree; it lets a path be turned into a
// position in order (its rank) and back, which keeps paths right across
// splits and merges. In a tree with kept keys, `sort[i]` is the key of
// `keys[i]`; every change of `keys` makes the same change of `sort`.
//
// A node is one block: the header, then its member slots, its key slots (a
// tree with kept keys) and its child slots (an inner node), so that a lookup
// meets the node's header and members together and a split or merge costs
// one allocation. Key slots for a node made before the tree kept keys are a
// block of their own (`own_sort`).
struct BTreeNode {
    void** keys = nullptr;
    BTreeKey* sort = nullptr;
    BTreeNode** child = nullptr;
    int members = 0;
    int count = 0;
    bool leaf = true;
    bool own_sort = false;

    int n() const { return members; }
    int children() const { return leaf ? 0 : members + 1; }
    void recount() {
        count = members;
        for (int j = 0, c = children(); j < c; ++j) count += child[j]->count;
    }
};

namespace {
// Slots of a node's arrays: members and keys one over the most (a node is
// split once it holds one more), children one more than members.
size_t align16(size_t n) { return (n + 15) & ~size_t(15); }

template <class T>
void open_at(T* a, int n, int at, int k) {
    std::memmove(a + at + k, a + at, sizeof(T) * (size_t)(n - at));
}
template <class T>
void close_at(T* a, int n, int at, int k) {
    std::memmove(a + at, a + at + k, sizeof(T) * (size_t)(n - at - k));
}
}  // namespace

namespace {
uint64_t next_stamp() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

BTree::BTree(CompareFn compare, int entries)
    : compare_(compare),
      max_(std::clamp(entries, MinEntries, MaxEntries)),
      min_(max_ / 2),
      root_(new_node(true)),
      stamp_(next_stamp()),
      shape_(next_stamp()) {}

void BTree::set_compare(CompareFn compare) {
    compare_ = compare;
    set_key(nullptr);
    note_reset();
}

void BTree::note_change(int rank) {
    stamp_ = next_stamp();
    if (ChangeLog* c = changes_.get()) {
        const int at = (int)(c->written % ChangeLog::Kept);
        if (c->written >= ChangeLog::Kept) c->floor = c->stamp[at];
        c->stamp[at] = stamp_;
        c->rank[at] = rank;
        c->written += 1;
    }
}

void BTree::note_reset() {
    stamp_ = next_stamp();
    if (ChangeLog* c = changes_.get()) {
        c->written = 0;
        c->floor = stamp_;
    }
}

int BTree::lowest_change_since(uint64_t since) const {
    ChangeLog* c = changes_.get();
    if (!c) {
        changes_ = std::make_unique<ChangeLog>();
        changes_->floor = stamp_;
        return since == stamp_ ? count() : -1;
    }
    if (since < c->floor) return -1;
    // Newest first, down to the first change at or before `since`.
    int low = count();
    const uint64_t kept = c->written < ChangeLog::Kept ? c->written : ChangeLog::Kept;
    for (uint64_t k = 1; k <= kept; ++k) {
        const int at = (int)((c->written - k) % ChangeLog::Kept);
        if (c->stamp[at] <= since) break;
        if (c->rank[at] < low) low = c->rank[at];
    }
    return low;
}

void BTree::set_key(KeyFn key) {
    key_ = key;
    take_keys(root_);
}

void BTree::take_keys(BTreeNode* x) const {
    if (key_) {
        if (!x->sort) {
            x->sort = static_cast<BTreeKey*>(std::malloc(sizeof(BTreeKey) * (size_t)(max_ + 1)));
            if (!x->sort) throw std::bad_alloc();
            x->own_sort = true;
        }
        for (int i = 0; i < x->n(); ++i) x->sort[i] = key_(x->keys[i]);
    }
    for (int j = 0, c = x->children(); j < c; ++j) take_keys(x->child[j]);
}

BTree::~BTree() { free_nodes(root_); }

void BTree::destroy() {
    free_nodes(root_);
    root_ = new_node(true);
    note_reset();
    shape_ = next_stamp();
}

int BTree::count() const { return root_->count; }

int BTree::height() const {
    int h = 1;
    for (const BTreeNode* x = root_; !x->leaf; x = x->child[0]) ++h;
    return h;
}

BTreeNode* BTree::new_node(bool leaf) const {
    const size_t slots = (size_t)max_ + 1;
    const size_t head = align16(sizeof(BTreeNode));
    const size_t keys = align16(sizeof(void*) * slots);
    const size_t sort = key_ ? sizeof(BTreeKey) * slots : 0;
    const size_t child = leaf ? 0 : sizeof(BTreeNode*) * (slots + 1);
    char* block = static_cast<char*>(std::malloc(head + keys + sort + child));
    if (!block) throw std::bad_alloc();
    BTreeNode* x = new (block) BTreeNode;
    x->leaf = leaf;
    x->keys = reinterpret_cast<void**>(block + head);
    if (key_) x->sort = reinterpret_cast<BTreeKey*>(block + head + keys);
    if (!leaf) x->child = reinterpret_cast<BTreeNode**>(block + head + keys + sort);
    return x;
}

void BTree::free_node(BTreeNode* x) {
    if (x->own_sort) std::free(x->sort);
    x->~BTreeNode();
    std::free(x);
}

void BTree::free_nodes(BTreeNode* node) {
    if (!node) return;
    for (int j = 0, c = node->children(); j < c; ++j) free_nodes(node->child[j]);
    free_node(node);
}

// A path is followed only when every level is a node reached from the root,
// so a stale path is never dereferenced. A walk the tree left under its
// present shape has its inner levels as they were: only its last is checked.
bool BTree::valid(const BTreeWalk& w) const {
    if (w.depth < 1 || w.depth > BTreeWalk::MaxDepth || w.level[0].node != root_) return false;
    for (int l = 0; w.shape != shape_ && l + 1 < w.depth; ++l) {
        const BTreePathEntry& e = w.level[l];
        if (e.gap || e.node->leaf || e.index < 0 || e.index > e.node->n()) return false;
        if (e.node->child[e.index] != w.level[l + 1].node) return false;
    }
    const BTreePathEntry& e = w.last();
    if (e.gap) return e.node->leaf && e.index >= 0 && e.index <= e.node->n();
    return e.index >= 0 && e.index < e.node->n();
}

namespace {
// Kept key against a search key: -1 before, 1 after, 0 the same entry, or
// `kOpen` when the keys leave the order to the compare function.
constexpr int kOpen = 2;
inline int key_order(const BTreeKey& stored, const BTreeKey& key) {
    if (stored.major != key.major) return stored.major < key.major ? -1 : 1;
    if (stored.minor == 0 || key.minor == 0) return kOpen;
    return stored.minor == key.minor ? 0 : (stored.minor < key.minor ? -1 : 1);
}
}  // namespace

void* BTree::find(BTreeWalk& w, const void* key, CompareFn compare, const BTreeKey* known) const {
    if (!compare) compare = compare_;
    w.depth = 0;
    w.shape = shape_;
    if (!compare) return nullptr;
    // The kept keys serve lookups in the tree's own order.
    const bool keyed = key_ && compare == compare_;
    const BTreeKey k = keyed ? (known ? *known : key_(key)) : BTreeKey{};
    BTreeNode* x = root_;
    for (;;) {
        int lo = 0, hi = x->n();
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = keyed ? key_order(x->sort[mid], k) : kOpen;
            if (c == kOpen) c = compare(x->keys[mid], key);
            if (c < 0) {
                lo = mid + 1;
            } else if (c > 0) {
                hi = mid;
            } else {
                w.level[w.depth++] = {x, mid, false};
                return x->keys[mid];
            }
        }
        if (x->leaf) {
            w.level[w.depth++] = {x, lo, true};
            return nullptr;
        }
        w.level[w.depth++] = {x, lo, false};
        x = x->child[lo];
    }
}

void* BTree::first(BTreeWalk& w) const {
    w.depth = 0;
    w.shape = shape_;
    BTreeNode* x = root_;
    while (!x->leaf) {
        w.level[w.depth++] = {x, 0, false};
        x = x->child[0];
    }
    if (x->n() == 0) {
        w.level[w.depth++] = {x, 0, true};
        return nullptr;
    }
    w.level[w.depth++] = {x, 0, false};
    return x->keys[0];
}

void* BTree::next(BTreeWalk& w) const {
    BTreePathEntry& e = w.last();
    if (!e.gap && !e.node->leaf) {
        // After an inner member comes the smallest member of the subtree to
        // its right.
        e.index += 1;
        BTreeNode* x = e.node->child[e.index];
        while (!x->leaf) {
            w.level[w.depth++] = {x, 0, false};
            x = x->child[0];
        }
        w.level[w.depth++] = {x, 0, false};
        return x->keys[0];
    }
    int g = e.gap ? e.index : e.index + 1;
    if (g < e.node->n()) {
        e = {e.node, g, false};
        return e.node->keys[g];
    }
    // Past the end of a leaf: the next member is the first parent member to
    // the right of the way down.
    for (int l = w.depth - 2; l >= 0; --l) {
        const BTreePathEntry& up = w.level[l];
        if (up.index < up.node->n()) {
            w.depth = l + 1;
            w.last().gap = false;
            return up.node->keys[up.index];
        }
    }
    e = {e.node, e.node->n(), true};
    return nullptr;
}

// The mirror of next: the way is walked from the path, not from the root.
void* BTree::prior(BTreeWalk& w) const {
    BTreePathEntry& e = w.last();
    if (!e.gap && !e.node->leaf) {
        // Before an inner member comes the largest member of the subtree to
        // its left.
        BTreeNode* x = e.node->child[e.index];
        while (!x->leaf) {
            w.level[w.depth++] = {x, x->n(), false};
            x = x->child[x->n()];
        }
        w.level[w.depth++] = {x, x->n() - 1, false};
        return x->keys[x->n() - 1];
    }
    // In a leaf, at a member or at the gap before member `index`.
    if (e.index > 0) {
        e = {e.node, e.index - 1, false};
        return e.node->keys[e.index];
    }
    // Before the start of a leaf: the first parent member to the left of
    // the way down.
    for (int l = w.depth - 2; l >= 0; --l) {
        BTreePathEntry& up = w.level[l];
        if (up.index > 0) {
            w.depth = l + 1;
            up.index -= 1;
            up.gap = false;
            return up.node->keys[up.index];
        }
    }
    return nullptr;
}

bool BTree::at_member(BTreeWalk& w, const void* member) const {
    BTreePathEntry& e = w.last();
    if (e.index < 0 || e.index >= e.node->n() || e.node->keys[e.index] != member) return false;
    e.gap = false;
    return true;
}

void BTree::neighbours(const BTreeWalk& w, void*& before, void*& after) const {
    const BTreePathEntry& e = w.last();
    const bool leaf_member = !e.gap && e.node->leaf;
    auto walked = [&w](BTreeWalk& p) {
        for (int i = 0; i < w.depth; ++i) p.level[i] = w.level[i];
        p.depth = w.depth;
        p.shape = w.shape;
    };
    if (leaf_member && e.index > 0) {
        before = e.node->keys[e.index - 1];
    } else {
        BTreeWalk p;
        walked(p);
        before = prior(p);
    }
    if (leaf_member && e.index + 1 < e.node->n()) {
        after = e.node->keys[e.index + 1];
    } else {
        BTreeWalk n;
        walked(n);
        after = next(n);
    }
}

int BTree::in_leaf_beside(BTreeWalk& w, const void* member) const {
    BTreePathEntry& e = w.last();
    const BTreeNode* x = e.node;
    if (!x->leaf) return -1;
    // At a member: it, the one after, the one before; at a gap: the member
    // after it, the one after that, the one before.
    for (int j : {e.index, e.index + 1, e.index - 1}) {
        if (j < 0 || j >= x->n()) return -1;
        if (x->keys[j] == member) {
            e = {e.node, j, false};
            return 1;
        }
    }
    return 0;
}

int BTree::order(const BTreeNode* x, int i, const void* member, const BTreeKey& key) const {
    if (key_) {
        const BTreeKey& k = x->sort[i];
        if (k.major != key.major) return k.major < key.major ? -1 : 1;
        if (k.minor != 0 && key.minor != 0) return k.minor == key.minor ? 0 : (k.minor < key.minor ? -1 : 1);
    }
    return compare_(x->keys[i], member);
}

bool BTree::gap_after(BTreeWalk& w, const void* member, const BTreeKey* known) const {
    BTreePathEntry& e = w.last();
    const BTreeNode* x = e.node;
    const int g = e.index + 1;
    if (e.gap || !x->leaf || !compare_) return false;
    const BTreeKey key = key_ ? (known ? *known : key_(member)) : BTreeKey{};
    if (order(x, e.index, member, key) >= 0) return false;
    if (g < x->n()) {
        if (order(x, g, member, key) <= 0) return false;
    } else {
        // After a leaf's last member comes the first parent member to the
        // right of the way down (none after the last member of all).
        for (int l = w.depth - 2; l >= 0; --l) {
            const BTreePathEntry& up = w.level[l];
            if (up.index < up.node->n()) {
                if (order(up.node, up.index, member, key) <= 0) return false;
                break;
            }
        }
    }
    e = {e.node, g, true};
    return true;
}

bool BTree::is_leaf(const BTreeNode* x) { return x->leaf; }

bool BTree::gap_before(BTreeWalk& w, const void* member, const BTreeKey* known) const {
    BTreePathEntry& e = w.last();
    if (e.gap || !compare_) return false;
    const BTreeKey key = key_ ? (known ? *known : key_(member)) : BTreeKey{};
    if (order(e.node, e.index, member, key) <= 0) return false;
    if (!e.node->leaf) {
        // Before an inner member: after the last member of its left subtree.
        if (!prior(w)) return false;
        BTreePathEntry& l = w.last();
        if (order(l.node, l.index, member, key) >= 0) return false;
        l = {l.node, l.index + 1, true};
        return true;
    }
    // The member before comes earlier in the leaf, or is the first parent
    // member to the left of the way down (none before the first of all).
    if (e.index > 0) {
        if (order(e.node, e.index - 1, member, key) >= 0) return false;
    } else {
        for (int l = w.depth - 2; l >= 0; --l) {
            const BTreePathEntry& up = w.level[l];
            if (up.index > 0) {
                if (order(up.node, up.index - 1, member, key) >= 0) return false;
                break;
            }
        }
    }
    e.gap = true;
    return true;
}

bool BTree::gap_beyond(BTreeWalk& w, const void* member, const BTreeKey* known) const {
    BTreePathEntry& e = w.last();
    if (e.gap || !compare_) return false;
    if (e.node->leaf) return gap_after(w, member, known);
    // After an inner member: before the first member of its right subtree.
    const BTreeKey key = key_ ? (known ? *known : key_(member)) : BTreeKey{};
    if (order(e.node, e.index, member, key) >= 0) return false;
    if (!next(w)) return false;
    BTreePathEntry& f = w.last();
    if (order(f.node, f.index, member, key) <= 0) return false;
    f.gap = true;
    return true;
}

int BTree::rank_of(const BTreeWalk& w) const {
    int rank = 0;
    for (int l = 0; l < w.depth; ++l) {
        const BTreePathEntry& e = w.level[l];
        const BTreeNode* x = e.node;
        bool last = l + 1 == w.depth;
        // Members of this node and of the subtrees to the left of the way;
        // the children on the shorter side are read (each read is a node of
        // its own): those to the right count off the node's total.
        rank += e.index;
        if (!x->leaf) {
            int children = last ? e.index + 1 : e.index;
            if (2 * children <= x->children()) {
                for (int j = 0; j < children; ++j) rank += x->child[j]->count;
            } else {
                int right = x->count - x->members;
                for (int j = children, c = x->children(); j < c; ++j) right -= x->child[j]->count;
                rank += right;
            }
        }
    }
    return rank;
}

void* BTree::at_rank(BTreeWalk& w, int rank) const {
    descend_to_member(w, rank);
    const BTreePathEntry& e = w.last();
    return e.node->keys[e.index];
}

void BTree::descend_to_member(BTreeWalk& w, int rank) const {
    w.depth = 0;
    w.shape = shape_;
    BTreeNode* x = root_;
    for (;;) {
        if (x->leaf) {
            w.level[w.depth++] = {x, rank, false};
            return;
        }
        for (int j = 0;; ++j) {
            int c = x->child[j]->count;
            if (rank < c) {
                w.level[w.depth++] = {x, j, false};
                x = x->child[j];
                break;
            }
            if (rank == c) {
                w.level[w.depth++] = {x, j, false};
                return;
            }
            rank -= c + 1;
        }
    }
}

void BTree::descend_to_gap(BTreeWalk& w, int rank) const {
    w.depth = 0;
    w.shape = shape_;
    BTreeNode* x = root_;
    while (!x->leaf) {
        int j = 0;
        while (j < x->n() && rank > x->child[j]->count) {
            rank -= x->child[j]->count + 1;
            ++j;
        }
        w.level[w.depth++] = {x, j, false};
        x = x->child[j];
    }
    w.level[w.depth++] = {x, rank, true};
}

int BTree::insert_at(BTreeWalk& w, void* member, const BTreeKey* known) {
    BTreePathEntry& e = w.last();
    if (!e.gap || !e.node->leaf) return 0;
    // A leaf with room takes the member in place and the path stays valid;
    // otherwise splits move nodes and the path is found again by rank.
    bool splits = e.node->n() >= max_;
    int rank = splits || changes_ ? rank_of(w) : 0;
    note_change(rank);
    BTreeNode* x = e.node;
    open_at(x->keys, x->n(), e.index, 1);
    x->keys[e.index] = member;
    if (key_) {
        open_at(x->sort, x->n(), e.index, 1);
        x->sort[e.index] = known ? *known : key_(member);
    }
    x->members += 1;
    for (int l = 0; l < w.depth; ++l) w.level[l].node->count += 1;
    if (!splits) {
        e.gap = false;
        w.shape = shape_;
        return 1;
    }
    shape_ = next_stamp();
    for (int l = w.depth - 1; l >= 0 && w.level[l].node->n() > max_; --l) split_child(w, l);
    descend_to_member(w, rank);
    return 1;
}

// Splits the overfull node at `level` of the path around its middle member,
// which moves up into the parent (a new root when the node is the root).
void BTree::split_child(BTreeWalk& w, int level) {
    BTreeNode* x = w.level[level].node;
    BTreeNode* parent;
    int at;
    if (level == 0) {
        parent = new_node(false);
        parent->child[0] = x;
        parent->count = x->count;
        root_ = parent;
        at = 0;
    } else {
        parent = w.level[level - 1].node;
        at = w.level[level - 1].index;
    }
    const int n = x->n();
    const int mid = n / 2;
    const int moved = n - mid - 1;
    BTreeNode* right = new_node(x->leaf);
    std::memcpy(right->keys, x->keys + mid + 1, sizeof(void*) * (size_t)moved);
    if (key_) std::memcpy(right->sort, x->sort + mid + 1, sizeof(BTreeKey) * (size_t)moved);
    if (!x->leaf) std::memcpy(right->child, x->child + mid + 1, sizeof(BTreeNode*) * (size_t)(moved + 1));
    right->members = moved;
    x->members = mid;
    x->recount();
    right->recount();
    const int pn = parent->n();
    open_at(parent->keys, pn, at, 1);
    parent->keys[at] = x->keys[mid];
    if (key_) {
        open_at(parent->sort, pn, at, 1);
        parent->sort[at] = x->sort[mid];
    }
    open_at(parent->child, pn + 1, at + 1, 1);
    parent->child[at + 1] = right;
    parent->members = pn + 1;
}

int BTree::erase_at(BTreeWalk& w) {
    BTreePathEntry& e = w.last();
    if (e.gap) return 0;
    note_change(changes_ ? rank_of(w) : 0);
    if (e.node->leaf && (w.depth == 1 || e.node->n() > min_)) {
        // Nothing to rebalance: the path stays at the member's place.
        BTreeNode* x = e.node;
        close_at(x->keys, x->n(), e.index, 1);
        if (key_) close_at(x->sort, x->n(), e.index, 1);
        x->members -= 1;
        for (int l = 0; l < w.depth; ++l) w.level[l].node->count -= 1;
        e.gap = true;
        w.shape = shape_;
        return 1;
    }
    int rank = rank_of(w);
    if (!e.node->leaf) {
        // An inner member is replaced by its predecessor, the last member of
        // the rightmost leaf of its left subtree, which is removed instead.
        BTreeNode* inner = e.node;
        int i = e.index;
        BTreeNode* x = inner->child[i];
        while (!x->leaf) {
            w.level[w.depth++] = {x, x->n(), false};
            x = x->child[x->n()];
        }
        w.level[w.depth++] = {x, x->n() - 1, false};
        inner->keys[i] = x->keys[x->n() - 1];
        if (key_) inner->sort[i] = x->sort[x->n() - 1];
    }
    BTreePathEntry& leaf = w.last();
    close_at(leaf.node->keys, leaf.node->n(), leaf.index, 1);
    if (key_) close_at(leaf.node->sort, leaf.node->n(), leaf.index, 1);
    leaf.node->members -= 1;
    for (int l = 0; l < w.depth; ++l) w.level[l].node->count -= 1;
    if (w.last().node->n() < min_) shape_ = next_stamp();
    for (int l = w.depth - 1; l > 0 && w.level[l].node->n() < min_; --l) fix_underflow(w, l);
    if (root_->n() == 0 && !root_->leaf) {
        shape_ = next_stamp();
        BTreeNode* old = root_;
        root_ = old->child[0];
        free_node(old);
    }
    descend_to_gap(w, rank);
    return 1;
}

// Refills the underfull node at `level` from a sibling that can spare
// members, or merges it with a sibling and the parent member between them.
// A refill evens the two out (half the sibling's surplus moves, at least
// one), so that a run of removals from one place does not refill the node
// at every removal.
void BTree::fix_underflow(BTreeWalk& w, int level) {
    BTreeNode* x = w.level[level].node;
    BTreeNode* parent = w.level[level - 1].node;
    int at = w.level[level - 1].index;
    BTreeNode* left = at > 0 ? parent->child[at - 1] : nullptr;
    BTreeNode* right = at < parent->n() ? parent->child[at + 1] : nullptr;
    const int xn = x->n();

    if (left && left->n() > min_) {
        // The last k members of the left one go round the parent's member
        // into the front of this one.
        const int ln = left->n();
        const int k = std::max(1, (ln - xn) / 2);
        const int from = ln - k;
        open_at(x->keys, xn, 0, k);
        std::memcpy(x->keys, left->keys + from + 1, sizeof(void*) * (size_t)(k - 1));
        x->keys[k - 1] = parent->keys[at - 1];
        parent->keys[at - 1] = left->keys[from];
        if (key_) {
            open_at(x->sort, xn, 0, k);
            std::memcpy(x->sort, left->sort + from + 1, sizeof(BTreeKey) * (size_t)(k - 1));
            x->sort[k - 1] = parent->sort[at - 1];
            parent->sort[at - 1] = left->sort[from];
        }
        if (!x->leaf) {
            open_at(x->child, xn + 1, 0, k);
            std::memcpy(x->child, left->child + from + 1, sizeof(BTreeNode*) * (size_t)k);
        }
        x->members = xn + k;
        left->members = from;
        x->recount();
        left->recount();
        return;
    }
    if (right && right->n() > min_) {
        // The first k members of the right one go round the parent's member
        // onto the end of this one.
        const int rn = right->n();
        const int k = std::max(1, (rn - xn) / 2);
        x->keys[xn] = parent->keys[at];
        std::memcpy(x->keys + xn + 1, right->keys, sizeof(void*) * (size_t)(k - 1));
        parent->keys[at] = right->keys[k - 1];
        close_at(right->keys, rn, 0, k);
        if (key_) {
            x->sort[xn] = parent->sort[at];
            std::memcpy(x->sort + xn + 1, right->sort, sizeof(BTreeKey) * (size_t)(k - 1));
            parent->sort[at] = right->sort[k - 1];
            close_at(right->sort, rn, 0, k);
        }
        if (!x->leaf) {
            std::memcpy(x->child + xn + 1, right->child, sizeof(BTreeNode*) * (size_t)k);
            close_at(right->child, rn + 1, 0, k);
        }
        x->members = xn + k;
        right->members = rn - k;
        x->recount();
        right->recount();
        return;
    }
    // Merge the right one of the pair into the left one.
    int sep = left ? at - 1 : at;
    BTreeNode* into = left ? left : x;
    BTreeNode* from = left ? x : right;
    const int in = into->n(), fn = from->n(), pn = parent->n();
    into->keys[in] = parent->keys[sep];
    std::memcpy(into->keys + in + 1, from->keys, sizeof(void*) * (size_t)fn);
    if (key_) {
        into->sort[in] = parent->sort[sep];
        std::memcpy(into->sort + in + 1, from->sort, sizeof(BTreeKey) * (size_t)fn);
        close_at(parent->sort, pn, sep, 1);
    }
    if (!into->leaf) std::memcpy(into->child + in + 1, from->child, sizeof(BTreeNode*) * (size_t)(fn + 1));
    into->members = in + 1 + fn;
    into->count += 1 + from->count;
    close_at(parent->keys, pn, sep, 1);
    close_at(parent->child, pn + 1, sep + 1, 1);
    parent->members = pn - 1;
    from->members = 0;
    free_node(from);
}

namespace {
// Checks the subtree at `x`; `depth` of its leaves is recorded in `leaf_depth`.
bool check_node(const BTreeNode* x, bool is_root, int min, int max, BTree::KeyFn key, int depth, int& leaf_depth) {
    if (x->n() > max || (!is_root && x->n() < min)) return false;
    if (key) {
        if (!x->sort) return false;
        for (int i = 0; i < x->n(); ++i)
            if (!(x->sort[i] == key(x->keys[i]))) return false;
    }
    int count = x->n();
    if (x->leaf) {
        if (x->child) return false;
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) return false;
    } else {
        if (!x->child || (is_root && x->n() == 0)) return false;
        for (int j = 0; j <= x->n(); ++j) {
            const BTreeNode* c = x->child[j];
            if (!c || !check_node(c, false, min, max, key, depth + 1, leaf_depth)) return false;
            count += c->count;
        }
    }
    return count == x->count;
}
}  // namespace

bool BTree::check() const {
    int leaf_depth = -1;
    return root_ && check_node(root_, true, min_, max_, key_, 1, leaf_depth);
}
