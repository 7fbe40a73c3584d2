// The stream that objects route themselves over: element routing, the
// settings that lists send along, the route flag, the peer's protocol
// version and the authenticated identity of the peer.
#pragma once

#include <sys/types.h>

#include "zvapi/net/NetStream.h"

class BitArray;
class BitVector;
class Element;
class ZvStream;

// What a vector of any element type offers the stream (the container
// layer's GenericVector implements it).
class StreamRoutable {
public:
    virtual ~StreamRoutable() = default;
    virtual int route(ZvStream& s) = 0;
};

// Protocol versions.
constexpr int ZV_PROTOCOL_VERSION = 212;
constexpr int ZV_LOWEST_PROTOCOL_VERSION = 212;

// How the peer of a stream was authenticated.
enum ZvAuthMethod { ZV_AUTH_NONE = 0, ZV_AUTH_PEERCRED = 1, ZV_AUTH_MUNGE = 2, ZV_AUTH_LOCAL = 3 };

struct ZvPeerIdentity {
    int method = ZV_AUTH_NONE;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;             // Unix-domain peers only
    string userName;           // from the password database; the uid when unknown
    string originAddress;      // dotted address the credential was made on; "local" for Unix peers
    string peerAddress;        // the socket's peer address, when it has one
};

class ZvStream : public NetStream {
public:
    ZvStream() = default;

    // Element routing. The pointer form encodes the element it is given
    // (decoding into it in place when the stream decodes); decoding of new
    // objects goes through Element::route_decode.
    int route(Element* const& e);
    int route(Element& e);
    int route(StreamRoutable& v) { return v.route(*this); }
    // Bit sets: the size as an int, then its 32-bit words. Decoding refuses
    // a size outside 0..BitVector::MaxBits and changes nothing on failure.
    int route(BitVector& b);
    int route(BitArray& b);
    using NetStream::route;

    // Settings carried with every context list: the decode mode (0 replace,
    // 1 merge, 2 update only) and the locate and delete overrides (2: no
    // override, the list sends its own flag).
    int decodeMode = 1;
    int locateOverride = 2;
    int deleteOverride = 2;

    // The route flag: two version codes in bits 28-31 and 24-27, the
    // request number in bits 0-23.
    unsigned routeFlag() const { return route_flag_; }
    void setRouteFlag(unsigned f) { route_flag_ = f; }
    int command() const { return static_cast<int>(route_flag_ & 0xffffff); }
    static unsigned makeRouteFlag(int number, int code_hi = 0, int code_lo = 0) {
        return (static_cast<unsigned>(code_hi & 0xf) << 28) | (static_cast<unsigned>(code_lo & 0xf) << 24) |
               (static_cast<unsigned>(number) & 0xffffff);
    }

    // The peer's protocol version; 0 while unknown.
    int peerVersion() const { return peer_version_; }
    void setPeerVersion(int v) { peer_version_ = v; }

    // Identity of the peer, set by the framework once it is authenticated.
    const ZvPeerIdentity& identity() const { return identity_; }
    void setIdentity(const ZvPeerIdentity& id) { identity_ = id; }
    bool authenticated() const { return identity_.method != ZV_AUTH_NONE; }
    // Whom lines about what the peer sent are limited by (LogLimiter.h):
    // the peer's address, or "local".
    const char* peerKey() const { return identity_.peerAddress.empty() ? "local" : identity_.peerAddress.c_str(); }
    const char* userName() const { return identity_.userName.c_str(); }
    // The authenticated user is in the configured administrator list.
    int isZorvaneAdministrator() const;
    // The authenticated user is root or one of the configured daemon users.
    int isDaemonUser() const;

    // Nesting of elements being routed; decoding refuses nesting deeper
    // than MAX_NESTING so that no input can exhaust the stack.
    static constexpr int MAX_NESTING = 64;
    bool enterElement() { return ++nesting_ <= MAX_NESTING; }
    void leaveElement() { --nesting_; }

private:
    int nesting_ = 0;
    unsigned route_flag_ = 0;
    int peer_version_ = 0;
    ZvPeerIdentity identity_;
};
