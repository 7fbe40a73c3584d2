#include "zvapi/core/BTree.h"

#include <algorithm>
#include <atomic>
#include <vector>

// A node: up to max_ members in order (one more while it is being split),
// and for an inner node one child more than members. `count` is the number
// of members in the node's whole subtree; it lets a path be turned into a
// position in order (its rank) and back, which keeps paths right across
// splits and merges. In a tree with kept keys, `sort[i]` is the key of
// `keys[i]`; every change of `keys` makes the same change of `sort`.
struct BTreeNode {
    std::vector<void*> keys;
    std::vector<BTreeKey> sort;
    std::vector<BTreeNode*> child;
    int count = 0;
    bool leaf = true;

    int n() const { return static_cast<int>(keys.size()); }
    void recount() {
        count = n();
        for (BTreeNode* c : child) count += c->count;
    }
};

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
      stamp_(next_stamp()) {}

void BTree::set_compare(CompareFn compare) {
    compare_ = compare;
    set_key(nullptr);
    stamp_ = next_stamp();
}

void BTree::set_key(KeyFn key) {
    key_ = key;
    take_keys(root_);
}

void BTree::take_keys(BTreeNode* x) const {
    x->sort.clear();
    if (key_) {
        x->sort.reserve(x->keys.capacity());
        for (void* m : x->keys) x->sort.push_back(key_(m));
    }
    for (BTreeNode* c : x->child) take_keys(c);
}

BTree::~BTree() { free_nodes(root_); }

void BTree::destroy() {
    free_nodes(root_);
    root_ = new_node(true);
    stamp_ = next_stamp();
}

int BTree::count() const { return root_->count; }

int BTree::height() const {
    int h = 1;
    for (const BTreeNode* x = root_; !x->leaf; x = x->child[0]) ++h;
    return h;
}

BTreeNode* BTree::new_node(bool leaf) const {
    BTreeNode* x = new BTreeNode;
    x->leaf = leaf;
    x->keys.reserve(max_ + 1);
    if (key_) x->sort.reserve(max_ + 1);
    if (!leaf) x->child.reserve(max_ + 2);
    return x;
}

void BTree::free_nodes(BTreeNode* node) {
    if (!node) return;
    for (BTreeNode* c : node->child) free_nodes(c);
    delete node;
}

// A path is followed only when every level is a node reached from the root,
// so a stale path is never dereferenced.
bool BTree::valid(const BTreeWalk& w) const {
    if (w.depth < 1 || w.depth > BTreeWalk::MaxDepth || w.level[0].node != root_) return false;
    for (int l = 0; l + 1 < w.depth; ++l) {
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

void* BTree::find(BTreeWalk& w, const void* key, CompareFn compare) const {
    if (!compare) compare = compare_;
    w.depth = 0;
    if (!compare) return nullptr;
    // The kept keys serve lookups in the tree's own order.
    const bool keyed = key_ && compare == compare_;
    const BTreeKey k = keyed ? key_(key) : BTreeKey{};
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

// Number of members before the path's position.
void* BTree::prior(BTreeWalk& w) const {
    int r = rank_of(w);
    if (r <= 0) return nullptr;
    descend_to_member(w, r - 1);
    const BTreePathEntry& e = w.last();
    return e.node->keys[e.index];
}

bool BTree::at_member(BTreeWalk& w, const void* member) const {
    BTreePathEntry& e = w.last();
    if (e.index < 0 || e.index >= e.node->n() || e.node->keys[e.index] != member) return false;
    e.gap = false;
    return true;
}

int BTree::order(const BTreeNode* x, int i, const void* member, const BTreeKey& key) const {
    if (key_) {
        const BTreeKey& k = x->sort[i];
        if (k.major != key.major) return k.major < key.major ? -1 : 1;
        if (k.minor != 0 && key.minor != 0) return k.minor == key.minor ? 0 : (k.minor < key.minor ? -1 : 1);
    }
    return compare_(x->keys[i], member);
}

bool BTree::gap_after(BTreeWalk& w, const void* member) const {
    BTreePathEntry& e = w.last();
    const BTreeNode* x = e.node;
    const int g = e.index + 1;
    if (e.gap || !x->leaf || !compare_) return false;
    const BTreeKey key = key_ ? key_(member) : BTreeKey{};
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

int BTree::rank_of(const BTreeWalk& w) const {
    int rank = 0;
    for (int l = 0; l < w.depth; ++l) {
        const BTreePathEntry& e = w.level[l];
        bool last = l + 1 == w.depth;
        // Members of this node and of the subtrees to the left of the way.
        rank += e.index;
        if (!e.node->leaf) {
            int children = last ? e.index + 1 : e.index;
            for (int j = 0; j < children; ++j) rank += e.node->child[j]->count;
        }
    }
    return rank;
}

void BTree::descend_to_member(BTreeWalk& w, int rank) const {
    w.depth = 0;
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

int BTree::insert_at(BTreeWalk& w, void* member) {
    BTreePathEntry& e = w.last();
    if (!e.gap || !e.node->leaf) return 0;
    stamp_ = next_stamp();
    // A leaf with room takes the member in place and the path stays valid;
    // otherwise splits move nodes and the path is found again by rank.
    bool splits = e.node->n() >= max_;
    int rank = splits ? rank_of(w) : 0;
    e.node->keys.insert(e.node->keys.begin() + e.index, member);
    if (key_) e.node->sort.insert(e.node->sort.begin() + e.index, key_(member));
    for (int l = 0; l < w.depth; ++l) w.level[l].node->count += 1;
    if (!splits) {
        e.gap = false;
        return 1;
    }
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
        parent->child.push_back(x);
        parent->count = x->count;
        root_ = parent;
        at = 0;
    } else {
        parent = w.level[level - 1].node;
        at = w.level[level - 1].index;
    }
    int mid = x->n() / 2;
    BTreeNode* right = new_node(x->leaf);
    right->keys.assign(x->keys.begin() + mid + 1, x->keys.end());
    if (key_) right->sort.assign(x->sort.begin() + mid + 1, x->sort.end());
    if (!x->leaf) {
        right->child.assign(x->child.begin() + mid + 1, x->child.end());
        x->child.resize(mid + 1);
    }
    void* middle = x->keys[mid];
    x->keys.resize(mid);
    x->recount();
    right->recount();
    parent->keys.insert(parent->keys.begin() + at, middle);
    if (key_) {
        parent->sort.insert(parent->sort.begin() + at, x->sort[mid]);
        x->sort.resize(mid);
    }
    parent->child.insert(parent->child.begin() + at + 1, right);
}

int BTree::erase_at(BTreeWalk& w) {
    BTreePathEntry& e = w.last();
    if (e.gap) return 0;
    stamp_ = next_stamp();
    if (e.node->leaf && (w.depth == 1 || e.node->n() > min_)) {
        // Nothing to rebalance: the path stays at the member's place.
        e.node->keys.erase(e.node->keys.begin() + e.index);
        if (key_) e.node->sort.erase(e.node->sort.begin() + e.index);
        for (int l = 0; l < w.depth; ++l) w.level[l].node->count -= 1;
        e.gap = true;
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
        inner->keys[i] = x->keys.back();
        if (key_) inner->sort[i] = x->sort.back();
    }
    BTreePathEntry& leaf = w.last();
    leaf.node->keys.erase(leaf.node->keys.begin() + leaf.index);
    if (key_) leaf.node->sort.erase(leaf.node->sort.begin() + leaf.index);
    for (int l = 0; l < w.depth; ++l) w.level[l].node->count -= 1;
    for (int l = w.depth - 1; l > 0 && w.level[l].node->n() < min_; --l) fix_underflow(w, l);
    if (root_->n() == 0 && !root_->leaf) {
        BTreeNode* old = root_;
        root_ = old->child[0];
        old->child.clear();
        delete old;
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

    if (left && left->n() > min_) {
        // The last k members of the left one go round the parent's member
        // into the front of this one.
        const int k = std::max(1, (left->n() - x->n()) / 2);
        const int from = left->n() - k;
        x->keys.insert(x->keys.begin(), parent->keys[at - 1]);
        x->keys.insert(x->keys.begin(), left->keys.begin() + from + 1, left->keys.end());
        parent->keys[at - 1] = left->keys[from];
        left->keys.resize(from);
        if (key_) {
            x->sort.insert(x->sort.begin(), parent->sort[at - 1]);
            x->sort.insert(x->sort.begin(), left->sort.begin() + from + 1, left->sort.end());
            parent->sort[at - 1] = left->sort[from];
            left->sort.resize(from);
        }
        if (!x->leaf) {
            x->child.insert(x->child.begin(), left->child.begin() + from + 1, left->child.end());
            left->child.resize(from + 1);
        }
        x->recount();
        left->recount();
        return;
    }
    if (right && right->n() > min_) {
        // The first k members of the right one go round the parent's member
        // onto the end of this one.
        const int k = std::max(1, (right->n() - x->n()) / 2);
        x->keys.push_back(parent->keys[at]);
        x->keys.insert(x->keys.end(), right->keys.begin(), right->keys.begin() + (k - 1));
        parent->keys[at] = right->keys[k - 1];
        right->keys.erase(right->keys.begin(), right->keys.begin() + k);
        if (key_) {
            x->sort.push_back(parent->sort[at]);
            x->sort.insert(x->sort.end(), right->sort.begin(), right->sort.begin() + (k - 1));
            parent->sort[at] = right->sort[k - 1];
            right->sort.erase(right->sort.begin(), right->sort.begin() + k);
        }
        if (!x->leaf) {
            x->child.insert(x->child.end(), right->child.begin(), right->child.begin() + k);
            right->child.erase(right->child.begin(), right->child.begin() + k);
        }
        x->recount();
        right->recount();
        return;
    }
    // Merge the right one of the pair into the left one.
    int sep = left ? at - 1 : at;
    BTreeNode* into = left ? left : x;
    BTreeNode* from = left ? x : right;
    into->keys.push_back(parent->keys[sep]);
    into->keys.insert(into->keys.end(), from->keys.begin(), from->keys.end());
    if (key_) {
        into->sort.push_back(parent->sort[sep]);
        into->sort.insert(into->sort.end(), from->sort.begin(), from->sort.end());
        parent->sort.erase(parent->sort.begin() + sep);
    }
    into->child.insert(into->child.end(), from->child.begin(), from->child.end());
    into->count += 1 + from->count;
    parent->keys.erase(parent->keys.begin() + sep);
    parent->child.erase(parent->child.begin() + sep + 1);
    from->child.clear();
    delete from;
}

namespace {
// Checks the subtree at `x`; `depth` of its leaves is recorded in `leaf_depth`.
bool check_node(const BTreeNode* x, bool is_root, int min, int max, BTree::KeyFn key, int depth, int& leaf_depth) {
    if (x->n() > max || (!is_root && x->n() < min)) return false;
    if (key) {
        if (x->sort.size() != x->keys.size()) return false;
        for (int i = 0; i < x->n(); ++i)
            if (!(x->sort[(size_t)i] == key(x->keys[(size_t)i]))) return false;
    } else if (!x->sort.empty()) {
        return false;
    }
    int count = x->n();
    if (x->leaf) {
        if (!x->child.empty()) return false;
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) return false;
    } else {
        if (static_cast<int>(x->child.size()) != x->n() + 1 || (is_root && x->n() == 0)) return false;
        for (const BTreeNode* c : x->child) {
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
