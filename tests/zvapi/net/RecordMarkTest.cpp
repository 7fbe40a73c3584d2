// The stream's own record marking against libtirpc's xdrrec, which it
// replaced: the same calls must give the same bytes (fragments and marks
// included) and the same results, and the same input must read the same,
// for random sequences of calls, buffer sizes, fragmentations, broken
// records and failing transports.
#include <gtest/gtest.h>

#include <rpc/xdr.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetStream.h"

namespace {

// The transport of both sides: writes go to `out` until `fail_after` bytes
// were written (then every write fails); reads come from `in` in chunks of
// at most `chunk` bytes (a fixed pseudo-random sequence of sizes).
struct Transport {
    // Holds only the writes that were accepted, in order, so comparing the `out` of two transports
    // compares the bytes each stream has let go of so far.
    std::string out;
    size_t fail_after = SIZE_MAX;
    std::string in;
    size_t pos = 0;
    // A successful read draws one number from this generator, so two transports with the same seed
    // hand out the same chunk limits as long as their streams read in step.
    std::mt19937 chunks;
    int max_chunk = 100;

    int write(const void* p, int n) {
        // A write that would cross the limit is refused whole and leaves `out` as it was: with a
        // limit of 100 and 90 bytes written, 20 more return -1 and none of them is kept.
        if (out.size() + static_cast<size_t>(n) > fail_after) return -1;
        out.append(static_cast<const char*>(p), static_cast<size_t>(n));
        return n;
    }
    int read(void* p, int n) {
        // The end of the input is reported as a failed read, -1, and not as a read of 0 bytes.
        if (pos >= in.size()) return -1;
        size_t k = 1 + chunks() % static_cast<unsigned>(max_chunk);
        k = std::min({k, static_cast<size_t>(n), in.size() - pos});
        std::memcpy(p, in.data() + pos, k);
        pos += k;
        return static_cast<int>(k);
    }
};

// libtirpc's record stream.
struct Reference {
    XDR x{};
    Transport t;
    Reference(unsigned send, unsigned recv) {
        // libtirpc keeps `this` as the handle it passes to the two callbacks, which cast it back
        // to reach `t`; the object must therefore stay where it was built.
        xdrrec_create(&x, send, recv, reinterpret_cast<char*>(this), &Reference::readit, &Reference::writeit);
    }
    ~Reference() { xdr_destroy(&x); }
    static int readit(void* self, void* buf, int n) { return static_cast<Reference*>(self)->t.read(buf, n); }
    static int writeit(void* self, void* buf, int n) { return static_cast<Reference*>(self)->t.write(buf, n); }
    bool opaque(char* p, unsigned len) {
        static const char zeros[4] = {0, 0, 0, 0};
        char pad[4];
        // Bytes missing to a multiple of four: a length of 5 gives 4 - 1 = 3, while a length of 8
        // gives 4, which the outer mask turns into 0.
        unsigned rest = (4 - (len & 3)) & 3;
        if (x.x_op == XDR_ENCODE)
            return (len == 0 || XDR_PUTBYTES(&x, p, len)) && (rest == 0 || XDR_PUTBYTES(&x, zeros, rest));
        return (len == 0 || XDR_GETBYTES(&x, p, len)) && (rest == 0 || XDR_GETBYTES(&x, pad, rest));
    }
};

// The stream under test over the same kind of transport.
class Probe : public NetStream {
public:
    Transport t;
    Probe(unsigned send, unsigned recv) { create_records(send, recv); }
    bool eof() { return records_eof(); }

protected:
    int read_input(void* buf, int n) override { return t.read(buf, n); }
    int write_output(const void* buf, int n) override { return t.write(buf, n); }
};

// libtirpc replaces a buffer size under 100 by a default and rounds others up to a multiple of
// four: 0 and 8 take the first path, 100 sits on the edge, and 101 needs the rounding.
const unsigned kSizes[] = {0, 8, 100, 101, 400, 4096};

std::string random_bytes(std::mt19937& g, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

TEST(RecordMarks, EncodingGivesLibtirpcsBytes) {
    for (unsigned seed = 0; seed < 600; seed++) {
        std::mt19937 g(seed);
        unsigned send = kSizes[seed % 6];
        Reference ref(send, 4096);
        Probe mine(send, 4096);
        ref.x.x_op = XDR_ENCODE;
        mine.encode();
        // Seeds 3, 10, 17 and so on get a transport that starts refusing writes somewhere below
        // 20000 bytes. As 7 and 6 share no factor, the failing runs meet each of the buffer sizes.
        if (seed % 7 == 3) ref.t.fail_after = mine.t.fail_after = g() % 20000;
        int ops = 1 + static_cast<int>(g() % 300);
        for (int k = 0; k < ops; k++) {
            int a = 0, b = 0;
            switch (g() % 8) {
            case 0: {
                int v = static_cast<int>(g());
                a = xdr_int(&ref.x, &v);
                b = mine.route(v);
                break;
            }
            case 1: {
                int64_t v = (static_cast<int64_t>(g()) << 32) | g();
                a = xdr_int64_t(&ref.x, &v);
                b = mine.route(v);
                break;
            }
            case 2: {
                // Random bits can form a NaN or an infinity, so the double is filled bytewise, and
                // what counts is that its bits reach the wire unchanged.
                uint64_t bits = (static_cast<uint64_t>(g()) << 32) | g();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                double w = v;
                a = xdr_double(&ref.x, &v);
                b = mine.route(w);
                break;
            }
            case 3: {
                // About a third of the blocks may run to 8999 bytes, more than the largest send
                // buffer here, so that one call has to spill over several fragments.
                std::string bytes = random_bytes(g, g() % 3 == 0 ? g() % 9000 : g() % 40);
                a = ref.opaque(bytes.data(), static_cast<unsigned>(bytes.size()));
                b = mine.route_opaque(bytes.data(), static_cast<unsigned>(bytes.size()));
                break;
            }
            case 4: {
                // These bytes go out without padding, so whatever is routed next can start off a
                // four-byte boundary and straddle the end of the buffer.
                std::string bytes = random_bytes(g, g() % 50);
                a = XDR_PUTBYTES(&ref.x, bytes.data(), static_cast<u_int>(bytes.size()));
                b = mine.put_bytes(bytes.data(), static_cast<unsigned>(bytes.size()));
                break;
            }
            case 5: {
                std::string text = random_bytes(g, g() % 30);
                u_int len = static_cast<u_int>(text.size());
                a = xdr_u_int(&ref.x, &len) && ref.opaque(text.data(), len);
                // The random text may contain zero bytes, so the string is built from the
                // std::string with its length; a plain C pointer would stop at the first zero.
                string s(text);
                b = mine.route(s);
                break;
            }
            default: {
                // Without the flush flag a finished record may wait in the buffer and leave
                // together with later ones; both sides must agree on when that happens.
                bool_t flush = g() % 2;
                a = xdrrec_endofrecord(&ref.x, flush);
                b = mine.endofrecord(flush);
                break;
            }
            }
            // Only success or failure is compared, since two implementations may use different
            // nonzero values for success.
            ASSERT_EQ(a != 0, b != 0) << "seed " << seed << " op " << k;
            // Comparing after each call, and not just at the end, also checks the moment at which
            // a full buffer is written out.
            ASSERT_EQ(ref.t.out, mine.t.out) << "seed " << seed << " op " << k;
        }
        ASSERT_EQ(xdrrec_endofrecord(&ref.x, TRUE) != 0, mine.endofrecord(TRUE) != 0) << "seed " << seed;
        ASSERT_EQ(ref.t.out, mine.t.out) << "seed " << seed;
    }
}

// Records of random fragments (now and then a zero header, or the input
// cut short); words biased to small values so that lengths are often sane.
std::string random_input(std::mt19937& g) {
    std::string in;
    auto word = [&](uint32_t v) {
        // Headers and words are big-endian on the wire; the swap assumes a little-endian host.
        uint32_t w = __builtin_bswap32(v);
        in.append(reinterpret_cast<const char*>(&w), 4);
    };
    int records = 1 + static_cast<int>(g() % 5);
    for (int r = 0; r < records; r++) {
        int frags = 1 + static_cast<int>(g() % 4);
        for (int f = 0; f < frags; f++) {
            if (g() % 40 == 0) word(0);
            // One fragment in five is empty; of the others a quarter may reach 4999 bytes and the
            // rest stay below 24.
            uint32_t len = g() % 5 == 0 ? 0 : (g() % 4 == 0 ? g() % 5000 : g() % 24);
            // The top bit marks the last fragment of a record: a last one of 12 bytes gets
            // 0x8000000c. An empty fragment that is not the last gets a header of 0, just like the
            // one inserted above.
            word(len | (f == frags - 1 ? 0x80000000u : 0));
            for (uint32_t k = 0; k < len; k++) in += static_cast<char>(g() % 3 == 0 ? g() : g() % 8);
        }
    }
    if (g() % 5 == 0 && !in.empty()) in.resize(g() % in.size());
    return in;
}

TEST(RecordMarks, DecodingReadsAsLibtirpc) {
    for (unsigned seed = 0; seed < 2000; seed++) {
        std::mt19937 g(seed);
        std::string input = random_input(g);
        Reference ref(4096, 4096);
        Probe mine(4096, 4096);
        ref.t.in = mine.t.in = input;
        // Both transports must split the input alike, or a difference in results could come from
        // the chunks and not from the streams.
        ref.t.chunks.seed(seed);
        mine.t.chunks.seed(seed);
        ref.x.x_op = XDR_DECODE;
        mine.decode();
        int ops = 1 + static_cast<int>(g() % 60);
        for (int k = 0; k < ops; k++) {
            int op = static_cast<int>(g() % 9);
            int a = 0, b = 0;
            std::string va, vb;
            switch (op) {
            case 0: {
                int x = 7, y = 7;
                a = xdr_int(&ref.x, &x);
                b = mine.route(y);
                // Values are compared only when both reads succeeded; what a failed read leaves in
                // its variable is not part of the check.
                if (a && b) {
                    ASSERT_EQ(x, y) << "seed " << seed << " op " << k;
                }
                break;
            }
            case 1: {
                int64_t x = 7, y = 7;
                a = xdr_int64_t(&ref.x, &x);
                b = mine.route(y);
                if (a && b) {
                    ASSERT_EQ(x, y) << "seed " << seed << " op " << k;
                }
                break;
            }
            case 2: {
                double x = 0, y = 0;
                a = xdr_double(&ref.x, &x);
                b = mine.route(y);
                if (a && b) {
                    // The bytes are compared because a NaN is not equal to itself, which would
                    // fail the test for identical values.
                    ASSERT_EQ(0, std::memcmp(&x, &y, sizeof x)) << "seed " << seed << " op " << k;
                }
                break;
            }
            case 3: {
                unsigned len = g() % 40;
                va.assign(len, '\0');
                vb.assign(len, '\0');
                a = len == 0 || XDR_GETBYTES(&ref.x, va.data(), len);
                b = mine.get_bytes(vb.data(), len);
                break;
            }
            case 4: {
                unsigned len = g() % 30;
                va.assign(len, '\0');
                vb.assign(len, '\0');
                a = ref.opaque(va.data(), len);
                b = mine.route_opaque(vb.data(), len);
                break;
            }
            case 5: {
                u_int len = 0;
                // The limit that the stream puts on a string is applied by hand on libtirpc's
                // side. It also keeps a random length word from making `va` grow to gigabytes.
                a = xdr_u_int(&ref.x, &len) && len <= NetStream::MAX_STRING;
                if (a) {
                    va.assign(len, '\0');
                    a = ref.opaque(va.data(), len);
                }
                string s("before");
                b = mine.route(s);
                if (b) vb = s.str();
                break;
            }
            case 6:
                a = xdrrec_skiprecord(&ref.x);
                b = mine.skiprecord();
                break;
            case 7:
                a = xdrrec_eof(&ref.x);
                b = mine.eof();
                break;
            default: {
                datum d;
                u_int len = 0;
                a = xdr_u_int(&ref.x, &len) && len <= 64;
                if (a) {
                    va.assign(len, '\0');
                    a = ref.opaque(va.data(), len);
                }
                b = mine.route(d, 64);
                if (b) vb.assign(d.dptr, static_cast<size_t>(d.dsize));
                // This runs after a failed route as well, so `dptr` has to be null or memory from
                // malloc on both outcomes.
                std::free(d.dptr);
                break;
            }
            }
            ASSERT_EQ(a != 0, b != 0) << "seed " << seed << " op " << k << " (" << op << ")";
            if (a && b) {
                ASSERT_EQ(va, vb) << "seed " << seed << " op " << k;
            }
        }
    }
}

// A memory stream reads its bytes in place: the same as libtirpc reading
// them through its buffer, records, fragments and all.
TEST(RecordMarks, MemoryInputInPlaceReadsAsLibtirpc) {
    for (unsigned seed = 0; seed < 500; seed++) {
        // The offset gives inputs other than those of the decoding test, whose seeds end at 1999.
        std::mt19937 g(seed + 10000);
        std::string input = random_input(g);
        Reference ref(4096, 4096);
        ref.t.in = input;
        ref.t.max_chunk = 4096;
        ref.x.x_op = XDR_DECODE;
        // The stream reads straight from `input`, which must stay alive and unchanged until the
        // last call on `mine`.
        NetRecordStream mine(input.data(), static_cast<int>(input.size()));
        mine.decode();
        for (int k = 0; k < 80; k++) {
            int a, b;
            if (g() % 6 == 0) {
                a = xdrrec_skiprecord(&ref.x);
                b = mine.skiprecord();
            } else {
                int x = 0, y = 0;
                a = xdr_int(&ref.x, &x);
                b = mine.route(y);
                if (a && b) {
                    ASSERT_EQ(x, y) << "seed " << seed << " op " << k;
                }
            }
            ASSERT_EQ(a != 0, b != 0) << "seed " << seed << " op " << k;
        }
    }
}

// A long record makes the input buffer grow; what is read stays the same.
TEST(RecordMarks, LongRecordThroughAGrowingBuffer) {
    Probe w(4096, 4096);
    w.encode();
    std::vector<int> sent;
    for (int k = 0; k < 300000; k++) {
        int v = k * 7 - 5;
        sent.push_back(v);
        ASSERT_TRUE(w.route(v));
    }
    // The record holds 300000 words, 1200000 bytes, against buffers created with 4096.
    ASSERT_TRUE(w.endofrecord(TRUE));
    int tail = 99;
    ASSERT_TRUE(w.route(tail) && w.endofrecord(TRUE));
    Probe r(4096, 4096);
    r.t.in = w.t.out;
    // A single read may now deliver up to 1 MiB if the stream asks for that much, where the
    // default limit of 100 would feed it in tiny pieces.
    r.t.max_chunk = 1 << 20;
    r.decode();
    ASSERT_TRUE(r.skiprecord());
    for (int v : sent) {
        int got = 0;
        ASSERT_TRUE(r.route(got));
        ASSERT_EQ(got, v);
    }
    int more = 0;
    // The word 99 already follows in the input, but it belongs to the next record and must stay
    // out of reach until skiprecord moves on.
    EXPECT_FALSE(r.route(more));
    ASSERT_TRUE(r.skiprecord() && r.route(more));
    EXPECT_EQ(more, 99);
}

// The XDR handle runs libtirpc's routines over the stream's records.
TEST(RecordMarks, XdrHandleWorksWithLibtirpcRoutines) {
    NetRecordStream w(XDR_ENCODE);
    u_int v = 0xdeadbeef;
    bool_t b = TRUE;
    // The record must be ended before its bytes are taken, because the mark in front carries the
    // final length.
    ASSERT_TRUE(xdr_u_int(w.xdrs(), &v) && xdr_bool(w.xdrs(), &b) && w.endofrecord(TRUE));
    NetRecordStream r(w.memory_bytes().data(), static_cast<int>(w.memory_bytes().size()));
    ASSERT_TRUE(r.skiprecord());
    u_int v2 = 0;
    bool_t b2 = FALSE;
    ASSERT_TRUE(xdr_u_int(r.xdrs(), &v2) && xdr_bool(r.xdrs(), &b2));
    EXPECT_EQ(v2, v);
    EXPECT_EQ(b2, TRUE);
}

}  // namespace
