// The central manager's side of handing a job query to the query helper:
// the helper's socket in the communication directory, checked to belong to
// this daemon's user and its peer checked with SO_PEERCRED; record 1 (the
// request header with the request number, the parameters, the requesting
// machine's name, the authenticated requester and whether it is an
// administrator), the helper's acknowledgement, the requester's descriptor
// beside the records, then the end of transmission.
#pragma once

#include <sys/types.h>

#include "zvapi/core/String.h"

class FileDesc;
class QueryParms;

namespace qryhandoff {

// File name of the helper's socket in the communication directory.
constexpr const char* SOCKET_NAME = "qryhelper_unix_stream_socket";
string socket_path(const char* comm_dir);

// A uid this daemon trusts as its peer or as a file's owner: its own
// effective user, or root.
bool trusted_uid(uid_t uid);
// The directory (or socket) at `path` is owned by a trusted uid and not
// writable by others (for a directory: also not by its group); false with
// the reason.
bool trusted_file(const string& path, bool directory, string& why);

// What the central manager tells the helper with a handed-over query.
struct Handed {
    int request = 31;          // 31 or 147
    int sender_version = 0;    // the requesting machine's protocol version
    string machine;            // the requesting machine's name
    string requester;          // the authenticated user
    bool administrator = false;
};

enum Result {
    HANDED,         // the helper has the descriptor; nothing more to write
    NOT_CONNECTED,  // the helper cannot be reached: answer locally
    FAILED,         // the exchange broke off after connecting: no answer
};

// Connects to the helper at `path` and hands the query and `client_fd`
// over. The caller still owns and closes client_fd in every case.
Result hand_off(const string& path, QueryParms& q, const Handed& h, int client_fd);

}  // namespace qryhandoff
