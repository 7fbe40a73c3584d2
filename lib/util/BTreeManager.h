// BTreeManager<O, K>: a locked sorted index of shared objects over a BTree.
//
// The index holds one reference on every counted member while it is in it,
// and every successful lookup hands the caller a reference of its own (the
// caller gives it back with rel_ref, passing its own name as the label).
// Plain operations take the index's lock around the work; the do_ forms do
// the same work without locking, for callers that hold the lock themselves.
// Lookups on the index's own path vector take the lock for write (they move
// that vector); those on a caller's or a private path vector take it for
// read, so readers with their own vectors run side by side.
//
// A member type tunes the index through a specialisation of
// BTreeMemberTraits<O>, with any of:
//   static constexpr bool counted = false;   // no references (class records)
//   static void print(O*);                   // the scan line without a function
//   template <class K> static O* make(const K* key);  // do_get of an absent key
//   static void discard(O*);                 // a made member not filed (default: delete)
//   static const char* type_name();          // for do_get's fatal messages
#pragma once

#include <type_traits>

#include "util/SimpleVector.h"
#include "zvapi/core/BTree.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/zvexcept.h"

template <class O>
struct BTreeMemberTraits {};

namespace zvbtree {
template <class O>
constexpr bool counted() {
    if constexpr (requires { BTreeMemberTraits<O>::counted; }) return BTreeMemberTraits<O>::counted;
    else return true;
}
template <class O>
void print(O* o) {
    if constexpr (requires { BTreeMemberTraits<O>::print(o); }) BTreeMemberTraits<O>::print(o);
}
template <class O>
const char* type_name() {
    if constexpr (requires { BTreeMemberTraits<O>::type_name(); }) return BTreeMemberTraits<O>::type_name();
    else return "object";
}
template <class O, class K>
constexpr bool makes() {
    return requires(const K* key) { BTreeMemberTraits<O>::make(key); };
}
template <class O, class K>
O* make(const K* key) {
    if constexpr (makes<O, K>()) return BTreeMemberTraits<O>::make(key);
    else return nullptr;
}
template <class O>
void discard(O* o) {
    if constexpr (requires { BTreeMemberTraits<O>::discard(o); }) BTreeMemberTraits<O>::discard(o);
    else delete o;
}
// The scan lines of the member types, for their print specialisations.
inline void print_step_line(const char* step_id) { dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step_id); }
inline void print_class_line(const char* class_name) { dprintfx(D_ALWAYS, "\t\tClass %s\n", class_name); }
// Reads a machine's priority and load average under its own lock held for
// read, with the lock's trace lines.
template <class Read>
void print_machine_line(const char* name, Semaphore& machine_lock, Read read_prio_and_load) {
    dprintfx(D_LOCK, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n", name);
    ReadGuard g(machine_lock);
    dprintfx(D_LOCK, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n", name);
    double prio = 0, load = 0;
    read_prio_and_load(prio, load);
    dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", name, prio, load);
    g.unlock();
    dprintfx(D_LOCK, " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
}

template <class K>
string key_text(const K* key) {
    if (!key) return string("NULL");
    if constexpr (std::is_same_v<K, char>) return string(key);
    else if constexpr (std::is_convertible_v<const K&, const char*>) return string((const char*)*key);
    else return string::format("%p", (const void*)key);
}
}  // namespace zvbtree

// The walker of a tree: its cursor, a path vector of its own and a lock
// that it makes with itself (the manager never takes it).
template <class O, class K>
class BTreePath {
public:
    typedef SimpleVector<BT_Path::PList> PathVector;

    explicit BTreePath(BTree* tree = nullptr)
        : cursor(tree), path(0, 5), lockInUse(new Semaphore(1, 0, 0)), ownedLock(lockInUse) {}
    ~BTreePath() {
        delete ownedLock;
        path.clear();
    }
    BTreePath(const BTreePath&) = delete;
    BTreePath& operator=(const BTreePath&) = delete;

    BT_Path cursor;
    PathVector path;
    Semaphore* lockInUse = nullptr;
    Semaphore* ownedLock = nullptr;
};

template <class O, class K>
class BTreeManager {
public:
    typedef BTree::CompareFn CompareFn;
    typedef SimpleVector<BT_Path::PList> PathVector;

    // `rank`: the index lock's place in the lock order (none by default).
    explicit BTreeManager(CompareFn compare, const LockRank& rank = {})
        : lock_(rank), path_(nullptr), tree_(compare) {
        path_.cursor.set_tree(&tree_);
    }
    // Members still in the index are neither released nor deleted.
    ~BTreeManager() {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    Semaphore& lock() { return lock_; }
    BTree& tree() { return tree_; }
    BTreePath<O, K>& path() { return path_; }
    // Members in the index, read under the read lock.
    int count() const {
        ReadGuard g(lock_);
        return tree_.count();
    }

    // 1 inserted (the index took a reference), 0 already present.
    int enqueue(O* member, K* key) {
        WriteGuard g(lock_);
        int rc = do_enqueue(member, key);
        return rc;
    }
    // 1 removed (the index's reference released, after the lock: a last
    // reference's destructor may take locks of its own), 0 absent.
    int dequeue(K* key) {
        O* o;
        {
            WriteGuard g(lock_);
            o = take_out(path_.path, key);
        }
        if (!o) return 0;
        if constexpr (zvbtree::counted<O>()) o->rel_ref(nullptr);
        return 1;
    }
    // Takes the member of the key out and hands the index's reference on to
    // the caller (null when absent): with put, a member whose key changes is
    // filed again without giving its reference back and taking a new one.
    O* pull(K* key) {
        WriteGuard g(lock_);
        return do_pull(key);
    }
    // Files a member with the caller's reference, which the index keeps; 0
    // (the reference stays the caller's) when the key is present.
    int put(O* member, K* key) {
        if (!member) return 0;
        WriteGuard g(lock_);
        return do_put(member, key);
    }
    // pull and put for a caller that holds the lock for write (one hold
    // around taking a member out, changing its key and filing it again).
    O* do_pull(K* key) { return take_out(path_.path, key); }
    int do_put(O* member, K* key) { return member ? file(path_.path, member, key) : 0; }
    // The same for a member that is its own key, each with a finger of the
    // caller's kept from its last call (BT_Path::remove_near): members pulled
    // one after the other from neighbouring places, or put one right after
    // the other, are found there without a lookup. The index's own path is
    // left as it is.
    O* do_pull_near(BTreeWalk& finger, O* member) {
        return static_cast<O*>(path_.cursor.remove_near(finger, member));
    }
    int do_put_near(BTreeWalk& finger, O* member) { return path_.cursor.insert_near(finger, member); }
    // The member with a new reference for the caller, or null.
    O* find(K* key) {
        WriteGuard g(lock_);
        O* o = do_find(key);
        return o;
    }
    O* find(PathVector& path, K* key) {
        ReadGuard g(lock_);
        O* o = do_find(path, key);
        return o;
    }
    O* find_r(K* key) {
        PathVector path(0, 5);
        ReadGuard g(lock_);
        O* o = do_find(path, key);
        return o;
    }
    // Calls fn(member, a, b) for every member in order under the lock; with
    // a null function every member is printed.
    template <class Fn, class A, class B>
    void scan(Fn fn, A a, B b) {
        WriteGuard g(lock_);
        do_scan(fn, a, b);
    }
    template <class Fn, class A, class B>
    void scan(PathVector& path, Fn fn, A a, B b) {
        ReadGuard g(lock_);
        do_scan(path, fn, a, b);
    }

    int do_enqueue(O* member, K* key) { return do_enqueue(path_.path, member, key); }
    int do_enqueue(PathVector& path, O* member, K* key) {
        if (!member || !file(path, member, key)) return 0;
        if constexpr (zvbtree::counted<O>()) member->get_ref(nullptr);
        return 1;
    }

    int do_dequeue(K* key) { return do_dequeue(path_.path, key); }
    int do_dequeue(PathVector& path, K* key) {
        O* o = take_out(path, key);
        if (!o) return 0;
        if constexpr (zvbtree::counted<O>()) o->rel_ref(nullptr);
        return 1;
    }

    O* do_find(K* key) { return do_find(path_.path, key); }
    O* do_find(PathVector& path, K* key) {
        O* o = static_cast<O*>(path_.cursor.locate_value(path, key));
        if (o) {
            if constexpr (zvbtree::counted<O>()) o->get_ref(nullptr);
        }
        return o;
    }

    template <class Fn, class A, class B>
    void do_scan(Fn fn, A a, B b) {
        do_scan(path_.path, fn, a, b);
    }
    template <class Fn, class A, class B>
    void do_scan(PathVector& path, Fn fn, A a, B b) {
        for (void* m = path_.cursor.locate_first(path); m; m = path_.cursor.locate_next(path)) {
            O* o = static_cast<O*>(m);
            if constexpr (std::is_null_pointer_v<Fn>) {
                zvbtree::print(o);
            } else if constexpr (std::is_pointer_v<Fn>) {
                if (fn) fn(o, a, b);
                else zvbtree::print(o);
            } else {
                fn(o, a, b);
            }
        }
    }

    // For lookups where absence is not expected: the member (with a new
    // reference for counted members). An absent key is filled by the member
    // type's make; a type that makes nothing ends the process, and so does a
    // make that yields nothing.
    O* do_get(K* key) { return do_get(path_.path, key); }
    O* do_get(PathVector& path, K* key) {
        O* o = static_cast<O*>(path_.cursor.locate_value(path, key));
        if (!o) {
            if constexpr (!zvbtree::makes<O, K>()) {
                string msg = string::format("Invalid use of get function for %s %s", zvbtree::type_name<O>(),
                                            zvbtree::key_text(key).c_str());
                dprintfx(D_ALWAYS, "%s.\n", msg.c_str());
                zvexcept("%s", msg.c_str());
            }
            O* made = zvbtree::make<O, K>(key);
            if (!made)
                zvexcept("No storage for creation of %s %s", zvbtree::type_name<O>(), zvbtree::key_text(key).c_str());
            o = file_made(path, key, made);
        }
        if constexpr (zvbtree::counted<O>()) o->get_ref(nullptr);
        return o;
    }

    // Empties the index in one step without touching the members (their
    // references are the caller's to settle first); the own path is reset.
    void do_destroy() {
        tree_.destroy();
        BT_Path::reset(path_.path);
    }

private:
    // Inserts the member unless its key is present (1 inserted, 0 present);
    // a member that is its own key is looked up and inserted in one walk.
    int file(PathVector& path, O* member, K* key) {
        if (key && static_cast<const void*>(key) != static_cast<const void*>(member)) {
            if (path_.cursor.locate_value(path, key)) return 0;
            return path_.cursor.insert_element(path, member);
        }
        return path_.cursor.insert_value(path, member);
    }
    // Takes the member of the key out of the tree, its reference kept.
    O* take_out(PathVector& path, K* key) { return static_cast<O*>(path_.cursor.remove_value(path, key)); }
    // Files a member that do_get made. Making it may have changed the index
    // (a record of that key filed meanwhile), so the key is looked up again
    // first: a member found then is answered and the made one discarded.
    O* file_made(PathVector& path, K* key, O* made) {
        O* present = static_cast<O*>(path_.cursor.locate_value(path, key));
        if (present) {
            zvbtree::discard(made);
            return present;
        }
        if (!path_.cursor.insert_element(path, made))
            zvexcept("Cannot file %s %s in its index", zvbtree::type_name<O>(), zvbtree::key_text(key).c_str());
        return index_made(made);
    }
    O* index_made(O* made) {
        if constexpr (zvbtree::counted<O>()) made->get_ref(nullptr);
        return made;
    }

    mutable Semaphore lock_;
    BTreePath<O, K> path_;
    BTree tree_;
};
