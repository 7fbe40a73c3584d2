// Objects that route themselves as a sequence of attributes, each named
// by a specification code, and that are shared by reference count.
//
// Attribute form (the body of a context element): for every attribute an
// XDR int code and one element, then the code 0 (end of context).
#pragma once

#include "zvapi/core/RefCounted.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/Specification.h"

class Context : public Element, public RefCounted {
public:
    Context() = default;
    ~Context() override;

    int type() const override { return ELEM_CONTEXT; }
    // The object's kind, by which the factory makes it.
    int sub_type() const override { return 0; }
    int route_body(ZvStream& s) override;
    // Shared objects are never freed by deallocate.
    void deallocate() override {}

    // Writes the attributes (without the end code). The default writes none.
    virtual int encode(ZvStream& s);
    // Reads the element of one attribute code. The default decodes the
    // element and hands it to insert; a context that do_insert keeps must
    // take a reference on it, else it is deleted after insert (decode holds
    // one reference across the call).
    virtual int decode(ZV_Specification spec, ZvStream& s);
    // A new element holding an attribute, or null.
    virtual Element* fetch(ZV_Specification spec);
    // By default a copy of an attribute added by name.
    virtual Element* fetch(const char* name);

    // Attributes by name (integers, strings and reals): the context owns
    // the element; a second one of a name replaces the first. 0 when the
    // element is of another kind (it is deallocated).
    int addAttribute(const string& name, Element* e);
    // A new copy of the named attribute, or null.
    Element* fetch_attribute(const char* name) const;
    // Stores an attribute (do_insert), then deallocates the element; its
    // result is decode's (0 refuses the object). A plain element (not a
    // context) is never kept past the call: decode may have made it on its
    // stack (its deallocate then does nothing).
    virtual int insert(ZV_Specification spec, Element* e);
    virtual int do_insert(ZV_Specification spec, Element* e);
    // Asked when decoding reaches the end code: 0 refuses the object (the
    // decode fails). A check that depends on the request reads the route flag
    // of the thread's transaction (TransAction::current()).
    virtual int verify_content() { return 1; }
    // Run on an object the factory has just made for decoding, before its
    // attributes are read.
    virtual void do_init() {}
    // Encodes one attribute: its code, then the element from fetch, which is
    // deallocated afterwards. With `where` set, success is traced under 0x400
    // and failure printed, naming that operation.
    int route_variable(ZvStream& s, ZV_Specification spec, const char* where = nullptr);
    // The fixed-order body used by the fast list form; by default the
    // attribute form.
    virtual int routeFastPath(ZvStream& s);

    // Element protocol of list members.
    virtual Element* key() { return Element::allocate_int(sub_type()); }
    virtual int matches(Element* key) { (void)key; return 0; }
    virtual int enableRoute() { return 1; }
    // The object's own lock: for write, for read, and its release.
    virtual void contextLock() {}
    virtual void contextReadLock() {}
    virtual void contextUnLock() {}

    // Reference counting (RefCounted): the count starts at 0, the release
    // that reaches 0 deletes the object.

    // A new object of a kind registered with the factory, or null.
    static Context* allocate_context(int sub_type);
    // Some attribute was added by name.
    bool has_attributes() const { return attributes_ != nullptr; }

protected:
    // Reference traces: "+REF(kind): id: count incremented to n, label l."
    const char* ref_kind() const override { return "CONTEXT"; }

private:
    struct Attributes;
    Attributes* attributes_ = nullptr;  // made by the first addAttribute
};
