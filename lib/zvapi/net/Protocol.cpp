/*
 * Writes and checks the header that opens a request record. The writer makes a credential over the
 * route flag and the connection's two ends, then routes the seven words, the flag and the
 * credential; the reader takes them in the same order, rebuilds the same payload from its own side
 * and verifies it. Streams that are neither TCP nor datagram carry no credential from this writer
 * and must already be authenticated when read.
 */
#include "zvapi/net/Protocol.h"

#include <arpa/inet.h>

#include "zvapi/core/Log.h"
#include "zvapi/net/Authenticator.h"

// The order here is the wire layout, 28 bytes in all. read_request_header reads the same words one
// by one, so the two must change together.
int Protocol::route(NetStream& s) {
    return s.route(message_type) && s.route(version) && s.route(lowest_version) && s.route(sender_version) &&
           s.route(security) && s.route(reserved) && s.route(header_format);
}

// The explicit length keeps zero bytes: flag 47 gives 00 00 00 2f.
static std::string flag_bytes(unsigned flag) {
    uint32_t n = htonl(flag);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

std::string Protocol::credential_payload(unsigned flag, const string& source, const string& destination) {
    return flag_bytes(flag) + source.str() + ">" + destination.str();
}

static bool needs_credential(const NetRecordStream& s) {
    return s.transport() == NetRecordStream::TRANSPORT_TCP || s.transport() == NetRecordStream::TRANSPORT_DGRAM;
}

// Leaves the record open: the caller adds the body and ends it.
int Protocol::write_request_header(NetRecordStream& s, unsigned route_flag, int sender_version) {
    Protocol p;
    p.sender_version = sender_version;
    string cred;
    // The credential is made before anything is routed, so a failure here leaves no partial header
    // in the record.
    if (needs_credential(s)) {
        string err, local, remote;
        if (s.endpoints(local, remote) != 0) {
            dprintfx(D_ALWAYS, "%s: cannot make a credential for request %d: the connection's ends are unknown\n",
                     "static int Protocol::write_request_header(NetRecordStream&, unsigned, int)",
                     int(route_flag & 0xffffff));
            return 0;
        }
        if (Authenticator::make_credential(credential_payload(route_flag, local, remote), cred, err) != 0) {
            dprintfx(D_ALWAYS, "%s: cannot make a credential for request %d: %s\n",
                     "static int Protocol::write_request_header(NetRecordStream&, unsigned, int)",
                     int(route_flag & 0xffffff), err.c_str());
            return 0;
        }
        p.security = SECURITY_MUNGE;
    }
    s.encode();
    s.setRouteFlag(route_flag);
    if (!p.route(s) || !s.route(route_flag)) return 0;
    // The reader expects a credential exactly when the security word says so.
    if (p.security == SECURITY_MUNGE && !s.route(cred)) return 0;
    return 1;
}

int Protocol::read_request_header(NetRecordStream& s, string& why) {
    s.decode();
    // Drops whatever the previous request left unread, so that reading starts at a record's first
    // word.
    if (!s.skiprecord()) return HEADER_EOF;
    Protocol p;
    int first = 0;
    if (!s.route(first)) return HEADER_EOF;  // nothing more on this connection
    p.message_type = first;
    if (!s.route(p.version) || !s.route(p.lowest_version) || !s.route(p.sender_version) || !s.route(p.security) ||
        !s.route(p.reserved) || !s.route(p.header_format)) {
        why = "truncated request header";
        return HEADER_BAD;
    }
    // The two version ranges must overlap. If ours were 3 to 5, a peer with 5 to 7 would pass, and
    // one with 6 to 7 would fail because its lowest is above our 5.
    if (p.message_type != 0 || p.header_format != HEADER_FORMAT || p.version < ZV_LOWEST_PROTOCOL_VERSION ||
        p.lowest_version > ZV_PROTOCOL_VERSION || p.lowest_version > p.version ||
        (p.security != SECURITY_NONE && p.security != SECURITY_MUNGE)) {
        why = string::format("unusable request header (type %d, version %d-%d, format %d, security %d)",
                             p.message_type, p.lowest_version, p.version, p.header_format, p.security);
        return HEADER_BAD;
    }
    unsigned flag = 0;
    if (!s.route(flag)) {
        why = "truncated request header";
        return HEADER_BAD;
    }
    // The flag, peer version and credential are stored before authentication, so they are set even
    // when the answer is HEADER_REFUSED.
    s.setRouteFlag(flag);
    s.setPeerVersion(p.sender_version);
    string cred;
    if (p.security == SECURITY_MUNGE) {
        unsigned len = 0;
        // Peek at the length first so that no long text is read.
        if (!s.route(len) || len == 0 || len > Authenticator::MAX_CREDENTIAL) {
            why = "malformed credential";
            return HEADER_BAD;
        }
        // Together with the length word this reads one XDR string; route_opaque also consumes the
        // padding, so 5 bytes take 4 + 5 + 3 = 12 on the wire.
        std::string bytes(len, '\0');
        if (!s.route_opaque(bytes.data(), len)) {
            why = "truncated credential";
            return HEADER_BAD;
        }
        cred = string(std::move(bytes));
        s.setCredential(cred);
    }
    if (needs_credential(s)) {
        if (p.security != SECURITY_MUNGE) {
            why = string::format("request %d carries no credential", int(flag & 0xffffff));
            return HEADER_REFUSED;
        }
        // On this path neither the connection's ends nor verify_credential is consulted.
        if (s.trusts(cred)) {
            s.setIdentity(s.trustedIdentity());
            return HEADER_OK;
        }
        ZvPeerIdentity id;
        id.peerAddress = s.identity().peerAddress;
        string err, local, remote;
        if (s.endpoints(local, remote) != 0) {
            why = string::format("request %d: the connection's ends are unknown", int(flag & 0xffffff));
            return HEADER_REFUSED;
        }
        // The sender's source is our remote end.
        if (Authenticator::verify_credential(cred, credential_payload(flag, remote, local), id, err) != 0) {
            why = string::format("request %d: %s", int(flag & 0xffffff), err.c_str());
            return HEADER_REFUSED;
        }
        s.setIdentity(id);
    } else if (!s.authenticated()) {
        why = string::format("request %d: the peer is not known", int(flag & 0xffffff));
        return HEADER_REFUSED;
    }
    return HEADER_OK;
}
