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

int NetStream::route_opaque(void* bytes, unsigned len) {
    static const char zeros[4] = {0, 0, 0, 0};
    char pad[4];
    unsigned rest = (4 - (len & 3)) & 3;
    switch (xdr_.x_op) {
    case XDR_ENCODE:
        if (len && !XDR_PUTBYTES(&xdr_, static_cast<char*>(bytes), len)) return 0;
        return rest == 0 || XDR_PUTBYTES(&xdr_, zeros, rest);
    case XDR_DECODE:
        if (len && !XDR_GETBYTES(&xdr_, static_cast<char*>(bytes), len)) return 0;
        return rest == 0 || XDR_GETBYTES(&xdr_, pad, rest);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int NetStream::read_length(unsigned& len, unsigned max) {
    if (xdr_.x_op != XDR_DECODE) return 0;
    len = 0;
    return xdr_u_int(&xdr_, &len) && len <= max;
}

int NetStream::read_growing(unsigned len, const std::function<char*(unsigned)>& grow) {
    constexpr unsigned CHUNK = 64u << 10;
    unsigned left = len;
    while (left > 0) {
        unsigned n = left < CHUNK ? left : CHUNK;
        char* at = grow(n);
        if (!at || !XDR_GETBYTES(&xdr_, at, n)) return 0;
        left -= n;
    }
    char pad[4];
    unsigned rest = (4 - (len & 3)) & 3;
    return rest == 0 || XDR_GETBYTES(&xdr_, pad, rest);
}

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
        if (!xdr_u_int(&xdr_, &len)) return 0;
        return route_opaque(const_cast<char*>(s.str().data()), len);
    }
    case XDR_DECODE: {
        std::string tmp;
        if (!append_string(tmp)) return 0;
        s = string(std::move(tmp));
        return 1;
    }
    case XDR_FREE:
        s.clear();
        return 1;
    }
    return 0;
}

int NetStream::route_name(string& s) {
    if (xdr_.x_op != XDR_DECODE) return route(s);
    std::string tmp;
    if (!append_string(tmp, MAX_NAME)) return 0;
    s = string(std::move(tmp));
    return 1;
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

int NetStream::route(datum& d) { return route(d, MAX_OPAQUE); }

int NetStream::route(datum& d, unsigned max) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        if (d.dsize < 0) return 0;
        unsigned len = static_cast<unsigned>(d.dsize);
        if (!xdr_u_int(&xdr_, &len)) return 0;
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
                size_t want = cap * 2 > used + n ? cap * 2 : used + n;
                if (want > len) want = len;
                char* q = static_cast<char*>(std::realloc(p, want));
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
