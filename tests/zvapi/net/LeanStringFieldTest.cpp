// A LeanString field travels exactly as a string field of the same code.
#include <gtest/gtest.h>

#include <string>

#include "zvapi/net/Element.h"
#include "zvapi/net/FieldTable.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

ZV_SPECIFICATION(TestLeanText, 9601);
ZV_SPECIFICATION(TestLeanNumber, 9602);
constexpr int KIND_TEST_TEXT = 906;

// Both instantiations share the field codes and sub_type, so their encodings can differ only
// through the type of text.
template <class Text>
struct WithText : Routed<WithText<Text>> {
    Text text;
    int number = 0;
    int sub_type() const override { return KIND_TEST_TEXT; }
    // The table is built on the first call and then shared by all objects of that instantiation.
    static const FieldTable<WithText>& fields() {
        static const FieldTable<WithText> t = {{ZV_TestLeanText, &WithText::text},
                                               {ZV_TestLeanNumber, &WithText::number}};
        return t;
    }
};

template <class T>
std::string bytes_of(T& o) {
    NetRecordStream w(XDR_ENCODE);
    Element* e = &o;
    EXPECT_TRUE(w.route(e) && w.endofrecord(TRUE));
    return w.memory_bytes();
}

template <class T>
bool decode_into(T& o, const std::string& bytes) {
    NetRecordStream r(bytes.data(), int(bytes.size()), XDR_DECODE);
    // Steps into the record that bytes_of ended with endofrecord; the fields are read from there.
    r.skiprecord();
    Element* e = &o;
    return Element::route_decode(r, e) != 0;
}

TEST(LeanStringField, EncodesAsAStringFieldAndDecodesBack) {
    // The explicit length 3 keeps the embedded NUL: built from the bare literal, the last text
    // would stop at "a".
    const std::string texts[] = {"", "x", "/home/alice/a/path/longer/than/fifteen", std::string("a\0b", 3)};
    for (const std::string& t : texts) {
        WithText<string> plain;
        WithText<LeanString> lean;
        plain.text = string(t);
        lean.text = string(t);
        plain.number = lean.number = 7;
        const std::string sent = bytes_of(plain);
        EXPECT_EQ(bytes_of(lean), sent) << t;
        WithText<LeanString> back;
        // Filled beforehand so that a decode which left the field alone would show, above all for
        // the empty text.
        back.text = "to be replaced";
        // The bytes come from the plain string version, so this also proves that a LeanString
        // reads what a string field sent.
        ASSERT_TRUE(decode_into(back, sent)) << t;
        EXPECT_EQ(back.text.str().str(), t);
        EXPECT_EQ(back.number, 7);
        Element* f = back.fetch(ZV_TestLeanText);
        ASSERT_NE(f, nullptr);
        string got;
        EXPECT_TRUE(f->get_string(got));
        EXPECT_EQ(got.str(), t);
        // The fetched element is the caller's to release, once its text has been copied out.
        f->deallocate();
    }
}

TEST(LeanStringField, AnotherElementKindIsRefused) {
    WithText<LeanString> lean;
    lean.text = "kept";
    IntegerElement wrong(5);
    // A refused insert returns 0 and must leave the old text in place; an accepted one returns 1.
    EXPECT_EQ(lean.do_insert(ZV_TestLeanText, &wrong), 0);
    EXPECT_EQ(lean.text, "kept");
    StringElement right(string("new"));
    EXPECT_EQ(lean.do_insert(ZV_TestLeanText, &right), 1);
    EXPECT_EQ(lean.text, "new");
}

}  // namespace
