#include "zvapi/net/NetStream.h"

#include <cstdlib>
#include <cstring>

#include "zvapi/core/Log.h"

int NetStream::route(int& v) {
    if (xdr_.x_op == XDR_FREE) return 1;
    return xdr_int(&xdr_, &v);
}

int NetStream::route(unsigned& v) {
    if (xdr_.x_op == XDR_FREE) return 1;
    return xdr_u_int(&xdr_, &v);
}

int NetStream::route(int64_t& v) {
    if (xdr_.x_op == XDR_FREE) return 1;
    return xdr_int64_t(&xdr_, &v);
}

int NetStream::route(uint64_t& v) {
    if (xdr_.x_op == XDR_FREE) return 1;
    return xdr_uint64_t(&xdr_, &v);
}

int NetStream::route(short& v) {
    int i = v;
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
    v = i != 0;
    return 1;
}

int NetStream::route(double& v) {
    if (xdr_.x_op == XDR_FREE) return 1;
    return xdr_double(&xdr_, &v);
}

int NetStream::read_bytes(unsigned len, std::string& out) {
    out.clear();
    constexpr unsigned CHUNK = 64u << 10;
    char buf[CHUNK];
    unsigned left = len;
    while (left > 0) {
        unsigned n = left < CHUNK ? left : CHUNK;
        if (!xdr_opaque(&xdr_, buf, n)) return 0;
        out.append(buf, n);
        left -= n;
    }
    // xdr_opaque pads each call; only the last chunk may be short, so the
    // padding read equals that of one call over the whole length.
    return 1;
}

int NetStream::route(string& s) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        unsigned len = static_cast<unsigned>(s.str().size());
        if (!xdr_u_int(&xdr_, &len)) return 0;
        return len == 0 || xdr_opaque(&xdr_, const_cast<char*>(s.str().data()), len);
    }
    case XDR_DECODE: {
        unsigned len = 0;
        if (!xdr_u_int(&xdr_, &len) || len > MAX_STRING) return 0;
        std::string tmp;
        if (!read_bytes(len, tmp)) return 0;
        s = string(std::move(tmp));
        return 1;
    }
    case XDR_FREE:
        s.clear();
        return 1;
    }
    return 0;
}

int NetStream::route(char*& s) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        string t(s ? s : "");
        return route(t);
    }
    case XDR_DECODE: {
        string t;
        if (!route(t)) return 0;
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

int NetStream::route(datum& d) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        if (d.dsize < 0) return 0;
        unsigned len = static_cast<unsigned>(d.dsize);
        if (!xdr_u_int(&xdr_, &len)) return 0;
        return len == 0 || xdr_opaque(&xdr_, d.dptr, len);
    }
    case XDR_DECODE: {
        unsigned len = 0;
        if (!xdr_u_int(&xdr_, &len) || len > MAX_OPAQUE) return 0;
        std::string tmp;
        if (!read_bytes(len, tmp)) return 0;
        char* p = static_cast<char*>(std::malloc(len ? len : 1));
        if (!p) return 0;
        if (len) std::memcpy(p, tmp.data(), len);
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

bool_t NetStream::endofrecord(bool_t flush) {
    if (!have_xdr_) return FALSE;
    bool_t rc = xdrrec_endofrecord(&xdr_, flush);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    if (!have_xdr_) return FALSE;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return xdrrec_skiprecord(&xdr_);
}
