// Memory-stream helpers of the wire tests: records in memory, XDR words
// and element encodings as the platform writes them.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "zvapi/net/NetRecordStream.h"

namespace zvtest {

// The payload of the first record in a stream's bytes, marks removed.
inline std::string record_payload(const std::string& raw) {
    std::string out;
    size_t pos = 0;
    while (pos + 4 <= raw.size()) {
        uint32_t mark;
        std::memcpy(&mark, raw.data() + pos, 4);
        mark = ntohl(mark);
        size_t len = mark & 0x7fffffffu;
        out.append(raw, pos + 4, len);
        pos += 4 + len;
        if (mark & 0x80000000u) break;
    }
    return out;
}

// Encodes one record with `fn` and returns its payload (record marks
// removed); `ok` gets fn's result.
template <class Fn>
std::string encode_record(Fn fn, int* ok = nullptr, int peer_version = 0) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(peer_version);
    int rc = fn(w);
    if (ok) *ok = rc;
    w.endofrecord(TRUE);
    return record_payload(w.memory_bytes());
}

// A decoding stream over one record holding `payload`.
inline std::unique_ptr<NetRecordStream> decoder(const std::string& payload, int peer_version = 0) {
    std::string rec(4, '\0');
    uint32_t mark = htonl(0x80000000u | (uint32_t)payload.size());
    std::memcpy(&rec[0], &mark, 4);
    rec += payload;
    auto r = std::make_unique<NetRecordStream>(rec.data(), (int)rec.size(), XDR_DECODE);
    r->setPeerVersion(peer_version);
    r->skiprecord();
    return r;
}

// XDR words, big-endian.
inline std::string xdr_ints(std::initializer_list<int> v) {
    std::string out;
    for (int x : v) {
        uint32_t n = htonl((uint32_t)x);
        out.append((const char*)&n, 4);
    }
    return out;
}

// Element encodings as the platform writes them: an XDR text (length,
// bytes, padding), and type/form headed integer and text elements.
inline std::string text_bytes(const char* t) {
    std::string m = t;
    std::string out = xdr_ints({(int)m.size()}) + m;
    out.append((4 - m.size() % 4) % 4, '\0');
    return out;
}
inline std::string string_elem(const char* t) { return xdr_ints({55, 1}) + text_bytes(t); }
inline std::string int_elem(int v) { return xdr_ints({29, 1, v}); }

}  // namespace zvtest
