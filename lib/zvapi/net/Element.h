// Typed values that travel on a ZvStream: integers, texts, arrays of
// them, and contexts (objects that route themselves).
//
// Wire form of every element: XDR int type, XDR int form, then the body.
// Integer elements have type 29, texts type 55 (the form tells scalar,
// 64-bit and array apart), real numbers type 27 (an XDR double); contexts
// type 17 with the object's kind as the second word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zvapi/core/String.h"

class ZvStream;
class ElementScratch;

enum ElementType {
    ELEM_NULL = 0,
    ELEM_CONTEXT = 17,
    ELEM_FLOAT = 27,
    ELEM_INTEGER = 29,
    ELEM_STRING = 55,
};

// Sub-types of integer and text elements.
enum ElementForm {
    ELEM_FORM_SCALAR = 1,
    ELEM_FORM_INT64 = 2,
    ELEM_FORM_ARRAY = 3,
    ELEM_FORM_INT64_ARRAY = 4,
};

class Element {
public:
    // Largest array a decoder accepts; arrays grow as their members arrive.
    static constexpr int MAX_ARRAY = 1 << 22;

    virtual ~Element() = default;

    virtual int type() const = 0;
    // Contexts: the object's kind. Integer and text elements answer their
    // type (29 or 55), whatever their form.
    virtual int sub_type() const { return type(); }
    // The second word of the wire header: the form of an integer or text
    // element, the sub-type of a context.
    virtual int form() const { return sub_type(); }
    // The full routing: type, sub-type and body, in the stream's direction.
    // Decoding checks that the stream carries this element's type and
    // sub-type and refuses any other.
    virtual int route(ZvStream& s);
    // The body alone.
    virtual int route_body(ZvStream& s) = 0;
    // Releases a plain element; shared objects (contexts) ignore it.
    virtual void deallocate() { delete this; }

    // Value access; each answers 0 when the element holds no such value.
    virtual int get_int(int& v) const;
    virtual int get_int64(int64_t& v) const;
    virtual int get_string(string& v) const;
    virtual int get_double(double& v) const;
    // The text of a text element, without a copy; null for other kinds.
    virtual const string* string_value() const { return nullptr; }
    virtual int to_vector(std::vector<int>& v) const;
    virtual int to_vector(std::vector<string>& v) const;
    // Equality of two keys (same type and value).
    virtual int equals(const Element* other) const;

    // Decodes one element from the stream. With `e` set the stream's element
    // is decoded into it in place; with `e` null a new object of the kind the
    // stream carries is made (contexts through the ContextFactory) and stored
    // in `e`. Returns nonzero on success; on failure a new object is freed
    // and `e` is left null.
    static int route_decode(ZvStream& s, Element*& e);
    // The same for a new element, a plain one made in `scratch` (on the
    // caller's stack: its deallocate does nothing, the scratch destroys it),
    // a context through the ContextFactory as above.
    static int route_decode(ZvStream& s, Element*& e, ElementScratch& scratch);
    // Decodes the body of an element whose type and form were read already
    // (a plain one in `scratch` when given, else on the heap), as
    // route_decode does after the header.
    static int route_decode_body(ZvStream& s, int type, int form, Element*& e, ElementScratch* scratch = nullptr);
    // Frees an element that decoding made: a plain one is deallocated, a
    // context deleted unless someone holds a reference on it.
    static void free_decoded(Element* e);

    static Element* allocate_int(int v);
    static Element* allocate_int64(int64_t v);
    static Element* allocate_string(const string& v);
    static Element* allocate_double(double v);
    static Element* allocate_array(const std::vector<int>& v);
    static Element* allocate_array(const std::vector<int64_t>& v);
    static Element* allocate_array(const std::vector<string>& v);
    static const char* type_to_string(int type);
};

// One level of element nesting on a stream, for as long as it lives; `ok`
// is false when the stream's limit (ZvStream::MAX_NESTING) is passed, and
// the routing must then be refused.
class ElementNesting {
public:
    explicit ElementNesting(ZvStream& s);
    ~ElementNesting();
    ElementNesting(const ElementNesting&) = delete;
    ElementNesting& operator=(const ElementNesting&) = delete;
    const bool ok;

private:
    ZvStream& s_;
};

class IntegerElement : public Element {
public:
    explicit IntegerElement(int v = 0) : value(v) {}
    int type() const override { return ELEM_INTEGER; }
    int form() const override { return ELEM_FORM_SCALAR; }
    int route_body(ZvStream& s) override;
    int get_int(int& v) const override { v = value; return 1; }
    int get_int64(int64_t& v) const override { v = value; return 1; }
    int equals(const Element* other) const override;
    int value;
};

class Integer64Element : public Element {
public:
    explicit Integer64Element(int64_t v = 0) : value(v) {}
    int type() const override { return ELEM_INTEGER; }
    int form() const override { return ELEM_FORM_INT64; }
    int route_body(ZvStream& s) override;
    int get_int(int& v) const override { v = static_cast<int>(value); return 1; }
    int get_int64(int64_t& v) const override { v = value; return 1; }
    int equals(const Element* other) const override;
    int64_t value;
};

class StringElement : public Element {
public:
    explicit StringElement(const string& v = string()) : value(v) {}
    int type() const override { return ELEM_STRING; }
    int form() const override { return ELEM_FORM_SCALAR; }
    int route_body(ZvStream& s) override;
    int get_string(string& v) const override { v = value; return 1; }
    const string* string_value() const override { return &value; }
    int equals(const Element* other) const override;
    string value;
};

class DoubleElement : public Element {
public:
    explicit DoubleElement(double v = 0) : value(v) {}
    int type() const override { return ELEM_FLOAT; }
    int form() const override { return ELEM_FORM_SCALAR; }
    int route_body(ZvStream& s) override;
    int get_double(double& v) const override { v = value; return 1; }
    int equals(const Element* other) const override;
    double value;
};

// Arrays: count, then the members. A decoder never trusts the count: it
// is capped and the array grows only as members arrive.
class IntArrayElement : public Element {
public:
    IntArrayElement() = default;
    explicit IntArrayElement(const std::vector<int>& v) : values(v) {}
    int type() const override { return ELEM_INTEGER; }
    int form() const override { return ELEM_FORM_ARRAY; }
    int route_body(ZvStream& s) override;
    int to_vector(std::vector<int>& v) const override { v = values; return 1; }
    std::vector<int> values;
};

class Int64ArrayElement : public Element {
public:
    Int64ArrayElement() = default;
    explicit Int64ArrayElement(const std::vector<int64_t>& v) : values(v) {}
    int type() const override { return ELEM_INTEGER; }
    int form() const override { return ELEM_FORM_INT64_ARRAY; }
    int route_body(ZvStream& s) override;
    std::vector<int64_t> values;
};

// Texts are kept packed, each as its length (4 bytes), its bytes and a NUL,
// in blocks that never move once made, so that an array costs little more
// than its wire form, at its peak too.
class StringArrayElement : public Element {
public:
    StringArrayElement() = default;
    explicit StringArrayElement(const std::vector<string>& v);
    int type() const override { return ELEM_STRING; }
    int form() const override { return ELEM_FORM_ARRAY; }
    int route_body(ZvStream& s) override;
    int to_vector(std::vector<string>& v) const override;

    int size() const { return count_; }
    // Calls fn(std::string_view) for every text in order; each view is
    // followed by a NUL in memory.
    template <class F>
    void for_each(F fn) const {
        for (const auto& b : blocks_) {
            for (size_t at = 0; at < b.size;) {
                uint32_t len;
                std::memcpy(&len, b.data + at, sizeof len);
                fn(std::string_view(b.data + at + sizeof len, len));
                at += sizeof len + len + 1;
            }
        }
    }
    void push_back(std::string_view text);
    void clear();

private:
    static constexpr size_t BLOCK = 64u << 10;
    // malloc'd, so that growing a long text's block never rounds its size up.
    struct Block {
        char* data = nullptr;
        size_t size = 0, cap = 0;
        Block() = default;
        Block(Block&& o) noexcept : data(o.data), size(o.size), cap(o.cap) { o.data = nullptr; }
        Block& operator=(Block&&) = delete;
        ~Block() { std::free(data); }
        // Room for `cap` bytes in all; false when out of memory.
        bool reserve(size_t cap);
        void append(const void* p, size_t n) {
            std::memcpy(data + size, p, n);
            size += n;
        }
    };
    // Room for `n` more bytes in the last block (a new one when it lacks
    // it); null when out of memory.
    Block* block_for(size_t n);

    std::vector<Block> blocks_;
    int count_ = 0;
};

// Room for one plain element decoded on the stack (Element::route_decode
// with a scratch): the element lives until the scratch is destroyed or
// used again; its deallocate() does nothing, so that whoever receives it
// may release it as it would a heap element.
class ElementScratch {
public:
    ElementScratch() = default;
    ~ElementScratch() { clear(); }
    ElementScratch(const ElementScratch&) = delete;
    ElementScratch& operator=(const ElementScratch&) = delete;

    // A new empty plain element of the type and form, or null for none.
    Element* make(int type, int form);
    void clear() {
        if (e_) e_->~Element();
        e_ = nullptr;
    }

private:
    static constexpr size_t SIZE = 64;
    alignas(std::max_align_t) unsigned char room_[SIZE];
    Element* e_ = nullptr;
};
