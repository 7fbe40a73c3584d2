/*
 * Round-trips integers, texts, elements and buffers through record streams over socket pairs, TCP
 * and memory, and feeds hand-built records to the decoder to see malformed ones refused. The tests
 * follow the order the streams need: route the values, end the record, then call skiprecord on the
 * reading side before the first value is routed back. Memory tests pass the writer's bytes
 * straight to a reader, so the writer has to outlive it unless the bytes were copied. Other tests
 * cover flag packing, the rights drawn from a peer's identity, bit sets and decoding on several
 * threads.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "NetTestObjects.h"
#include "TestLog.h"
#include "TestSockets.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"

namespace {

// Writes one record of `o` and an opaque buffer to `w`, then reads both back from `r`.
void round_trip(NetRecordStream& w, NetRecordStream& r, size_t blob_size) {
    std::unique_ptr<OuterCtx> o(sample_outer());
    std::string blob(blob_size, '\0');
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats (7, 38, 69,
    // ...); a lost or shifted chunk shows up in the comparison.
    for (size_t k = 0; k < blob.size(); k++) blob[k] = char(k * 31 + 7);
    datum d{blob.data(), int(blob.size())};
    int n = 123456;
    int64_t big = -(int64_t(1) << 50);
    string s("text");
    // The writer needs its own thread: the large buffer does not fit into the socket's buffers, so
    // writing blocks until the other side reads, and a single thread would wait for itself.
    std::thread writer([&] {
        w.encode();
        ASSERT_TRUE(w.route(n) && w.route(big) && w.route(s));
        ASSERT_TRUE(w.route(static_cast<Element*>(o.get())));
        ASSERT_TRUE(w.route(d));
        ASSERT_TRUE(w.endofrecord(TRUE));
    });
    r.decode();
    ASSERT_TRUE(r.skiprecord());
    int n2 = 0;
    int64_t big2 = 0;
    string s2;
    EXPECT_TRUE(r.route(n2) && r.route(big2) && r.route(s2));
    EXPECT_EQ(n2, n);
    EXPECT_EQ(big2, big);
    EXPECT_EQ(s2, s);
    // With a null pointer, route_decode creates the object from the type found on the wire; the
    // caller owns the result.
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(r, e));
    std::unique_ptr<OuterCtx> got(dynamic_cast<OuterCtx*>(e));
    ASSERT_TRUE(got);
    EXPECT_TRUE(same(*o, *got));
    datum d2;
    ASSERT_TRUE(r.route(d2));
    ASSERT_EQ(size_t(d2.dsize), blob.size());
    EXPECT_EQ(0, memcmp(d2.dptr, blob.data(), blob.size()));
    // With the operation set to XDR_FREE, the same route call releases the buffer that decoding
    // allocated and sets the pointer to null.
    r.set_op(XDR_FREE);
    r.route(d2);
    EXPECT_EQ(d2.dptr, nullptr);
    writer.join();
}

class StreamTest : public ::testing::TestWithParam<size_t> {
protected:
    // The decoder can only build context kinds that are registered, so this has to come before any
    // decoding.
    void SetUp() override { register_test_kinds(); }
};

TEST_P(StreamTest, SocketPairRoundTrip) {
    FileDesc *a, *b;
    ASSERT_EQ(0, FileDesc::socketpair(a, b));
    NetRecordStream w(a, NetRecordStream::TRANSPORT_UNIX), r(b, NetRecordStream::TRANSPORT_UNIX);
    round_trip(w, r, GetParam());
}

TEST_P(StreamTest, TcpRoundTrip) {
    int port = 0;
    int ls = listening_socket(port);
    ASSERT_GE(ls, 0);
    // The kernel completes the handshake from the listen queue, so connecting returns before
    // accept is called and one thread can do both in this order.
    FileDesc* c = FileDesc::connect_tcp("127.0.0.1", port, 5000);
    ASSERT_TRUE(c);
    int as = accept(ls, nullptr, nullptr);
    close(ls);
    NetRecordStream w(c, NetRecordStream::TRANSPORT_TCP), r(new FileDesc(as), NetRecordStream::TRANSPORT_TCP);
    round_trip(w, r, GetParam());
}

TEST_P(StreamTest, MemoryRoundTrip) {
    NetRecordStream w(XDR_ENCODE);
    std::unique_ptr<OuterCtx> o(sample_outer());
    std::string blob(GetParam(), 'x');
    datum d{blob.data(), int(blob.size())};
    // No second thread is needed here, since output to memory does not wait for a reader.
    ASSERT_TRUE(w.route(static_cast<Element*>(o.get())) && w.route(d) && w.endofrecord(TRUE));
    datum bytes;
    ASSERT_TRUE(w.memory_to_datum(bytes));
    {
        NetRecordStream r(bytes);
        ASSERT_TRUE(r.skiprecord());
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r, e));
        std::unique_ptr<Element> got(e);
        EXPECT_TRUE(same(*o, *dynamic_cast<OuterCtx*>(e)));
        datum d2;
        ASSERT_TRUE(r.route(d2));
        EXPECT_EQ(std::string(d2.dptr, d2.dsize), blob);
        // From here on `r` only releases memory. No value may be read from it any more, because
        // its own input buffer is freed next.
        r.set_op(XDR_FREE);
        r.route(d2);
        // The buffer the stream was made from is released the same way.
        r.route(bytes);
        EXPECT_EQ(bytes.dptr, nullptr);
    }
}

// One byte needs three bytes of padding; 10 << 20 is 10485760 bytes, which spreads over many
// fragments and socket writes.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamTest, ::testing::Values(size_t(1), size_t(10) << 20));

// A record-marked byte image of the given XDR words, as one last fragment.
std::string record_of(const std::vector<uint32_t>& words, bool last = true) {
    std::string out;
    // The length counts the payload without the mark: three words give 12 bytes and, as a last
    // fragment, the header 0x8000000c.
    uint32_t hdr = htonl((last ? 0x80000000u : 0) | uint32_t(words.size() * 4));
    out.append((char*)&hdr, 4);
    for (uint32_t w : words) {
        uint32_t n = htonl(w);
        out.append((char*)&n, 4);
    }
    return out;
}

// Decodes a single element and returns 0 if the input is refused, be it at the record mark or
// within the element. An object that was built before the failure is released here too.
int decode_one(const std::string& bytes) {
    NetRecordStream r(bytes.data(), int(bytes.size()));
    if (!r.skiprecord()) return 0;
    Element* e = nullptr;
    int rc = Element::route_decode(r, e);
    if (e) {
        // Contexts are deleted directly, while the other elements are given back through
        // deallocate().
        if (e->type() == ELEM_CONTEXT) delete e;
        else e->deallocate();
    }
    return rc;
}

TEST(StreamBadInput, RefusedWithoutCrash) {
    register_test_kinds();
    // Each case breaks one thing. The truncated record, for example, announces 8 bytes of payload
    // but keeps only 6 of them, and the garbage has a valid mark in front of 8 senseless bytes;
    // its length is given explicitly because it contains zero bytes.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty input", ""},
        {"truncated record", record_of({ELEM_INTEGER, ELEM_FORM_SCALAR}).substr(0, 10)},
        {"garbage", std::string("\x80\x00\x00\x08\xde\xad\xbe\xef\x12\x34\x56\x78", 12)},
        {"unknown element type", record_of({77, 1, 5})},
        {"unknown context kind", record_of({ELEM_CONTEXT, 4242, 0})},
        {"array count 2^31", record_of({ELEM_STRING, ELEM_FORM_ARRAY, 0x80000000u})},
        {"array count above the cap", record_of({ELEM_INTEGER, ELEM_FORM_ARRAY, 0x7fffffffu, 1, 2})},
        {"text length beyond the record", record_of({ELEM_STRING, ELEM_FORM_SCALAR, 0x7ffffff0u, 0x41414141})},
        {"context cut short", record_of({ELEM_CONTEXT, KIND_TEST_OUTER, 9201, ELEM_INTEGER, ELEM_FORM_SCALAR})},
        {"attribute of the wrong type", record_of({ELEM_CONTEXT, KIND_TEST_OUTER, 9206, ELEM_INTEGER, 1, 3, 0})},
    };
    for (auto& c : cases) EXPECT_EQ(0, decode_one(c.bytes)) << c.what;

    // Nesting deeper than the stream allows.
    std::vector<uint32_t> deep;
    // Each round puts one more context inside the previous one, so 200 rounds give 600 words and
    // none of the contexts is ever closed.
    for (int k = 0; k < 200; k++) {
        deep.push_back(ELEM_CONTEXT);
        deep.push_back(KIND_TEST_OUTER);
        deep.push_back(9206);
    }
    EXPECT_EQ(0, decode_one(record_of(deep)));
}

TEST(StreamBadInput, WrongTypeIntoExistingObject) {
    NetRecordStream w(XDR_ENCODE);
    Element* i = Element::allocate_int(5);
    ASSERT_TRUE(w.route(i) && w.endofrecord(TRUE));
    i->deallocate();
    NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
    r.skiprecord();
    OuterCtx target;
    // A non-null pointer asks for decoding into that object. The wire holds an integer and the
    // target is a context on the stack, so the call must fail rather than replace it.
    Element* t = &target;
    EXPECT_EQ(0, Element::route_decode(r, t));
}

TEST(StreamRecords, SkipRecordAndEndOfInput) {
    LogCapture cap(D_STREAM);
    NetRecordStream w(XDR_ENCODE);
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(w.route(a) && w.route(b) && w.endofrecord(TRUE));
    ASSERT_TRUE(w.route(c) && w.endofrecord(TRUE));
    ASSERT_TRUE(w.endofrecord(TRUE));  // an empty record
    NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
    int x = 0;
    ASSERT_TRUE(r.skiprecord() && r.route(x));
    EXPECT_EQ(x, 1);
    ASSERT_TRUE(r.skiprecord() && r.route(x));  // the rest of record 1 is skipped
    EXPECT_EQ(x, 3);
    EXPECT_FALSE(r.route(x));  // no reading past the end of a record
    EXPECT_TRUE(r.skiprecord());
    EXPECT_FALSE(r.route(x));  // the empty record
    // One line for each endofrecord call, the one for the empty record included; fd is -1 because
    // a memory stream has no descriptor.
    EXPECT_EQ(cap.count("bool_t NetStream::endofrecord(bool_t), fd = -1.\n"), 3u);
}

// The payload of a memory stream's records, copied or taken in place: the
// routed bytes without their marks, over records of several fragments;
// routed as opaque bytes into another record they read back as routed. A
// writer's expected size makes the room once.
TEST(StreamRecords, MemoryPayloadCopiedOrTaken) {
    NetRecordStream w(XDR_ENCODE);
    std::string text(10000, 'x');  // more than a send buffer: several fragments
    string t(text.c_str());
    int a = 7, b = 8;
    ASSERT_TRUE(w.route(a) && w.route(t) && w.endofrecord(TRUE));
    ASSERT_TRUE(w.route(b) && w.endofrecord(TRUE));
    const std::string copied = w.memory_payload();
    // 4 bytes for `a`, 4 for the text's length, 10000 for the text, which needs no padding, and 4
    // for `b`: 10012 in all.
    ASSERT_EQ(copied.size(), 4 + 4 + text.size() + 4);
    const size_t marked = w.memory_bytes().size();
    // With a single fragment in each of the two records, the marks would add exactly 2 * 4 = 8
    // bytes.
    EXPECT_GT(marked, copied.size() + 8) << "more than one fragment a record";
    // Taking the payload empties the stream, so the copy and the marked size have to be read
    // before.
    const std::string taken = w.take_memory_payload();
    EXPECT_EQ(taken, copied);
    EXPECT_TRUE(w.memory_bytes().empty());

    NetRecordStream o(XDR_ENCODE);
    o.expect_output(taken.size());
    const size_t room = o.memory_bytes().capacity();
    // The extra thousandth, 10 bytes for 10012, is the least room demanded for marks.
    EXPECT_GE(room, taken.size() + taken.size() / 1000);
    ASSERT_TRUE(o.route_opaque(const_cast<char*>(taken.data()), unsigned(taken.size())) && o.endofrecord(TRUE));
    EXPECT_EQ(o.memory_bytes().capacity(), room) << "no growth past the expected size";
    NetRecordStream r(o.memory_bytes().data(), int(o.memory_bytes().size()));
    int x = 0, y = 0;
    string u;
    // The payload of two records now lies in a single one, so all three values are read after one
    // skiprecord.
    ASSERT_TRUE(r.skiprecord() && r.route(x) && r.route(u) && r.route(y));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(u.str(), text);
    EXPECT_EQ(y, 8);
}

TEST(StreamFlags, RouteFlagPacking) {
    // The command sits in the low bits (31 is 0x1f), the second argument in the top hex digit and
    // the third in the digit after it.
    EXPECT_EQ(ZvStream::makeRouteFlag(31, 3, 1), 0x3100001fu);
    EXPECT_EQ(ZvStream::makeRouteFlag(25, 3, 2), 0x32000019u);
    NetRecordStream s(XDR_ENCODE);
    s.setRouteFlag(0x32000019u);
    EXPECT_EQ(s.command(), 25);
    EXPECT_EQ(s.locateOverride, 2);
    EXPECT_EQ(s.deleteOverride, 2);
}

TEST(StreamIdentity, AdministratorAndDaemonUserComeFromTheAuthenticatedUser) {
    // The settings are shared by the whole process, so they are put back at the end; the checks in
    // the loop are EXPECTs, which do not leave the test before that.
    NetSettings saved = NetSettings::get();
    NetSettings s = saved;
    s.administrators = {"alice"};
    s.daemonUsers = {"zorv"};
    NetSettings::set(s);
    // The root case shows that uid 0 counts as a daemon user without being listed, yet not as an
    // administrator. The last case has a listed name but no authentication method, and gets
    // neither right.
    struct Case {
        int method;
        const char* user;
        uid_t uid;
        int admin, daemon;
    } cases[] = {
        {ZV_AUTH_MUNGE, "alice", 1000, 1, 0},
        {ZV_AUTH_PEERCRED, "zorv", 500, 0, 1},
        {ZV_AUTH_MUNGE, "root", 0, 0, 1},
        {ZV_AUTH_MUNGE, "bob", 1001, 0, 0},
        {ZV_AUTH_NONE, "alice", 1000, 0, 0},  // a name that nobody vouched for
    };
    for (const auto& c : cases) {
        NetRecordStream st(XDR_ENCODE);
        ZvPeerIdentity id;
        id.method = c.method;
        id.userName = c.user;
        id.uid = c.uid;
        st.setIdentity(id);
        EXPECT_EQ(st.isZorvaneAdministrator(), c.admin) << c.user;
        EXPECT_EQ(st.isDaemonUser(), c.daemon) << c.user;
    }
    NetSettings::set(saved);
}

TEST(StreamBitSets, RoundTripInWordsAndRefuseBadSizes) {
    // Sizes around word edges; BitVector and BitArray share the form.
    for (int size : {0, 1, 32, 33, 1000}) {
        BitVector v(size);
        BitArray a;
        for (int b = 0; b < size; b += 7) v.set(b);
        if (size > 0) v.set(size - 1);
        for (int b = 3; b < size + 40; b += 11) a.set(b);  // grows past `size`
        NetRecordStream w(XDR_ENCODE);
        ASSERT_TRUE(w.route(v) && w.route(a) && w.endofrecord(TRUE));
        // size, then exactly the words the sizes need
        size_t words = 2 + BitVector::words_for(v.size()) + BitVector::words_for(a.size());
        // One mark, two size words and the bit words: 33 bits, for example, take two words, and 0
        // bits take none.
        EXPECT_EQ(w.memory_bytes().size(), 4 + 4 * words) << size;
        NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
        ASSERT_TRUE(r.skiprecord());
        // The targets start with sizes of their own, so a decode that failed to replace the old
        // size or words would be noticed.
        BitVector v2(5, 1);
        BitArray a2(70, 1);
        ASSERT_TRUE(r.route(v2) && r.route(a2)) << size;
        EXPECT_EQ(v2.size(), v.size());
        EXPECT_EQ(v2.words(), v.words());
        EXPECT_EQ(a2.size(), a.size());
        EXPECT_EQ(a2.words(), a.words());
    }
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"negative size", {0xffffffffu}},
        {"size 2^31", {0x80000000u}},
        {"size above the cap", {uint32_t(BitVector::MaxBits) + 1, 1}},
        {"largest size, words missing", {uint32_t(BitVector::MaxBits), 1, 2}},
        {"fewer words than the size needs", {65, 1, 2}},
    };
    for (const auto& c : cases) {
        std::string bytes = record_of(c.words);
        NetRecordStream r(bytes.data(), int(bytes.size()));
        ASSERT_TRUE(r.skiprecord());
        BitArray b(40);
        // Bit 39 is the last of the 40, so it would be lost if a refused decode had already
        // resized or cleared the array.
        b.set(39);
        EXPECT_EQ(0, r.route(b)) << c.what;
        EXPECT_EQ(b.size(), 40) << c.what;  // left as it was
        EXPECT_TRUE(b.test(39)) << c.what;
    }
    // Bits past the size on the wire do not survive.
    std::string bytes = record_of({4, 0xffffffffu});
    NetRecordStream r(bytes.data(), int(bytes.size()));
    ASSERT_TRUE(r.skiprecord());
    BitVector b;
    ASSERT_TRUE(r.route(b));
    // Of the 32 bits sent, only the lowest four lie within the size of 4, which leaves 0xf.
    EXPECT_EQ(b.words(), std::vector<uint32_t>{0xfu});
}

// Threads decoding padded texts and buffers at once share nothing (the
// ThreadSanitizer build checks it: libtirpc's xdr_opaque reads every padding
// into one static buffer).
TEST(StreamThreads, PaddingIsPerStream) {
    std::string bytes;
    {
        NetRecordStream w(XDR_ENCODE);
        for (int i = 0; i < 200; i++) {
            // A text of 3 bytes takes one byte of padding and a buffer of 5 takes three, so each
            // item makes the decoder read padding.
            string t("abc");
            char blob[5] = {1, 2, 3, 4, 5};
            datum d{blob, 5};
            ASSERT_TRUE(w.route(t) && w.route(d));
        }
        ASSERT_TRUE(w.endofrecord(TRUE));
        // The copy outlives the writer, and the threads only read it, each through a stream of its
        // own.
        bytes = w.memory_bytes();
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; round++) {
                NetRecordStream r(bytes.data(), int(bytes.size()));
                if (!r.skiprecord()) return;
                bool ok = true;
                for (int i = 0; i < 200 && ok; i++) {
                    string t;
                    datum d;
                    ok = r.route(t) && r.route(d) && t == "abc" && d.dsize == 5 && d.dptr[4] == 5;
                    std::free(d.dptr);
                }
                if (ok) good++;
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads times 20 rounds; a thread that gives up early or reads a wrong value leaves the
    // count short.
    EXPECT_EQ(good, 80);
}

TEST(StreamWithoutDescriptor, IoFails) {
    NetRecordStream s(static_cast<FileDesc*>(nullptr), NetRecordStream::TRANSPORT_TCP);
    int x = 5;
    s.encode();
    // The result is not checked, since the value may merely be buffered; the missing descriptor
    // has to show when endofrecord flushes.
    s.route(x);
    EXPECT_FALSE(s.endofrecord(TRUE));
    EXPECT_EQ(s.get_fd(), -1);
}

}  // namespace
