// AttributedList<Object, Attribute>: a list of (object, attribute)
// associations that routes itself. Each association holds a reference on
// its object and on its attribute; the list owns its associations.
//
// Stream forms:
//   ordinary: 2003 + locate element (left out for a peer below 100), 2002 +
//             mode element, 2001, then per object sent its key element, the
//             object and its attribute, then ".end of attributed list.";
//   fast:     locate value, mode (XDR ints), then per object its key element,
//             sub-type (XDR int), the object's and the attribute's fast
//             bodies, then the marker; for a peer below 200 a count of the
//             objects follows the mode instead of the marker at the end.
// An object is sent when its enableRoute() answers exactly 1. Every object
// travels with an attribute: one without gets an empty one on the wire, so
// the reader stays in step.
#pragma once

#include <type_traits>
#include <typeinfo>
#include <vector>

#include "util/ListSpecifications.h"
#include "util/ListStream.h"
#include "util/RoutableContainer.h"
#include "util/UiList.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/ZvStream.h"

inline constexpr const char* ENDOFATTRIBUTEDLIST = ".end of attributed list.";


namespace zvattr {
// The object a key names when the list does not look objects up: the
// object class's allocation from a key, else a default one.
template <class Object>
Object* allocate(Element* key) {
    if constexpr (requires { Object::allocate(key); }) return Object::allocate(key);
    else return new Object();
}

template <class Object>
Object* locate(Element* key) {
    if constexpr (requires { Object::locate(key); }) return Object::locate(key);
    else return nullptr;
}

// Objects that a list finds by key and that are owned and changed
// elsewhere under their own locks (a daemon's filed machines): the body a
// peer sends with the key is read into a scratch object and dropped.
template <class Object>
constexpr bool shared_when_located() {
    if constexpr (requires { Object::kSharedWhenLocated; }) return Object::kSharedWhenLocated;
    else return false;
}

}  // namespace zvattr

template <class Object, class Attribute>
class AttributedList : public Context {
public:
    // An association holds its own link of the list: it is in one list
    // only, its own.
    class AttributedAssociation : public CachedBlocks<AttributedAssociation> {
    public:
        AttributedAssociation(Object* o, Attribute* a) : object(o), attribute(a) {
            if (object) object->get_ref(__PRETTY_FUNCTION__);
            if (attribute) attribute->get_ref(__PRETTY_FUNCTION__);
        }
        // Releasing a joint attribute may free this association's block.
        ~AttributedAssociation() {
            Object* o = object;
            if (attribute) attribute->rel_ref(__PRETTY_FUNCTION__);
            if (o) o->rel_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;

        UiLink<AttributedAssociation>* own_link() {
            link_.next = link_.previous = nullptr;
            link_.element = this;
            return &link_;
        }

        Object* object = nullptr;
        Attribute* attribute = nullptr;

    private:
        UiLink<AttributedAssociation> link_;
    };
    typedef UiList<AttributedAssociation> AssociationList;
    typedef typename AssociationList::cursor_t cursor_t;

    AttributedList() {}
    ~AttributedList() override { clear_associations(); }
    AttributedList(const AttributedList&) = delete;
    AttributedList& operator=(const AttributedList&) = delete;

    int locate = 0;

    AssociationList& list() { return list_; }
    const AssociationList& list() const { return list_; }
    int count() const { return list_.count(); }

    // Appends a new association of the object and attribute (both
    // referenced by it) and returns it.
    AttributedAssociation* insert_last(Object* o, Attribute* a) {
        AttributedAssociation* as = new AttributedAssociation(o, a);
        list_.insert_last(as);
        return as;
    }
    // The same with a new default attribute, made in one block with its
    // association (the block lasts while the attribute is referenced).
    AttributedAssociation* insert_last_new(Object* o) {
        Joint* j = new Joint;
        AttributedAssociation* as = new (j->association) AttributedAssociation(o, j);
        list_.insert_last(as);
        return as;
    }
    // Removes (and deletes) the first association of this very object;
    // 1 when there was one.
    int remove(Object& o) {
        cursor_t c = nullptr;
        if (!find(o, c)) return 0;
        AttributedAssociation* as = c->element;
        list_.delete_next(c);
        drop(as);
        return 1;
    }
    void clear_associations() {
        while (AttributedAssociation* as = list_.delete_first()) drop(as);
        list_.get_cur() = nullptr;
    }

    // 1 with the cursor on the association of this very object (searched
    // from the cursor, wrapping once round), else 0 with the cursor on the
    // start. An empty list leaves the cursor alone.
    int find(Object& o, cursor_t& c) {
        if (list_.count() == 0) return 0;
        if (!c || !c->element) c = list_.first();
        cursor_t start = c;
        do {
            if (c->element && c->element->object == &o) return 1;
            c = c->next ? c->next : list_.first();
        } while (c != start);
        return 0;
    }

    // A plain context's kind.
    int sub_type() const override { return ELEM_CONTEXT; }

    int route(ZvStream& s) override { return zvlist::route_keeping_mode(*this, s); }
    int routeFastPath(ZvStream& s) override { return zvlist::route_fast(*this, s); }

    int encode(ZvStream& s) override {
        int saved = s.locateOverride;
        int rc = encode_ordinary(s, __PRETTY_FUNCTION__);
        s.locateOverride = saved;
        return rc;
    }

    int decode(ZV_Specification spec, ZvStream& s) override {
        if ((int)spec == ZV_AttributedListDecodeMode) {
            if (!zvlist::read_mode_attribute(s)) return 0;
            if (s.decodeMode == 0) clear_associations();
            return 1;
        }
        if ((int)spec == ZV_AttributedListEntries) return decode_entries(s, __PRETTY_FUNCTION__);
        return Context::decode(spec, s);
    }

    Element* fetch(ZV_Specification spec) override {
        if ((int)spec == ZV_AttributedListLocate) return Element::allocate_int(locate);
        dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", net_program_name(),
                 __PRETTY_FUNCTION__, specification_name(spec), (long)spec);
        dprintfx(0x20082, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 net_program_name(), __PRETTY_FUNCTION__, specification_name(spec), (long)spec);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(ZV_Specification spec, Element* e) override {
        int v = 0;
        if ((int)spec == ZV_AttributedListLocate && e && e->get_int(v)) locate = v;
        Element::free_decoded(e);
        return 1;
    }

    int encodeFastPath(ZvStream& s) {
        int peer = zvlist::peer_version(s);
        if (peer >= 0 && peer < 200) return encodeFastPathToPreVelmora(s);
        ElementNesting n(s);
        if (!n.ok) return 0;
        int saved = s.locateOverride;
        int lv = zvlist::flag_value(saved, locate);
        s.locateOverride = 2;
        int ok = zvlist::write_fast_settings(s, peer, lv, nullptr, s.decodeMode);
        cursor_t c = nullptr;
        while (ok) {
            AttributedAssociation* as = list_.next(c);
            if (!as) break;
            if (!as->object || as->object->enableRoute() != 1) continue;
            ok = encode_fast_one(s, as);
        }
        if (ok) ok = zvlist::route_marker(s, ENDOFATTRIBUTEDLIST);
        s.locateOverride = saved;
        return ok;
    }

    int encodeFastPathToPreVelmora(ZvStream& s) {
        ElementNesting n(s);
        if (!n.ok) return 0;
        int peer = zvlist::peer_version(s);
        int saved = s.locateOverride;
        int lv = zvlist::flag_value(saved, locate);
        s.locateOverride = 2;
        int ok = zvlist::write_fast_settings(s, peer, lv, nullptr, s.decodeMode);
        // The associations to send, gathered first so that the count is exact.
        std::vector<AttributedAssociation*> sent;
        cursor_t c = nullptr;
        while (AttributedAssociation* as = list_.next(c))
            if (as->object && as->object->enableRoute() == 1) sent.push_back(as);
        int count = (int)sent.size();
        ok = ok && s.route(count);
        for (size_t i = 0; ok && i < sent.size(); ++i) ok = encode_fast_one(s, sent[i]);
        s.locateOverride = saved;
        return ok;
    }

    int decodeFastPath(ZvStream& s) {
        ElementNesting n(s);
        if (!n.ok) return 0;
        int peer = zvlist::peer_version(s);
        int version = peer < 0 ? 212 : peer;
        if (!zvlist::read_fast_settings(s, locate, nullptr, true)) return 0;
        int mode = s.decodeMode;
        if (mode == 0) clear_associations();
        int count = -1;
        if (version < 200) {
            if (!s.route(count)) return 0;
            if (count < 1) return 1;
        }
        for (int done = 0;;) {
            Element* key = nullptr;
            int got = zvlist::read_key(s, key, ENDOFATTRIBUTEDLIST);
            if (got <= 0) return got == 0;
            int sub = 0;
            int ok = s.route(sub) && decode_one(s, key, mode, true, __PRETTY_FUNCTION__);
            Element::free_decoded(key);
            if (!ok) return 0;
            if (count >= 0 && ++done >= count) return 1;
        }
    }

private:
    // An attribute with the room of its association: freed with the
    // attribute, after the association has ended.
    struct Joint final : Attribute, CachedBlocks<Joint> {
        using CachedBlocks<Joint>::operator new;
        using CachedBlocks<Joint>::operator delete;
        alignas(AttributedAssociation) unsigned char association[sizeof(AttributedAssociation)];
    };

    // Ends an association out of the list: in place when it is the one in
    // its attribute's block.
    static void drop(AttributedAssociation* as) {
        if constexpr (std::is_polymorphic_v<Attribute> && !std::is_final_v<Attribute>) {
            if (as->attribute && typeid(*as->attribute) == typeid(Joint) &&
                static_cast<Joint*>(as->attribute)->association == reinterpret_cast<unsigned char*>(as)) {
                as->~AttributedAssociation();
                return;
            }
        }
        delete as;
    }

    int encode_fast_one(ZvStream& s, AttributedAssociation* as) {
        Element* key = as->object->key();
        int sub = as->object->sub_type();
        int ok = key && key->route(s);
        if (key) key->deallocate();
        ok = ok && s.route(sub) && as->object->routeFastPath(s);
        if (!ok) return 0;
        if (as->attribute) return as->attribute->routeFastPath(s);
        Attribute empty;
        return empty.routeFastPath(s);
    }

    // `where` names the operation for the locate item's trace lines. The
    // result counts from the mode element on: the locate item, the mode's
    // code and the entries' code are written whatever became of them.
    int encode_ordinary(ZvStream& s, const char* where) {
        int peer = zvlist::peer_version(s);
        int setting = s.locateOverride;
        s.locateOverride = 2;
        if (!(peer >= 0 && peer < 100))
            zvlist::route_setting(*this, s, ZV_AttributedListLocate, setting, locate, where);
        int code = ZV_AttributedListDecodeMode;
        s.route(code);
        IntegerElement mode(s.decodeMode);
        int ok = mode.route(s);
        code = ZV_AttributedListEntries;
        if (ok) s.route(code);
        cursor_t c = nullptr;
        while (ok) {
            AttributedAssociation* as = list_.next(c);
            if (!as) break;
            if (!as->object || as->object->enableRoute() != 1) continue;
            Element* key = as->object->key();
            ok = key && key->route(s);
            if (key) key->deallocate();
            ok = ok && as->object->route(s);
            if (!ok) break;
            if (as->attribute) {
                ok = as->attribute->route(s);
            } else {
                Attribute empty;
                ok = empty.route(s);
            }
        }
        return ok && zvlist::route_marker(s, ENDOFATTRIBUTEDLIST);
    }

    int decode_entries(ZvStream& s, const char* label) {
        int mode = s.decodeMode;
        for (;;) {
            Element* key = nullptr;
            int got = zvlist::read_key(s, key, ENDOFATTRIBUTEDLIST);
            if (got <= 0) return got == 0;
            int ok = decode_one(s, key, mode, false, label);
            Element::free_decoded(key);
            if (!ok) return 0;
        }
    }

    static int route_in_place(ZvStream& s, Context* c, bool fast) {
        if (fast) return c->routeFastPath(s);
        Element* e = c;
        return Element::route_decode(s, e);
    }

    // Decodes the body of an associated object: into it, or into a scratch
    // object when it was found shared.
    int route_object(ZvStream& s, Object* o, bool fast) {
        if constexpr (std::is_default_constructible_v<Object> && zvattr::shared_when_located<Object>()) {
            if (locate) {
                Object* scratch = new Object();
                int ok = route_in_place(s, scratch, fast);
                Element::free_decoded(scratch);
                return ok;
            }
        }
        return route_in_place(s, o, fast);
    }

    // Finds, makes or discards the object a key names and decodes it and
    // its attribute.
    // `label` names the operation for the reference traces.
    int decode_one(ZvStream& s, Element* key, int mode, bool fast, const char* label) {
        AttributedAssociation* target = nullptr;
        if (mode == 1 || mode == 2) {
            cursor_t c = nullptr;
            while (AttributedAssociation* as = list_.next(c)) {
                if (as->object && as->object->matches(key)) {
                    target = as;
                    break;
                }
            }
        }
        if (target) {
            if (!target->attribute) {
                Attribute* a = new Attribute();
                a->get_ref(label);
                target->attribute = a;
            }
            return route_object(s, target->object, fast) && route_in_place(s, target->attribute, fast);
        }
        if (mode == 2) {
            Object* o;
            if constexpr (std::is_default_constructible_v<Object>) o = new Object();  // scratch
            else o = zvattr::allocate<Object>(key);
            if (!o) return 0;
            Attribute* a = new Attribute();
            int ok = route_in_place(s, o, fast) && route_in_place(s, a, fast);
            Element::free_decoded(a);
            Element::free_decoded(o);
            return ok;
        }
        Object* o = locate ? zvattr::locate<Object>(key) : zvattr::allocate<Object>(key);
        if (!o) return 0;
        AttributedAssociation* as = new AttributedAssociation(o, new Attribute());
        if (locate) o->rel_ref(label);  // the lookup's reference; the association holds its own
        list_.insert_last(as);
        if (route_object(s, as->object, fast) && route_in_place(s, as->attribute, fast)) return 1;
        // A half-read association is not kept.
        cursor_t c = list_.last();
        list_.delete_next(c);
        drop(as);
        return 0;
    }

    AssociationList list_;
};

// An attributed list held as a member of another object.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() {}
    ~AttributedSet() override {}
};
