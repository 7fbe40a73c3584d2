/*
 * Encodes and decodes values in XDR form and splits the byte stream into records made of marked
 * fragments. The route methods act on the current XDR operation and go through put_bytes and
 * get_bytes, which the XDR operation table also calls. Output collects in a buffer behind a
 * reserved mark, and endofrecord closes the record. Before a record is decoded skiprecord must be
 * called, after which get_bytes opens fragments as needed and stops at the record's end. In raw
 * mode the output is a growing buffer without marks.
 */
#include "zvapi/net/NetStream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "zvapi/core/Log.h"

int NetStream::route(short& v) {
    int i = v;
    // Shares the int's wire form; v is assigned only after success, so a failed decode leaves it
    // unchanged.
    if (!route(i)) return 0;
    v = static_cast<short>(i);
    return 1;
}

int NetStream::route(char& v) {
    int i = v;
    if (!route(i)) return 0;
    v = static_cast<char>(i);
    return 1;
}

int NetStream::route(bool& v) {
    int i = v ? 1 : 0;
    if (!route(i)) return 0;
    // Any nonzero number decodes as true, so 2 gives true.
    v = i != 0;
    return 1;
}

int NetStream::route_opaque(void* bytes, unsigned len) {
    static const char zeros[4] = {0, 0, 0, 0};
    char pad[4];
    // XDR pads opaque data to a multiple of four: a length of 5 needs 3 more bytes, and 8 needs
    // none. The length itself is not sent here; callers route it first.
    unsigned rest = (4 - (len & 3)) & 3;
    switch (xdr_.x_op) {
    case XDR_ENCODE:
        if (len && !put_bytes(static_cast<char*>(bytes), len)) return 0;
        return rest == 0 || put_bytes(zeros, rest);
    case XDR_DECODE:
        if (len && !get_bytes(static_cast<char*>(bytes), len)) return 0;
        return rest == 0 || get_bytes(pad, rest);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int NetStream::read_length(unsigned& len, unsigned max) {
    if (xdr_.x_op != XDR_DECODE) return 0;
    len = 0;
    // The limit is checked before a caller allocates or reads anything for this length.
    return get32(len) && len <= max;
}

// Memory follows the bytes that arrive, not the announced length: 150000 bytes are asked for as
// 65536, 65536 and 18928. grow returns the place for the next n bytes and may move its buffer, so
// each pointer is used only until the next call.
int NetStream::read_growing(unsigned len, const std::function<char*(unsigned)>& grow) {
    constexpr unsigned CHUNK = 64u << 10;
    unsigned left = len;
    while (left > 0) {
        unsigned n = left < CHUNK ? left : CHUNK;
        char* at = grow(n);
        if (!at || !get_bytes(at, n)) return 0;
        left -= n;
    }
    char pad[4];
    unsigned rest = (4 - (len & 3)) & 3;
    return rest == 0 || get_bytes(pad, rest);
}

// Adds to what out already holds. After a failed read out may have grown by part of the text, so
// the caller should not use it then.
int NetStream::append_string(std::string& out, unsigned max) {
    unsigned len = 0;
    if (!read_length(len, max)) return 0;
    return read_growing(len, [&out](unsigned n) {
        size_t at = out.size();
        out.resize(at + n);
        return out.data() + at;
    });
}

int NetStream::route(string& s) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        unsigned len = static_cast<unsigned>(s.str().size());
        if (!put32(len)) return 0;
        // Encoding only reads the bytes, which is why the const can be cast away. Five characters
        // take 4 + 5 + 3 = 12 bytes on the wire.
        return route_opaque(const_cast<char*>(s.str().data()), len);
    }
    case XDR_DECODE:
        return read_string(s.str());
    case XDR_FREE:
        s.clear();
        return 1;
    }
    return 0;
}

int NetStream::route_name(string& s) {
    // The tighter limit MAX_NAME applies to decoding only.
    if (xdr_.x_op != XDR_DECODE) return route(s);
    return read_string(s.str(), MAX_NAME);
}

int NetStream::route(char*& s) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        // A null pointer is sent as an empty string.
        string t(s ? s : "");
        return route(t);
    }
    case XDR_DECODE: {
        string t;
        if (!route(t)) return 0;
        // Freed only once the new text has arrived, so a failed read keeps the old value. s must
        // be null or come from malloc.
        std::free(s);
        s = strdupx(t.c_str());
        return s != nullptr;
    }
    case XDR_FREE:
        std::free(s);
        s = nullptr;
        return 1;
    }
    return 0;
}

int NetStream::route(datum& d) { return route(d, MAX_OPAQUE); }

int NetStream::route(datum& d, unsigned max) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        // A negative size would turn into a huge unsigned length.
        if (d.dsize < 0) return 0;
        unsigned len = static_cast<unsigned>(d.dsize);
        if (!put32(len)) return 0;
        return route_opaque(d.dptr, len);
    }
    case XDR_DECODE: {
        unsigned len = 0;
        if (!read_length(len, max)) return 0;
        // Straight into the malloc'd buffer, which doubles as bytes arrive
        // and never exceeds the length.
        char* p = static_cast<char*>(std::malloc(len ? (len < 4096u ? len : 4096u) : 1));
        size_t cap = len < 4096u ? len : 4096u, used = 0;
        bool ok = p && read_growing(len, [&](unsigned n) -> char* {
            if (used + n > cap) {
                // For 150000 bytes the capacity goes from 4096 to 65536, then 131072, and then to
                // 150000, where doubling would pass the length.
                size_t want = cap * 2 > used + n ? cap * 2 : used + n;
                if (want > len) want = len;
                char* q = static_cast<char*>(std::realloc(p, want));
                // A failed realloc leaves the old block valid; p still names it and is freed
                // below.
                if (!q) return nullptr;
                p = q;
                cap = want;
            }
            char* at = p + used;
            used += n;
            return at;
        });
        if (!ok) {
            std::free(p);
            return 0;
        }
        // The old buffer is given up only now, so a failed decode leaves d intact. An empty datum
        // still gets a non-null pointer, from the one-byte malloc.
        std::free(d.dptr);
        d.dptr = p;
        d.dsize = static_cast<int>(len);
        return 1;
    }
    case XDR_FREE:
        std::free(d.dptr);
        d.dptr = nullptr;
        d.dsize = 0;
        return 1;
    }
    return 0;
}

int NetStream::read_string(std::string& out, unsigned max) {
    unsigned len = 0;
    if (!read_length(len, max)) return 0;
    // The whole text and its padding in the buffer: taken from there.
    const unsigned padded = len + ((4 - (len & 3)) & 3);
    // Both tests are needed: the fragment may go on beyond the buffer, and the buffer may hold
    // bytes of later fragments. With a length of 5, five bytes are copied and eight are consumed.
    if (fbtbc_ >= static_cast<long>(padded) && static_cast<size_t>(in_boundry_ - in_finger_) >= padded) {
        out.assign(in_finger_, len);
        in_finger_ += padded;
        fbtbc_ -= padded;
        return 1;
    }
    // Gathered aside so that out changes only when the whole text and its padding were read.
    std::string tmp;
    int ok = read_growing(len, [&tmp](unsigned n) {
        size_t at = tmp.size();
        tmp.resize(at + n);
        return tmp.data() + at;
    });
    if (!ok) return 0;
    out = std::move(tmp);
    return 1;
}

// ---- record marking (after libtirpc's xdr_rec.c)

namespace {

constexpr uint32_t LAST_FRAG = 0x80000000u;
// The buffers grow to this size for a record that fills them many times.
constexpr size_t MAX_INPUT_BUFFER = 256u << 10;
constexpr int FILLS_BEFORE_GROWING = 16;

unsigned fix_buf_size(unsigned s) {
    // Sizes under 100 become 4000, and others round up to a multiple of four, so 4097 gives 4100.
    // Every buffer thus has room for a mark and some data.
    if (s < 100) s = 4000;
    return (s + 3) & ~3u;
}

// create_records stores a NetStream pointer in x_private, so the cast must name that same type.
NetStream* stream_of(XDR* x) { return static_cast<NetStream*>(x->x_private); }

bool_t ops_getlong(XDR* x, long* lp) {
    uint32_t w;
    if (!stream_of(x)->get_bytes(reinterpret_cast<char*>(&w), 4)) return FALSE;
    *lp = static_cast<long>(__builtin_bswap32(w));
    return TRUE;
}
bool_t ops_putlong(XDR* x, const long* lp) {
    uint32_t w = __builtin_bswap32(static_cast<uint32_t>(*lp));
    return stream_of(x)->put_bytes(reinterpret_cast<const char*>(&w), 4);
}
bool_t ops_getbytes(XDR* x, char* addr, u_int len) { return stream_of(x)->get_bytes(addr, len); }
bool_t ops_putbytes(XDR* x, const char* addr, u_int len) { return stream_of(x)->put_bytes(addr, len); }
u_int ops_getpostn(XDR*) { return static_cast<u_int>(-1); }
bool_t ops_setpostn(XDR*, u_int) { return FALSE; }
// Null tells XDR routines that no direct buffer access is available, and they use the get and put
// operations instead.
int32_t* ops_inline(XDR*, u_int) { return nullptr; }
// The buffers belong to the stream and are freed by its destructor.
void ops_destroy(XDR*) {}
bool_t ops_control(XDR*, int, void*) { return FALSE; }

using XdrOps = std::remove_cv_t<std::remove_reference_t<decltype(*XDR{}.x_ops)>>;
// Filled by position, so the order must match the XDR library's structure.
const XdrOps record_ops = {ops_getlong, ops_putlong, ops_getbytes, ops_putbytes, ops_getpostn,
                                   ops_setpostn, ops_inline,  ops_destroy,  ops_control};

}  // namespace

NetStream::~NetStream() {
    std::free(out_base_);
    // Only the stream's own buffer is freed; a window lent by input_window is never stored in
    // in_base_.
    std::free(in_base_);
}

// Expects a stream without an output buffer, since out_base_ is overwritten without being freed.
void NetStream::create_records(unsigned sendsize, unsigned recvsize) {
    sendsize_ = fix_buf_size(sendsize);
    out_base_ = static_cast<char*>(std::malloc(sendsize_));
    if (!out_base_) throw std::bad_alloc();
    frag_header_ = out_base_;
    // The first four bytes are kept free for the fragment's mark, whose length is known only when
    // the fragment is closed.
    out_finger_ = out_base_ + sizeof(uint32_t);
    out_boundry_ = out_base_ + sendsize_;
    frag_sent_ = false;
    in_size_ = fix_buf_size(recvsize);  // the buffer itself is made at the first read
    in_finger_ = in_boundry_ = nullptr;
    fbtbc_ = 0;
    // Together with fbtbc_ 0 this is the state at the end of a record: get_bytes fails until
    // skiprecord opens the next one.
    last_frag_ = true;
    between_records_ = false;
    xdr_.x_ops = &record_ops;
    xdr_.x_private = this;
    xdr_.x_op = XDR_ENCODE;
    have_xdr_ = true;
}

void NetStream::create_payload_output(size_t initial) {
    create_records(4096, 4096);
    // Replaces the record buffer that create_records made; the rest of its setup is kept.
    std::free(out_base_);
    if (initial < 64) initial = 64;
    out_base_ = static_cast<char*>(std::malloc(initial));
    if (!out_base_) throw std::bad_alloc();
    raw_ = true;
    frag_header_ = nullptr;
    out_finger_ = out_base_;
    out_boundry_ = out_base_ + initial;
}

bool NetStream::grow_payload(size_t more) {
    size_t used = payload_size(), cap = static_cast<size_t>(out_boundry_ - out_base_);
    // Doubles, or takes the exact need if that is larger: 60 of 64 bytes used and 100 more give
    // 160.
    size_t want = cap * 2 > used + more ? cap * 2 : used + more;
    char* p = static_cast<char*>(std::realloc(out_base_, want));
    if (!p) return false;
    // realloc may move the block, so all three pointers are rebuilt from the saved count. On
    // failure they still describe the old block.
    out_base_ = p;
    out_finger_ = p + used;
    out_boundry_ = p + want;
    return true;
}

bool NetStream::put32_slow(uint32_t u) {
    if (!out_base_) return false;
    if (raw_) {
        if (!grow_payload(4)) return false;
        uint32_t w = __builtin_bswap32(u);
        std::memcpy(out_finger_, &w, 4);
        out_finger_ += 4;
        return true;
    }
    // The buffer is full: it goes out as a fragment of the record.
    frag_sent_ = true;
    if (!flush_out(false)) return false;
    uint32_t w = __builtin_bswap32(u);
    // The flush has put the cursor just behind a new mark, and a buffer has at least 100 bytes, so
    // the word fits.
    std::memcpy(out_finger_, &w, 4);
    out_finger_ += 4;
    return true;
}

bool NetStream::put_bytes(const char* addr, unsigned len) {
    if (len > 0 && !out_base_) return false;
    if (raw_) {
        if (static_cast<size_t>(out_boundry_ - out_finger_) < len && !grow_payload(len)) return false;
        if (len) std::memcpy(out_finger_, addr, len);
        out_finger_ += len;
        return true;
    }
    while (len > 0) {
        size_t current = static_cast<size_t>(out_boundry_ - out_finger_);
        if (len < current) current = len;
        std::memmove(out_finger_, addr, current);
        out_finger_ += current;
        addr += current;
        len -= static_cast<unsigned>(current);
        // Flushed as soon as it is full, with the record still open. From a fresh 4096-byte
        // buffer, 5000 bytes send a fragment of 4092 and leave 908 buffered. frag_sent_ makes
        // endofrecord send the remainder too.
        if (out_finger_ == out_boundry_) {
            frag_sent_ = true;
            if (!flush_out(false)) return false;
        }
    }
    return true;
}

bool NetStream::flush_out(bool eor) {
    // The length leaves out the mark itself: 20 bytes ending a record give 0x80000014.
    uint32_t len = static_cast<uint32_t>(out_finger_ - frag_header_ - sizeof(uint32_t));
    uint32_t mark = __builtin_bswap32(len | (eor ? LAST_FRAG : 0));
    std::memcpy(frag_header_, &mark, sizeof mark);
    // Counted from the buffer's start, so finished records waiting ahead of this fragment go out
    // in the same write.
    int total = static_cast<int>(out_finger_ - out_base_);
    // A short write counts as failure, and the cursor is then not reset.
    if (write_output(out_base_, total) != total) return false;
    frag_header_ = out_base_;
    out_finger_ = out_base_ + sizeof(uint32_t);
    return true;
}

bool_t NetStream::endofrecord(bool_t flush) {
    if (!have_xdr_) return FALSE;
    // Raw output has no marks, so there is nothing to close or send.
    if (raw_) return TRUE;
    bool_t rc;
    // A record may wait in the buffer only if no part of it was sent and there is room for the
    // next mark and at least one byte.
    if (flush || frag_sent_ || out_finger_ + sizeof(uint32_t) >= out_boundry_) {
        frag_sent_ = false;
        rc = flush_out(true);
    } else {
        // The record stays in the buffer; the next one starts after it.
        uint32_t len = static_cast<uint32_t>(out_finger_ - frag_header_ - sizeof(uint32_t));
        uint32_t mark = __builtin_bswap32(len | LAST_FRAG);
        std::memcpy(frag_header_, &mark, sizeof mark);
        // After a first record of 20 bytes the next mark sits at offset 24 and its data starts at
        // 28.
        frag_header_ = out_finger_;
        out_finger_ += sizeof(uint32_t);
        rc = TRUE;
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

void NetStream::forget_input_window() {
    // Bytes in the stream's own buffer are left alone; only pointers into lent memory are dropped.
    if (!in_window_) return;
    in_window_ = false;
    in_finger_ = in_boundry_ = nullptr;
}

// Call only when the current input is used up, since the cursor is replaced and unread bytes would
// be lost.
bool NetStream::fill_input_buf() {
    if (!have_xdr_) return false;
    const char* p = nullptr;
    size_t n = 0;
    if (input_window(p, n) && n > 0) {
        in_window_ = true;
        in_finger_ = p;
        in_boundry_ = p + n;
        return true;
    }
    in_window_ = false;
    // A record that keeps the buffer filling gets a larger one (the bytes
    // have arrived: a length from the wire never sizes it).
    if (in_base_ && ++fills_ > FILLS_BEFORE_GROWING && in_size_ < MAX_INPUT_BUFFER) {
        size_t want = in_size_ * 4 < MAX_INPUT_BUFFER ? in_size_ * 4 : MAX_INPUT_BUFFER;
        // Nothing is copied because the old buffer has been consumed. If malloc fails, reading
        // goes on with the old one.
        if (char* b = static_cast<char*>(std::malloc(want))) {
            std::free(in_base_);
            in_base_ = b;
            in_size_ = want;
        }
        fills_ = 0;
    }
    if (!in_base_) {
        in_base_ = static_cast<char*>(std::malloc(in_size_));
        if (!in_base_) return false;
    }
    int len = read_input(in_base_, static_cast<int>(in_size_));
    if (len < 0) return false;
    in_finger_ = in_base_;
    in_boundry_ = in_base_ + len;
    return true;
}

// Works on raw input without regard to fragments, so a mark split between two fills is still read
// whole.
bool NetStream::get_input_bytes(char* addr, size_t len) {
    while (len > 0) {
        size_t current = static_cast<size_t>(in_boundry_ - in_finger_);
        if (current == 0) {
            if (!fill_input_buf()) return false;
            continue;
        }
        if (len < current) current = len;
        std::memmove(addr, in_finger_, current);
        in_finger_ += current;
        addr += current;
        len -= current;
    }
    return true;
}

bool NetStream::set_input_fragment() {
    uint32_t header;
    if (!get_input_bytes(reinterpret_cast<char*>(&header), sizeof header)) return false;
    header = __builtin_bswap32(header);
    last_frag_ = (header & LAST_FRAG) != 0;
    // The next record has now been opened, so take_unread_input must treat it as partly read.
    between_records_ = false;
    // A zero header (neither the last fragment nor any bytes) is refused.
    if (header == 0) return false;
    fbtbc_ = static_cast<long>(header & ~LAST_FRAG);
    return true;
}

bool NetStream::skip_input_bytes(long cnt) {
    while (cnt > 0) {
        size_t current = static_cast<size_t>(in_boundry_ - in_finger_);
        if (current == 0) {
            if (!fill_input_buf()) return false;
            continue;
        }
        if (static_cast<size_t>(cnt) < current) current = static_cast<size_t>(cnt);
        in_finger_ += current;
        cnt -= static_cast<long>(current);
    }
    return true;
}

bool NetStream::get_bytes(char* addr, unsigned len) {
    while (len > 0) {
        long current = fbtbc_;
        if (current == 0) {
            // Reads stay inside the record: asking for more than it holds fails and does not touch
            // the next one. addr may by then be partly filled.
            if (last_frag_) return false;
            if (!set_input_fragment()) return false;
            continue;
        }
        if (static_cast<long>(len) < current) current = static_cast<long>(len);
        if (!get_input_bytes(addr, static_cast<size_t>(current))) return false;
        addr += current;
        fbtbc_ -= current;
        len -= static_cast<unsigned>(current);
    }
    return true;
}

bool NetStream::get32_slow(uint32_t& u) {
    uint32_t w;
    if (!get_bytes(reinterpret_cast<char*>(&w), 4)) return false;
    u = __builtin_bswap32(w);
    return true;
}

bool_t NetStream::skiprecord() {
    if (!have_xdr_) return FALSE;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    fills_ = 0;
    // Discards the rest of the current record, fragment by fragment. On a new stream the loop does
    // not run. A second call with no read in between passes over the whole next record.
    while (fbtbc_ > 0 || !last_frag_) {
        if (!skip_input_bytes(fbtbc_)) return FALSE;
        fbtbc_ = 0;
        if (!last_frag_ && !set_input_fragment()) return FALSE;
    }
    // With no bytes left in the fragment, this makes the next get_bytes read a new mark.
    last_frag_ = false;
    between_records_ = true;
    return TRUE;
}

bool NetStream::take_unread_input(std::string& out) {
    if (!have_xdr_) return false;
    // An unfinished record is discarded first, so out receives only what follows it. Directly
    // after skiprecord no record is open, and between_records_ keeps the next one from being
    // skipped.
    if ((fbtbc_ > 0 || (!last_frag_ && !between_records_)) && !skiprecord()) return false;
    if (in_finger_ && in_boundry_ > in_finger_) out.append(in_finger_, static_cast<size_t>(in_boundry_ - in_finger_));
    // Marks the bytes as consumed, so they are not read here as well.
    in_finger_ = in_boundry_;
    return true;
}

// Passes over the rest of the current record; a failure on the way counts as the end.
bool NetStream::records_eof() {
    if (!have_xdr_) return true;
    while (fbtbc_ > 0 || !last_frag_) {
        if (!skip_input_bytes(fbtbc_)) return true;
        fbtbc_ = 0;
        if (!last_frag_ && !set_input_fragment()) return true;
    }
    // Looks only at bytes already buffered and does not read further, so true can also mean that
    // later records have not arrived yet.
    return in_finger_ == in_boundry_;
}
