// What decoding costs in memory per byte on the wire. Every heap allocation
// of this program is counted (live bytes and their peak): through the
// sanitizers' hooks in their builds, else by standing in for malloc.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"

namespace {
std::atomic<long long> live{0}, peak{0};

void note_alloc(size_t n) {
    long long now = live += static_cast<long long>(n);
    long long old = peak.load(std::memory_order_relaxed);
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
}
void note_free(size_t n) { live -= static_cast<long long>(n); }
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface (gcc ships no header for it).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}

namespace {
void on_malloc(const volatile void*, size_t n) { note_alloc(n); }
void on_free(const volatile void* p) { note_free(__sanitizer_get_allocated_size(p)); }
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}
void* calloc(size_t n, size_t k) {
    void* p = __libc_calloc(n, k);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}
void* realloc(void* old, size_t n) {
    size_t was = old ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p || n == 0) note_free(was);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}
void free(void* p) {
    if (p) note_free(malloc_usable_size(p));
    __libc_free(p);
}
}
#endif

namespace {

// The record-marked bytes of one element.
std::string wire_of(Element& e) {
    NetRecordStream w(XDR_ENCODE);
    EXPECT_TRUE(e.route(w) && w.endofrecord(TRUE));
    return w.memory_bytes();
}

struct Cost {
    double retained;  // bytes kept per wire byte
    double peak;      // most bytes live during the decode, per wire byte
};

Cost decode_cost(const std::string& bytes, Element*& out) {
    NetRecordStream r(bytes.data(), int(bytes.size()));
    EXPECT_TRUE(r.skiprecord());
    long long before = live.load();
    peak = before;
    out = nullptr;
    EXPECT_TRUE(Element::route_decode(r, out));
    double w = static_cast<double>(bytes.size());
    return {static_cast<double>(live.load() - before) / w, static_cast<double>(peak.load() - before) / w};
}

}  // namespace

// A string array costs at most about twice its wire size, kept and at its
// peak, whatever the length of its texts.
TEST(DecodeMemory, StringArrayWithinTwiceItsWireSize) {
    for (size_t len : {0u, 1u, 3u, 4u, 10u, 40u, 1000u, 300000u}) {
        SCOPED_TRACE(len);
        std::string text(len, 'x');
        size_t n = len >= 100000 ? 5 : len >= 1000 ? 2000 : 100000;
        std::unique_ptr<Element> sent;
        {
            std::vector<string> v(n, string(text));
            sent.reset(Element::allocate_array(v));
        }
        std::string bytes = wire_of(*sent);
        Element* e = nullptr;
        Cost c = decode_cost(bytes, e);
        std::unique_ptr<Element> got(e);
        ASSERT_TRUE(got);
        auto* a = dynamic_cast<StringArrayElement*>(got.get());
        ASSERT_TRUE(a);
        ASSERT_EQ(a->size(), int(n));
        size_t same = 0;
        a->for_each([&](std::string_view t) { same += t == text; });
        EXPECT_EQ(same, n);
        std::printf("string array of %zu texts of %zu bytes: %.2f bytes kept, %.2f at peak, per wire byte\n", n, len,
                    c.retained, c.peak);
        EXPECT_LE(c.retained, 2.0);
        EXPECT_LE(c.peak, 2.0);
    }
}

// A datum is read straight into its own buffer: no text on the side that
// holds a second copy.
TEST(DecodeMemory, DatumDecodedOnce) {
    std::string blob(4u << 20, '\0');
    for (size_t k = 0; k < blob.size(); k++) blob[k] = char(k * 13 + 1);
    std::string bytes;
    {
        NetRecordStream w(XDR_ENCODE);
        datum d{blob.data(), int(blob.size())};
        ASSERT_TRUE(w.route(d) && w.endofrecord(TRUE));
        bytes = w.memory_bytes();
    }
    NetRecordStream r(bytes.data(), int(bytes.size()));
    ASSERT_TRUE(r.skiprecord());
    long long before = live.load();
    peak = before;
    datum got;
    ASSERT_TRUE(r.route(got));
    // The datum's own buffer, and no second copy on the side: at its peak
    // (a growing buffer moved by realloc) well under twice the datum.
    EXPECT_LT(peak.load() - before, static_cast<long long>(blob.size()) * 7 / 4);
    EXPECT_LT(live.load() - before, static_cast<long long>(blob.size()) + 4096);
    ASSERT_EQ(got.dsize, int(blob.size()));
    EXPECT_EQ(0, memcmp(got.dptr, blob.data(), blob.size()));
    std::free(got.dptr);
}
