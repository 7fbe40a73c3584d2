// LazyContextList<Object>: a ContextList that is made when a member is put
// in or when the list arrives from the wire. Until then it reads as an
// empty list, and routes as an empty list with its delete flag does. For
// records made by the hundred thousand whose list mostly stays empty (a
// node's usage of a machine without CPU affinity): a pointer and the flag
// instead of a whole list each.
//
// It is a routed member only, not a context of its own: a holder that
// hands the list out (fetch) gives the list itself, made then (get()).
#pragma once

#include <memory>

#include "util/ContextList.h"

template <class Object>
class LazyContextList : public Element {
public:
    // `delete_flag`: the list's delete flag once it is made.
    explicit LazyContextList(int delete_flag = 0) : delete_flag_(delete_flag) {}
    ~LazyContextList() override = default;
    LazyContextList(const LazyContextList&) = delete;
    LazyContextList& operator=(const LazyContextList&) = delete;

    const UiList<Object>& list() const { return list_ ? list_->list() : none(); }
    int count() const { return list_ ? list_->count() : 0; }
    // Whether the list was made.
    bool made() const { return bool(list_); }
    // The list, made now when it was not.
    ContextList<Object>& get() {
        if (!list_) {
            list_ = std::make_unique<ContextList<Object>>();
            list_->deleteFlag = delete_flag_;
        }
        return *list_;
    }
    void insert_last(Object* o) { get().insert_last(o); }
    void clearList() {
        if (list_) list_->clearList();
    }

    int type() const override { return ELEM_CONTEXT; }
    int sub_type() const override { return ELEM_CONTEXT; }
    // Held by its record: never freed as a plain element.
    void deallocate() override {}
    int route(ZvStream& s) override {
        return s.decoding() ? get().route(s) : as_list([&s](ContextList<Object>& l) { return l.route(s); });
    }
    int route_body(ZvStream& s) override {
        return s.decoding() ? get().route_body(s) : as_list([&s](ContextList<Object>& l) { return l.route_body(s); });
    }
    int routeFastPath(ZvStream& s) {
        return s.decoding() ? get().routeFastPath(s)
                            : as_list([&s](ContextList<Object>& l) { return l.routeFastPath(s); });
    }

private:
    static const UiList<Object>& none() {
        static const UiList<Object> empty;
        return empty;
    }
    // Runs `f` on the list, or on an empty one with the delete flag when
    // there is none yet.
    template <class F>
    auto as_list(F&& f) {
        if (list_) return f(*list_);
        ContextList<Object> empty;
        empty.deleteFlag = delete_flag_;
        return f(empty);
    }

    // The flag last: a record holding the list may put a member in the
    // padding after it.
    std::unique_ptr<ContextList<Object>> list_;
    int delete_flag_;
};
