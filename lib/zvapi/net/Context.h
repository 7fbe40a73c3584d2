// Objects that route themselves as a sequence of attributes, each named
// by a specification code, and that are shared by reference count.
//
// Attribute form (the body of a context element): for every attribute an
// XDR int code and one element, then the code 0 (end of context).
#pragma once

#include <atomic>

#include "zvapi/net/Element.h"
#include "zvapi/net/Specification.h"

class Context : public Element {
public:
    Context() = default;
    ~Context() override = default;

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
    virtual Element* fetch(const char* name);
    // Stores an attribute (do_insert), then deallocates the element.
    virtual int insert(ZV_Specification spec, Element* e);
    virtual int do_insert(ZV_Specification spec, Element* e);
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
    virtual void contextReadLock() {}
    virtual void contextUnLock() {}

    // Labelled reference counting. The count starts at 0; each call returns
    // the new count; the release that reaches 0 deletes the object; a count
    // below 0 is a fatal internal error.
    virtual int get_ref(const char* label = nullptr);
    virtual int rel_ref(const char* label = nullptr);
    int display_ref() const { return refs_.load(); }

    // A new object of a kind registered with the factory, or null.
    static Context* allocate_context(int sub_type);

protected:
    // Reference traces: "+REF(kind): id: count incremented to n, label l."
    virtual const char* ref_kind() const { return "CONTEXT"; }
    virtual string ref_id() const;
    virtual uint64_t ref_trace_flags() const;

private:
    std::atomic<int> refs_{0};
};
