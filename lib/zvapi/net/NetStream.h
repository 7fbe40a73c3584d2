// XDR stream base: scalar, text and opaque routing in the stream's
// direction, and the record marks.
//
// The record marking (RFC 5531) is the stream's own, written after
// libtirpc's xdrrec and producing the same bytes from the same calls: the
// output is cut into fragments of the send buffer's size less its 4-byte
// header (a full buffer is sent when the next integer does not fit, and at
// once when bytes fill it), endofrecord ends the record's last fragment and
// sends it when asked (or when the record already sent a fragment, or the
// buffer has no room for another header); the input is read fragment by
// fragment, a zero fragment header breaking the record. The scalars and
// texts are read and written straight in the buffer when they fit in it
// (the common case, inline), else through the general path.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <rpc/xdr.h>

#include "zvapi/core/String.h"

// An opaque byte buffer (malloc'd bytes and their length).
struct datum {
    char* dptr = nullptr;
    int dsize = 0;
};

// The 64-bit XDR integer routine (XDR hyper, 8 bytes).
inline bool_t zv_linux_xdr_int64_t(XDR* x, int64_t* v) { return xdr_int64_t(x, v); }

class NetStream {
public:
    // Largest text and opaque buffer a decoder accepts.
    static constexpr unsigned MAX_STRING = 16u << 20;
    static constexpr unsigned MAX_OPAQUE = 256u << 20;
    // Largest name or id a decoder takes (machine and host names, step and
    // job ids, user, group and class names): docs/protocol.md.
    static constexpr unsigned MAX_NAME = 1024;

    NetStream() = default;
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // An XDR handle over the stream's records (its operations are the
    // stream's own), for XDR routines of the C library.
    XDR* xdrs() { return &xdr_; }
    enum xdr_op xdr_op() const { return xdr_.x_op; }
    void set_op(enum xdr_op op) { xdr_.x_op = op; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }

    // Each returns nonzero on success, 0 on failure. In the free direction
    // the scalar routes do nothing; texts and buffers are released.
    int route(int& v) {
        switch (xdr_.x_op) {
        case XDR_DECODE: {
            uint32_t u;
            if (!get32(u)) return 0;
            v = static_cast<int>(u);
            return 1;
        }
        case XDR_ENCODE: return put32(static_cast<uint32_t>(v));
        case XDR_FREE: return 1;
        }
        return 0;
    }
    int route(unsigned& v) {
        switch (xdr_.x_op) {
        case XDR_DECODE: return get32(v);
        case XDR_ENCODE: return put32(v);
        case XDR_FREE: return 1;
        }
        return 0;
    }
    // 64-bit integers and reals: the high word first (XDR hyper, double).
    int route(int64_t& v) {
        uint64_t u = static_cast<uint64_t>(v);
        if (!route64(u)) return 0;
        v = static_cast<int64_t>(u);
        return 1;
    }
    int route(uint64_t& v) { return route64(v); }
    int route(short& v);
    int route(char& v);
    int route(bool& v);
    int route(double& v) {
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        if (!route64(u)) return 0;
        std::memcpy(&v, &u, sizeof u);
        return 1;
    }
    int route(string& s);
    // A name or an id: decoding refuses one longer than MAX_NAME.
    int route_name(string& s);
    // A malloc'd C text; decoding replaces (and frees) what it held.
    int route(char*& s);
    // An opaque buffer; decoding allocates it (freeing the old bytes).
    int route(datum& d);
    // The same, decoding refuses a length above `max`.
    int route(datum& d, unsigned max);
    int route(datum* d) { return d ? route(*d) : 0; }
    // XDR fixed-length opaque data: `len` bytes, then zero padding to a
    // multiple of four. Used in place of libtirpc's xdr_opaque, which reads
    // the padding into one static buffer shared by every thread.
    int route_opaque(void* bytes, unsigned len);
    // Decoding a text in steps: its length word (refused above `max`), then
    // its `len` bytes and padding, read chunk by chunk into memory that
    // `grow(n)` makes room for (it answers where the next n bytes go, null
    // to fail), so that a length from the wire never allocates more than has
    // arrived.
    int read_length(unsigned& len, unsigned max);
    int read_growing(unsigned len, const std::function<char*(unsigned)>& grow);
    // Decodes one XDR text of at most `max` bytes and appends its bytes to
    // `out`, read straight into it.
    int append_string(std::string& out, unsigned max = MAX_STRING);
    // Decodes one XDR text of at most `max` bytes into `out` (replacing it);
    // `out` is left as it was on failure.
    int read_string(std::string& out, unsigned max = MAX_STRING);

    // Closes the current output record; with flush it is sent now.
    virtual bool_t endofrecord(bool_t flush);
    // Skips the rest of the current input record.
    virtual bool_t skiprecord();
    // Input already taken from the transport and not consumed: the start
    // of the records after the current one (whose rest is skipped first),
    // appended to `out` and dropped from the stream. False when the skip
    // fails.
    bool take_unread_input(std::string& out);
    // Descriptor for traces; -1 when none.
    virtual int get_fd() const { return -1; }
    // A writer about to route about `bytes` more bytes says so: a stream
    // that collects its output in memory makes room for them at once.
    virtual void expect_output(size_t bytes) { (void)bytes; }

    // Raw record-marked input and output, what the XDR routines see: `len`
    // bytes of the current record (reading crosses fragments), and bytes
    // written into the current fragment (full buffers are sent).
    bool get_bytes(char* addr, unsigned len);
    bool put_bytes(const char* addr, unsigned len);

protected:
    // Sets up the record buffers (sizes below 100 become 4000, others are
    // rounded up to a multiple of 4, as libtirpc does). The stream starts
    // encoding.
    void create_records(unsigned sendsize, unsigned recvsize);
    // The transport: reads up to n bytes (-1 on failure or end of input)
    // and writes n bytes (n on success).
    virtual int read_input(void* buf, int n) = 0;
    virtual int write_output(const void* buf, int n) = 0;
    // Bytes the stream may read in place, ahead of read_input: true with
    // the next stretch (which must stay valid until the next call), false
    // when there are none (any more).
    virtual bool input_window(const char*& p, size_t& n) {
        (void)p;
        (void)n;
        return false;
    }
    // Nothing is buffered for reading: the next read asks the transport.
    bool input_buffer_empty() const { return in_finger_ == in_boundry_; }
    // Lets go of the input stretch given by input_window (at the next read
    // the stream asks again).
    void forget_input_window();

    // Input at end of record (libtirpc's xdrrec_eof).
    bool records_eof();

    // Output without record marks instead: what is routed is kept, bytes
    // as they would travel inside a record, in one buffer that grows
    // (endofrecord marks nothing). For streams that collect bytes to be
    // sent later in another stream's record.
    void create_payload_output(size_t initial);
    const char* payload_data() const { return out_base_; }
    size_t payload_size() const { return static_cast<size_t>(out_finger_ - out_base_); }
    // Drops what was routed after the first `n` bytes.
    void truncate_payload(size_t n) {
        if (raw_ && n < payload_size()) out_finger_ = out_base_ + n;
    }

    XDR xdr_{};
    bool have_xdr_ = false;

private:
    bool get32(uint32_t& u) {
        if (fbtbc_ >= 4 && in_boundry_ - in_finger_ >= 4) {
            uint32_t w;
            std::memcpy(&w, in_finger_, 4);
            u = __builtin_bswap32(w);
            in_finger_ += 4;
            fbtbc_ -= 4;
            return true;
        }
        return get32_slow(u);
    }
    bool put32(uint32_t u) {
        if (out_boundry_ - out_finger_ >= 4) {
            uint32_t w = __builtin_bswap32(u);
            std::memcpy(out_finger_, &w, 4);
            out_finger_ += 4;
            return true;
        }
        return put32_slow(u);
    }
    int route64(uint64_t& u) {
        switch (xdr_.x_op) {
        case XDR_DECODE: {
            uint32_t hi, lo;
            if (!get32(hi) || !get32(lo)) return 0;
            u = (static_cast<uint64_t>(hi) << 32) | lo;
            return 1;
        }
        case XDR_ENCODE:
            return put32(static_cast<uint32_t>(u >> 32)) && put32(static_cast<uint32_t>(u));
        case XDR_FREE: return 1;
        }
        return 0;
    }
    bool get32_slow(uint32_t& u);
    bool put32_slow(uint32_t u);
    bool flush_out(bool eor);
    bool grow_payload(size_t more);
    bool fill_input_buf();
    bool get_input_bytes(char* addr, size_t len);
    bool set_input_fragment();
    bool skip_input_bytes(long cnt);

    // Output: the buffer (from its fragment header), the next byte, the end;
    // the header of the fragment being written; a fragment of the record
    // was sent already.
    char* out_base_ = nullptr;
    char* out_finger_ = nullptr;
    char* out_boundry_ = nullptr;
    char* frag_header_ = nullptr;
    bool frag_sent_ = false;
    unsigned sendsize_ = 0;
    bool raw_ = false;  // payload output
    // Input: the own buffer, or a window the transport lends; the next byte
    // and the end of what is buffered; bytes of the fragment still to be
    // consumed; the fragment is the record's last.
    char* in_base_ = nullptr;
    size_t in_size_ = 0;
    const char* in_finger_ = nullptr;
    const char* in_boundry_ = nullptr;
    long fbtbc_ = 0;
    bool last_frag_ = true;
    // The last record was skipped to its end; the next one's mark is unread.
    bool between_records_ = false;
    bool in_window_ = false;
    // Fills since the last skiprecord: a long record's buffer grows.
    int fills_ = 0;
};
