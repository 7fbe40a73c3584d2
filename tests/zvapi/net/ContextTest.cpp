/*
 * Checks how contexts count their references, travel as coded attributes and are built by kind,
 * and how elements keep their type and value. The wire tests run in memory: one NetRecordStream
 * encodes and closes its record with endofrecord, and a second one is built over those bytes and
 * must call skiprecord before it decodes. Objects are built through a shared factory, so their
 * kinds are registered first. Objects that count their own destruction show who frees what.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "NetTestObjects.h"
#include "TestLog.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// Adds to the test's own counter when destroyed, so the deletion can be checked after the object
// is gone. The counter is held by reference and must outlive the object.
struct Tracked : Context {
    explicit Tracked(int& d) : dead(d) {}
    ~Tracked() override { dead++; }
    const char* ref_kind() const override { return "TEST"; }
    string ref_id() const override { return "tracked"; }
    int& dead;
};

TEST(ContextRefs, LastReleaseDeletesAndTraces) {
    LogCapture cap(D_REFCOUNT);
    int dead = 0;
    // On the heap, because the last rel_ref deletes it. A new context starts with no references,
    // so the first get_ref answers 1.
    auto* c = new Tracked(dead);
    EXPECT_EQ(c->get_ref("first"), 1);
    EXPECT_EQ(c->get_ref("second"), 2);
    EXPECT_EQ(c->display_ref(), 2);
    EXPECT_EQ(c->rel_ref("first"), 1);
    EXPECT_EQ(dead, 0);
    // From here c dangles; the remaining checks read only the counter and the captured log.
    EXPECT_EQ(c->rel_ref("second"), 0);
    EXPECT_EQ(dead, 1);
    EXPECT_TRUE(cap.contains("+REF(TEST): tracked: count incremented to 1, label first.\n"));
    EXPECT_TRUE(cap.contains("-REF(TEST): tracked: count decremented to 0, label second.\n"));
}

TEST(ContextRefsDeathTest, BelowZeroIsFatal) {
    EXPECT_EXIT(
        {
            int dead = 0;
            Tracked* c = new Tracked(dead);
            c->rel_ref("too many");
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ContextAttributes, InsertDeallocatesAndUnknownCodesAreSkipped) {
    register_test_kinds();
    // An attribute the receiver does not know is read and dropped; the rest
    // of the object still arrives.
    struct Sender : InnerCtx {
        int encode(ZvStream& s) override {
            int code = 9999;
            Element* e = Element::allocate_array(std::vector<string>{"x", "y"});
            int ok = s.route(code) && s.route(e);
            // Freed before ok is looked at, so a failed route does not leak it.
            e->deallocate();
            return ok && InnerCtx::encode(s);
        }
    } out;
    out.n = 3;
    out.label = "kept";
    NetRecordStream w(XDR_ENCODE);
    ASSERT_TRUE(w.route(static_cast<Element*>(&out)) && w.endofrecord(TRUE));
    NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
    r.skiprecord();
    InnerCtx in;
    // A pointer that is already set makes route_decode fill that object; a null one makes it
    // allocate.
    Element* t = &in;
    ASSERT_TRUE(Element::route_decode(r, t));
    EXPECT_EQ(in.n, 3);
    EXPECT_EQ(in.label, "kept");
}

// A kind whose objects count their destruction.
std::atomic<int> counted_dead{0};
// The count is at file level because the factory's make function takes no arguments through which
// a counter could be passed.
struct CountedCtx : Context {
    ~CountedCtx() override { counted_dead++; }
    int sub_type() const override { return 903; }
    static Context* make() { return new CountedCtx; }
};

TEST(ContextAttributes, ObjectInAnAttributeIsFreedUnlessKept) {
    context_factory().add_context_allocator(903, &CountedCtx::make);
    // Code 9301 carries an object the receiver does not keep, 9302 one it
    // keeps by taking a reference.
    struct Sender : Context {
        int sub_type() const override { return KIND_TEST_INNER; }
        int encode(ZvStream& s) override {
            CountedCtx a, b, c;
            int c1 = 9301, c2 = 9302, c3 = 9303;
            return s.route(c1) && s.route(static_cast<Element*>(&a)) && s.route(c2) &&
                   s.route(static_cast<Element*>(&b)) && s.route(c3) && s.route(static_cast<Element*>(&c));
        }
    } out;
    struct Receiver : InnerCtx {
        Context* kept = nullptr;
        ~Receiver() override {
            // This is the last reference to the kept object, so it is deleted here and the count
            // comes to 3.
            if (kept) kept->rel_ref("test");
        }
        // Answers 1 for 9301 as well, so that object is accepted though nobody keeps it. For 9302
        // the reference taken here is what stops the decoder from freeing the object after the
        // insert.
        int do_insert(ZV_Specification spec, Element* e) override {
            if (spec == 9302 && e->type() == ELEM_CONTEXT) {
                kept = static_cast<Context*>(e);
                kept->get_ref("test");
            }
            return 1;
        }
        // 9303: an insert that frees an object nobody holds, as lists do.
        int insert(ZV_Specification spec, Element* e) override {
            if (spec != 9303) return InnerCtx::insert(spec, e);
            // The reference count is still 0, so the object is freed here, and the caller must not
            // touch it after the insert.
            static_cast<Context*>(e)->free_if_unheld();
            return 1;
        }
    };
    NetRecordStream w(XDR_ENCODE);
    ASSERT_TRUE(w.route(static_cast<Element*>(&out)) && w.endofrecord(TRUE));
    // Encoding destroyed a, b and c too, which counted 3; start again for the decoded objects.
    counted_dead = 0;
    {
        NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
        r.skiprecord();
        Receiver in;
        Element* t = &in;
        ASSERT_TRUE(Element::route_decode(r, t));
        EXPECT_EQ(counted_dead, 2);  // the two nobody kept, each once
        ASSERT_TRUE(in.kept);
        // Just the receiver's own reference is left; decoding holds none.
        EXPECT_EQ(in.kept->display_ref(), 1);
    }
    EXPECT_EQ(counted_dead, 3);
    context_factory().remove_context_allocator(903);
}

TEST(ContextAttributes, NamesAndFactory) {
    EXPECT_STREQ(specification_name(ZV_EndOfContext), "EndOfContext");
    EXPECT_STREQ(specification_name(ZV_TestOuterInner), "TestOuterInner");
    EXPECT_STREQ(specification_name(123456), "Specification 123456");
    // Names of unknown codes are not kept: a buffer per thread serves them.
    const char* a = specification_name(123457);
    // Fetched before either is compared, so that a second call overwriting the first name would
    // show.
    const char* b = specification_name(123458);
    EXPECT_STREQ(a, "Specification 123457");
    EXPECT_STREQ(b, "Specification 123458");
    register_specification_name(40003, "LastDispatchTime");
    EXPECT_STREQ(specification_name(40003), "LastDispatchTime");
    EXPECT_EQ(Context::allocate_context(4242), nullptr);
    register_test_kinds();
    Context* c = Context::allocate_context(KIND_TEST_INNER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sub_type(), KIND_TEST_INNER);
    EXPECT_EQ(c->type(), ELEM_CONTEXT);
    // No reference was taken, so the object is deleted directly.
    delete c;
}

TEST(ContextAttributes, RouteVariableTracesWhereAsked) {
    LogCapture cap(0x400);
    InnerCtx c;
    c.n = 1;
    NetRecordStream w(XDR_ENCODE);
    EXPECT_TRUE(c.route_variable(w, ZV_TestInnerCount, "int Test::encode(ZvStream&)"));
    EXPECT_TRUE(cap.contains("Routed TestInnerCount (9101) in int Test::encode(ZvStream&)"));
    // No element for the code: the routing fails and is printed.
    EXPECT_FALSE(c.route_variable(w, ZV_Specification(9555), "int Test::encode(ZvStream&)"));
    EXPECT_TRUE(cap.contains("Failed to route Specification 9555 (9555) in int Test::encode(ZvStream&)"));
}

TEST(Elements, KeysAndValues) {
    std::unique_ptr<Element> a(Element::allocate_string(".end of context list."));
    std::unique_ptr<Element> b(Element::allocate_string(".end of context list."));
    std::unique_ptr<Element> i(Element::allocate_int(55));
    EXPECT_EQ(a->type(), ELEM_STRING);
    EXPECT_EQ(a->sub_type(), ELEM_STRING);
    EXPECT_EQ(i->type(), ELEM_INTEGER);
    EXPECT_TRUE(a->equals(b.get()));
    EXPECT_FALSE(a->equals(i.get()));
    int v = 0;
    EXPECT_FALSE(a->get_int(v));
    EXPECT_TRUE(i->get_int(v));
    EXPECT_EQ(v, 55);
    // Every kind survives a round trip.
    std::vector<Element*> all = {Element::allocate_int(-1), Element::allocate_int64(int64_t(-1) << 62),
                                 Element::allocate_string(""), Element::allocate_array(std::vector<int>{}),
                                 Element::allocate_array(std::vector<int64_t>{1, 2}),
                                 Element::allocate_array(std::vector<string>{"a", "bb"})};
    NetRecordStream w(XDR_ENCODE);
    // All six share one record and are read back in this order, so an element that consumed too
    // few or too many bytes would upset the next one.
    for (Element* e : all) ASSERT_TRUE(w.route(e));
    ASSERT_TRUE(w.endofrecord(TRUE));
    NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
    r.skiprecord();
    for (Element* e : all) {
        // Null, so route_decode allocates the element, and the loop has to deallocate it.
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(r, got));
        EXPECT_EQ(got->type(), e->type());
        EXPECT_EQ(got->form(), e->form());
        got->deallocate();
        e->deallocate();
    }
}

}  // namespace

TEST(ContextAttributes, AddedByNameReplacedAndFetchedAsCopies) {
    Context c;
    EXPECT_EQ(c.fetch("machine.s1"), nullptr);
    EXPECT_EQ(c.addAttribute("machine.s1", Element::allocate_string("node1")), 1);
    EXPECT_EQ(c.addAttribute("s1", Element::allocate_int(3)), 1);
    EXPECT_EQ(c.addAttribute("s1", Element::allocate_int(256)), 1);  // replaces
    // An array is refused with 0 and nothing is stored under the name, as the last fetch shows.
    EXPECT_EQ(c.addAttribute("v", Element::allocate_array(std::vector<int>{1, 2})), 0);
    EXPECT_EQ(c.addAttribute("none", nullptr), 0);

    // fetch hands out an element that the caller has to free.
    Element* e = c.fetch("machine.s1");
    ASSERT_NE(e, nullptr);
    string t;
    EXPECT_TRUE(e->get_string(t));
    EXPECT_EQ(t, "node1");
    e->deallocate();
    e = c.fetch("s1");
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->get_int(v));
    EXPECT_EQ(v, 256);
    e->deallocate();
    EXPECT_EQ(c.fetch("v"), nullptr);
}
