// ContextList<Object>: a list of routable objects that routes itself,
// members included.
//
// Flags: deleteFlag (members given up are destroyed), locateFlag (decoding
// first asks Object::locate for a shared object with the received key),
// referenceFlag (the list holds a reference on every member it appends).
// The delete and locate flags and the decode mode travel with the list.
//
// Two stream forms:
//   attribute: 5004 locate, 5003 delete, 5002 mode, 5001, then per member
//              its key element and its own routing, then ".end of context
//              list.";
//   fast:      locate, delete, mode (XDR ints), then per member its key
//              element, sub-type (XDR int) and fast body, then the marker;
//              for a peer below version 200 a member count replaces the
//              marker. The locate value is left out for a peer below 100.
//
// Ownership on the receiving side: a member found by locate is a shared
// object and is only ever released, never destroyed; a delete flag received
// from the peer applies to the members this list made while decoding, not
// to members its owner put in, which follow the owner's own setting.
//
// An element type may declare `static constexpr bool matchesByKey = true`
// when matches(key) holds exactly for key elements equal to its key(); merge
// and update decoding then find members through a key index instead of
// walking the list for every member received. Types that keep the base's
// matches() (which never holds) are not walked at all.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>

#include "util/ListSpecifications.h"
#include "util/ListStream.h"
#include "util/MemberOrigins.h"
#include "util/UiList.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/ZvStream.h"

inline constexpr const char* ENDOFCONTEXTLIST = ".end of context list.";

namespace zvlist {
template <class Object>
constexpr bool matches_by_key() {
    if constexpr (requires { Object::matchesByKey; }) return Object::matchesByKey;
    else return false;
}

// True when no class between Object and Context declares matches(): the
// base's never holds, so no member can match a key.
template <class Object>
constexpr bool never_matches() {
    return std::is_same_v<decltype(&Object::matches), int (Context::*)(Element*)>;
}

template <class Object>
Object* locate(Element* key) {
    if constexpr (requires { Object::locate(key); }) return Object::locate(key);
    else return nullptr;
}
}  // namespace zvlist

template <class Object>
class ContextList : public Context {
public:
    typedef typename UiList<Object>::cursor_t cursor_t;

    ContextList() {}
    ~ContextList() override { clearList(); }
    ContextList(const ContextList&) = delete;
    ContextList& operator=(const ContextList&) = delete;

    zvlist::DeleteFlag deleteFlag;
    int locateFlag = 0;
    bool referenceFlag = true;

    // A plain context's kind.
    int sub_type() const override { return ELEM_CONTEXT; }

    UiList<Object>& list() { return list_; }
    const UiList<Object>& list() const { return list_; }
    int count() const { return list_.count(); }

    void insert_last(Object* o) { insert_last(o, list_.get_cur()); }
    void insert_last(Object* o, cursor_t& c) {
        list_.insert_last(o, c);
        if (!o) return;
        origin_.erase(o);
        actionOnInsert(o);
        if (referenceFlag) o->get_ref(__PRETTY_FUNCTION__);
    }

    // Removes every member from the front: destroyed when the list owns it
    // and its delete flag says so, else released when it holds references.
    void clearList() {
        while (list_.count() > 0) {
            Object* o = list_.delete_first();
            if (o) give_up(o, true, __PRETTY_FUNCTION__);
        }
        list_.get_cur() = nullptr;
        origin_.clear();
    }

    // Like clearList but never destroys a member.
    void destroy(cursor_t& c) {
        while (list_.count() > 0) {
            Object* o = list_.delete_first();
            if (o) give_up(o, false, __PRETTY_FUNCTION__);
        }
        list_.destroy(c);
        origin_.clear();
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    int route(ZvStream& s) override { return zvlist::route_keeping_mode(*this, s); }
    int routeFastPath(ZvStream& s) override { return zvlist::route_fast(*this, s); }

    int encode(ZvStream& s) override {
        int saved = s.locateOverride;
        int rc = encode_attributes(s, __PRETTY_FUNCTION__);
        s.locateOverride = saved;
        return rc;
    }

    int decode(ZV_Specification spec, ZvStream& s) override {
        if (spec == ZV_ContextListDecodeMode) {
            if (!zvlist::read_mode_attribute(s)) return 0;
            if (s.decodeMode == 0) clearList();
            return 1;
        }
        if (spec == ZV_ContextListEntries) return decode_members(s, __PRETTY_FUNCTION__);
        return Context::decode(spec, s);
    }

    Element* fetch(ZV_Specification spec) override {
        if (spec == ZV_ContextListDeleteFlag) return Element::allocate_int(deleteFlag);
        if (spec == ZV_ContextListLocateFlag) return Element::allocate_int(locateFlag);
        dprintfx(D_ALWAYS | D_CATALOG, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", net_program_name(),
                 specification_name(spec), (int)spec);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(ZV_Specification spec, Element* e) override {
        int v = 0;
        switch ((int)spec) {
        case ZV_ContextListDeleteFlag:
            if (e && e->get_int(v)) deleteFlag.receive(v);
            break;
        case ZV_ContextListLocateFlag:
            if (e && e->get_int(v)) locateFlag = v;
            break;
        case ZV_ContextListEntries:
            zvexcept("%s: %s (%d) reached insert.", __PRETTY_FUNCTION__, specification_name(spec), (int)spec);
        default:
            // What a peer sends: the detail under a debug class, the
            // always-line through the limiter, never straight to stderr.
            dprintfx(D_FULLDEBUG, "%s(%d) not recognized by %s\n", specification_name(spec), (int)spec,
                     __PRETTY_FUNCTION__);
            dprintf_limited(nullptr, D_ALWAYS | D_CATALOG, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                            net_program_name(), specification_name(spec), (int)spec);
            break;
        }
        Element::free_decoded(e);
        return 1;
    }

    virtual int encodeFastPath(ZvStream& s) {
        int peer = zvlist::peer_version(s);
        if (peer >= 0 && peer < 200) return encodeFastPathToPreVelmora(s);
        ElementNesting n(s);
        if (!n.ok) return 0;
        int saved = s.locateOverride;
        int rc = encode_fast(s, peer, false);
        s.locateOverride = saved;
        return rc;
    }

    virtual int decodeFastPath(ZvStream& s) {
        ElementNesting n(s);
        if (!n.ok) return 0;
        int peer = zvlist::peer_version(s);
        int version = peer < 0 ? 212 : peer;
        if (!zvlist::read_fast_settings(s, locateFlag, &deleteFlag)) return 0;
        int mode = s.decodeMode;
        if (mode == 0) clearList();
        int count = -1;
        if (version < 200) {
            if (!s.route(count)) return 0;
            if (count < 1) return 1;
        }
        prune_origins();
        KeyIndex index(*this, mode);
        ElementScratch scratch;  // the keys: plain ones are never kept
        for (int done = 0;;) {
            Element* key = nullptr;
            int got = zvlist::read_key(s, key, ENDOFCONTEXTLIST, &scratch);
            if (got <= 0) return got == 0;
            int sub = 0;
            int ok = s.route(sub) && decode_fast_member(s, key, sub, mode, index, __PRETTY_FUNCTION__);
            Element::free_decoded(key);
            if (!ok) return 0;
            if (count >= 0 && ++done >= count) return 1;
        }
    }

    virtual int encodeFastPathToPreVelmora(ZvStream& s) {
        ElementNesting n(s);
        if (!n.ok) return 0;
        int saved = s.locateOverride;
        int rc = encode_fast(s, zvlist::peer_version(s), true);
        s.locateOverride = saved;
        return rc;
    }

private:
    // What origin_ records of a member: made while decoding, or the number
    // of its links that came from locate.
    enum Origin { MADE = -1 };

    // Finds the member that a received key names: the first in list order
    // whose matches() holds, through a key index where the element type
    // allows it. Decoding may change a member's key: the index is told
    // after every member (decoded) and is built again when a key it holds
    // went stale.
    class KeyIndex {
    public:
        KeyIndex(ContextList& l, int mode) : l_(l), active_(mode == 1 || mode == 2) { build(); }
        Object* find(Element* key) {
            if (!active_) return nullptr;
            if constexpr (zvlist::never_matches<Object>()) return nullptr;
            if constexpr (zvlist::matches_by_key<Object>()) {
                std::string sig = zvlist::key_signature(key);
                if (!sig.empty()) {
                    if (stale_) build();
                    auto it = index_.find(sig);
                    return it == index_.end() ? nullptr : it->second;
                }
            }
            cursor_t c = nullptr;
            while (Object* o = l_.list_.next(c))
                if (o->matches(key)) return o;
            return nullptr;
        }
        // The key signature of a member (empty without an index).
        std::string signature(Object* o) const {
            if constexpr (zvlist::matches_by_key<Object>()) {
                if (!active_ || !o) return std::string();
                Element* k = o->key();
                std::string sig = zvlist::key_signature(k);
                if (k) k->deallocate();
                return sig;
            } else {
                (void)o;
                return std::string();
            }
        }
        // After a member was decoded; `before` is its signature before, and
        // `appended` tells a member that has just been put at the end.
        void decoded(Object* o, const std::string& before, bool appended) {
            if (!active_ || !zvlist::matches_by_key<Object>() || stale_) return;
            std::string now = signature(o);
            if (now == before && !appended) return;
            auto it = before.empty() ? index_.end() : index_.find(before);
            if (!appended || (now != before && it != index_.end() && it->second == o)) {
                stale_ = true;  // a member in the list's middle took another key
                return;
            }
            if (!now.empty()) index_.emplace(now, o);  // an earlier member keeps the key
        }

    private:
        void build() {
            stale_ = false;
            index_.clear();
            if (!active_ || !zvlist::matches_by_key<Object>()) return;
            cursor_t c = nullptr;
            while (Object* o = l_.list_.next(c)) {
                std::string sig = signature(o);
                if (!sig.empty()) index_.emplace(sig, o);  // the first member keeps the key
            }
        }

        ContextList& l_;
        bool active_ = false;
        bool stale_ = false;
        std::unordered_map<std::string, Object*> index_;
    };

    void give_up(Object* o, bool may_destroy, const char* label) {
        int origin = 0;
        if (origin_.get(o, origin)) {
            if (origin > 1) origin_.set(o, origin - 1);
            else origin_.erase(o);
        }
        actionOnDelete(o);
        if (origin > 0) {
            o->rel_ref(label);  // a shared object: the list holds one reference
            return;
        }
        int del = origin == MADE ? int(deleteFlag) : deleteFlag.own();
        if (may_destroy && del != 0) {
            destroy_member(o, label);
        } else if (referenceFlag) {
            o->rel_ref(label);
        } else if (may_destroy && origin == MADE) {
            o->free_if_unheld();  // made from the wire, held by nobody: never dropped on the floor
        }
    }

    void destroy_member(Object* o, const char* label) {
        if (referenceFlag && o->display_ref() > 0) o->rel_ref(label);  // the last reference frees it
        else o->free_if_unheld();  // else others hold references the list does not: left to them
    }

    // Appends a shared object found by locate; the list keeps one reference
    // on it whatever its reference flag says.
    void append_located(Object* o, const char* label) {
        int had = 0;
        const int located = origin_.get(o, had) && had > 0 ? had : 0;
        insert_last(o, list_.get_cur());
        origin_.set(o, located + 1);
        if (referenceFlag) o->rel_ref(label);  // locate's reference; insert_last took the list's
    }
    void append_made(Object* o) {
        insert_last(o, list_.get_cur());
        origin_.set(o, MADE);
    }

    // Drops origins of members that left the list by the owner's own hand.
    void prune_origins() {
        if (origin_.empty()) return;
        std::unordered_set<Object*> present;
        cursor_t c = nullptr;
        while (Object* o = list_.next(c)) present.insert(o);
        origin_.erase_unless([&present](Object* o) { return present.count(o) > 0; });
    }

    // `where` names the operation for the flag trace lines.
    int encode_attributes(ZvStream& s, const char* where) {
        int peer = zvlist::peer_version(s);
        int lo = s.locateOverride, dov = s.deleteOverride;
        s.locateOverride = 2;
        if (!(peer >= 0 && peer < 100)) {
            if (!zvlist::route_setting(*this, s, ZV_ContextListLocateFlag, lo, locateFlag, where)) return 0;
        }
        if (!zvlist::route_setting(*this, s, ZV_ContextListDeleteFlag, dov, deleteFlag, where)) return 0;
        int code = ZV_ContextListDecodeMode;
        IntegerElement mode(s.decodeMode);
        if (!s.route(code) || !mode.route(s)) return 0;
        code = ZV_ContextListEntries;
        if (!s.route(code)) return 0;
        cursor_t c = nullptr;
        while (Object* o = list_.next(c)) {
            if (!o->enableRoute()) continue;
            Element* key = o->key();
            int ok = key && key->route(s);
            if (key) key->deallocate();
            if (!ok) return 0;
            o->contextReadLock();
            ok = o->route(s);
            o->contextUnLock();
            if (!ok) return 0;
        }
        return zvlist::route_marker(s, ENDOFCONTEXTLIST);
    }

    // The member a key names: one listed already or, where the list locates,
    // one located and appended (`located` says so).
    Object* find_member(KeyIndex& index, Element* key, int mode, const char* label, bool& located) {
        Object* target = index.find(key);
        located = false;
        if (!target && mode != 2 && locateFlag) {
            target = zvlist::locate<Object>(key);
            if (target) {
                located = true;
                append_located(target, label);
            }
        }
        return target;
    }

    // `label` names the operation for the reference traces.
    int decode_members(ZvStream& s, const char* label) {
        int mode = s.decodeMode;
        prune_origins();
        KeyIndex index(*this, mode);
        ElementScratch scratch;  // the keys: plain ones are never kept
        for (;;) {
            Element* key = nullptr;
            int got = zvlist::read_key(s, key, ENDOFCONTEXTLIST, &scratch);
            if (got <= 0) return got == 0;
            bool located = false;
            Object* target = find_member(index, key, mode, label, located);
            std::string before = index.signature(target);
            Element* e = target;
            int ok = Element::route_decode(s, e);
            if (ok && target) {
                index.decoded(target, before, located);
            } else if (ok) {
                Object* made = dynamic_cast<Object*>(e);
                if (!made) {
                    Element::free_decoded(e);  // a member of another kind
                    ok = 0;
                } else if (mode == 2) {
                    Element::free_decoded(made);
                } else {
                    append_made(made);
                    index.decoded(made, std::string(), true);
                }
            }
            Element::free_decoded(key);
            if (!ok) return 0;
        }
    }

    int decode_fast_member(ZvStream& s, Element* key, int sub, int mode, KeyIndex& index, const char* label) {
        bool located = false;
        Object* target = find_member(index, key, mode, label, located);
        if (target) {
            std::string before = index.signature(target);
            if (!target->routeFastPath(s)) return 0;
            index.decoded(target, before, located);
            return 1;
        }
        Context* c = Context::allocate_context(sub);
        Object* made = dynamic_cast<Object*>(c);
        if (!made) {
            Element::free_decoded(c);  // none for this kind, or not a member type
            return 0;
        }
        int ok = made->routeFastPath(s);
        if (!ok || mode == 2) {
            Element::free_decoded(made);  // failed, or read only to be passed over
            return ok;
        }
        append_made(made);
        index.decoded(made, std::string(), true);
        return 1;
    }

    // The fast form and (counted) its count form. Called with the locate
    // override as found on entry; the caller restores it.
    int encode_fast(ZvStream& s, int peer, bool counted) {
        int lv = zvlist::flag_value(s.locateOverride, locateFlag);
        int dv = zvlist::flag_value(s.deleteOverride, deleteFlag);
        s.locateOverride = 2;
        if (!zvlist::write_fast_settings(s, peer, lv, &dv, s.decodeMode)) return 0;
        UiList<Object> gathered;  // neither owns nor counts
        cursor_t c = nullptr;
        if (counted) {
            while (Object* o = list_.next(c))
                if (o->enableRoute()) gathered.insert_last(o);
            int n = gathered.count();
            if (!s.route(n)) {
                gathered.destroy();
                return 0;
            }
        }
        UiList<Object>& walk = counted ? gathered : list_;
        c = nullptr;
        int ok = 1;
        while (ok) {
            Object* o = walk.next(c);
            if (!o) break;
            if (!counted && !o->enableRoute()) continue;
            Element* key = o->key();
            int sub = o->sub_type();
            ok = key && key->route(s);
            if (key) key->deallocate();
            ok = ok && s.route(sub);
            if (ok) {
                o->contextReadLock();
                ok = o->routeFastPath(s);
                o->contextUnLock();
            }
        }
        gathered.destroy();
        if (!ok) return 0;
        return counted ? 1 : zvlist::route_marker(s, ENDOFCONTEXTLIST);
    }

    UiList<Object> list_;
    // One pointer: most lists of a step and its nodes never decode or
    // locate a member, the others hold one or two.
    MemberOrigins<Object> origin_;
};
