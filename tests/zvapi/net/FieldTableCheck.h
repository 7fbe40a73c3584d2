// The generic round trip of a routed class's field table, for the tests of
// every class that has one:
//
//   TEST(Machine, FieldTable) { zvtest::check_field_table(*sample_machine()); }
//
// The class's kind must be registered with the factory. Checks that every
// attribute of a filled sample comes back as it was sent, that an attribute
// of an unknown code is skipped, and that a wrong element for any field
// refuses the record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/WireTestUtil.h"

namespace zvtest {

// The bytes `fn` writes on a memory stream (one record, marks removed).
template <class Fn>
std::string written_by(Fn fn) {
    int ok = 0;
    std::string bytes = encode_record(fn, &ok);
    EXPECT_TRUE(ok);
    return bytes;
}

// Decodes one element from a record's payload; null when it is refused.
inline Element* decode_payload(const std::string& payload) {
    Element* e = nullptr;
    if (!Element::route_decode(*decoder(payload), e)) return nullptr;
    return e;
}

// A context's attributes as they go out (code and element per field).
template <class C>
std::string field_bytes(const Field<C>& f, C& o) {
    return written_by([&](ZvStream& s) { return f.encode(o, s); });
}

// An element of another type than `e` (a text, or for a text an integer).
inline std::string wrong_element_for(const Element* e) {
    if (e && e->type() == ELEM_STRING) return xdr_ints({ELEM_INTEGER, ELEM_FORM_SCALAR, 5});
    return xdr_ints({ELEM_STRING, ELEM_FORM_SCALAR, 3}) + std::string("bad\0", 4);
}

template <class C>
void check_field_table(C& sample) {
    const FieldTable<C>& table = C::fields();
    ASSERT_FALSE(table.fields().empty());
    for (const std::string& c : specification_conflicts())
        for (const Field<C>& f : table.fields())
            EXPECT_NE(c.rfind(std::to_string(int(f.spec())) + ":", 0), 0u) << "declared under two names: " << c;
    std::string header = xdr_ints({ELEM_CONTEXT, sample.sub_type()});
    std::string body = written_by([&](ZvStream& s) { return sample.encode(s); });

    // Every attribute out and back; an unknown code before them is skipped.
    std::string unknown = xdr_ints({987654, ELEM_STRING, ELEM_FORM_ARRAY, 1, 1}) + std::string("x\0\0\0", 4);
    for (const std::string& extra : {std::string(), unknown}) {
        Element* e = decode_payload(header + extra + body + xdr_ints({0}));
        ASSERT_NE(e, nullptr) << "the sample did not come back" << (extra.empty() ? "" : " after an unknown code");
        C* got = dynamic_cast<C*>(e);
        ASSERT_NE(got, nullptr);
        Ref<C> held(got, "check_field_table");
        for (const Field<C>& f : table.fields()) {
            if (!f.encoded()) continue;
            EXPECT_FALSE(field_bytes(f, sample).empty()) << f.name() << ": the sample leaves it out";
            EXPECT_EQ(field_bytes(f, *got), field_bytes(f, sample)) << f.name() << " came back changed";
            Element* a = f.fetch(sample);
            EXPECT_TRUE(a != nullptr || f.routed_in_place()) << f.name() << ": fetch answers nothing";
            if (a) a->deallocate();
        }
    }

    // A wrong element for any field that takes one refuses the record (a
    // stream form has no element header to check).
    for (const Field<C>& f : table.fields()) {
        if (f.kind() == FIELD_STREAM || !f.inserted()) continue;
        Element* right = f.fetch(sample);
        std::string bad = xdr_ints({int(f.spec())}) + wrong_element_for(right);
        if (right) right->deallocate();
        Element* e = decode_payload(header + bad + body + xdr_ints({0}));
        EXPECT_EQ(e, nullptr) << f.name() << ": a wrong element was taken";
        if (e) static_cast<Context*>(e)->free_if_unheld();
    }
}

}  // namespace zvtest
