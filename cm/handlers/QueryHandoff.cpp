/*
 * Passes a job query and the requester's open connection to a helper process over a Unix socket.
 * hand_off first checks the socket's directory, the socket file and the process at the other end,
 * then sends the query as a record, waits for an integer back and only then passes the descriptor.
 * Its result tells the caller what is still possible: a problem before the first record gives
 * NOT_CONNECTED and the query can be answered locally, while a later one gives FAILED.
 */
#include "cm/handlers/QueryHandoff.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

namespace qryhandoff {

string socket_path(const char* comm_dir) { return string(comm_dir ? comm_dir : "") + "/" + SOCKET_NAME; }

bool trusted_uid(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool trusted_file(const string& path, bool directory, string& why) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path fails the type test below even
    // if it points to a proper socket or directory.
    if (lstat(path.c_str(), &st) != 0) {
        why = string::format("%s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISSOCK(st.st_mode)) {
        why = string::format("%s is not a %s", path.c_str(), directory ? "directory" : "socket");
        return false;
    }
    if (!trusted_uid(st.st_uid)) {
        why = string::format("%s belongs to uid %d", path.c_str(), static_cast<int>(st.st_uid));
        return false;
    }
    const mode_t forbidden = S_IWOTH;
    if (st.st_mode & forbidden) {
        why = string::format("%s is writable by others (mode %o)", path.c_str(), static_cast<int>(st.st_mode & 07777));
        return false;
    }
    return true;
}

namespace {

// For example, /run/cm/sock gives /run/cm, /sock gives / and a bare sock gives the current
// directory.
string dir_of(const string& path) {
    std::string p = path.str();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return string(".");
    if (slash == 0) return string("/");
    return string(p.substr(0, slash).c_str());
}

}  // namespace

Result hand_off(const string& path, QueryParms& q, const Handed& h, int client_fd) {
    string why;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // errno is saved at once, as the logging call may change it.
        int e = errno;
        dprintf_limited("qryhelper", D_ALWAYS, "Cannot connect to query helper daemon at %s. errno=%d.\n",
                        path.c_str(), e);
        return NOT_CONNECTED;
    }
    if (!trusted_file(dir_of(path), true, why) || !trusted_file(path, false, why)) {
        dprintf_limited("qryhelper", D_ALWAYS, "Cannot connect to query helper daemon at %s. errno=%d. (%s)\n",
                        path.c_str(), EACCES, why.c_str());
        return NOT_CONNECTED;
    }
    FileDesc* raw = FileDesc::connect_unix(path.c_str());
    if (!raw) {
        int e = errno;
        dprintf_limited("qryhelper", D_ALWAYS, "Cannot connect to query helper daemon at %s. errno=%d.\n", path.c_str(),
                        e);
        return NOT_CONNECTED;
    }
    uid_t uid;
    gid_t gid;
    pid_t pid;
    // The file checks say who owns the path; this one asks who is actually at the other end of the
    // connection.
    if (raw->peer_cred(uid, gid, pid) != 0 || !trusted_uid(uid)) {
        dprintf_limited("qryhelper", D_ALWAYS,
                        "Cannot connect to query helper daemon at %s. errno=%d. (its peer is not this daemon's user)\n",
                        path.c_str(), EACCES);
        delete raw;
        return NOT_CONNECTED;
    }
    // Tested before anything is sent, so the result can still be NOT_CONNECTED and the caller can
    // answer the query itself.
    if (client_fd < 0) {
        dprintf_limited("qryhelper", D_ALWAYS,
                        "Cannot connect to query helper daemon at %s. errno=%d. (the request has no descriptor)\n",
                        path.c_str(), EBADF);
        delete raw;
        return NOT_CONNECTED;
    }
    // From here the helper has the connection: a failure ends the query.
    NetRecordStream hs(raw, NetRecordStream::TRANSPORT_UNIX, NetRecordStream::DEFAULT_BUFSIZE,
                       NetRecordStream::DEFAULT_BUFSIZE, NetRecordStream::timeout_interval);
    hs.encode();
    const char* failed = nullptr;
    // These are copies because h is const, while route takes a variable that it fills when the
    // stream is decoding.
    string machine = h.machine, requester = h.requester;
    int admin = h.administrator ? 1 : 0;
    Element& parms = q;
    if (!Protocol::write_request_header(hs, ZvStream::makeRouteFlag(h.request),
                                        h.sender_version > 0 ? h.sender_version : ZV_PROTOCOL_VERSION))
        failed = "QueryJobs: Cannot send protocol to query helper daemon. errno = %d.\n";
    else if (!hs.route(parms))
        failed = "QueryJobs: Cannot send QueryParms to query helper daemon. errno = %d.\n";
    else if (!hs.route(machine) || !hs.route(requester) || !hs.route(admin))
        failed = "QueryJobs: Cannot send zvmachine name to query helper daemon. errno = %d.\n";
    else if (!hs.endofrecord(TRUE))
        failed = "QueryJobs: Cannot send endofrecord to query helper daemon. errno = %d.\n";
    // failed doubles as the format string, so each message must hold exactly one %d for errno.
    if (failed) {
        dprintf_limited("qryhelper", D_ALWAYS, failed, errno);
        return FAILED;
    }
    hs.decode();
    int ack = 0;
    // Waiting here keeps the descriptor from being sent before the helper has responded to record
    // 1.
    if (!hs.skiprecord() || !hs.route(ack)) {
        dprintf_limited("qryhelper", D_ALWAYS, "QueryJobs: Cannot receive_ack from query helper daemon. errno = %d.\n",
                        errno);
        return FAILED;
    }
    hs.encode();
    if (hs.fileDesc()->send_fd(client_fd) != 2) {
        dprintf_limited("qryhelper", D_ALWAYS, "QueryJobs: Cannot pass fd to query helper daemon. errno = %d\n", errno);
        return FAILED;
    }
    // The end of transmission: a header with request number 0.
    if (!Protocol::write_request_header(hs, 0) || !hs.endofrecord(TRUE))
        dprintfx(D_FULLDEBUG, "QueryJobs: Cannot send the end of transmission to query helper daemon.\n");
    // Still HANDED when the end of transmission could not be sent, because the descriptor has
    // already been passed to the helper.
    return HANDED;
}

}  // namespace qryhandoff
