// XDR stream base: scalar, text and opaque routing in the stream's
// direction, and the record marks.
#pragma once

#include <cstdint>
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
    virtual ~NetStream() = default;
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    XDR* xdrs() { return &xdr_; }
    enum xdr_op xdr_op() const { return xdr_.x_op; }
    void set_op(enum xdr_op op) { xdr_.x_op = op; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }

    // Each returns nonzero on success, 0 on failure. In the free direction
    // the scalar routes do nothing; texts and buffers are released.
    int route(int& v);
    int route(unsigned& v);
    int route(int64_t& v);
    int route(uint64_t& v);
    int route(short& v);
    int route(char& v);
    int route(bool& v);
    int route(double& v);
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

    // Closes the current output record; with flush it is sent now.
    virtual bool_t endofrecord(bool_t flush);
    // Skips the rest of the current input record.
    virtual bool_t skiprecord();
    // Descriptor for traces; -1 when none.
    virtual int get_fd() const { return -1; }
    // A writer about to route about `bytes` more bytes says so: a stream
    // that collects its output in memory makes room for them at once.
    virtual void expect_output(size_t bytes) { (void)bytes; }

protected:
    XDR xdr_{};
    bool have_xdr_ = false;
};
