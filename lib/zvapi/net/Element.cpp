/*
 * Writes and reads typed elements: a type code, a form code, then the body from the element's own
 * route_body. route works on an element that already exists and insists on its type and form,
 * while route_decode reads the two codes first and makes a matching element, through the context
 * factory, on the heap or in the caller's ElementScratch. Nested contexts come back here through
 * Context::decode, so ElementNesting guards the depth. String arrays are held as packed records in
 * blocks rather than as separate strings.
 */
#include "zvapi/net/Element.h"

#include <new>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/ZvStream.h"

// The destructor calls leaveElement even after a refused enterElement, so the two have to balance
// in that case too.
ElementNesting::ElementNesting(ZvStream& s) : ok(s.enterElement()), s_(s) {}
ElementNesting::~ElementNesting() { s_.leaveElement(); }

namespace {
// Element bodies of the given type and form that need no factory.
Element* make_plain(int type, int form) {
    if (type == ELEM_INTEGER) {
        switch (form) {
        case ELEM_FORM_SCALAR: return new IntegerElement();
        case ELEM_FORM_INT64: return new Integer64Element();
        case ELEM_FORM_ARRAY: return new IntArrayElement();
        case ELEM_FORM_INT64_ARRAY: return new Int64ArrayElement();
        }
    } else if (type == ELEM_FLOAT) {
        if (form == ELEM_FORM_SCALAR) return new DoubleElement();
    } else if (type == ELEM_STRING) {
        switch (form) {
        case ELEM_FORM_SCALAR: return new StringElement();
        case ELEM_FORM_ARRAY: return new StringArrayElement();
        }
    }
    return nullptr;
}
}  // namespace

int Element::route(ZvStream& s) {
    ElementNesting n(s);
    if (!n.ok) return 0;
    if (s.encoding()) {
        int t = type(), f = form();
        return s.route(t) && s.route(f) && route_body(s);
    }
    if (s.decoding()) {
        int t = 0, f = 0;
        if (!s.route(t) || !s.route(f)) return 0;
        // An existing object cannot change its type, so the body is left unread when the peer sent
        // another: its bytes would be taken for the wrong thing.
        if (t != type() || f != form()) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "%s: element type %d:%d (%s) received where %d:%d (%s) was expected.\n",
                     "int Element::route(ZvStream&)", t, f, type_to_string(t), type(), form(),
                     type_to_string(type()));
            return 0;
        }
        return route_body(s);
    }
    return route_body(s);
}

int Element::route_decode(ZvStream& s, Element*& e) {
    // route does its own nesting count, so this returns before the guard below; otherwise one
    // element would count twice.
    if (e) return e->route(s);
    ElementNesting n(s);
    if (!n.ok) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: elements nested deeper than %d refused.\n",
                 "static int Element::route_decode(ZvStream&, Element*&)", ZvStream::MAX_NESTING);
        return 0;
    }
    int t = 0, f = 0;
    if (!s.route(t) || !s.route(f)) return 0;
    return route_decode_body(s, t, f, e, nullptr);
}

int Element::route_decode(ZvStream& s, Element*& e, ElementScratch& scratch) {
    if (e) return e->route(s);
    ElementNesting n(s);
    if (!n.ok) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: elements nested deeper than %d refused.\n",
                 "static int Element::route_decode(ZvStream&, Element*&)", ZvStream::MAX_NESTING);
        return 0;
    }
    int t = 0, f = 0;
    if (!s.route(t) || !s.route(f)) return 0;
    return route_decode_body(s, t, f, e, &scratch);
}

int Element::route_decode_body(ZvStream& s, int t, int f, Element*& e, ElementScratch* scratch) {
    Element* made = nullptr;
    if (t == ELEM_CONTEXT) {
        made = Context::allocate_context(f);
        if (!made) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "%s: no object can be made for context kind %d.\n",
                     "static int Element::route_decode(ZvStream&, Element*&)", f);
            return 0;
        }
    } else {
        made = scratch ? scratch->make(t, f) : make_plain(t, f);
        if (!made) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "%s: unknown element type %d:%d received.\n",
                     "static int Element::route_decode(ZvStream&, Element*&)", t, f);
            return 0;
        }
    }
    // Calls route_body, not route, because type and form are already consumed. e is set only after
    // the whole body was read, so a failure leaves the caller's pointer null.
    if (!made->route_body(s)) {
        if (t != ELEM_CONTEXT && scratch) scratch->clear();
        else free_decoded(made);
        return 0;
    }
    e = made;
    return 1;
}

namespace {
// The storage belongs to the ElementScratch, so a deallocate that deleted the element would free
// memory that did not come from the heap. Doing nothing lets Context::insert treat both sorts
// alike.
template <class E>
struct Scratch final : E {
    void deallocate() override {}
};
template <class E>
Element* make_in(void* room) {
    // The element is built in place, so a type that outgrows 64 bytes has to stop the build.
    static_assert(sizeof(Scratch<E>) <= 64, "ElementScratch too small");
    return new (room) Scratch<E>();
}
}  // namespace

Element* ElementScratch::make(int type, int form) {
    // room_ takes one element at a time, so a pointer from an earlier make is dead after this.
    clear();
    if (type == ELEM_INTEGER) {
        switch (form) {
        case ELEM_FORM_SCALAR: e_ = make_in<IntegerElement>(room_); break;
        case ELEM_FORM_INT64: e_ = make_in<Integer64Element>(room_); break;
        case ELEM_FORM_ARRAY: e_ = make_in<IntArrayElement>(room_); break;
        case ELEM_FORM_INT64_ARRAY: e_ = make_in<Int64ArrayElement>(room_); break;
        }
    } else if (type == ELEM_FLOAT) {
        if (form == ELEM_FORM_SCALAR) e_ = make_in<DoubleElement>(room_);
    } else if (type == ELEM_STRING) {
        switch (form) {
        case ELEM_FORM_SCALAR: e_ = make_in<StringElement>(room_); break;
        case ELEM_FORM_ARRAY: e_ = make_in<StringArrayElement>(room_); break;
        }
    }
    return e_;
}

void Element::free_decoded(Element* e) {
    if (!e) return;
    // A context's deallocate does nothing, so one that failed to decode needs its own way out.
    if (e->type() == ELEM_CONTEXT) static_cast<Context*>(e)->free_if_unheld();
    else e->deallocate();
}

// These defaults return 0, meaning the element has no such value, and leave the argument
// untouched.
int Element::get_int(int&) const { return 0; }
int Element::get_int64(int64_t&) const { return 0; }
int Element::get_string(string&) const { return 0; }
int Element::get_double(double&) const { return 0; }
int Element::to_vector(std::vector<int>&) const { return 0; }
int Element::to_vector(std::vector<string>&) const { return 0; }
int Element::equals(const Element* other) const { return other == this; }

Element* Element::allocate_int(int v) { return new IntegerElement(v); }
Element* Element::allocate_int64(int64_t v) { return new Integer64Element(v); }
Element* Element::allocate_string(const string& v) { return new StringElement(v); }
Element* Element::allocate_double(double v) { return new DoubleElement(v); }
Element* Element::allocate_array(const std::vector<int>& v) { return new IntArrayElement(v); }
Element* Element::allocate_array(const std::vector<int64_t>& v) { return new Int64ArrayElement(v); }
Element* Element::allocate_array(const std::vector<string>& v) { return new StringArrayElement(v); }

const char* Element::type_to_string(int type) {
    switch (type) {
    case ELEM_NULL: return "Null";
    case ELEM_CONTEXT: return "Context";
    case ELEM_INTEGER: return "Integer";
    case ELEM_STRING: return "String";
    case ELEM_FLOAT: return "Float";
    }
    return "Unknown";
}

int IntegerElement::route_body(ZvStream& s) { return s.route(value); }
int Integer64Element::route_body(ZvStream& s) { return s.route(value); }
int StringElement::route_body(ZvStream& s) { return s.route(value); }
int DoubleElement::route_body(ZvStream& s) { return s.route(value); }

int IntegerElement::equals(const Element* o) const {
    int v;
    // v is read only after get_int has reported success. The form counts too: 5 in scalar form
    // does not equal 5 in 64-bit form.
    return o && o->type() == ELEM_INTEGER && o->form() == ELEM_FORM_SCALAR && o->get_int(v) && v == value;
}
int Integer64Element::equals(const Element* o) const {
    int64_t v;
    return o && o->type() == ELEM_INTEGER && o->form() == ELEM_FORM_INT64 && o->get_int64(v) && v == value;
}
int StringElement::equals(const Element* o) const {
    string v;
    return o && o->type() == ELEM_STRING && o->form() == ELEM_FORM_SCALAR && o->get_string(v) && v == value;
}

int DoubleElement::equals(const Element* o) const {
    double v;
    return o && o->type() == ELEM_FLOAT && o->form() == ELEM_FORM_SCALAR && o->get_double(v) && v == value;
}

namespace {
// Count, then the members; decoding grows the array as members arrive.
template <class T>
int route_array(ZvStream& s, std::vector<T>& values) {
    if (s.encoding()) {
        // Refused before the count goes out, because the decoder below applies the same limit.
        if (values.size() > static_cast<size_t>(Element::MAX_ARRAY)) return 0;
        int n = static_cast<int>(values.size());
        if (!s.route(n)) return 0;
        for (auto& v : values)
            if (!s.route(v)) return 0;
        return 1;
    }
    if (s.decoding()) {
        int n = 0;
        if (!s.route(n) || n < 0 || n > Element::MAX_ARRAY) return 0;
        // Members collect in got, so a failure part way leaves values as they were.
        std::vector<T> got;
        got.reserve(static_cast<size_t>(n < 64 ? n : 64));  // a little room; the rest grows as members arrive
        for (int i = 0; i < n; i++) {
            T v{};
            if (!s.route(v)) return 0;
            got.push_back(std::move(v));
        }
        values = std::move(got);
        return 1;
    }
    values.clear();
    return 1;
}
}  // namespace

int IntArrayElement::route_body(ZvStream& s) { return route_array(s, values); }
int Int64ArrayElement::route_body(ZvStream& s) { return route_array(s, values); }
StringArrayElement::StringArrayElement(const std::vector<string>& v) {
    for (const auto& t : v) push_back(t.view());
}

bool StringArrayElement::Block::reserve(size_t want) {
    // A block only grows. realloc may move it, which invalidates pointers into it; on failure data
    // and cap still describe the old memory.
    if (want <= cap) return true;
    char* p = static_cast<char*>(std::realloc(data, want));
    if (!p) return false;
    data = p;
    cap = want;
    return true;
}

StringArrayElement::Block* StringArrayElement::block_for(size_t n) {
    // Only the last block is tried, which keeps the texts in order; room left in earlier blocks
    // stays unused. The returned pointer holds until blocks_ next changes.
    if (blocks_.empty() || blocks_.back().cap - blocks_.back().size < n) {
        blocks_.emplace_back();
        if (!blocks_.back().reserve(n > BLOCK ? n : BLOCK)) {
            blocks_.pop_back();
            return nullptr;
        }
    }
    return &blocks_.back();
}

void StringArrayElement::push_back(std::string_view t) {
    uint32_t len = static_cast<uint32_t>(t.size());
    // A record is a 4-byte length, the bytes and a zero byte, so abc takes 8. The room for all of
    // it is secured first, so the three appends land in one block.
    Block* b = block_for(sizeof len + t.size() + 1);
    if (!b) throw std::bad_alloc();
    b->append(&len, sizeof len);
    b->append(t.data(), t.size());
    b->append("", 1);
    count_++;
}

void StringArrayElement::clear() {
    // The swap also gives up the vector's own storage, which clear() on it would keep.
    std::vector<Block>().swap(blocks_);
    count_ = 0;
}

int StringArrayElement::to_vector(std::vector<string>& v) const {
    v.clear();
    v.reserve(static_cast<size_t>(count_));
    for_each([&v](std::string_view t) { v.emplace_back(t); });
    return 1;
}

// Each text is read straight into its block; a text longer than a block gets
// one of its own that grows as its bytes arrive. A failed decode leaves the
// element as it was.
int StringArrayElement::route_body(ZvStream& s) {
    if (s.encoding()) {
        if (count_ > Element::MAX_ARRAY) return 0;
        int n = count_;
        if (!s.route(n)) return 0;
        // The loop over the texts is not stopped early: once ok is 0 it stays 0, and the later
        // texts write nothing.
        int ok = 1;
        for_each([&](std::string_view t) {
            unsigned len = static_cast<unsigned>(t.size());
            ok = ok && s.route(len) && s.route_opaque(const_cast<char*>(t.data()), len);
        });
        return ok;
    }
    if (!s.decoding()) {
        clear();
        return 1;
    }
    int n = 0;
    if (!s.route(n) || n < 0 || n > Element::MAX_ARRAY) return 0;
    StringArrayElement got;
    for (int i = 0; i < n; i++) {
        uint32_t len = 0;
        if (!s.read_length(len, NetStream::MAX_STRING)) return 0;
        const size_t need = sizeof len + len + 1;
        Block* b;
        if (need <= BLOCK) {
            b = got.block_for(need);
        } else {
            // Starts at BLOCK rather than need, so a large announced length does not claim its
            // memory before the bytes arrive.
            got.blocks_.emplace_back();
            b = &got.blocks_.back();
            if (!b->reserve(BLOCK)) b = nullptr;
        }
        if (!b) return 0;
        b->append(&len, sizeof len);
        int ok = s.read_growing(len, [b, need](unsigned k) -> char* {
            // The extra 1 keeps room for the closing zero byte. Doubling stops at need: for a text
            // of three times BLOCK, cap goes from BLOCK to twice BLOCK and then to three times
            // BLOCK plus 5, not to four times.
            if (b->size + k + 1 > b->cap) {
                size_t want = b->cap * 2;
                if (want > need) want = need;
                if (!b->reserve(want)) return nullptr;
            }
            // Taken after reserve, which may have moved data. size covers the k bytes before they
            // are read; if the read fails, got is dropped whole.
            char* at = b->data + b->size;
            b->size += k;
            return at;
        });
        if (!ok) return 0;
        b->append("", 1);
        got.count_++;
    }
    // After the swap got holds the old blocks, which go with it on return.
    blocks_.swap(got.blocks_);
    count_ = got.count_;
    return 1;
}
