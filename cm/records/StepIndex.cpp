/*
 * Keeps steps sorted in a BTree under an order chosen when the index is built. Every member that
 * searches by key first sets the thread's current order through OrderScope, because the tree's
 * compare function gets nothing but two pointers. Single operations work on a path of their own,
 * while first() and next() share path_.path, so an index has one such walk at a time. Inserts,
 * removals and moves raise changes_, which tells a Walker that its saved path is out of date.
 */
#include "cm/records/StepIndex.h"

namespace {
// BTree compare functions carry no context: the index sets its order for
// the thread around each of its operations.
thread_local StepIndex::Order current_order = nullptr;
}  // namespace

StepIndex::StepIndex(Order order) : order_(order), tree_(&StepIndex::compare, 32), path_(&tree_) {}

int StepIndex::compare(const void* stored, const void* key) {
    return current_order(static_cast<const cmStep*>(stored), static_cast<const cmStep*>(key));
}

namespace {
// Sets the order of the index for the calls of one operation.
struct OrderScope {
    explicit OrderScope(StepIndex::Order o) : saved(current_order) { current_order = o; }
    // Puts the former order back, so an operation on one index begun inside another's leaves the
    // outer order in force.
    ~OrderScope() { current_order = saved; }
    StepIndex::Order saved;
};

using LocalPath = BT_Path::LocalPath;
}  // namespace

int StepIndex::insert(cmStep* s) {
    if (!s) return 0;
    OrderScope o(order_);
    LocalPath p;
    // The search leaves p at the place where the step belongs, which insert_element then uses. A
    // different step that compares equal blocks the insert too.
    if (path_.cursor.locate_value(p, s)) return 0;
    if (!path_.cursor.insert_element(p, s)) return 0;
    ++changes_;
    return 1;
}

int StepIndex::remove(cmStep* s) {
    if (!s) return 0;
    OrderScope o(order_);
    LocalPath p;
    void* m = path_.cursor.locate_value(p, s);
    // An equal step that is not s itself stays filed.
    if (m != s) return 0;
    if (!path_.cursor.delete_element(p)) return 0;
    ++changes_;
    return 1;
}

bool StepIndex::contains(cmStep* s) {
    if (!s) return false;
    OrderScope o(order_);
    LocalPath p;
    return path_.cursor.locate_value(p, s) == s;
}

cmStep* StepIndex::first() {
    OrderScope o(order_);
    return static_cast<cmStep*>(path_.cursor.locate_first(path_.path));
}

cmStep* StepIndex::next() {
    OrderScope o(order_);
    return static_cast<cmStep*>(path_.cursor.locate_next(path_.path));
}

cmStep* StepIndex::neighbour(cmStep* s, bool forward) {
    if (!s) return nullptr;
    OrderScope o(order_);
    LocalPath p;
    if (path_.cursor.locate_value(p, s) != s) return nullptr;
    return static_cast<cmStep*>(forward ? path_.cursor.locate_next(p) : path_.cursor.locate_prior(p));
}

StepIndex::Walker::Walker(StepIndex& q, cmStep* at) : q_(q), changes_(q.changes_) {
    if (!at) return;
    OrderScope o(q_.order_);
    if (q_.path_.cursor.locate_value(p_, at) == at) at_ = at;
}

// The keys of filed steps may have changed since they were filed: the step
// is looked for by walking, not by its key.
bool StepIndex::Walker::refind() {
    // The walk leaves p_ at the step, so move() can go on from there. When the step is gone, at_
    // stays null and the Walker is finished.
    changes_ = q_.changes_;
    cmStep* at = at_;
    at_ = nullptr;
    for (void* m = q_.path_.cursor.locate_first(p_); m; m = q_.path_.cursor.locate_next(p_))
        if (m == at) {
            at_ = at;
            return true;
        }
    return false;
}

cmStep* StepIndex::Walker::move(bool forward) {
    if (!at_) return nullptr;
    OrderScope o(q_.order_);
    if (changes_ != q_.changes_ && !refind()) return nullptr;
    void* m = forward ? q_.path_.cursor.locate_next(p_) : q_.path_.cursor.locate_prior(p_);
    at_ = static_cast<cmStep*>(m);
    return at_;
}

StepIndex::Refile::Refile(StepIndex& q, cmStep* s, Near* near) : q_(q), s_(s), near_(near) {
    OrderScope o(q_.order_);
    BT_Path& c = q_.path_.cursor;
    found_ = s && (near ? c.locate_member(path_, s, near->found, near->left) : c.locate_value(path_, s)) == s;
}

int StepIndex::Refile::settle() {
    if (!found_) return 0;
    OrderScope o(q_.order_);
    BT_Path& c = q_.path_.cursor;
    int rc = near_ ? c.settle_near(path_, s_, near_->left) : c.settle(path_, s_);
    // A result of 0 counts as a change too: the step was lost to an equal one, and later calls on
    // this Refile do nothing.
    if (rc == 2 || rc == 0) ++q_.changes_;
    found_ = rc != 0;
    return rc;
}

void StepIndex::Refile::neighbours(cmStep*& before, cmStep*& after) {
    before = after = nullptr;
    if (!found_) return;
    OrderScope o(q_.order_);
    void* b;
    void* a;
    q_.path_.cursor.neighbours(path_, b, a);
    before = static_cast<cmStep*>(b);
    after = static_cast<cmStep*>(a);
}
