/*
 * Ties a request to a user. make_credential has munged encode the caller's payload;
 * verify_credential decodes such a credential on the receiving side, compares the payload and only
 * then fills the identity, so both sides must build the same payload bytes. A Unix-domain peer is
 * identified by what its descriptor reports, and self() describes the current process. Nothing is
 * kept between calls: a MUNGE context is made for each use and destroyed before the call returns.
 */
#include "zvapi/net/Authenticator.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <munge.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "zvapi/net/NetSettings.h"

namespace {
// The caller owns the returned context and must destroy it; null comes with err set. An empty
// configured path leaves libmunge's default socket in use.
munge_ctx_t new_ctx(string& err) {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        err = "cannot create a MUNGE context";
        return nullptr;
    }
    string sock = NetSettings::mungeSocketPath();
    if (!sock.empty() && munge_ctx_set(ctx, MUNGE_OPT_SOCKET, sock.c_str()) != EMUNGE_SUCCESS) {
        err = string("cannot use MUNGE socket ") + sock;
        munge_ctx_destroy(ctx);
        return nullptr;
    }
    return ctx;
}
}  // namespace

int Authenticator::make_credential(const std::string& payload, string& cred, string& err) {
    munge_ctx_t ctx = new_ctx(err);
    if (!ctx) return -1;
    char* c = nullptr;
    munge_err_t rc = munge_encode(&c, ctx, payload.data(), static_cast<int>(payload.size()));
    if (rc != EMUNGE_SUCCESS) {
        // The text belongs to the context, so it is read before the context is destroyed.
        err = string("MUNGE encode failed: ") + munge_ctx_strerror(ctx);
        munge_ctx_destroy(ctx);
        std::free(c);
        return -1;
    }
    cred = c;
    std::free(c);
    munge_ctx_destroy(ctx);
    return 0;
}

int Authenticator::verify_credential(const string& cred, const std::string& payload, ZvPeerIdentity& id,
                                     string& err) {
    if (cred.empty()) {
        err = "no credential";
        return -1;
    }
    munge_ctx_t ctx = new_ctx(err);
    if (!ctx) return -1;
    void* data = nullptr;
    int len = 0;
    uid_t uid;
    gid_t gid;
    munge_err_t rc = munge_decode(cred.c_str(), ctx, &data, &len, &uid, &gid);
    // Stays -1, with id untouched, unless the decode succeeds and the payload matches. Lengths are
    // compared before the bytes, so memcmp stays inside both buffers.
    int result = -1;
    if (rc != EMUNGE_SUCCESS) {
        err = string("credential refused: ") + munge_strerror(rc);
    } else if (static_cast<size_t>(len) != payload.size() ||
               (len > 0 && std::memcmp(data, payload.data(), payload.size()) != 0)) {
        err = "credential was made for another request or connection";
    } else {
        struct in_addr addr = {};
        // The address is that of the host that encoded the credential, not of the connection's
        // other end; if it cannot be read, originAddress is empty.
        char buf[INET_ADDRSTRLEN] = "";
        if (munge_ctx_get(ctx, MUNGE_OPT_ADDR4, &addr) == EMUNGE_SUCCESS)
            inet_ntop(AF_INET, &addr, buf, sizeof buf);
        id.method = ZV_AUTH_MUNGE;
        id.uid = uid;
        id.gid = gid;
        id.pid = 0;
        id.userName = user_name(uid);
        id.originAddress = buf;
        result = 0;
    }
    // munge_decode can return data along with an error, for example for a replayed credential, so
    // the buffer is freed on failure too.
    std::free(data);
    munge_ctx_destroy(ctx);
    return result;
}

int Authenticator::identify_unix_peer(const FileDesc& fd, ZvPeerIdentity& id) {
    uid_t uid;
    gid_t gid;
    pid_t pid;
    if (fd.peer_cred(uid, gid, pid) != 0) return -1;
    id.method = ZV_AUTH_PEERCRED;
    id.uid = uid;
    id.gid = gid;
    id.pid = pid;
    id.userName = user_name(uid);
    id.originAddress = "local";
    return 0;
}

ZvPeerIdentity Authenticator::self() {
    ZvPeerIdentity id;
    id.method = ZV_AUTH_LOCAL;
    id.uid = geteuid();
    id.gid = getegid();
    id.pid = getpid();
    id.userName = user_name(id.uid);
    id.originAddress = "local";
    return id;
}

string Authenticator::user_name(uid_t uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // A missing entry leaves res null and a buffer that is too small gives an error; both fall
    // through to the number.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) return string(res->pw_name);
    return string(static_cast<unsigned long>(uid));
}
