// LazyContextList<Object>: a context list of a record kept by the thousand
// that most records leave empty (a step's adapter requests and machine
// statuses, a task's instances, resource requests). One pointer: the list
// is made with its first member, or when a decode leaves anything in it (a
// member, flags other than its own); until then it reads as an empty list
// and routes as one, byte for byte. The list owns its members (its delete
// flag is 1).
#pragma once

#include "util/ContextList.h"

template <class Object>
class LazyContextList {
public:
    using List = ContextList<Object>;
    using LazyList = List;  // marks the field kind (FieldTable.h)

    LazyContextList() = default;
    LazyContextList(const LazyContextList&) = delete;
    LazyContextList& operator=(const LazyContextList&) = delete;
    ~LazyContextList() { delete p_; }

    int count() const { return p_ ? p_->count() : 0; }
    const UiList<Object>& list() const { return p_ ? p_->list() : empty_list(); }
    bool made_yet() const { return p_ != nullptr; }

    // The list itself, made when absent.
    List& made() {
        if (!p_) {
            p_ = new List;
            init(*p_);
        }
        return *p_;
    }

    void insert_last(Object* o) { made().insert_last(o); }
    void clearList() {
        if (!p_) return;
        p_->clearList();
        drop_if_idle();
    }

    // Routes the list (an absent one as an empty list with its settings);
    // after a decode that leaves it just as a new list, it is given up.
    int route(ZvStream& s) {
        if (!p_ && !s.decoding()) {
            List empty;
            init(empty);
            return empty.route(s);
        }
        const int rc = made().route(s);
        if (s.decoding()) drop_if_idle();
        return rc;
    }

private:
    static void init(List& l) { l.deleteFlag = 1; }
    static const UiList<Object>& empty_list() {
        static const UiList<Object> none;
        return none;
    }
    // Nothing that a new list lacks: no member, no origin, its own flags,
    // no attribute, no holder.
    void drop_if_idle() {
        const List& l = *p_;
        if (l.count() != 0 || l.deleteFlag.own() != 1 || int(l.deleteFlag) != 1 || l.locateFlag != 0 ||
            !l.referenceFlag || l.has_attributes() || l.display_ref() != 0)
            return;
        delete p_;
        p_ = nullptr;
    }

    List* p_ = nullptr;
};
