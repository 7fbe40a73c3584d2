/*
 * Stores a set of bits in 32-bit words that copies share through a reference-counted block.
 * Copying only takes a reference; a change goes through own(), which gives the set a block of its
 * own first. Sets still all clear may point at one static zero block that is never counted or
 * written. Bits past the size in the last word are kept clear by trim(), and counting, searching
 * and comparing whole words depend on that.
 */
#include "zvapi/core/BitVector.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
inline uint32_t mask(int bit) { return 1u << (bit % 32); }
}  // namespace

// The words come back uninitialised, so each caller fills or clears those it will use. The caller
// holds the single reference.
BitVector::Store* BitVector::make_store(int capacity) {
    void* p = ::operator new(sizeof(Store) + sizeof(uint32_t) * (size_t)capacity);
    Store* s = new (p) Store;
    s->refs.store(1, std::memory_order_relaxed);
    s->capacity = capacity;
    return s;
}

BitVector::Store* BitVector::zero_store() {
    // Zero-initialised (so in no page of the file): refs 0 and capacity 0.
    struct Zero {
        Store head;
        uint32_t words[ZeroBits / 32];
    };
    static Zero zero;
    // Readers reach the words right behind the header, so this block must be laid out like one
    // from make_store().
    static_assert(offsetof(Zero, words) == sizeof(Store));
    return &zero.head;
}

void BitVector::add_ref(Store* s) noexcept {
    // The zero block's count stays 0, so own() never finds it at 1 and never writes into it.
    // Relaxed order is enough because the source set already holds a reference.
    if (s && s != zero_store()) s->refs.fetch_add(1, std::memory_order_relaxed);
}

void BitVector::release(Store* s) noexcept {
    // The last holder must see what the others did with the block before deleting it, hence
    // acquire and release on the same step.
    if (s && s != zero_store() && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        s->~Store();
        ::operator delete(s);
    }
}

// Returns words this set alone may write, or null when it has no block. Pointers from data() taken
// earlier may be stale afterwards, since the block can be replaced.
uint32_t* BitVector::own() {
    if (!store_) return nullptr;
    // The only holder writes in place: every other one let go before
    // (acquire).
    if (store_->refs.load(std::memory_order_acquire) == 1) return store_->words();
    const int n = nwords();
    Store* mine = make_store(n);
    if (n > 0) {
        if (store_ == zero_store()) std::memset(mine->words(), 0, sizeof(uint32_t) * (size_t)n);
        else std::memcpy(mine->words(), store_->words(), sizeof(uint32_t) * (size_t)n);
    }
    // Let go only after the copy: if the other holders have left meanwhile, this frees the old
    // block.
    release(store_);
    store_ = mine;
    return mine->words();
}

// A size out of range is clamped to 0..MaxBits, and any non-zero value sets all the bits.
BitVector::BitVector(int size, int value) {
    resize(std::clamp(size, 0, MaxBits));
    if (value) set();
}

BitVector::~BitVector() { release(store_); }

BitVector::BitVector(const BitVector& o) : size_(o.size_), store_(o.store_) { add_ref(store_); }

BitVector::BitVector(BitVector&& o) noexcept : size_(o.size_), store_(o.store_) {
    o.size_ = 0;
    o.store_ = nullptr;
}

BitVector& BitVector::operator=(const BitVector& o) {
    // Sets sharing a block may still differ in size, so the size is copied below even when the
    // block stays.
    if (store_ != o.store_) {
        add_ref(o.store_);
        release(store_);
        store_ = o.store_;
    }
    size_ = o.size_;
    return *this;
}

BitVector& BitVector::operator=(BitVector&& o) noexcept {
    if (this != &o) {
        release(store_);
        store_ = o.store_;
        size_ = o.size_;
        o.store_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

// Returns 0 and changes nothing when n is out of range, otherwise 1. Shrinking keeps the block, so
// words past the new size may hold old bits until growth clears them.
int BitVector::resize_words(int n) {
    if (n < 0 || n > MaxBits) return 0;
    const int have = nwords();
    const int want = words_for(n);
    if (want > have) {
        Store* const zero = zero_store();
        if ((!store_ || store_ == zero) && n <= ZeroBits) {
            // No bit was ever set: the words stay the shared zero ones.
            store_ = zero;
            size_ = n;
            return 1;
        }
        // New words are clear. The room grows by half at least, so that a
        // set growing bit by bit does not copy itself at every word.
        if (!store_ || store_->capacity < want || store_->refs.load(std::memory_order_acquire) != 1) {
            // Growing from 10 full words to 11 makes room for 15; a block replaced only because it
            // is shared gets just the words wanted.
            const int room =
                store_ && store_ != zero && store_->capacity < want ? std::max(want, have + have / 2) : want;
            Store* grown = make_store(room);
            if (have > 0) std::memcpy(grown->words(), store_->words(), sizeof(uint32_t) * (size_t)have);
            release(store_);
            store_ = grown;
        }
        std::memset(store_->words() + have, 0, sizeof(uint32_t) * (size_t)(want - have));
    }
    // The bits past the old size are clear already: only shrinking trims.
    const bool shrinks = n < size_;
    size_ = n;
    if (shrinks) trim();
    return 1;
}

// Leaves the set with an unshared block of at least this room. The size does not change, and a
// smaller request never cuts off words in use.
void BitVector::reserve(int bits) {
    const int want = words_for(std::clamp(bits, 0, MaxBits));
    if (store_ && store_ != zero_store() && store_->capacity >= want &&
        store_->refs.load(std::memory_order_acquire) == 1)
        return;
    const int have = nwords();
    Store* mine = make_store(std::max(want, have));
    if (have > 0) {
        if (store_ == zero_store()) std::memset(mine->words(), 0, sizeof(uint32_t) * (size_t)have);
        else std::memcpy(mine->words(), store_->words(), sizeof(uint32_t) * (size_t)have);
    }
    release(store_);
    store_ = mine;
}

void BitVector::trim() {
    if (size_ % 32 == 0 || !store_) return;
    const int last = nwords() - 1;
    // For 40 bits the last word is word 1 and keep is 0xff, its low 8 bits.
    const uint32_t keep = (1u << (size_ % 32)) - 1;
    // Looks before calling own(), so a shared block is not copied when there is nothing to clear.
    if (store_->words()[last] & ~keep) own()[last] &= keep;
}

// Makes the bit writable where it can: a set whose grows() answers true widens to bit + 1, so bit
// 40 in a set of 10 gives size 41. Negative bits and those from MaxBits on are refused.
bool BitVector::reach(int bit) {
    if (bit >= 0 && bit < size_) return true;
    if (!grows() || bit < 0 || bit >= MaxBits) return false;
    return resize(bit + 1) == 1;
}

int BitVector::set_other(int bit) {
    if (!reach(bit)) return 0;
    own()[bit / 32] |= mask(bit);
    return 1;
}

void BitVector::reset(int bit) {
    // A bit already clear is left alone, which spares a shared block the copy.
    if (bit >= 0 && bit < size_ && (data()[bit / 32] & mask(bit))) own()[bit / 32] &= ~mask(bit);
}

void BitVector::flip(int bit) {
    if (reach(bit)) own()[bit / 32] ^= mask(bit);
}


void BitVector::set() {
    const int n = nwords();
    if (n == 0) return;
    uint32_t* w = own();
    std::fill(w, w + n, ~0u);
    // The fill also set the bits past the size in the last word.
    trim();
}

void BitVector::reset() {
    if (!any()) return;
    uint32_t* w = own();
    std::fill(w, w + nwords(), 0u);
}

namespace {
// Bits set in a 64-bit word, in registers: the build targets processors
// without a bit-count instruction, where std::popcount calls the compiler's
// library once per word.
inline int ones64(uint64_t x) {
    // Counts gather in pairs, then in groups of four bits, then in bytes; the multiplication adds
    // all eight bytes into the top one, where the largest sum, 64, fits.
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int)((x * 0x0101010101010101ull) >> 56);
}
}  // namespace

int BitVector::count() const {
    const uint32_t* w = data();
    const size_t words = (size_t)nwords();
    int n = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Four words at a time: the bytes' counts (8 at most) add up over 31
    // steps within a byte, then the bytes are summed at once.
    const __m128i k1 = _mm_set1_epi8(0x55), k2 = _mm_set1_epi8(0x33), k4 = _mm_set1_epi8(0x0f);
    while (i + 4 <= words) {
        // A byte gains at most 8 a step, so 31 steps reach 248 and cannot overflow. With 130 words
        // the batches end at 124 and 128, and the loop below takes the last two.
        const size_t end = std::min(words - words % 4, i + 4 * 31);
        __m128i sums = _mm_setzero_si128();
        for (; i < end; i += 4) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
            x = _mm_sub_epi64(x, _mm_and_si128(_mm_srli_epi64(x, 1), k1));
            x = _mm_add_epi64(_mm_and_si128(x, k2), _mm_and_si128(_mm_srli_epi64(x, 2), k2));
            sums = _mm_add_epi8(sums, _mm_and_si128(_mm_add_epi64(x, _mm_srli_epi64(x, 4)), k4));
        }
        // Adds up the bytes of each 8-byte half, leaving two sums to be joined.
        sums = _mm_sad_epu8(sums, _mm_setzero_si128());
        n += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; i + 1 < words; i += 2) n += ones64((uint64_t)w[i] | ((uint64_t)w[i + 1] << 32));
    if (i < words) n += ones64(w[i]);
    return n;
}

bool BitVector::any() const {
    const uint32_t* w = data();
    return std::any_of(w, w + nwords(), [](uint32_t x) { return x != 0; });
}

int BitVector::first() const { return next(-1); }

// The first set bit after the given one, or -1; a negative bit starts at 0. From 33 the search
// begins at bit 34: word 1 with its two low bits masked off.
int BitVector::next(int bit) const {
    int from = bit < 0 ? 0 : bit + 1;
    if (from >= size_) return -1;
    const uint32_t* words = data();
    const size_t n = (size_t)nwords();
    size_t w = from / 32;
    uint32_t word = words[w] & (~0u << (from % 32));
    for (;;) {
        if (word) return static_cast<int>(w * 32) + std::countr_zero(word);
        if (++w >= n) return -1;
        word = words[w];
    }
}

// With 0x10 as the highest non-zero word, at index 1, there are 27 leading zeros, giving 32 + 31 -
// 27 = 36.
int BitVector::last() const {
    const uint32_t* words = data();
    for (size_t w = (size_t)nwords(); w-- > 0;)
        if (words[w]) return static_cast<int>(w * 32) + 31 - std::countl_zero(words[w]);
    return -1;
}

// The binary operations read the other set through a copy of it: it may
// share its words with this one, which become this set's own first.
BitVector& BitVector::operator|=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    const size_t n = (size_t)o.nwords();
    if (n == 0) return *this;
    const BitVector other(o);
    const uint32_t* b = other.data();
    uint32_t* w = own();
    for (size_t i = 0; i < n; ++i) w[i] |= b[i];
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& o) {
    // The result takes the larger size, as with the other operators.
    if (o.size_ > size_) resize(o.size_);
    const size_t n = (size_t)nwords();
    if (n == 0) return *this;
    const BitVector other(o);
    const uint32_t* b = other.data();
    const size_t m = (size_t)other.nwords();
    uint32_t* w = own();
    // Words the other set lacks count as zero: 96 bits and-ed with 40 leave word 2 clear.
    for (size_t i = 0; i < n; ++i) w[i] &= i < m ? b[i] : 0u;
    return *this;
}

BitVector& BitVector::operator^=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    const size_t n = (size_t)o.nwords();
    if (n == 0) return *this;
    const BitVector other(o);
    const uint32_t* b = other.data();
    uint32_t* w = own();
    for (size_t i = 0; i < n; ++i) w[i] ^= b[i];
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& o) {
    if (o.size_ > size_) resize(o.size_);
    const size_t n = (size_t)o.nwords();
    if (n == 0) return *this;
    const BitVector other(o);
    const uint32_t* b = other.data();
    uint32_t* w = own();
    for (size_t i = 0; i < n; ++i) w[i] &= ~b[i];
    return *this;
}

BitVector BitVector::operator~() const {
    BitVector r(*this);
    const int n = r.nwords();
    if (n == 0) return r;
    uint32_t* w = r.own();
    for (int i = 0; i < n; ++i) w[i] = ~w[i];
    // Inverting also set the unused bits of the last word.
    r.trim();
    return r;
}

// Compares members, not sizes: sets of 10 and 100 bits holding the same bits are equal, missing
// words reading as zero.
bool BitVector::operator==(const BitVector& o) const {
    const uint32_t* a = data();
    const uint32_t* b = o.data();
    const size_t na = (size_t)nwords(), nb = (size_t)o.nwords();
    const size_t n = std::max(na, nb);
    for (size_t w = 0; w < n; ++w) {
        uint32_t x = w < na ? a[w] : 0u;
        uint32_t y = w < nb ? b[w] : 0u;
        if (x != y) return false;
    }
    return true;
}

bool BitVector::intersects(const BitVector& o) const {
    const uint32_t* a = data();
    const uint32_t* b = o.data();
    const size_t n = std::min((size_t)nwords(), (size_t)o.nwords());
    for (size_t w = 0; w < n; ++w)
        if (a[w] & b[w]) return true;
    return false;
}

// True when no bit of the other set is missing here, so an empty set is contained in every set.
bool BitVector::contains(const BitVector& o) const {
    const uint32_t* a = data();
    const uint32_t* b = o.data();
    const size_t na = (size_t)nwords(), nb = (size_t)o.nwords();
    for (size_t w = 0; w < nb; ++w) {
        uint32_t mine = w < na ? a[w] : 0u;
        if (b[w] & ~mine) return false;
    }
    return true;
}

// Writes runs in ascending order: bits 0, 1, 2 and 5 give "0-2,5", and an empty set gives an empty
// text.
string BitVector::to_string() const {
    std::string out;
    for (int b = first(); b >= 0;) {
        int end = b;
        while (test(end + 1)) ++end;
        if (!out.empty()) out += ',';
        out += std::to_string(b);
        if (end > b) out += '-' + std::to_string(end);
        b = next(end);
    }
    return string(std::move(out));
}

// Reads the form to_string() writes, with blanks allowed around numbers, and replaces the members.
// The whole text is parsed before anything changes, so a false answer leaves the set as it was.
bool BitVector::from_string(const char* text) {
    if (!text) return false;
    std::vector<std::pair<int, int>> runs;
    const char* p = text;
    auto blanks = [&p] { while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p; };
    auto number = [&p](int& v) {
        // strtol would itself accept a sign or leading blanks, so a digit is required first.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        errno = 0;
        char* end;
        long n = std::strtol(p, &end, 10);
        if (errno || n >= MaxBits) return false;
        v = static_cast<int>(n);
        p = end;
        return true;
    };
    blanks();
    while (*p) {
        int lo, hi;
        if (!number(lo)) return false;
        hi = lo;
        blanks();
        if (*p == '-') {
            ++p;
            blanks();
            if (!number(hi) || hi < lo) return false;
            blanks();
        }
        runs.emplace_back(lo, hi);
        if (*p == ',') {
            ++p;
            blanks();
            // A comma must be followed by another run, so "1," is refused.
            if (!*p) return false;
        } else if (*p) {
            return false;
        }
    }
    // The size never shrinks here, and it grows to fit the highest bit even where grows() is
    // false.
    int top = size_;
    for (auto& r : runs) top = std::max(top, r.second + 1);
    resize(top);
    reset();
    // Blank text is valid and leaves the set empty at its old size.
    if (runs.empty()) return true;
    uint32_t* w = own();
    for (auto& r : runs)
        for (int b = r.first; b <= r.second; ++b) w[b / 32] |= mask(b);
    return true;
}

// Replaces size and contents together. The word count must match the size exactly, otherwise 0 is
// returned and the set is unchanged.
int BitVector::set_words(int size, const uint32_t* words, int nwords) {
    if (size < 0 || size > MaxBits || nwords != words_for(size) || (nwords > 0 && !words)) return 0;
    resize(size);
    if (nwords > 0) std::memcpy(own(), words, sizeof(uint32_t) * (size_t)nwords);
    // The given last word may carry bits past the size.
    trim();
    return 1;
}
