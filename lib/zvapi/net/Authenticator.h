// Who is at the other end of a request: MUNGE credentials over TCP and
// datagrams, the kernel's peer credentials over Unix-domain sockets.
#pragma once

#include <string>

#include "zvapi/net/FileDesc.h"
#include "zvapi/net/ZvStream.h"

class Authenticator {
public:
    // Largest credential a decoder accepts.
    static constexpr unsigned MAX_CREDENTIAL = 8192;

    // Makes a credential over `payload`; 0 on success, else -1 with `err` set.
    static int make_credential(const std::string& payload, string& cred, string& err);
    // Verifies a credential and that it was made over `payload`; fills the
    // identity. 0 on success, else -1 with `err` set. A credential decodes
    // once: munged refuses a replay.
    static int verify_credential(const string& cred, const std::string& payload, ZvPeerIdentity& id, string& err);
    // The identity of a Unix-domain peer; 0 on success.
    static int identify_unix_peer(const FileDesc& fd, ZvPeerIdentity& id);
    // The identity of this process (for local requests).
    static ZvPeerIdentity self();
    // User name of a uid; the number as text when the password database
    // has none.
    static string user_name(uid_t uid);
};
