// The request header that opens every request record:
//   Protocol (7 XDR ints), the route flag (XDR int), and, when the
//   header's security word is 1, a MUNGE credential (XDR string) made over
//   the route flag's four bytes and the connection's two ends, so that it
//   serves for this request on this connection only.
#pragma once

#include "zvapi/net/NetRecordStream.h"

class Protocol {
public:
    static constexpr int HEADER_FORMAT = 1;
    enum Security { SECURITY_NONE = 0, SECURITY_MUNGE = 1 };

    int message_type = 0;  // 0: a request
    int version = ZV_PROTOCOL_VERSION;
    int lowest_version = ZV_LOWEST_PROTOCOL_VERSION;
    int sender_version = ZV_PROTOCOL_VERSION;
    int security = SECURITY_NONE;
    int reserved = 0;
    int header_format = HEADER_FORMAT;

    int route(NetStream& s);

    // Writes the header of a request with this route flag on an encoding
    // stream. TCP and datagram streams carry a credential. 1 or 0.
    static int write_request_header(NetRecordStream& s, unsigned route_flag, int sender_version = ZV_PROTOCOL_VERSION);

    enum Result { HEADER_OK = 0, HEADER_EOF = 1, HEADER_BAD = 2, HEADER_REFUSED = 3 };
    // Reads the header at the start of a record on a decoding stream and
    // authenticates it: sets the stream's route flag, peer version and,
    // for TCP and datagrams, the identity from the credential. A Unix-domain
    // stream keeps the identity its listener took from the kernel.
    // HEADER_EOF: no further record; `why` explains BAD and REFUSED.
    static int read_request_header(NetRecordStream& s, string& why);

    // What a credential is made over: the route flag (4 bytes, big-endian),
    // then "<source>><destination>" (each "address:port", as the sender
    // sees them).
    static std::string credential_payload(unsigned route_flag, const string& source, const string& destination);
};
