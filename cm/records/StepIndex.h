// A sorted index of steps (a class's, a class-user's or a class-group's
// queued and not-queued steps): a BTree in the order given at creation with
// a walker of its own. It holds no references; the daemon core files and
// unfiles the steps under its "Update Queues" lock.
#pragma once

#include "util/BTreeManager.h"
#include "zvapi/core/BTree.h"

class cmStep;

class StepIndex {
public:
    typedef int (*Order)(const cmStep* a, const cmStep* b);

    explicit StepIndex(Order order);
    StepIndex(const StepIndex&) = delete;
    StepIndex& operator=(const StepIndex&) = delete;

    // 1 filed, 0 already there (or null).
    int insert(cmStep* s);
    // 1 removed, 0 absent.
    int remove(cmStep* s);
    bool contains(cmStep* s);
    int count() const { return tree_.count(); }

    // The neighbours of a filed step in the index's order (null: none, or
    // the step is not filed).
    cmStep* before(cmStep* s) { return neighbour(s, false); }
    cmStep* after(cmStep* s) { return neighbour(s, true); }
    // Walks the steps in order: first(), then next() until null.
    cmStep* first();
    cmStep* next();
    // Calls fn(step) for every step in order.
    template <class Fn>
    void for_each(Fn fn) {
        BTreePath<cmStep, cmStep>::PathVector p(0, 5);
        for (void* m = path_.cursor.locate_first(p); m; m = path_.cursor.locate_next(p)) fn(static_cast<cmStep*>(m));
    }
    Order order() const { return order_; }
    // Counts the changes (inserts and removals) of the index.
    unsigned long changes() const { return changes_; }

    // Walks from a filed step to its neighbours in the tree as it is, one
    // step at a time. After a change of the index it finds its place again
    // by the step it stands at.
    class Walker {
    public:
        Walker(StepIndex& q, cmStep* at);
        // False when the step it stands at is not filed.
        bool valid() const { return at_ != nullptr; }
        // Moves to the step before (after) and answers it; null at the end.
        cmStep* prior() { return move(false); }
        cmStep* next() { return move(true); }

    private:
        cmStep* move(bool forward);
        bool refind();
        StepIndex& q_;
        // Keeps the tree's shape: a step to the next checks no inner level.
        BT_Path::LocalPath p_;
        cmStep* at_ = nullptr;
        unsigned long changes_ = 0;
    };

    // A filed step whose key is about to change: found at its place before
    // the change, settled after it (moved only when its neighbours no
    // longer bracket it). The index must not change in between.
    //
    // A caller that files steps again one after another keeps fingers from
    // one to the next (`near`): a step is found beside the one before, and a
    // step that moves is tried beside where the one before went.
    struct Near {
        BT_Path::Finger found, left;
    };
    class Refile {
    public:
        Refile(StepIndex& q, cmStep* s, Near* near = nullptr);
        Refile(const Refile&) = delete;
        Refile& operator=(const Refile&) = delete;
        bool found() const { return found_; }
        // 1 left in place, 2 moved; 0 not found, or lost to an equal step.
        int settle();
        // The step's neighbours where it stands.
        void neighbours(cmStep*& before, cmStep*& after);

    private:
        StepIndex& q_;
        cmStep* s_;
        Near* near_;
        BT_Path::LocalPath path_;
        bool found_ = false;
    };

private:
    cmStep* neighbour(cmStep* s, bool forward);
    // The tree compares a stored step with a key that is a step too.
    static int compare(const void* stored, const void* key);
    Order order_;
    unsigned long changes_ = 0;
    BTree tree_;
    BTreePath<cmStep, cmStep> path_;
};
