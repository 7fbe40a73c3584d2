// An owned file descriptor with timed I/O and descriptor passing.
#pragma once

#include <sys/types.h>

#include "zvapi/core/String.h"

class FileDesc {
public:
    explicit FileDesc(int fd = -1) : fd_(fd) {}
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fd_; }
    // Gives the descriptor up without closing it.
    int detach_fd();
    void close();

    // Reads at most n bytes, waiting up to timeout_ms (negative: forever).
    // Returns the count, 0 at end of file, -1 on error or time-out.
    int read(void* buf, int n, int timeout_ms);
    // Writes all n bytes; n, or -1.
    int write(const void* buf, int n, int timeout_ms);

    // Passes a descriptor beside the data: two zero bytes and one
    // SCM_RIGHTS control message. Returns the data bytes sent, or -1.
    int send_fd(int fd_to_pass);
    // Receives such a message, waiting up to timeout_ms (negative: forever).
    // Returns the data bytes read (-1 on error or time-out, errno ETIMEDOUT);
    // `out` is the descriptor, or -1 when none arrived or the two check
    // bytes were not both zero (a descriptor that arrived is then closed).
    int recv_fd(int& out, int timeout_ms);

    int set_blocking(bool on);
    // The socket's own and its peer's addresses as "address:port"; 0, or -1
    // for a descriptor that is not a connected IP socket.
    int endpoints(string& local, string& remote) const;
    // The text form of a socket address ("" for other families).
    static string address_text(const void* sockaddr_any, bool with_port);
    // Credentials of a Unix-domain peer; 0 on success.
    int peer_cred(uid_t& uid, gid_t& gid, pid_t& pid) const;

    // Connects this Unix-domain stream socket to `path`; 0, or -1 with errno
    // set.
    int connect(const char* path);

    // New sockets; null on failure (errno set).
    static FileDesc* socket(int domain, int type, int protocol);
    static FileDesc* connect_unix(const char* path);
    // With `from`, the connection leaves from that local address.
    static FileDesc* connect_tcp(const char* host, int port, int timeout_ms, const char* from = nullptr);
    // A connected pair of Unix-domain stream sockets; 0 on success.
    static int socketpair(FileDesc*& a, FileDesc*& b);
    // A pipe: ends[0] reads, ends[1] writes; 0 on success, else errno (the
    // ends are left null).
    static int pipe(FileDesc* ends[2]);

private:
    int fd_;
};
