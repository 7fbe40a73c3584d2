// Routed fields declared once: a class lists its attributes in one table
// (code, accessor; the element kind follows from the field's type) and
// Routed<> derives encode, decode, both fetch and do_insert from it.
//
//   ZV_SPECIFICATION(MachineName, 30001);            // in the layer's codes header
//   ZV_SPECIFICATION(MachineLoad, 30002); ...
//
//   class Machine : public Routed<Machine> {         // or Routed<Machine, Base>
//   public:
//       int sub_type() const override { return 35; }
//       static const FieldTable<Machine>& fields() {
//           static const FieldTable<Machine> t = {
//               {ZV_MachineName, &Machine::name},            // string, LeanString: text 55/1
//               {ZV_MachineLoad, &Machine::load_average},    // double: real 27/1
//               {ZV_MachineCpus, &Machine::cpus},            // int, enum, bool: 29/1
//               {ZV_MachineStart, &Machine::start_time},     // int64_t: 29/2
//               {ZV_MachineFeatures, &Machine::features},    // vector<string> 55/3, vector<int> 29/3,
//                                                            //   vector<int64_t> 29/4; a fixed array
//                                                            //   (int64_t usage[18]) as one of its size
//               {ZV_MachineConfig, &Machine::config},        // Ref<T>, T a Context: nested object
//               {ZV_MachineAdapters, &Machine::adapters},    // a list or other Element member:
//                                                            //   routed in place
//               {ZV_MachineBits, &Machine::bits},            // BitArray, Vector<T>: ZvStream::route
//               {ZV_MachineState,                            // accessors
//                [](const Machine& m) { return int(m.state); },
//                [](Machine& m, int v) { m.state = State(v); return v >= 0; }},
//               {ZV_MachineSeen, &Machine::seen, FIELD_NO_ENCODE},  // fetch and insert only
//           };
//           return t;
//       }
//   };
//
// Encode sends every field in table order (a null Ref is left out), after
// the base's own attributes. Decode hands a field's element to its setter;
// an element of another type or form (or a nested object of another class)
// is refused with a log line, and with it the whole record. Codes that the
// table does not name go to the base (Context skips them). A class writes
// by hand only the codes with special rules: it overrides encode/fetch/
// do_insert, handles its codes and calls Routed's for the rest (with
// `using Routed::fetch;` to keep the fetch by name in sight).
//
// A class that declares `using DirectDecoding = Machine;` (its own name)
// decodes the fields of its table without the insert chain: a plain value
// straight from the stream into its member, an object or array through an
// element handed to the field's setter; its table's codes then never reach
// insert or do_insert (its own or a derived class's), which may be
// overridden only for other codes. What is accepted, refused and logged is
// the same.
#pragma once

#include <concepts>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zvapi/core/LeanString.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

// Where a field takes part; FIELD_NO_ENCODE: fetch and insert only,
// FIELD_NO_INSERT: encode and fetch only (a received value is dropped).
enum FieldOptions { FIELD_ALL = 0, FIELD_NO_ENCODE = 1, FIELD_NO_INSERT = 2 };

// How a field travels: a plain value's element, a nested object (Ref), an
// element member routed in place (lists), a stream form (bit sets, vectors:
// no element header of its own).
enum FieldKind { FIELD_VALUE, FIELD_OBJECT, FIELD_ELEMENT, FIELD_STREAM };

namespace zvfield {

template <class T>
struct is_ref : std::false_type {};
template <class T>
struct is_ref<Ref<T>> : std::true_type {};

// Logs a refused element once, naming the attribute.
inline int refuse(ZV_Specification spec, int type, int form, const char* expected) {
    dprintf_limited(nullptr, D_ALWAYS, "%s: attribute %s (%d) refused: a %s element (%d:%d) where %s was expected.\n",
                    "FieldTable::insert", specification_name(spec), int(spec), Element::type_to_string(type), type,
                    form, expected);
    return 0;
}
inline int refuse(ZV_Specification spec, const Element* e, const char* expected) {
    return refuse(spec, e ? e->type() : 0, e ? e->form() : 0, expected);
}

inline bool is(const Element* e, int type, int form) { return e && e->type() == type && e->form() == form; }

// One level of element nesting, as ElementNesting counts it.
struct Nest {
    explicit Nest(ZvStream& st) : s(st), ok(st.enterElement()) {}
    ~Nest() { s.leaveElement(); }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    ZvStream& s;
    const bool ok;
};

// A plain element written straight from a value, as its element class
// routes itself: the nesting level, type, form, then the body.
template <class W>
int put_element(ZvStream& s, int type, int form, W& body) {
    Nest n(s);
    if (!n.ok) return 0;
    return s.route(type) && s.route(form) && s.route(body);
}

// Element conversions by value type: make (for fetch), route (for encode,
// without a heap element) and take (for insert; false refuses).
template <class V>
struct Value;

// make and route of the element class E over the wire type W.
template <class V, class E, class W>
struct ElementOf {
    static Element* make(const V& v) { return new E(static_cast<W>(v)); }
    static int route(ZvStream& s, const V& v) {
        E e(static_cast<W>(v));
        return e.route(s);
    }
};

// The scalar kinds also read and write their values without an element:
// TYPE and FORM (or ALT_FORM) of the elements that `read` takes once their
// header is read (false: the stream failed or the value was refused, which
// is logged), and `route`, which writes the element.
template <class V>
    requires(std::is_integral_v<V> && sizeof(V) <= 4) || std::is_enum_v<V>
struct Value<V> {
    static constexpr const char* expected = "an integer (29:1)";
    static constexpr int TYPE = ELEM_INTEGER, FORM = ELEM_FORM_SCALAR, ALT_FORM = ELEM_FORM_SCALAR;
    static Element* make(const V& v) { return new IntegerElement(static_cast<int>(v)); }
    static int route(ZvStream& s, const V& v) {
        int x = static_cast<int>(v);
        return put_element(s, TYPE, FORM, x);
    }
    static bool read(ZvStream& s, int, V& v, ZV_Specification) {
        int x = 0;
        if (!s.route(x)) return false;
        if constexpr (std::is_same_v<V, bool>) v = x != 0;
        else v = static_cast<V>(x);
        return true;
    }
    static bool take(const Element* e, V& v) {
        int x;
        if (!is(e, ELEM_INTEGER, ELEM_FORM_SCALAR) || !e->get_int(x)) return false;
        if constexpr (std::is_same_v<V, bool>) v = x != 0;
        else v = static_cast<V>(x);
        return true;
    }
};

template <class V>
    requires std::is_integral_v<V> && (sizeof(V) == 8)
struct Value<V> {
    static constexpr const char* expected = "a 64-bit integer (29:2 or 29:1)";
    static constexpr int TYPE = ELEM_INTEGER, FORM = ELEM_FORM_INT64, ALT_FORM = ELEM_FORM_SCALAR;
    static Element* make(const V& v) { return new Integer64Element(static_cast<int64_t>(v)); }
    static int route(ZvStream& s, const V& v) {
        int64_t x = static_cast<int64_t>(v);
        return put_element(s, TYPE, FORM, x);
    }
    static bool read(ZvStream& s, int form, V& v, ZV_Specification) {
        int64_t x = 0;
        if (form == ELEM_FORM_SCALAR) {
            int i = 0;
            if (!s.route(i)) return false;
            x = i;
        } else if (!s.route(x)) {
            return false;
        }
        v = static_cast<V>(x);
        return true;
    }
    static bool take(const Element* e, V& v) {
        int64_t x;
        if (!(is(e, ELEM_INTEGER, ELEM_FORM_INT64) || is(e, ELEM_INTEGER, ELEM_FORM_SCALAR)) || !e->get_int64(x))
            return false;
        v = static_cast<V>(x);
        return true;
    }
};

// A real number must be finite (and within a float's range for a float).
template <class V>
    requires std::is_floating_point_v<V>
struct Value<V> {
    static constexpr const char* expected = "a finite real number (27:1)";
    static constexpr int TYPE = ELEM_FLOAT, FORM = ELEM_FORM_SCALAR, ALT_FORM = ELEM_FORM_SCALAR;
    static Element* make(const V& v) { return new DoubleElement(static_cast<double>(v)); }
    static int route(ZvStream& s, const V& v) {
        double x = static_cast<double>(v);
        return put_element(s, TYPE, FORM, x);
    }
    static bool in_range(double x) {
        return std::isfinite(x) && !(x > std::numeric_limits<V>::max() || x < -std::numeric_limits<V>::max());
    }
    static bool read(ZvStream& s, int form, V& v, ZV_Specification spec) {
        double x = 0;
        if (!s.route(x)) return false;
        if (!in_range(x)) return refuse(spec, TYPE, form, expected);
        v = static_cast<V>(x);
        return true;
    }
    static bool take(const Element* e, V& v) {
        double x;
        if (!is(e, ELEM_FLOAT, ELEM_FORM_SCALAR) || !e->get_double(x) || !in_range(x)) return false;
        v = static_cast<V>(x);
        return true;
    }
};

template <>
struct Value<string> {
    static constexpr const char* expected = "a text (55:1)";
    static constexpr int TYPE = ELEM_STRING, FORM = ELEM_FORM_SCALAR, ALT_FORM = ELEM_FORM_SCALAR;
    static Element* make(const string& v) { return new StringElement(v); }
    static int route(ZvStream& s, const string& v) { return put_element(s, TYPE, FORM, const_cast<string&>(v)); }
    static bool read(ZvStream& s, int, string& v, ZV_Specification) { return s.route(v); }
    static bool take(const Element* e, string& v) { return is(e, ELEM_STRING, ELEM_FORM_SCALAR) && e->get_string(v); }
};

// Sent as a string is.
template <>
struct Value<LeanString> {
    static constexpr const char* expected = "a text (55:1)";
    static constexpr int TYPE = ELEM_STRING, FORM = ELEM_FORM_SCALAR, ALT_FORM = ELEM_FORM_SCALAR;
    static Element* make(const LeanString& v) { return new StringElement(v.str()); }
    static int route(ZvStream& s, const LeanString& v) {
        Nest n(s);
        if (!n.ok) return 0;
        int t = TYPE, f = FORM;
        std::string_view text(v.c_str(), static_cast<size_t>(v.length()));
        unsigned len = static_cast<unsigned>(text.size());
        return s.route(t) && s.route(f) && s.route(len) && s.route_opaque(const_cast<char*>(text.data()), len);
    }
    static bool read(ZvStream& s, int, LeanString& v, ZV_Specification) {
        string t;
        if (!s.route(t)) return false;
        v = t;
        return true;
    }
    static bool take(const Element* e, LeanString& v) {
        string t;
        if (!is(e, ELEM_STRING, ELEM_FORM_SCALAR) || !e->get_string(t)) return false;
        v = t;
        return true;
    }
};

template <class A, class Vec, int Type, int Form, const char* Expected>
struct ArrayValue : ElementOf<Vec, A, const Vec&> {
    static constexpr const char* expected = Expected;
    static bool take(const Element* e, Vec& v) {
        if (!is(e, Type, Form)) return false;
        if constexpr (requires(const A& a) { a.values; }) v = static_cast<const A*>(e)->values;
        else return static_cast<const A*>(e)->to_vector(v);
        return true;
    }
};
inline constexpr char ints_expected[] = "an array of integers (29:3)";
inline constexpr char int64s_expected[] = "an array of 64-bit integers (29:4)";
inline constexpr char texts_expected[] = "an array of texts (55:3)";
template <>
struct Value<std::vector<int>> : ArrayValue<IntArrayElement, std::vector<int>, ELEM_INTEGER, ELEM_FORM_ARRAY, ints_expected> {};
template <>
struct Value<std::vector<int64_t>>
    : ArrayValue<Int64ArrayElement, std::vector<int64_t>, ELEM_INTEGER, ELEM_FORM_INT64_ARRAY, int64s_expected> {};
template <>
struct Value<std::vector<string>>
    : ArrayValue<StringArrayElement, std::vector<string>, ELEM_STRING, ELEM_FORM_ARRAY, texts_expected> {};

template <class V>
concept plain_value = requires(V v, const Element* e, ZvStream& s) {
    Value<V>::make(v);
    Value<V>::take(e, v);
};

// Values read straight from the stream (Value<V>::read).
template <class V>
concept direct_value = plain_value<V> && requires { Value<V>::TYPE; };

// A class decodes the plain values and objects of its own table straight
// into its members when it declares `using DirectDecoding = C;` (itself;
// a base's declaration does not count): those codes then never reach
// insert or do_insert, neither its own nor those of classes derived from
// it, which may override them only for codes outside the table.
template <class C>
concept decodes_directly = requires { typename C::DirectDecoding; } && std::is_same_v<typename C::DirectDecoding, C>;

// Members routed in place: elements (lists, contexts held by value) and the
// stream's own forms (bit sets, vectors).
template <class M>
concept element_member = std::derived_from<M, Element>;
template <class M>
concept stream_member = !element_member<M> && !plain_value<M> && requires(M& m, ZvStream& s) { s.route(m); };
// A list made on first need (LazyContextList.h).
template <class M>
concept lazy_list_member = requires(M& m, ZvStream& s) {
    typename M::LazyList;
    m.route(s);
    m.made();
};

}  // namespace zvfield

template <class C>
class Field {
public:
    // A data member (of C or a base of C).
    template <class M, class B>
        requires std::is_base_of_v<B, C>
    Field(ZV_Specification spec, M B::*member, int options = FIELD_ALL) : spec_(spec), options_(options) {
        M C::*m = member;
        if constexpr (std::is_bounded_array_v<M>) {
            // A fixed array: sent as an array element of exactly its size.
            using T = std::remove_extent_t<M>;
            using Vec = std::vector<std::conditional_t<std::is_same_v<T, string>, string,
                                                       std::conditional_t<(sizeof(T) == 8), int64_t, int>>>;
            using V = zvfield::Value<Vec>;
            constexpr size_t N = std::extent_v<M>;
            kind_ = FIELD_VALUE;
            auto get = [m](C& o) { return Vec(std::begin(o.*m), std::end(o.*m)); };
            route_ = [get](C& o, ZvStream& s) { return V::route(s, get(o)); };
            fetch_ = [get](C& o) { return V::make(get(o)); };
            insert_ = [m, spec](C& o, Element* e) {
                Vec v;
                if (!V::take(e, v)) return zvfield::refuse(spec, e, V::expected);
                if (v.size() != N) {
                    dprintf_limited(nullptr, D_ALWAYS, "%s: attribute %s (%d) refused: %zu values where %zu belong.\n",
                                    "FieldTable::insert", specification_name(spec), int(spec), v.size(), N);
                    return 0;
                }
                for (size_t i = 0; i < N; i++) (o.*m)[i] = static_cast<T>(v[i]);
                return 1;
            };
        } else if constexpr (zvfield::plain_value<M>) {
            kind_ = FIELD_VALUE;
            using V = zvfield::Value<M>;
            route_ = [m](C& o, ZvStream& s) { return V::route(s, o.*m); };
            fetch_ = [m](C& o) { return V::make(o.*m); };
            insert_ = [m, spec](C& o, Element* e) { return V::take(e, o.*m) ? 1 : zvfield::refuse(spec, e, V::expected); };
            if constexpr (zvfield::direct_value<M>) {
                if (!(options & FIELD_NO_INSERT)) {
                    type_ = V::TYPE;
                    form_ = V::FORM;
                    alt_form_ = V::ALT_FORM;
                    read_ = [m, spec](C& o, ZvStream& s, int form) { return V::read(s, form, o.*m, spec) ? 1 : 0; };
                }
            }
        } else if constexpr (zvfield::is_ref<M>::value) {
            using T = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<M>())>>;
            static_assert(std::is_base_of_v<Context, T>, "a Ref field holds a Context");
            kind_ = FIELD_OBJECT;
            present_ = [m](C& o) { return bool(o.*m); };
            route_ = [m](C& o, ZvStream& s) { return s.route(static_cast<Element*>((o.*m).get())); };
            fetch_ = [m](C& o) -> Element* { return (o.*m).get(); };
            insert_ = [m, spec](C& o, Element* e) {
                T* t = e && e->type() == ELEM_CONTEXT ? dynamic_cast<T*>(static_cast<Context*>(e)) : nullptr;
                if (!t) return zvfield::refuse(spec, e, "an object of the field's class (17)");
                o.*m = M(t, "Field::insert");
                return 1;
            };
        } else if constexpr (zvfield::element_member<M>) {
            kind_ = FIELD_ELEMENT;
            route_ = [m](C& o, ZvStream& s) { return (o.*m).route(s); };
            in_place_ = route_;
            if constexpr (std::is_base_of_v<Context, M>) fetch_ = [m](C& o) -> Element* { return &(o.*m); };
        } else if constexpr (zvfield::lazy_list_member<M>) {
            kind_ = FIELD_ELEMENT;
            route_ = [m](C& o, ZvStream& s) { return (o.*m).route(s); };
            in_place_ = route_;
            fetch_ = [m](C& o) -> Element* { return &(o.*m).made(); };
        } else {
            static_assert(zvfield::stream_member<M>, "no element kind for this field type");
            kind_ = FIELD_STREAM;
            route_ = [m](C& o, ZvStream& s) { return s.route(o.*m); };
            in_place_ = route_;
        }
    }

    // Accessors: get(const C&) or get(C&) answers a plain value (int,
    // int64_t, double, string, a vector); set(C&, value) stores it and
    // answers false (or void) to refuse it. Without set, a received value is
    // dropped.
    template <class Get, class Set>
        requires(std::invocable<Get, C&> && !std::is_member_pointer_v<Get>)
    Field(ZV_Specification spec, Get get, Set set, int options = FIELD_ALL) : spec_(spec), options_(options) {
        using M = std::remove_cvref_t<std::invoke_result_t<Get, C&>>;
        static_assert(zvfield::plain_value<M>, "an accessor answers a plain value");
        using V = zvfield::Value<M>;
        route_ = [get](C& o, ZvStream& s) { return V::route(s, get(o)); };
        fetch_ = [get](C& o) { return V::make(get(o)); };
        insert_ = [set, spec](C& o, Element* e) {
            M v{};
            if (!V::take(e, v)) return zvfield::refuse(spec, e, V::expected);
            if constexpr (std::is_void_v<std::invoke_result_t<Set, C&, M>>) {
                set(o, std::move(v));
                return 1;
            } else {
                if (set(o, std::move(v))) return 1;
                dprintf_limited(nullptr, D_ALWAYS, "%s: attribute %s (%d) refused: the value is out of range.\n",
                                "FieldTable::insert", specification_name(spec), int(spec));
                return 0;
            }
        };
    }
    template <class Get>
        requires(std::invocable<Get, C&> && !std::is_member_pointer_v<Get>)
    Field(ZV_Specification spec, Get get, int options = FIELD_ALL)
        : Field(spec, get, [](C&, auto) {}, options | FIELD_NO_INSERT) {}

    ZV_Specification spec() const { return spec_; }
    const char* name() const { return specification_name(spec_); }
    FieldKind kind() const { return kind_; }
    bool encoded() const { return !(options_ & FIELD_NO_ENCODE); }
    bool inserted() const { return !(options_ & FIELD_NO_INSERT); }
    bool routed_in_place() const { return bool(in_place_); }

    // Code and element; a null Ref is left out (answers 1).
    int encode(C& o, ZvStream& s) const {
        if (present_ && !present_(o)) return 1;
        int code = spec_;
        return s.route(code) && route_(o, s);
    }
    // The in-place kinds read their element here.
    int decode(C& o, ZvStream& s) const { return in_place_(o, s); }
    // The other kinds (classes that decode directly): the element read
    // from the stream and stored as insert would store it, a plain value
    // without an element made, anything else through a decoded element
    // (a plain one on the stack) handed to insert; what
    // Element::route_decode and insert would log and answer.
    int decode_value(C& o, ZvStream& s) const {
        ElementScratch scratch;
        Element* e = nullptr;
        {
            zvfield::Nest n(s);
            if (!n.ok) {
                dprintf_limited(s.peerKey(), D_ALWAYS, "%s: elements nested deeper than %d refused.\n",
                                "static int Element::route_decode(ZvStream&, Element*&)", ZvStream::MAX_NESTING);
                return 0;
            }
            int t = 0, f = 0;
            if (!s.route(t) || !s.route(f)) return 0;
            if (read_ && t == type_ && (f == form_ || f == alt_form_)) return read_(o, s, f);
            if (!Element::route_decode_body(s, t, f, e, &scratch)) return 0;
        }
        if (e->type() != ELEM_CONTEXT) return insert(o, e);
        // As Context::decode: a new object nobody kept is freed here.
        Ref<Context> held(static_cast<Context*>(e), "virtual int Context::decode(ZV_Specification, ZvStream&)");
        return insert(o, e);
    }
    // A new element (contexts: the object itself), or null.
    Element* fetch(C& o) const { return fetch_ ? fetch_(o) : nullptr; }
    // Takes a received element (freed by the caller); 0 refuses it.
    int insert(C& o, Element* e) const {
        if (options_ & FIELD_NO_INSERT) return 1;
        return insert_ ? insert_(o, e) : 1;
    }

private:
    ZV_Specification spec_{};
    int options_ = 0;
    FieldKind kind_ = FIELD_VALUE;
    // The element a plain value is read from without one made (read_ set).
    int type_ = 0, form_ = 0, alt_form_ = 0;
    std::function<int(C&, ZvStream&, int)> read_;
    std::function<bool(C&)> present_;
    std::function<int(C&, ZvStream&)> route_;
    std::function<int(C&, ZvStream&)> in_place_;
    std::function<Element*(C&)> fetch_;
    std::function<int(C&, Element*)> insert_;
};

template <class C>
class FieldTable {
public:
    FieldTable(std::initializer_list<Field<C>> fields) : fields_(fields) {
        // Codes of one class lie close together: a direct index by code
        // where their span is small, a hash otherwise. The first field of
        // a code is the one found.
        int lo = 0, hi = 0;
        for (size_t i = 0; i < fields_.size(); i++) {
            int c = int(fields_[i].spec());
            if (i == 0 || c < lo) lo = c;
            if (i == 0 || c > hi) hi = c;
        }
        if (!fields_.empty() && static_cast<int64_t>(hi) - lo < DENSE_SPAN) {
            base_ = lo;
            dense_.assign(static_cast<size_t>(hi - lo) + 1, -1);
            for (size_t i = 0; i < fields_.size(); i++) {
                int32_t& slot = dense_[static_cast<size_t>(int(fields_[i].spec()) - lo)];
                if (slot < 0) slot = static_cast<int32_t>(i);
            }
        } else {
            for (size_t i = 0; i < fields_.size(); i++) by_code_.emplace(int(fields_[i].spec()), i);
        }
    }

    const Field<C>* find(ZV_Specification spec) const {
        if (!dense_.empty()) {
            uint32_t k = static_cast<uint32_t>(int(spec)) - static_cast<uint32_t>(base_);
            if (k >= dense_.size() || dense_[k] < 0) return nullptr;
            return &fields_[static_cast<size_t>(dense_[k])];
        }
        auto it = by_code_.find(int(spec));
        return it == by_code_.end() ? nullptr : &fields_[it->second];
    }
    const Field<C>* find(const char* name) const {
        for (const Field<C>& f : fields_)
            if (name && strcmpx(f.name(), name) == 0) return &f;
        return nullptr;
    }
    const std::vector<Field<C>>& fields() const { return fields_; }

    int encode(C& o, ZvStream& s) const {
        for (const Field<C>& f : fields_)
            if (f.encoded() && !f.encode(o, s)) return 0;
        return 1;
    }

private:
    static constexpr int64_t DENSE_SPAN = 4096;
    std::vector<Field<C>> fields_;
    int base_ = 0;
    std::vector<int32_t> dense_;
    std::unordered_map<int, size_t> by_code_;
};

// The routing operations of a class with a field table (C::fields()), over
// its base (Context or a routed class of its own).
template <class C, class Base = Context>
class Routed : public Base {
public:
    using Base::Base;

    int encode(ZvStream& s) override { return Base::encode(s) && C::fields().encode(self(), s); }
    int decode(ZV_Specification spec, ZvStream& s) override {
        const Field<C>* f = C::fields().find(spec);
        if (f) {
            if (f->routed_in_place()) return f->decode(self(), s);
            if constexpr (zvfield::decodes_directly<C>) return f->decode_value(self(), s);
        }
        return Base::decode(spec, s);
    }
    Element* fetch(ZV_Specification spec) override {
        if (const Field<C>* f = C::fields().find(spec)) return f->fetch(self());
        return Base::fetch(spec);
    }
    Element* fetch(const char* name) override {
        if (const Field<C>* f = C::fields().find(name)) return f->fetch(self());
        return Base::fetch(name);
    }
    int do_insert(ZV_Specification spec, Element* e) override {
        if (const Field<C>* f = C::fields().find(spec)) return f->insert(self(), e);
        return Base::do_insert(spec, e);
    }

private:
    C& self() { return static_cast<C&>(*this); }
};
