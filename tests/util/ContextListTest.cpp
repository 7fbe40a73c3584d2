/*
 * Checks the wire layouts, decode modes and ownership rules of ContextList, and of
 * LazyContextList, which makes its list on demand. A typical test fills a list, encodes it for a
 * given peer version, then compares the bytes or decodes them into a second list. Two forms are
 * tested side by side: the attribute form through route and the compact form through
 * routeFastPath. The element types count themselves in live, which SetUp zeroes and TearDown
 * expects back at zero, so each test must free or release what it creates. SetUp also registers
 * their kinds with the context factory, so that decoding can build members by kind.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "StreamTestUtil.h"
#include "util/ContextList.h"
#include "util/LazyContextList.h"
#include "zvapi/net/ContextFactory.h"

namespace {

using zvtest::as_ints;
using zvtest::decoder;
using zvtest::encode_record;
using zvtest::int_elem;
using zvtest::string_elem;
using zvtest::text_bytes;
using zvtest::xdr_ints;

// These numbers go on the wire as the kind of a member, and the expected byte strings below spell
// them out. Each must differ from the others, or the factory would build the wrong type for a
// received member.
enum { KIND_NAMED = 9401, KIND_PLAIN = 9402, KIND_SHARED = 9403, KIND_HOLDER = 9404 };
ZV_SPECIFICATION(TestListName, 9411);
ZV_SPECIFICATION(TestListValue, 9412);
ZV_SPECIFICATION(TestListInner, 9413);
ZV_SPECIFICATION(TestListLazy, 9414);

// Counts live test objects, so leaks and double frees show.
int live = 0;

// A member keyed by its name that matches by that key.
struct Named : zvtest::NamedValue<ZV_TestListName, ZV_TestListValue> {
    // Each constructor adds one to live and the destructor takes one off. A constructor added
    // later has to count as well, or TearDown's balance no longer holds.
    Named() { ++live; }
    explicit Named(const char* n, int v = 0) : NamedValue(n, v) { ++live; }
    ~Named() override { --live; }
    // Set to 0 to make enableRoute refuse the member: it stays in the list but is neither written
    // nor counted in what is sent.
    int routable = 1;
    int sub_type() const override { return KIND_NAMED; }
    int enableRoute() override { return routable; }
    static Context* make() { return new Named; }
};

// Like the system's own element types: key integer 0, never matches.
struct Plain : Routed<Plain> {
    Plain() { ++live; }
    explicit Plain(int v) : value(v) { ++live; }
    ~Plain() override { --live; }
    int value = 0;
    int sub_type() const override { return KIND_PLAIN; }
    // Returns a new element with the same value for each object, so the keys of two Plain objects
    // are equal although the objects are unrelated. Matching must therefore not rest on comparing
    // keys alone.
    Element* key() override { return Element::allocate_int(0); }
    // The table ties the attribute code to the member for the attribute form. Being a
    // function-local static, it is built once, on first use.
    static const FieldTable<Plain>& fields() {
        static const FieldTable<Plain> t = {{ZV_TestListValue, &Plain::value}};
        return t;
    }
    // The fast body is the bare integer with no attribute code and no terminator, so reader and
    // writer must agree on its layout exactly.
    int routeFastPath(ZvStream& s) override { return s.route(value); }
    static Context* make() { return new Plain; }
};

// Shared objects with a registry, as clusters have.
struct Shared : Named {
    using Named::Named;
    // Overriding the kind again keeps Shared apart from Named on the wire, so the factory builds a
    // Shared and not its base.
    int sub_type() const override { return KIND_SHARED; }
    // The map stores raw pointers and takes no reference itself. A test that registers an object
    // holds a reference for it, and must clear the map before giving that reference up, because
    // the map outlives the test.
    static std::map<std::string, Shared*>& registry() {
        static std::map<std::string, Shared*> r;
        return r;
    }
    // Gives the decoder an existing object for a received key. The counts checked below show that
    // a successful lookup adds a reference, which the caller has to pass on or release.
    static Shared* locate(Element* key) { return zvtest::locate_by_name(registry(), key); }
    static Context* make() { return new Shared; }
};

// A member that carries a list of its own.
struct Holder : Routed<Holder, Plain> {
    // A Holder counts in live through its Plain base, and each member of this inner list counts
    // separately.
    ContextList<Plain> inner;
    int sub_type() const override { return KIND_HOLDER; }
    static const FieldTable<Holder>& fields() {
        static const FieldTable<Holder> t = {{ZV_TestListInner, &Holder::inner}};
        return t;
    }
    // The base's value comes first and the inner list directly after it, in both directions. If
    // the value fails, the && stops before the list would read from the wrong position.
    int routeFastPath(ZvStream& s) override { return Plain::routeFastPath(s) && inner.routeFastPath(s); }
    static Context* make() { return new Holder; }
};

// A record whose list is made on first need.
struct LazyHolder : Routed<LazyHolder> {
    // Encoding or fetching this attribute goes through the lazy wrapper, so an untouched holder
    // can be sent without a list having been made.
    LazyContextList<Plain> lazy;
    static const FieldTable<LazyHolder>& fields() {
        static const FieldTable<LazyHolder> t = {{ZV_TestListLazy, &LazyHolder::lazy}};
        return t;
    }
};

// Records the value of each member passed to the hooks, so a test can check both the order of the
// calls and that the object is still readable when the delete hook runs.
struct Hooked : ContextList<Plain> {
    std::vector<int> inserted, deleted;
    void actionOnInsert(Plain* p) override { inserted.push_back(p->value); }
    void actionOnDelete(Plain* p) override { deleted.push_back(p->value); }
};

// The end marker is an ordinary string element placed where the next member's key would stand. A
// reader can tell it from a key only by its text.
std::string marker_bytes() { return string_elem(ENDOFCONTEXTLIST); }

class ContextListTest : public ::testing::Test {
protected:
    // Runs before each test, so the kinds are registered again each time and a count left by a
    // failed test doesn't spill into the next one.
    void SetUp() override {
        context_factory().add_context_allocator(KIND_NAMED, Named::make);
        context_factory().add_context_allocator(KIND_PLAIN, Plain::make);
        context_factory().add_context_allocator(KIND_SHARED, Shared::make);
        context_factory().add_context_allocator(KIND_HOLDER, Holder::make);
        live = 0;
    }
    // Runs after the test body has returned, when its local lists have been destroyed. Members
    // freed by a list's destructor are therefore included in the balance; objects held by the
    // static registry are not freed by then unless the test did it.
    void TearDown() override { EXPECT_EQ(live, 0) << "test objects leaked or freed twice"; }

    // Flattens a list to "name=value" strings in list order, so one comparison covers the members,
    // their values and their order. A null cursor starts the walk at the first link, and a null
    // member would end it early.
    template <class T>
    std::vector<std::string> names(ContextList<T>& l) {
        std::vector<std::string> out;
        UiLink<T>* c = nullptr;
        while (T* o = l.list().next(c)) out.push_back(o->name.str() + "=" + std::to_string(o->value));
        return out;
    }
};

// Every layout, empty list, by peer version (0: none known).
TEST_F(ContextListTest, EmptyListLayouts) {
    // The settings come as code and value pairs: 5004 is the locate flag, 5003 the delete flag and
    // 5002 the decode mode. Code 5001 has no value of its own; the members follow it directly.
    const std::string settings_attr = xdr_ints({5004}) + int_elem(1) + xdr_ints({5003}) + int_elem(0) +
                                      xdr_ints({5002}) + int_elem(1) + xdr_ints({5001});
    // For peer 99 the locate flag is left out, code and value both, and the rest is unchanged.
    const std::string settings_attr_99 = xdr_ints({5003}) + int_elem(0) + xdr_ints({5002}) + int_elem(1) + xdr_ints({5001});
    // The fast form has the same settings without codes. Peer 100 gets 1, 0, 1, 0: locate 1,
    // delete 0, mode 1, then a member count of 0. Peer 99 gets 0, 1, 0: delete, mode and count,
    // with no locate flag. Peers 0 and 200 get no count and end with the marker instead.
    struct Case {
        int peer;
        std::string attribute;  // body of the context element
        std::string fast;
    } cases[] = {
        {0, settings_attr + marker_bytes(), xdr_ints({1, 0, 1}) + marker_bytes()},
        {99, settings_attr_99 + marker_bytes(), xdr_ints({0, 1, 0})},
        {100, settings_attr + marker_bytes(), xdr_ints({1, 0, 1, 0})},
        {199, settings_attr + marker_bytes(), xdr_ints({1, 0, 1, 0})},
        {200, settings_attr + marker_bytes(), xdr_ints({1, 0, 1}) + marker_bytes()},
    };
    for (const auto& c : cases) {
        ContextList<Named> l;
        l.locateFlag = 1;
        std::string attr = encode_record([&](ZvStream& s) { return l.route(s); }, nullptr, c.peer);
        // The two 17s are the type and kind of the list as a context, and the final 0 closes its
        // attributes. That 0 comes after the marker, which closes only the members.
        EXPECT_EQ(attr, xdr_ints({17, 17}) + c.attribute + xdr_ints({0})) << "attribute form, peer " << c.peer;
        std::string fast = encode_record([&](ZvStream& s) { return l.routeFastPath(s); }, nullptr, c.peer);
        EXPECT_EQ(fast, c.fast) << "fast form, peer " << c.peer;
    }
}

TEST_F(ContextListTest, MemberLayouts) {
    ContextList<Named> l;
    Named* a = new Named("a", 5);
    Named* hidden = new Named("h", 6);
    // A hidden member behind a visible one shows that skipping it leaves neither a stray key nor a
    // wrong count.
    hidden->routable = 0;
    l.insert_last(a);
    l.insert_last(hidden);
    // A member in the fast form is its key, its kind, and then a body without codes. The name
    // therefore appears twice: first as a string element serving as key, then as plain text in the
    // body.
    const std::string member_fast = string_elem("a") + xdr_ints({KIND_NAMED}) + text_bytes("a") + xdr_ints({5});
    std::string fast = encode_record([&](ZvStream& s) { return l.routeFastPath(s); });
    EXPECT_EQ(fast, xdr_ints({0, 0, 1}) + member_fast + marker_bytes());
    // Peer 150 falls in the range that is sent a count. The list holds two members but sends 1,
    // because the reader would otherwise wait for a member that never comes.
    std::string counted = encode_record([&](ZvStream& s) { return l.routeFastPath(s); }, nullptr, 150);
    EXPECT_EQ(counted, xdr_ints({0, 0, 1, 1}) + member_fast) << "hidden members are not counted";
    std::string attr = encode_record([&](ZvStream& s) { return l.route(s); });
    const std::string member_attr = string_elem("a") + xdr_ints({17, KIND_NAMED, ZV_TestListName}) + string_elem("a") +
                                    xdr_ints({ZV_TestListValue}) + int_elem(5) + xdr_ints({0});
    // Cuts the member out by measuring back from the end: four bytes for the closing 0, then the
    // marker, then the member itself. The settings in front of it are left to the other layout
    // tests.
    EXPECT_EQ(attr.substr(attr.size() - member_attr.size() - marker_bytes().size() - 4, member_attr.size()), member_attr);
}

// One routable member and one that is left out, every form at every
// version boundary, byte for byte.
TEST_F(ContextListTest, MemberLayoutsByVersion) {
    // Locate 1, delete 1 and, further down, mode 2 are chosen so that dropping the locate flag
    // shows. Peer 99 then gets 1, 2, 1, which reads as delete, mode and count, while peer 100 gets
    // 1, 1, 2, 1.
    ContextList<Named> l;
    l.locateFlag = 1;
    l.deleteFlag = 1;
    l.insert_last(new Named("a", 5));
    Named* hidden = new Named("h", 6);
    hidden->routable = 0;
    l.insert_last(hidden);
    const std::string fast_member = string_elem("a") + xdr_ints({KIND_NAMED}) + text_bytes("a") + xdr_ints({5});
    const std::string attr_member = string_elem("a") + xdr_ints({17, KIND_NAMED, ZV_TestListName}) + string_elem("a") +
                                    xdr_ints({ZV_TestListValue}) + int_elem(5) + xdr_ints({0});
    const std::string attr_tail = xdr_ints({5003}) + int_elem(1) + xdr_ints({5002}) + int_elem(2) + xdr_ints({5001}) +
                                  attr_member + marker_bytes() + xdr_ints({0});
    const std::string attr_full = xdr_ints({17, 17, 5004}) + int_elem(1) + attr_tail;
    struct Case {
        int peer;
        std::string attribute, fast;
    } cases[] = {
        {0, attr_full, xdr_ints({1, 1, 2}) + fast_member + marker_bytes()},
        {99, xdr_ints({17, 17}) + attr_tail, xdr_ints({1, 2, 1}) + fast_member},
        {100, attr_full, xdr_ints({1, 1, 2, 1}) + fast_member},
        {199, attr_full, xdr_ints({1, 1, 2, 1}) + fast_member},
        {200, attr_full, xdr_ints({1, 1, 2}) + fast_member + marker_bytes()},
        {212, attr_full, xdr_ints({1, 1, 2}) + fast_member + marker_bytes()},
    };
    for (const auto& c : cases) {
        // Sets the mode on a new stream for each call, so one encoding can't influence the next
        // through settings left on the stream.
        auto with_mode = [&](bool fast) {
            return encode_record([&](ZvStream& s) {
                s.decodeMode = 2;
                return fast ? l.routeFastPath(s) : l.route(s);
            }, nullptr, c.peer);
        };
        EXPECT_EQ(with_mode(false), c.attribute) << "attribute form, peer " << c.peer;
        EXPECT_EQ(with_mode(true), c.fast) << "fast form, peer " << c.peer;
        // Calling the count writer directly shows that it doesn't choose between marker and count
        // itself: even for peer 212 it writes the count and no marker. It does still look at the
        // version for the locate flag, which peer 99 doesn't get.
        std::string counted = encode_record([&](ZvStream& s) {
            s.decodeMode = 2;
            return l.encodeFastPathToPreVelmora(s);
        }, nullptr, c.peer);
        EXPECT_EQ(counted, (c.peer == 99 ? xdr_ints({1, 2, 1}) : xdr_ints({1, 1, 2, 1})) + fast_member)
            << "count form called directly, peer " << c.peer;
    }
}

TEST_F(ContextListTest, OverridesDecideTheSentFlags) {
    // An override of 2 leaves the list's own flag in force, so locate stays 3 as set on the list.
    // Other values replace the flag and are sent as 0 or 1: an override of 7 goes out as 1, not as
    // 7.
    struct Case {
        int locate_override, delete_override;
        int locate_sent, delete_sent;
    } cases[] = {{2, 2, 3, 0}, {0, 2, 0, 0}, {7, 1, 1, 1}, {2, 0, 3, 0}};
    for (const auto& c : cases) {
        ContextList<Named> l;
        l.locateFlag = 3;
        std::string fast = encode_record([&](ZvStream& s) {
            s.locateOverride = c.locate_override;
            s.deleteOverride = c.delete_override;
            int rc = l.routeFastPath(s);
            // The stream outlives this list and may go on to route others, so the override must be
            // handed back as it was found.
            EXPECT_EQ(s.locateOverride, c.locate_override) << "restored";
            return rc;
        });
        // The first eight bytes are two integers, the locate flag and the delete flag, which lead
        // the fast form here.
        EXPECT_EQ(as_ints(fast.substr(0, 8)), (std::vector<int>{c.locate_sent, c.delete_sent}));
    }
}

// Round trips in every form and decode mode.
class ModeTest : public ContextListTest, public ::testing::WithParamInterface<bool> {
protected:
    // Encodes in the form chosen by the test parameter. The mode is set on the sending stream and
    // travels in the bytes, so the receiver learns it from there and not from its own settings.
    std::string send(ContextList<Named>& l, int mode, int peer = 0) {
        bool fast = GetParam();
        return encode_record([&](ZvStream& s) {
            s.decodeMode = mode;
            return fast ? l.routeFastPath(s) : l.route(s);
        }, nullptr, peer);
    }
    // Starts the stream at mode 7, a value none of the senders use, so that mode_after shows
    // whether decoding kept the received mode or put the old one back.
    int receive(ContextList<Named>& l, const std::string& bytes, int peer = 0, int* mode_after = nullptr) {
        auto r = decoder(bytes, peer);
        r->decodeMode = 7;
        int rc = GetParam() ? l.routeFastPath(*r) : l.route(*r);
        if (mode_after) *mode_after = r->decodeMode;
        return rc;
    }
};

TEST_P(ModeTest, DecodeModes) {
    // The receiver starts with a=1, b=2, x=9 and the sender supplies b=20 and c=30. With b known
    // and c unknown, each mode gives a different result. Merge changes b where it stands, so x
    // stays behind it, while append leaves the old b=2 and adds a second b at the end.
    struct Case {
        int mode;
        std::vector<std::string> after;
    } cases[] = {
        {0, {"b=20", "c=30"}},                    // replace
        {1, {"a=1", "b=20", "x=9", "c=30"}},      // merge: b in place, c appended
        {2, {"a=1", "b=20", "x=9"}},              // update: c discarded
        {5, {"a=1", "b=2", "x=9", "b=20", "c=30"}},  // append
    };
    for (const auto& c : cases) {
        ContextList<Named> out;
        out.deleteFlag = 1;
        out.insert_last(new Named("b", 20));
        out.insert_last(new Named("c", 30));
        std::string bytes = send(out, c.mode);

        ContextList<Named> in;
        in.deleteFlag = 1;  // owned members, destroyed when given up
        for (auto [n, v] : {std::pair{"a", 1}, {"b", 2}, {"x", 9}}) in.insert_last(new Named(n, v));
        int mode_after = -1;
        ASSERT_EQ(receive(in, bytes, 0, &mode_after), 1) << "mode " << c.mode;
        EXPECT_EQ(names(in), c.after) << "mode " << c.mode;
        // A caller that reads on from the same stream after the fast form sees the received mode,
        // but after the attribute form it has its own mode again.
        if (GetParam()) EXPECT_EQ(mode_after, c.mode) << "fast form keeps the mode read";
        else EXPECT_EQ(mode_after, 7) << "attribute form restores the mode";
        // The sender's delete flag is 1 too, so receiving it leaves the value unchanged, and the
        // members left over are freed with the list.
        EXPECT_EQ(in.deleteFlag, 1);
    }
}

TEST_P(ModeTest, CountFormAndVersions) {
    ContextList<Named> out;
    out.deleteFlag = 1;
    for (const char* n : {"p", "q", "r"}) out.insert_last(new Named(n, 1));
    // Sender and receiver must be given the same peer version. In the fast form, 100 and 199 use a
    // count and the others a marker, and a reader set for the wrong kind would misread what
    // follows the mode.
    for (int peer : {0, 100, 199, 200, 212}) {
        std::string bytes = send(out, 5, peer);
        ContextList<Named> in;
        in.deleteFlag = 1;
        ASSERT_EQ(receive(in, bytes, peer), 1) << "peer " << peer;
        EXPECT_EQ(in.count(), 3) << "peer " << peer;
    }
}

// Runs each ModeTest once per form; the lambda puts the name of the form into the test name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Forms, ModeTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Fast" : "Attribute"; });

TEST_F(ContextListTest, CountFormReader) {
    // The four integers are locate 0, delete 0, mode 5 and the count. Zero and negative counts
    // both mean an empty list and succeed. A count larger than the data fails, but keeps members
    // already read in full: with a count of 2 and one member, the result is 0 and the list holds
    // 1. A marker may end the list before the count is reached.
    struct Case {
        const char* what;
        std::string bytes;
        int rc;
        int count;
    } cases[] = {
        {"count 0", xdr_ints({0, 0, 5, 0}), 1, 0},
        {"count -4", xdr_ints({0, 0, 5, -4}), 1, 0},
        {"count 1, one member", xdr_ints({0, 0, 5, 1}) + string_elem("m") + xdr_ints({KIND_NAMED}) + text_bytes("m") + xdr_ints({3}), 1, 1},
        {"count 2, one member", xdr_ints({0, 0, 5, 2}) + string_elem("m") + xdr_ints({KIND_NAMED}) + text_bytes("m") + xdr_ints({3}), 0, 1},
        {"marker inside the count", xdr_ints({0, 0, 5, 9}) + marker_bytes(), 1, 0},
        {"huge count, nothing follows", xdr_ints({0, 0, 5, 2000000000}), 0, 0},
    };
    for (const auto& c : cases) {
        ContextList<Named> in;
        in.deleteFlag = 1;
        // Peer 150 selects the count reader. With a version that uses the marker, the count would
        // be taken for the start of a key.
        auto r = decoder(c.bytes, 150);
        EXPECT_EQ(in.routeFastPath(*r), c.rc) << c.what;
        EXPECT_EQ(in.count(), c.count) << c.what;
    }
}

TEST_F(ContextListTest, FastReaderFailures) {
    // The input is cut off one step further along in each of the first cases. Until the mode has
    // been read the stream is left at 1, not at the 7 it started with; after that it holds the
    // received 5. A member that fails partway isn't inserted, but one read completely stays
    // although the marker is missing.
    struct Case {
        const char* what;
        std::string bytes;
        int mode_after;
        int count;
    } cases[] = {
        {"no locate value", "", 1, 0},
        {"no delete value", xdr_ints({0}), 1, 0},
        {"no mode", xdr_ints({0, 1}), 1, 0},
        {"unknown kind", xdr_ints({0, 1, 5}) + string_elem("m") + xdr_ints({12345}), 5, 0},
        {"member of another kind", xdr_ints({0, 1, 5}) + string_elem("m") + xdr_ints({KIND_PLAIN, 3}), 5, 0},
        {"truncated member", xdr_ints({0, 1, 5}) + string_elem("m") + xdr_ints({KIND_NAMED}) + text_bytes("m"), 5, 0},
        {"no marker", xdr_ints({0, 1, 5}) + string_elem("m") + xdr_ints({KIND_NAMED}) + text_bytes("m") + xdr_ints({3}), 5, 1},
    };
    for (const auto& c : cases) {
        ContextList<Named> in;
        auto r = decoder(c.bytes);
        r->decodeMode = 7;
        EXPECT_EQ(in.routeFastPath(*r), 0) << c.what;
        EXPECT_EQ(r->decodeMode, c.mode_after) << c.what;
        EXPECT_EQ(in.count(), c.count) << c.what;
        in.deleteFlag = 1;
    }
}

TEST_F(ContextListTest, MarkerAsKeyEndsTheList) {
    ContextList<Named> out;
    out.deleteFlag = 1;
    out.insert_last(new Named("first", 1));
    // This member's key has the same text as the end marker, so the reader stops there. The bytes
    // of this member and of the one after it are left unread.
    out.insert_last(new Named(ENDOFCONTEXTLIST, 2));
    out.insert_last(new Named("never", 3));
    for (bool fast : {false, true}) {
        std::string bytes = encode_record([&](ZvStream& s) { return fast ? out.routeFastPath(s) : out.encode(s); });
        ContextList<Named> in;
        in.deleteFlag = 1;
        auto r = decoder(bytes);
        if (fast) {
            EXPECT_EQ(in.routeFastPath(*r), 1);
        } else {
            int code = 0;
            // encode() alone: the settings, then the members.
            while (r->route(code) && code != 5001) {
                EXPECT_EQ(in.decode(ZV_Specification(code), *r), 1);
            }
            EXPECT_EQ(in.decode(ZV_Specification(5001), *r), 1);
        }
        EXPECT_EQ(names(in), (std::vector<std::string>{"first=1"})) << (fast ? "fast" : "attribute");
    }
}

TEST_F(ContextListTest, ReplaceClearsBeforeMembersEvenOnFailure) {
    // Members the list made while decoding are destroyed under a received
    // delete flag; members of its owner and located ones are only released.
    for (bool fast : {false, true}) {
        ContextList<Named> in;
        in.deleteFlag = 0;
        Named* mine = new Named("owner's", 1);  // the owner keeps a reference
        // With this reference and the one the list takes on insertion the count is 2, so when the
        // list lets go, 1 is left and the object survives.
        mine->get_ref("owner");
        in.insert_last(mine);
        std::string first = fast ? xdr_ints({0, 0, 5}) + string_elem("made") + xdr_ints({KIND_NAMED}) + text_bytes("made") +
                                       xdr_ints({2}) + marker_bytes()
                                 : std::string();
        if (fast) {
            auto r = decoder(first);
            ASSERT_EQ(in.routeFastPath(*r), 1);
            ASSERT_EQ(in.count(), 2);
        } else {
            ContextList<Named> out;
            out.deleteFlag = 1;
            out.insert_last(new Named("made", 2));
            // Mode 5 appends, so the owner's member stays in place and the list ends up with one
            // member of each origin.
            std::string b = encode_record([&](ZvStream& s) { s.decodeMode = 5; return out.route(s); });
            auto r = decoder(b);
            ASSERT_EQ(in.route(*r), 1);
            ASSERT_EQ(in.count(), 2);
            EXPECT_EQ(in.deleteFlag, 1) << "the sender's flag";
        }
        // Now a replace with delete flag 1 that fails after the mode.
        std::string bad = fast ? xdr_ints({0, 1, 0}) + string_elem("x")
                               : xdr_ints({17, 17, 5003}) + int_elem(1) + xdr_ints({5002}) + int_elem(0) + xdr_ints({5001}) + string_elem("x");
        int before = live;
        auto r = decoder(bad);
        EXPECT_EQ(fast ? in.routeFastPath(*r) : in.route(*r), 0);
        EXPECT_EQ(in.count(), 0) << "emptied before the first member";
        // Two objects are alive before the replace, the owner's and the one made by decoding. One
        // is left afterwards, although the received delete flag is 1 for the whole list.
        EXPECT_EQ(live, before - 1) << "only the member the list made is destroyed";
        EXPECT_EQ(mine->display_ref(), 1) << "the owner's member was released, not destroyed";
        mine->rel_ref("owner");
    }
}

TEST_F(ContextListTest, OwnersSettingIsKeptApartFromTheReceivedOne) {
    // The owner sets the flag after a reception, to the value received: its
    // own members follow its setting, not the one it replaced.
    struct Case {
        // In both cases the owner assigns the value that is already there, 0 over 0 or 1 over 1.
        // The assignment must still count as the owner's, so comparing old and new values isn't
        // enough to detect it.
        int before, received, owner;
        bool destroyed;
    } cases[] = {{1, 0, 0, false}, {0, 1, 1, true}};
    for (bool fast : {false, true})
        for (const auto& c : cases) {
            ContextList<Named> l;
            // Without references the delete flag alone decides what becomes of the owner's member,
            // so the effect shows directly in live.
            l.referenceFlag = false;
            l.deleteFlag = c.before;
            std::string attr = xdr_ints({17, 17, 5003}) + int_elem(c.received) + xdr_ints({5002}) + int_elem(5) +
                               xdr_ints({5001}) + marker_bytes() + xdr_ints({0});
            auto r = decoder(fast ? xdr_ints({0, c.received, 5}) + marker_bytes() : attr);
            ASSERT_EQ(fast ? l.routeFastPath(*r) : l.route(*r), 1);
            EXPECT_EQ(l.deleteFlag, c.received);
            l.deleteFlag = c.owner;
            auto* mine = new Named("mine", 1);
            l.insert_last(mine);
            l.clearList();
            EXPECT_EQ(live, c.destroyed ? 0 : 1) << "owner's flag " << c.owner << (fast ? ", fast" : "");
            // When the owner's flag is 0 the list only forgets the member, and the test has to
            // free it itself.
            if (live == 1) delete mine;
        }
}

TEST_F(ContextListTest, MembersMadeFromTheWireAreNeverDropped) {
    // No references, a received delete flag 0: a member the list made that
    // nobody holds is freed when the list gives it up; one held elsewhere
    // is left to its holder.
    for (bool held : {false, true}) {
        ContextList<Named> l;
        l.referenceFlag = false;
        l.deleteFlag = 1;
        // The integers are locate 0, delete 0 and mode 5, so the received 0 replaces the 1 set
        // above. The member must be freed all the same when nobody else holds it, since no one
        // outside the list knows of it.
        auto r = decoder(xdr_ints({0, 0, 5}) + string_elem("m") + xdr_ints({KIND_NAMED}) + text_bytes("m") +
                         xdr_ints({1}) + marker_bytes());
        ASSERT_EQ(l.routeFastPath(*r), 1);
        ASSERT_EQ(l.count(), 1);
        Named* m = l.list().first()->element;
        // The test's reference is the only one, as the list takes none here. After clearList the
        // object is still alive, and rel_ref then frees it.
        if (held) m->get_ref("test");
        l.clearList();
        EXPECT_EQ(live, held ? 1 : 0);
        if (held) m->rel_ref("test");
    }
}

TEST_F(ContextListTest, MatchingSeesKeysChangedByDecoding) {
    // A member's body may rename it; the next key is matched against the
    // names as they are now, as a walk of the list with matches() would.
    for (bool fast : {false, true}) {
        ContextList<Named> l;
        l.insert_last(new Named("a", 0));
        // Key and name are separate arguments because they may differ on the wire: the key selects
        // the member and the name in the body then overwrites its current one.
        auto member = [&](const char* key, const char* name, int v) {
            if (fast) return string_elem(key) + xdr_ints({KIND_NAMED}) + text_bytes(name) + xdr_ints({v});
            return string_elem(key) + xdr_ints({17, KIND_NAMED, ZV_TestListName}) + string_elem(name) +
                   xdr_ints({ZV_TestListValue}) + int_elem(v) + xdr_ints({0});
        };
        // "a" becomes "b"; "b" then names it; "a" names nothing any more.
        std::string members = member("a", "b", 1) + member("b", "b", 2) + member("a", "a", 3) + marker_bytes();
        std::string bytes = fast ? xdr_ints({0, 1, 1}) + members
                                 : xdr_ints({17, 17, 5003}) + int_elem(1) + xdr_ints({5002}) + int_elem(1) +
                                       xdr_ints({5001}) + members + xdr_ints({0});
        auto r = decoder(bytes);
        ASSERT_EQ(fast ? l.routeFastPath(*r) : l.route(*r), 1);
        EXPECT_EQ(names(l), (std::vector<std::string>{"b=2", "a=3"})) << (fast ? "fast" : "attribute");
        l.deleteFlag = 1;
    }
}

TEST_F(ContextListTest, ListsAreContextsOfKind17) {
    ContextList<Named> l;
    EXPECT_EQ(l.type(), 17);
    EXPECT_EQ(l.sub_type(), 17);
}

TEST_F(ContextListTest, OwnersLaterSettingSurvivesTheNextReception) {
    // The owner takes ownership (delete flag 2) after one reception; the
    // next reception's flag must not undo that for the owner's members.
    ContextList<Named> in;
    // The list takes no references, so the member inserted below has a count of zero and is freed
    // only if the delete flag in force for it says so.
    in.referenceFlag = false;
    auto r1 = decoder(xdr_ints({0, 1, 5}) + marker_bytes());
    ASSERT_EQ(in.routeFastPath(*r1), 1);
    in.deleteFlag = 2;
    in.insert_last(new Named("owned", 1));
    // Delete flag 0 and mode 0: the replace clears the list just as a flag of 0 arrives. The
    // member was inserted under the owner's 2, and that setting governs it.
    auto r2 = decoder(xdr_ints({0, 0, 0}) + marker_bytes());
    ASSERT_EQ(in.routeFastPath(*r2), 1);
    EXPECT_EQ(in.count(), 0);
    EXPECT_EQ(live, 0) << "the owner's member is destroyed under the owner's flag";
}

TEST_F(ContextListTest, ClearingRules) {
    struct Case {
        int delete_flag;
        bool reference_flag;
        int refs_after;  // on a member the test holds one reference of
    } cases[] = {{0, true, 1}, {0, false, 1}, {1, true, 0}};
    for (const auto& c : cases) {
        Named* m = new Named("m", 1);
        m->get_ref("test");
        {
            // The list lives in its own block so that its destructor does the clearing, before the
            // count is checked outside.
            ContextList<Named> l;
            l.deleteFlag = c.delete_flag;
            l.referenceFlag = c.reference_flag;
            l.insert_last(m);
            // The test's reference counts 1, and the list adds one only under its reference flag.
            // Leaving the block must bring the count back to 1 in each case, even under the delete
            // flag.
            EXPECT_EQ(m->display_ref(), c.reference_flag ? 2 : 1);
        }
        EXPECT_EQ(m->display_ref(), 1) << "a destroyed member still referenced elsewhere survives";
        m->rel_ref("test");
    }
    // An unshared member under the delete flag is freed (TearDown counts).
    ContextList<Named> l;
    l.deleteFlag = 1;
    l.referenceFlag = false;
    l.insert_last(new Named("gone", 0));
    l.clearList();
    EXPECT_EQ(l.count(), 0);
    // destroy never destroys.
    Named* kept = new Named("kept", 0);
    kept->get_ref("test");
    l.insert_last(kept);
    UiLink<Named>* cur = l.list().first();
    // Removes a single link and sets the cursor to null, so it can't be used afterwards. The
    // delete flag is still 1 here, but the member is left alone and keeps the test's reference.
    l.destroy(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(kept->display_ref(), 1);
    kept->rel_ref("test");
}

TEST_F(ContextListTest, HooksAndNullMembers) {
    Hooked l;
    l.deleteFlag = 1;
    UiLink<Plain>* cur = nullptr;
    l.insert_last(new Plain(4), cur);
    // A null member takes up a link and counts, giving 3, but neither hook is called for it. The
    // hooks read p->value, so a call with null would crash.
    l.insert_last(nullptr, cur);
    l.insert_last(new Plain(5), cur);
    EXPECT_EQ(l.count(), 3);
    EXPECT_EQ(l.inserted, (std::vector<int>{4, 5}));
    // The clearing is explicit because a hook overridden in Hooked can't be reached from its
    // base's destructor: by then the derived part, with its vectors, is already gone.
    l.clearList();
    EXPECT_EQ(l.deleted, (std::vector<int>{4, 5}));
}

// Settled at compile time from the member type alone, so a list can leave out searching for a
// match. Named must give the opposite answer, or merging would append duplicates.
static_assert(zvlist::never_matches<Plain>());
static_assert(!zvlist::never_matches<Named>());

TEST_F(ContextListTest, PlainMembersNeverMatch) {
    for (bool fast : {false, true}) {
        ContextList<Plain> out;
        out.deleteFlag = 1;
        out.insert_last(new Plain(1));
        out.insert_last(new Plain(2));
        for (int mode : {1, 2}) {
            std::string bytes = encode_record([&](ZvStream& s) { s.decodeMode = mode; return fast ? out.routeFastPath(s) : out.route(s); });
            ContextList<Plain> in;
            in.deleteFlag = 1;
            in.insert_last(new Plain(7));
            auto r = decoder(bytes);
            ASSERT_EQ(fast ? in.routeFastPath(*r) : in.route(*r), 1);
            // The receiver holds one member and two arrive, all with an equal key. Merge gives 1 +
            // 2 = 3, and update keeps just the one because nothing matches.
            EXPECT_EQ(in.count(), mode == 1 ? 3 : 1) << "merge appends all, update discards all";
        }
    }
}

TEST_F(ContextListTest, LocateFindsSharedObjects) {
    Shared* shared = new Shared("cl1", 1);
    // Stands for the registry's own hold, since the map takes none. It puts the count at 1, the
    // level to which each list below has to return it.
    shared->get_ref("registry");
    Shared::registry()["cl1"] = shared;
    for (bool fast : {false, true}) {
        for (int locate : {0, 1}) {
            ContextList<Shared> out;
            out.deleteFlag = 1;
            out.locateFlag = locate;
            // This object has the same name but isn't in the registry, because the constructor
            // doesn't register anything. It only provides the bytes to send.
            out.insert_last(new Shared("cl1", 42));
            out.insert_last(new Shared("new", 7));
            // Mode 5 appends without matching, so whether the receiver uses the registered object
            // or a new one depends on the locate flag alone.
            std::string bytes = encode_record([&](ZvStream& s) { s.decodeMode = 5; return fast ? out.routeFastPath(s) : out.route(s); });
            {
                ContextList<Shared> in;
                auto r = decoder(bytes);
                ASSERT_EQ(fast ? in.routeFastPath(*r) : in.route(*r), 1);
                ASSERT_EQ(in.count(), 2);
                EXPECT_EQ(in.deleteFlag, 1);
                Shared* first = in.list().first()->element;
                // With locate 1 the body is decoded into the registered object itself, so 42 shows
                // up in shared. The name "new" isn't registered, and a new object is made for it
                // either way.
                if (locate) {
                    EXPECT_EQ(first, shared) << "located once and decoded in place";
                    EXPECT_EQ(shared->value, 42);
                    EXPECT_EQ(shared->display_ref(), 2) << "the list's one reference";
                } else {
                    EXPECT_NE(first, shared);
                }
                // The object is reused in each round, so its value is put back to keep a later
                // check from passing on an old result.
                shared->value = 1;
            }
            EXPECT_EQ(shared->display_ref(), 1) << "a received delete flag never destroys a shared object";
        }
    }
    // Without the reference flag the list keeps locate's reference.
    ContextList<Shared> out;
    out.locateFlag = 1;
    out.deleteFlag = 1;
    out.insert_last(new Shared("cl1", 3));
    std::string bytes = encode_record([&](ZvStream& s) { return out.routeFastPath(s); });
    {
        ContextList<Shared> in;
        // The lookup has raised the count from 1 to 2. With no reference of its own to take, the
        // list holds on to that one and gives it back when destroyed; otherwise the count would
        // stay at 2.
        in.referenceFlag = false;
        auto r = decoder(bytes);
        ASSERT_EQ(in.routeFastPath(*r), 1);
        EXPECT_EQ(shared->display_ref(), 2);
    }
    EXPECT_EQ(shared->display_ref(), 1);
    shared->value = 1;
    // The same shared object located twice: each link gives back its own
    // reference, with or without the reference flag.
    for (bool refs : {true, false}) {
        ContextList<Shared> twice;
        twice.locateFlag = 1;
        twice.deleteFlag = 1;
        twice.insert_last(new Shared("cl1", 4));
        twice.insert_last(new Shared("cl1", 5));
        std::string b2 = encode_record([&](ZvStream& s) { s.decodeMode = 5; return twice.routeFastPath(s); });
        {
            ContextList<Shared> in;
            in.referenceFlag = refs;
            auto r = decoder(b2);
            ASSERT_EQ(in.routeFastPath(*r), 1);
            EXPECT_EQ(in.count(), 2);
            // One for the registry and one for each of the two links. A list that noted references
            // per object instead of per link would leave the count wrong after clearing.
            EXPECT_EQ(shared->display_ref(), 3);
        }
        EXPECT_EQ(shared->display_ref(), 1) << "reference flag " << refs;
    }
    shared->value = 1;
    // Update mode never locates.
    bytes = encode_record([&](ZvStream& s) { s.decodeMode = 2; return out.routeFastPath(s); });
    ContextList<Shared> in;
    auto r = decoder(bytes);
    ASSERT_EQ(in.routeFastPath(*r), 1);
    EXPECT_EQ(in.count(), 0);
    EXPECT_EQ(shared->value, 1);
    // The map is emptied first, as the next line frees the object and would leave a dangling
    // pointer in a map that lives on.
    Shared::registry().clear();
    shared->rel_ref("registry");
}

TEST_F(ContextListTest, NestedListsSendTheirOwnLocateFlag) {
    for (bool fast : {false, true}) {
        ContextList<Holder> out;
        out.deleteFlag = 1;
        Holder* h = new Holder;
        h->value = 8;
        // Both inner flags are 1 while both overrides are 0, so the received values show which
        // override reached the inner list: locate arrives as 1 and delete as 0.
        h->inner.locateFlag = 1;
        h->inner.deleteFlag = 1;
        h->inner.insert_last(new Plain(9));
        out.insert_last(h);
        std::string bytes = encode_record([&](ZvStream& s) {
            s.locateOverride = 0;
            s.deleteOverride = 0;
            s.decodeMode = 5;
            return fast ? out.routeFastPath(s) : out.route(s);
        });
        ContextList<Holder> in;
        auto r = decoder(bytes);
        ASSERT_EQ(fast ? in.routeFastPath(*r) : in.route(*r), 1);
        ASSERT_EQ(in.count(), 1);
        Holder* got = in.list().first()->element;
        EXPECT_EQ(in.locateFlag, 0);
        EXPECT_EQ(got->inner.locateFlag, 1) << "the nested list's own flag";
        EXPECT_EQ(got->inner.deleteFlag, 0) << "the delete override reaches nested lists";
        EXPECT_EQ(got->inner.count(), 1);
        // Both lists arrived with delete flag 0; from here on they own their members.
        got->inner.deleteFlag = 1;
        in.deleteFlag = 1;
    }
}

TEST_F(ContextListTest, FetchAndInsert) {
    ContextList<Named> l;
    l.deleteFlag = 3;
    l.locateFlag = 4;
    // For the two flags fetch returns a new element that the caller must deallocate. An unknown
    // attribute yields null.
    Element* d = l.fetch(ZV_ContextListDeleteFlag);
    Element* f = l.fetch(ZV_ContextListLocateFlag);
    int v = 0;
    ASSERT_TRUE(d && f);
    EXPECT_TRUE(d->get_int(v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(f->get_int(v));
    EXPECT_EQ(v, 4);
    d->deallocate();
    f->deallocate();
    EXPECT_EQ(l.fetch(ZV_Specification(4242)), nullptr);
    EXPECT_EQ(l.insert(ZV_ContextListDeleteFlag, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.deleteFlag, 0);
    EXPECT_EQ(l.insert(ZV_ContextListLocateFlag, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.locateFlag, 1);
    testing::internal::CaptureStderr();
    // An unknown attribute isn't an error: insert reports it on stderr and still returns 1, so
    // decoding can go on with the next attribute. The text is captured to be checked and to keep
    // it out of the test output.
    EXPECT_EQ(l.insert(ZV_Specification(4242), Element::allocate_int(1)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(4242) not recognized by "), std::string::npos);
    // An unknown attribute carrying an object: refused without a leak.
    std::string bytes = xdr_ints({17, 17, 4242, 17, KIND_PLAIN, ZV_TestListValue}) + int_elem(5) + xdr_ints({0, 0});
    auto r = decoder(bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(l.route(*r), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(live, 0);
}

TEST_F(ContextListTest, KeysThatAreObjectsAreFreed) {
    // A peer may send any element as a key, an object too: it is freed
    // with the key (TearDown counts the live objects).
    const std::string object_key = xdr_ints({17, KIND_PLAIN, ZV_TestListValue}) + int_elem(3) + xdr_ints({0});
    const std::string member_attr =
        xdr_ints({17, KIND_NAMED, ZV_TestListName}) + string_elem("m") + xdr_ints({ZV_TestListValue}) + int_elem(1) + xdr_ints({0});
    struct Case {
        bool fast;
        std::string bytes;
    } cases[] = {
        {true, xdr_ints({0, 1, 5}) + object_key + xdr_ints({KIND_NAMED}) + text_bytes("m") + xdr_ints({1}) + marker_bytes()},
        {false, xdr_ints({17, 17, 5003}) + int_elem(1) + xdr_ints({5002}) + int_elem(5) + xdr_ints({5001}) + object_key +
                    member_attr + marker_bytes() + xdr_ints({0})},
    };
    for (const auto& c : cases) {
        ContextList<Named> in;
        auto r = decoder(c.bytes);
        ASSERT_EQ(c.fast ? in.routeFastPath(*r) : in.route(*r), 1) << (c.fast ? "fast" : "attribute");
        // The name comes from the member's body, so it is right although the key carried no name.
        EXPECT_EQ(names(in), (std::vector<std::string>{"m=1"}));
        EXPECT_EQ(live, 1) << "only the member is left";
    }
}

TEST_F(ContextListTest, TraceLinesNameTheListOperation) {
    Shared* shared = new Shared("cl1", 1);
    shared->get_ref("registry");
    Shared::registry()["cl1"] = shared;
    ContextList<Shared> out;
    out.locateFlag = 1;
    out.deleteFlag = 1;
    out.insert_last(new Shared("cl1", 2));
    for (bool fast : {false, true}) {
        std::string bytes = encode_record([&](ZvStream& s) { return fast ? out.routeFastPath(s) : out.route(s); });
        // The capture starts after encoding, so the text covers only what the receiving list does.
        zvtest::LogCapture log(D_REFCOUNT | D_XACTION);
        {
            ContextList<Shared> in;
            auto r = decoder(bytes);
            ASSERT_EQ(fast ? in.routeFastPath(*r) : in.route(*r), 1);
        }
        // The text is taken after the inner block has ended, so it includes the release done by
        // the list's destructor.
        std::string text = log.text();
        const char* decoder_name = fast ? "::decodeFastPath(ZvStream&)" : "::decode(ZV_Specification, ZvStream&)";
        // The count runs 1 for the registry, 2 after the lookup, 3 when insert_last takes the
        // list's reference, 2 when the decoder releases the lookup's, and 1 after clearing. The
        // list takes its reference before the lookup's is released, so the object is held
        // throughout.
        EXPECT_NE(text.find(std::string("count decremented to 2, label int ContextList<Object>") + decoder_name),
                  std::string::npos)
            << "locate's reference is released under the decoder's name:\n" << text;
        EXPECT_NE(text.find("count incremented to 3, label void ContextList<Object>::insert_last("), std::string::npos);
        EXPECT_NE(text.find("count decremented to 1, label void ContextList<Object>::clearList()"), std::string::npos);
        log.clear();
        // This part uses the attribute form in both rounds, whatever the form decoded above. The
        // trace names the list type as ContextList<Object>, not by its actual member type.
        encode_record([&](ZvStream& s) { return out.route(s); });
        EXPECT_NE(log.text().find("Routed"), std::string::npos);
        EXPECT_NE(log.text().find(" in int ContextList<Object>::encode(ZvStream&)"), std::string::npos) << log.text();
    }
    Shared::registry().clear();
    shared->rel_ref("registry");
}

TEST_F(ContextListTest, DeepNestingIsRefused) {
    // Fast bodies that claim to hold lists inside lists, deeper than any
    // real data: refused, not followed down the stack.
    std::string bytes;
    // Each round writes the list's locate, delete and mode values, a key, the kind, and the
    // Holder's value 1. The Holder's inner list comes next, so the following round is read as that
    // list, one level deeper.
    for (int i = 0; i < 200; ++i) bytes += xdr_ints({0, 0, 5}) + int_elem(0) + xdr_ints({KIND_HOLDER, 1});
    ContextList<Holder> in;
    auto r = decoder(bytes);
    EXPECT_EQ(in.routeFastPath(*r), 0);
    in.deleteFlag = 1;
}

// A list made on first need sends what an owning list sends, at every peer
// version; a decode that leaves it as a new list would be keeps nothing,
// one that brings a member or other settings makes it.
TEST_F(ContextListTest, LazyListsRouteAsOwningListsAndAreMadeOnlyWhenNeeded) {
    // Builds the expected bytes from an ordinary list that owns its members. A member passed in
    // now belongs to that list and is freed before the function returns, so callers pass a new one
    // each time.
    auto owning_bytes = [](int locate, int peer, Plain* member) {
        ContextList<Plain> l;
        l.deleteFlag = 1;
        l.locateFlag = locate;
        if (member) l.insert_last(member);
        return encode_record([&](ZvStream& s) { return l.route(s); }, nullptr, peer);
    };
    for (int peer : {0, 99, 150, 212}) {
        SCOPED_TRACE(peer);
        LazyContextList<Plain> lazy;
        EXPECT_EQ(encode_record([&](ZvStream& s) { return lazy.route(s); }, nullptr, peer), owning_bytes(0, peer, nullptr));
        EXPECT_FALSE(lazy.made_yet()) << "encoding makes nothing";
    }
    // The list has to be made when something arrives that a new one wouldn't already say. The
    // second case has no members, but its locate flag of 1 would be lost if nothing were made.
    struct Case {
        const char* what;
        int locate;
        bool member;
        bool made;
    } cases[] = {
        {"empty, its own settings", 0, false, false},
        {"empty, another locate flag", 1, false, true},
        {"a member", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sent = owning_bytes(c.locate, 0, c.member ? new Plain(7) : nullptr);
        LazyHolder h;
        auto r = decoder(xdr_ints({ZV_TestListLazy}) + sent);
        int code = 0;
        // The attribute code is read first because decode expects the stream to stand at the
        // value.
        ASSERT_TRUE(r->route(code));
        ASSERT_EQ(h.decode(ZV_TestListLazy, *r), 1);
        EXPECT_EQ(h.lazy.made_yet(), c.made);
        EXPECT_EQ(h.lazy.count(), c.member ? 1 : 0);
        if (c.member) {
            EXPECT_EQ(h.lazy.list().first()->element->value, 7);
        }
        // Sending it on is the strictest check: the bytes match only if the settings survived,
        // whether or not a list was made.
        EXPECT_EQ(encode_record([&](ZvStream& s) { return h.lazy.route(s); }), sent) << "sent on as received";
        // An owning list: clearing frees the member and gives the list up
        // when nothing else was received.
        h.lazy.clearList();
        EXPECT_EQ(live, 0);
        // With locate 1 the list is still needed to hold that setting, so clearing frees the
        // member but keeps the list.
        EXPECT_EQ(h.lazy.made_yet(), c.locate != 0);
        // Cut short: refused, and what was read is freed with the holder.
        LazyHolder cut;
        // The last four bytes are the 0 that closes the list. Without it the members are complete,
        // yet the decode fails, and a member already read must be freed by the holder's
        // destructor.
        auto t = decoder(sent.substr(0, sent.size() - 4));
        EXPECT_EQ(cut.decode(ZV_TestListLazy, *t), 0);
    }
    LazyHolder h;
    h.lazy.insert_last(new Plain(3));
    EXPECT_TRUE(h.lazy.made_yet());
    // The pointer leads to the holder's own list and not to a copy, so the test doesn't deallocate
    // it, unlike the integers that fetch returns for the flags.
    EXPECT_EQ(h.fetch(ZV_TestListLazy), &h.lazy.made()) << "fetch answers the list itself";
    // The holder's destruction frees the member (checked by TearDown).
}

}  // namespace
