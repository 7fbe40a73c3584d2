/*
 * Exercises a list that pairs reference-counted objects with attributes: searching, removal,
 * lifetime, and travel over a stream in an ordinary form (route) and a compact one
 * (routeFastPath). Two small element types count themselves in a shared counter, and the fixture
 * demands zero after each test, so every test also checks reference handling. Encoding tests
 * compare the bytes with strings put together by hand, because the layout depends on the peer's
 * version. Decoding tests feed such bytes into a list that may already have members; the mode
 * carried in them decides whether members are replaced, added or only updated.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "StreamTestUtil.h"
#include "util/AttributedList.h"
#include "zvapi/net/ContextFactory.h"

namespace {

using zvtest::as_ints;
using zvtest::decoder;
using zvtest::encode_record;
using zvtest::int_elem;
using zvtest::string_elem;
using zvtest::text_bytes;
using zvtest::xdr_ints;
using zvtest::LogCapture;

// The kinds that sub_type() returns. On the wire the ordinary form puts them after the code 17,
// the fast form puts the object's kind right after its key.
enum { KIND_MACH = 9501, KIND_STATUS = 9502 };
ZV_SPECIFICATION(TestMachName, 9511);
ZV_SPECIFICATION(TestMachState, 9512);

// Number of Mach and Status objects now alive. Leftovers show as a positive value, a double
// destruction as a negative one.
int live = 0;

// The object side of an association, identified by its name. When a list is decoded, the received
// key is turned into an object either by allocate, which makes a new one, or by locate, which
// finds one in known(); the list's locate value chooses between them.
struct Mach : Routed<Mach> {
    Mach() { ++live; }
    explicit Mach(const char* n) : name(n) { ++live; }
    ~Mach() override { --live; }
    string name;
    // Handed out unchanged by enableRoute, so a test can set a value other than 1 and see the
    // object left out.
    int routable = 1;
    int sub_type() const override { return KIND_MACH; }
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override {
        string v;
        // The order matters: a null key and a key that holds no string are turned away before v is
        // compared.
        return k && k->get_string(v) && v == name;
    }
    int enableRoute() override { return routable; }
    // Used by the ordinary form, which writes the specification number before each value;
    // routeFastPath below writes the bare name.
    static const FieldTable<Mach>& fields() {
        static const FieldTable<Mach> t = {{ZV_TestMachName, &Mach::name}};
        return t;
    }
    int routeFastPath(ZvStream& s) override { return s.route(name); }

    static int allocations;
    static Mach* allocate(Element* key) {
        // Counted before the key is looked at, so refused keys count as well.
        ++allocations;
        string n;
        if (!key || !key->get_string(n)) return nullptr;
        return new Mach(n.c_str());
    }
    // Objects that locate can find. The map stands for one reference on each, taken by the test
    // and given back in TearDown.
    static std::map<std::string, Mach*>& known() {
        static std::map<std::string, Mach*> m;
        return m;
    }
    static Mach* locate(Element* key) { return zvtest::locate_by_name(known(), key); }
};
int Mach::allocations = 0;

// The attribute side: one integer and no key, since an attribute is reached only through its
// object's association.
struct Status : Routed<Status> {
    Status() { ++live; }
    explicit Status(int s) : state(s) { ++live; }
    ~Status() override { --live; }
    int state = 0;
    int sub_type() const override { return KIND_STATUS; }
    static const FieldTable<Status>& fields() {
        static const FieldTable<Status> t = {{ZV_TestMachState, &Status::state}};
        return t;
    }
    int routeFastPath(ZvStream& s) override { return s.route(state); }
};

typedef AttributedList<Mach, Status> MachList;

// The string element that closes the members wherever the layout carries no count.
std::string marker() { return string_elem(ENDOFATTRIBUTEDLIST); }

class AttributedListTest : public ::testing::Test {
protected:
    // Starts from zero, so a leak in one test does not fail the next.
    void SetUp() override { live = 0; }
    void TearDown() override {
        // Released before the map is cleared, as the pointers are needed for it, and before the
        // count is read, as these objects still count as alive.
        for (auto& [n, m] : Mach::known()) m->rel_ref("test");
        Mach::known().clear();
        EXPECT_EQ(live, 0) << "objects leaked or freed twice";
    }
    // Machines made here are owned by the associations (count 1 each).
    static void add(MachList& l, const char* n, int state) { l.insert_last(new Mach(n), new Status(state)); }
    // Renders the list in order as "name:state", with "-" for a missing attribute, so that one
    // comparison covers members, order and values.
    static std::vector<std::string> contents(MachList& l) {
        std::vector<std::string> out;
        MachList::cursor_t c = nullptr;
        while (auto* as = l.list().next(c))
            out.push_back(as->object->name.str() + ":" + (as->attribute ? std::to_string(as->attribute->state) : "-"));
        return out;
    }
};

TEST_F(AttributedListTest, FindWalksFromTheCursorAndWraps) {
    MachList l;
    Mach* a = new Mach("a");
    Mach* b = new Mach("b");
    // Same name as a but another address; it shows below that find compares identity and not keys.
    Mach twin("a");
    MachList::cursor_t cur = nullptr;
    EXPECT_EQ(l.find(*a, cur), 0);
    EXPECT_EQ(cur, nullptr) << "empty list: cursor untouched";
    l.insert_last(a, new Status(1));
    EXPECT_EQ(l.find(*a, cur), 1);
    EXPECT_EQ(cur->element->object, a);
    EXPECT_EQ(l.find(*b, cur), 0);
    EXPECT_EQ(cur, l.list().first()) << "one association, not found: cursor on it";
    l.insert_last(b, new Status(2));
    l.insert_last(a, new Status(3));  // a again, third
    // The list is now a:1, b:2, a:3. Starting on b, the search must give the third member and not
    // the first.
    cur = l.list().first()->next;     // on b
    EXPECT_EQ(l.find(*a, cur), 1);
    EXPECT_EQ(cur->element->attribute->state, 3) << "first occurrence at or after the cursor";
    // From the last member the search goes on at the first and ends on b, in second place.
    cur = l.list().last();
    EXPECT_EQ(l.find(*b, cur), 1) << "wraps to the start";
    EXPECT_EQ(cur->element->object, b);
    EXPECT_EQ(l.find(twin, cur), 0) << "equal by key is not the same object";
    EXPECT_EQ(cur->element->object, b) << "cursor back on the start";
    // One reference for each association holding a. The removal then drops only the first of the
    // two, which leaves a:3 behind b:2.
    EXPECT_EQ(a->display_ref(), 2);
    EXPECT_EQ(l.remove(*a), 1);
    EXPECT_EQ(contents(l), (std::vector<std::string>{"b:2", "a:3"}));
    twin.get_ref("stack");  // never freed through its count
}

// Associations made with their attribute in one block: the block lasts
// while the attribute is referenced, whichever way the association ends,
// and the list reads and travels as one built of separate attributes.
TEST_F(AttributedListTest, JointAttributesOutliveTheirAssociations) {
    enum End { CLEAR, REMOVE, DESTROY };
    struct Case {
        End end;
        bool held;    // the attribute is referenced outside the list
        bool shared;  // and by an association of another list
    } cases[] = {{CLEAR, false, false}, {CLEAR, true, false},   {REMOVE, false, false},
                 {REMOVE, true, false}, {DESTROY, false, false}, {DESTROY, true, false},
                 {CLEAR, false, true},  {DESTROY, true, true}};
    for (const auto& c : cases) {
        const std::string where =
            "end " + std::to_string(c.end) + (c.held ? ", held" : "") + (c.shared ? ", shared" : "");
        // Set only in the held cases; it is how the attribute is reached once its list is gone.
        Status* kept = nullptr;
        MachList other;
        {
            // On the heap so that the DESTROY cases can end the list early with reset() and still
            // run the checks that follow.
            auto l = std::make_unique<MachList>();
            Mach* m = new Mach("n1");
            // The test's own reference keeps m alive past the association, so its count can still
            // be read: 2 while listed, 1 afterwards.
            m->get_ref("test");
            auto* as = l->insert_last_new(m);
            ASSERT_NE(as->attribute, nullptr) << where;
            EXPECT_EQ(as->object, m) << where;
            EXPECT_EQ(as->attribute->display_ref(), 1) << where;
            EXPECT_EQ(m->display_ref(), 2) << where;
            as->attribute->state = 7;
            add(*l, "n2", 3);
            if (c.held) {
                kept = as->attribute;
                kept->get_ref("test");
            }
            // The second association takes its own reference on the attribute, so x:7 must stay
            // readable after the first list lets go.
            if (c.shared) other.insert_last(new Mach("x"), as->attribute);
            if (c.end == CLEAR) {
                l->clear_associations();
            } else if (c.end == REMOVE) {
                EXPECT_EQ(l->remove(*m), 1) << where;
            } else {
                l.reset();
            }
            // Null after reset(), so there is nothing to read in the DESTROY cases.
            if (l) {
                EXPECT_EQ(contents(*l), c.end == REMOVE ? std::vector<std::string>{"n2:3"} : std::vector<std::string>{})
                    << where;
            }
            EXPECT_EQ(m->display_ref(), 1) << where << ": the association's reference is gone";
            m->rel_ref("test");
        }
        if (c.shared) {
            EXPECT_EQ(contents(other), std::vector<std::string>{"x:7"}) << where;
            other.clear_associations();
        }
        // By now m, the n2 pair and the members of other are gone, so a remaining count of 1 can
        // only be the held attribute.
        if (kept) {
            EXPECT_EQ(live, 1) << where << ": only the held attribute is left";
            EXPECT_EQ(kept->state, 7) << where;
            kept->rel_ref("test");
        }
        // Checked for each case as well as in TearDown, so that a failure names its case.
        EXPECT_EQ(live, 0) << where;
    }
}

TEST_F(AttributedListTest, JointAttributesOnTheWire) {
    MachList joint, separate;
    for (int i = 0; i < 3; ++i) {
        const std::string n = "n" + std::to_string(i);
        // The returned association already has its attribute; the states become 4, 5 and 6, as in
        // the separate list.
        joint.insert_last_new(new Mach(n.c_str()))->attribute->state = i + 4;
        add(separate, n.c_str(), i + 4);
    }
    EXPECT_EQ(contents(joint), contents(separate));
    // One version for each layout: 99 without the locate value, 150 with a count, 0 and 200 with
    // the end marker.
    for (int peer : {0, 99, 150, 200}) {
        for (bool fast : {false, true}) {
            auto send = [&](MachList& l) {
                return encode_record([&](ZvStream& s) { return fast ? l.routeFastPath(s) : l.route(s); }, nullptr, peer);
            };
            EXPECT_EQ(send(joint), send(separate)) << "peer " << peer << (fast ? ", fast" : ", ordinary");
        }
    }
}

// In the ordinary form the first 17 opens a context and the second is the list's own sub type.
// Then come item 2003 (locate), 2002 (mode) and 2001 (members), and a final 0. The fast form sends
// the bare values: {1, 1, 0} for peer 150 is locate 1, mode 1, count 0, while {1, 0} for peer 99
// is mode 1, count 0.
TEST_F(AttributedListTest, EmptyListLayouts) {
    struct Case {
        int peer;
        std::string ordinary;  // body
        std::string fast;
    } cases[] = {
        {0, xdr_ints({2003}) + int_elem(1) + xdr_ints({2002}) + int_elem(1) + xdr_ints({2001}) + marker(),
         xdr_ints({1, 1}) + marker()},
        {99, xdr_ints({2002}) + int_elem(1) + xdr_ints({2001}) + marker(), xdr_ints({1, 0})},
        {150, xdr_ints({2003}) + int_elem(1) + xdr_ints({2002}) + int_elem(1) + xdr_ints({2001}) + marker(),
         xdr_ints({1, 1, 0})},
        {200, xdr_ints({2003}) + int_elem(1) + xdr_ints({2002}) + int_elem(1) + xdr_ints({2001}) + marker(),
         xdr_ints({1, 1}) + marker()},
    };
    for (const auto& c : cases) {
        MachList l;
        l.locate = 1;
        std::string ord = encode_record([&](ZvStream& s) { return l.route(s); }, nullptr, c.peer);
        EXPECT_EQ(ord, xdr_ints({17, 17}) + c.ordinary + xdr_ints({0})) << "peer " << c.peer;
        std::string fast = encode_record([&](ZvStream& s) { return l.routeFastPath(s); }, nullptr, c.peer);
        EXPECT_EQ(fast, c.fast) << "peer " << c.peer;
    }
}

TEST_F(AttributedListTest, MembersOnTheWire) {
    MachList l;
    add(l, "n1", 4);
    Mach* skip = new Mach("n2");
    skip->routable = 2;  // only exactly 1 is sent
    l.insert_last(skip, new Status(5));
    // Put into the underlying list directly to get an association with a null attribute; it is
    // sent with state 0.
    l.list().insert_last(new MachList::AttributedAssociation(new Mach("n3"), nullptr));
    std::string fast = encode_record([&](ZvStream& s) { return l.routeFastPath(s); });
    EXPECT_EQ(fast, xdr_ints({0, 1}) + string_elem("n1") + xdr_ints({KIND_MACH}) + text_bytes("n1") + xdr_ints({4}) +
                        string_elem("n3") + xdr_ints({KIND_MACH}) + text_bytes("n3") + xdr_ints({0}) + marker())
        << "an object without attribute travels with an empty one";
    std::string counted = encode_record([&](ZvStream& s) { return l.routeFastPath(s); }, nullptr, 150);
    // Three XDR integers of 4 bytes: locate 0, mode 1, count 2. The list has three members, but n2
    // is skipped and must not be counted, or the reader would wait for a third.
    EXPECT_EQ(as_ints(counted.substr(0, 12)), (std::vector<int>{0, 1, 2}));
    std::string ord = encode_record([&](ZvStream& s) { return l.route(s); });
    std::string n1 = string_elem("n1") + xdr_ints({17, KIND_MACH, ZV_TestMachName}) + string_elem("n1") + xdr_ints({0}) +
                     xdr_ints({17, KIND_STATUS, ZV_TestMachState}) + int_elem(4) + xdr_ints({0});
    EXPECT_NE(ord.find(n1), std::string::npos);
}

// Byte for byte at every version boundary, with one object sent.
TEST_F(AttributedListTest, MemberLayoutsByVersion) {
    MachList l;
    l.locate = 1;
    add(l, "n1", 4);
    // Key, kind, the object's bare fields, then the attribute's bare fields. The ordinary member
    // instead wraps object and attribute each in a context of its own with a closing 0.
    const std::string fast_one = string_elem("n1") + xdr_ints({KIND_MACH}) + text_bytes("n1") + xdr_ints({4});
    const std::string ord_one = string_elem("n1") + xdr_ints({17, KIND_MACH, ZV_TestMachName}) + string_elem("n1") +
                                xdr_ints({0}) + xdr_ints({17, KIND_STATUS, ZV_TestMachState}) + int_elem(4) + xdr_ints({0});
    const std::string ord_tail = xdr_ints({2002}) + int_elem(0) + xdr_ints({2001}) + ord_one + marker() + xdr_ints({0});
    const std::string ord_full = xdr_ints({17, 17, 2003}) + int_elem(1) + ord_tail;
    struct Case {
        int peer;
        std::string ordinary, fast;
    } cases[] = {
        {0, ord_full, xdr_ints({1, 0}) + fast_one + marker()},
        {99, xdr_ints({17, 17}) + ord_tail, xdr_ints({0, 1}) + fast_one},
        {100, ord_full, xdr_ints({1, 0, 1}) + fast_one},
        {199, ord_full, xdr_ints({1, 0, 1}) + fast_one},
        {200, ord_full, xdr_ints({1, 0}) + fast_one + marker()},
    };
    for (const auto& c : cases) {
        auto send = [&](bool fast) {
            return encode_record([&](ZvStream& s) {
                // The mode is taken from the stream and sent along, so the bytes hold 0 here where
                // the empty lists above sent 1.
                s.decodeMode = 0;
                return fast ? l.routeFastPath(s) : l.route(s);
            }, nullptr, c.peer);
        };
        EXPECT_EQ(send(false), c.ordinary) << "ordinary form, peer " << c.peer;
        EXPECT_EQ(send(true), c.fast) << "fast form, peer " << c.peer;
    }
}

// Round trips in both forms.
class AttributedModeTest : public AttributedListTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string send(MachList& l, int mode, int peer = 0) {
        return encode_record([&](ZvStream& s) {
            s.decodeMode = mode;
            return GetParam() ? l.routeFastPath(s) : l.route(s);
        }, nullptr, peer);
    }
    // Sets no mode on the stream: the reader has to act on the one found in the bytes.
    int receive(MachList& l, const std::string& b, int peer = 0) {
        auto r = decoder(b, peer);
        return GetParam() ? l.routeFastPath(*r) : l.route(*r);
    }
};

// The receiver holds a:1, b:2, x:9 and gets b:20, c:30. Mode 0 replaces everything, mode 1 updates
// b in place and appends c, mode 2 updates b and drops c.
TEST_P(AttributedModeTest, DecodeModes) {
    struct Case {
        int mode;
        std::vector<std::string> after;
    } cases[] = {
        {0, {"b:20", "c:30"}},
        {1, {"a:1", "b:20", "x:9", "c:30"}},
        {2, {"a:1", "b:20", "x:9"}},
    };
    for (const auto& c : cases) {
        MachList out;
        add(out, "b", 20);
        add(out, "c", 30);
        for (int peer : {0, 150}) {
            std::string bytes = send(out, c.mode, peer);
            MachList in;
            add(in, "a", 1);
            add(in, "b", 2);
            add(in, "x", 9);
            // Reset after the list is filled, so that only the decoding is counted: b and c in
            // mode 0, c alone in mode 1, none in mode 2.
            Mach::allocations = 0;
            ASSERT_EQ(receive(in, bytes, peer), 1) << "mode " << c.mode << " peer " << peer;
            EXPECT_EQ(contents(in), c.after) << "mode " << c.mode << " peer " << peer;
            EXPECT_EQ(Mach::allocations, c.mode == 0 ? 2 : (c.mode == 1 ? 1 : 0)) << "update reads into scratch objects";
        }
    }
}

TEST_P(AttributedModeTest, LocateLooksObjectsUp) {
    Mach* known = new Mach("k");
    // The reference that belongs to the map. The sender gets a different object named k, so
    // finding this pointer in the decoded list proves the lookup.
    known->get_ref("test");
    Mach::known()["k"] = known;
    MachList out;
    out.locate = 1;
    add(out, "k", 7);
    add(out, "unknown", 8);
    std::string bytes = send(out, 0);
    {
        // A scope of its own, so that the list is destroyed and its reference dropped before the
        // count is read again.
        MachList in;
        EXPECT_EQ(receive(in, bytes), 0) << "no object for the second key";
        EXPECT_EQ(in.locate, 1);
        ASSERT_EQ(contents(in), (std::vector<std::string>{"k:7"})) << "the associations built before stay";
        EXPECT_EQ(in.list().first()->element->object, known);
        EXPECT_EQ(known->display_ref(), 2) << "the lookup's reference was given back";
    }
    EXPECT_EQ(known->display_ref(), 1) << "released, never destroyed";
    // locate 0: objects are made from their keys.
    out.locate = 0;
    bytes = send(out, 0);
    Mach::allocations = 0;
    MachList in;
    ASSERT_EQ(receive(in, bytes), 1);
    EXPECT_EQ(Mach::allocations, 2);
    EXPECT_NE(in.list().first()->element->object, known);
}

TEST_P(AttributedModeTest, TruncatedMemberIsNotKept) {
    MachList out;
    add(out, "m", 3);
    std::string bytes = send(out, 5);
    // Where the member ends: before the marker (and, in the ordinary form,
    // the context's end code).
    size_t member_end = bytes.size() - marker().size() - (GetParam() ? 0 : 4);
    // Cut after the first two integers, one integer short of the member, one byte short, and right
    // behind it. The last case still returns 0, for want of the marker, but its complete member is
    // kept.
    struct Case {
        size_t cut;
        bool kept;
    } cases[] = {{8, false}, {member_end - 4, false}, {member_end - 1, false}, {member_end, true}};
    for (const auto& c : cases) {
        MachList in;
        add(in, "old", 1);
        EXPECT_EQ(receive(in, bytes.substr(0, c.cut)), 0) << c.cut;
        std::vector<std::string> want{"old:1"};
        if (c.kept) want.push_back("m:3");
        EXPECT_EQ(contents(in), want) << c.cut;
    }
}

// Runs every TEST_P above once in each form and names the runs by form.
INSTANTIATE_TEST_SUITE_P(Forms, AttributedModeTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Fast" : "Ordinary"; });

TEST_F(AttributedListTest, OrdinaryResultCountsFromTheModeElement) {
    // The locate item's result is not counted: a list that cannot fetch its
    // locate value still sends the rest, end marker included, and succeeds.
    struct NoLocate : MachList {
        // Refuses every item. The mode is sent all the same, so it does not come through fetch.
        Element* fetch(ZV_Specification) override { return nullptr; }
    } l;
    LogCapture cap;
    int ok = 0;
    std::string body = encode_record([&](ZvStream& s) { return l.route(s); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(body, xdr_ints({17, 17, 2002}) + int_elem(1) + xdr_ints({2001}) + marker() + xdr_ints({0}));
    EXPECT_TRUE(cap.contains("Failed to route AttributedListLocate (2003) in"));
}

TEST_F(AttributedListTest, ModeElementWithoutAnIntegerIsPassedOver) {
    // 2002 answers 1 whatever element it reads; the mode stays as it was.
    MachList in;
    add(in, "old", 1);
    std::string bytes = xdr_ints({17, 17, 2002}) + string_elem("zero") + xdr_ints({2001}) + marker() + xdr_ints({0});
    auto r = decoder(bytes);
    // Differs from the 0 that would replace the contents: were the unreadable element taken as 0,
    // "old" would be gone.
    r->decodeMode = 1;
    EXPECT_EQ(in.route(*r), 1);
    EXPECT_EQ(in.count(), 1) << "no replace";
    EXPECT_EQ(in.sub_type(), 17);
}

TEST_F(AttributedListTest, FetchInsertAndSettings) {
    MachList l;
    l.locate = 5;
    Element* e = l.fetch(ZV_Specification(2003));
    int v = 0;
    ASSERT_TRUE(e && e->get_int(v));
    EXPECT_EQ(v, 5);
    // The fetched element belongs to the caller, who has to free it.
    e->deallocate();
    EXPECT_EQ(l.fetch(ZV_Specification(2002)), nullptr);
    EXPECT_EQ(l.insert(ZV_Specification(2003), Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locate, 0);
    // An unknown specification is answered with 1 too.
    EXPECT_EQ(l.insert(ZV_Specification(7), Element::allocate_int(9)), 1);
    // The stream's locate setting decides what is sent; it is restored.
    struct Case {
        // A stream setting of 0 sends 0 although the list says 1, a setting of 2 leaves the list's
        // own 3, and 5 sends 1 although the list says 0.
        int setting, own, sent;
    } cases[] = {{0, 1, 0}, {2, 3, 3}, {5, 0, 1}};
    for (const auto& c : cases) {
        MachList m;
        m.locate = c.own;
        std::string fast = encode_record([&](ZvStream& s) {
            s.locateOverride = c.setting;
            int rc = m.routeFastPath(s);
            EXPECT_EQ(s.locateOverride, c.setting);
            return rc;
        });
        EXPECT_EQ(as_ints(fast.substr(0, 4))[0], c.sent);
    }
    // A freeing stream routes nothing.
    NetRecordStream f(XDR_ENCODE);
    // Switched after construction; the list and the plain vector container, which is not empty,
    // must both answer 0.
    f.set_op(XDR_FREE);
    EXPECT_EQ(l.routeFastPath(f), 0);
    RoutableContainerBase<std::vector<int>, int> rc;
    rc.push_back(3);
    EXPECT_EQ(rc.route(f), 0);
}

TEST_F(AttributedListTest, KeyObjectsFreedAndTraceNames) {
    // A key sent as an object is freed with the key, also when it names
    // nothing (TearDown counts).
    context_factory().add_context_allocator(KIND_STATUS, []() -> Context* { return new Status; });
    // Locate 0, mode 5, then a Status as key. It holds no string, so Mach::allocate returns null
    // and the reading fails, yet the Status already made must be freed.
    std::string bytes = xdr_ints({0, 5}) + xdr_ints({17, KIND_STATUS, ZV_TestMachState}) + int_elem(1) + xdr_ints({0}) +
                        xdr_ints({KIND_MACH}) + text_bytes("q") + xdr_ints({6}) + marker();
    {
        MachList in;
        auto r = decoder(bytes);
        EXPECT_EQ(in.routeFastPath(*r), 0) << "no machine for that key";
        EXPECT_EQ(in.count(), 0);
    }
    // The locate item's trace names the list's encode.
    zvtest::LogCapture log(D_XACTION);
    MachList l;
    encode_record([&](ZvStream& s) { return l.route(s); });
    EXPECT_NE(log.text().find("Routed"), std::string::npos);
    EXPECT_NE(log.text().find(" in int AttributedList<Object, Attribute>::encode(ZvStream&)"), std::string::npos)
        << log.text();
}

// Peer 150 reads a count, peer 0 reads up to the marker. A count of 0 or -1 is an empty list and
// succeeds; a count larger than the data fails, but members read in full stay, as in "one of two".
// A member without its attribute is not kept.
TEST_F(AttributedListTest, FastReaderRefusals) {
    struct Case {
        const char* what;
        std::string bytes;
        int peer;
        int rc;
        int count;
        int mode_after;
    } cases[] = {
        {"nothing", "", 0, 0, 0, 1},
        {"no mode", xdr_ints({0}), 0, 0, 0, 7},
        {"count 0", xdr_ints({0, 5, 0}), 150, 1, 0, 5},
        {"count -1", xdr_ints({0, 5, -1}), 150, 1, 0, 5},
        {"huge count, nothing", xdr_ints({0, 5, 2000000000}), 150, 0, 0, 5},
        {"one of two", xdr_ints({0, 5, 2}) + string_elem("q") + xdr_ints({KIND_MACH}) + text_bytes("q") + xdr_ints({1}), 150, 0, 1, 5},
        {"no attribute", xdr_ints({0, 5}) + string_elem("q") + xdr_ints({KIND_MACH}) + text_bytes("q"), 0, 0, 0, 5},
    };
    for (const auto& c : cases) {
        MachList in;
        auto r = decoder(c.bytes, c.peer);
        // A value found in none of the inputs, so mode_after tells whether the reader set the
        // mode: it stays 7 when the data ends after the locate value, and becomes 5 once the mode
        // is read.
        r->decodeMode = 7;
        EXPECT_EQ(in.routeFastPath(*r), c.rc) << c.what;
        EXPECT_EQ(in.count(), c.count) << c.what;
        EXPECT_EQ(r->decodeMode, c.mode_after) << c.what;
    }
}

}  // namespace
