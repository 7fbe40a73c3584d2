#include "zvapi/net/FileDesc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

FileDesc::~FileDesc() { close(); }

int FileDesc::detach_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDesc::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

static int wait_for(int fd, short events, int timeout_ms) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeout_ms);
        if (rc > 0) return 1;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int FileDesc::read(void* buf, int n, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        if (wait_for(fd_, POLLIN, timeout_ms) <= 0) return -1;
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

int FileDesc::write(const void* buf, int n, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    int left = n;
    while (left > 0) {
        if (wait_for(fd_, POLLOUT, timeout_ms) <= 0) return -1;
        ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        p += w;
        left -= static_cast<int>(w);
    }
    return n;
}

int FileDesc::send_fd(int fd_to_pass) {
    char data[2] = {0, 0};
    struct iovec iov = {data, sizeof data};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    std::memset(ctl, 0, sizeof ctl);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
    ssize_t r;
    do {
        r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

int FileDesc::recv_fd(int& out, int timeout_ms) {
    out = -1;
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    char data[32];
    std::memset(data, 0x61, sizeof data);
    struct iovec iov = {data, sizeof data};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int)) * 4];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t r;
    for (;;) {
        if (wait_for(fd_, POLLIN, timeout_ms) <= 0) return -1;
        r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r >= 0) break;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
    int got = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int nfds = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < nfds; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (got < 0) got = fd;
            else ::close(fd);  // only one descriptor is expected
        }
    }
    if (r >= 2 && data[0] == 0 && data[1] == 0 && got >= 0) {
        out = got;
    } else if (got >= 0) {
        ::close(got);
    }
    return static_cast<int>(r);
}

int FileDesc::set_blocking(bool on) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0) return -1;
    fl = on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return ::fcntl(fd_, F_SETFL, fl);
}

string FileDesc::address_text(const void* p, bool with_port) {
    const auto* sa = static_cast<const struct sockaddr*>(p);
    char buf[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = static_cast<const struct sockaddr_in*>(p);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const struct sockaddr_in6*>(p);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        port = ntohs(in6->sin6_port);
    } else {
        return string();
    }
    return with_port ? string::format("%s:%d", buf, port) : string(buf);
}

int FileDesc::endpoints(string& local, string& remote) const {
    struct sockaddr_storage a = {}, b = {};
    socklen_t la = sizeof a, lb = sizeof b;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&b), &lb) != 0)
        return -1;
    local = address_text(&a, true);
    remote = address_text(&b, true);
    return local.empty() || remote.empty() ? -1 : 0;
}

int FileDesc::peer_cred(uid_t& uid, gid_t& gid, pid_t& pid) const {
    struct ucred uc;
    socklen_t len = sizeof uc;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return -1;
    uid = uc.uid;
    gid = uc.gid;
    pid = uc.pid;
    return 0;
}

FileDesc* FileDesc::socket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

int FileDesc::connect(const char* path) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(sa.sun_path, path);
    int rc;
    do {
        rc = ::connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

FileDesc* FileDesc::connect_unix(const char* path) {
    FileDesc* f = socket(AF_UNIX, SOCK_STREAM, 0);
    if (!f) return nullptr;
    if (f->connect(path) != 0) {
        int e = errno;
        delete f;
        errno = e;
        return nullptr;
    }
    return f;
}

namespace {
// Binds a socket to a local address (any port) of its family.
bool bind_local(int fd, int family, const char* from) {
    struct sockaddr_storage ss = {};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        if (inet_pton(AF_INET, from, &v4->sin_addr) != 1) return errno = EADDRNOTAVAIL, false;
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET6, from, &v6->sin6_addr) != 1) return errno = EADDRNOTAVAIL, false;
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        return errno = EAFNOSUPPORT, false;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}
}  // namespace

FileDesc* FileDesc::connect_tcp(const char* host, int port, int timeout_ms, const char* from) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    string ps(port);
    if (::getaddrinfo(host && *host ? host : "localhost", ps.c_str(), &hints, &res) != 0 || !res) {
        errno = EHOSTUNREACH;
        return nullptr;
    }
    FileDesc* out = nullptr;
    int err = ECONNREFUSED;
    for (struct addrinfo* a = res; a && !out; a = a->ai_next) {
        FileDesc* f = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!f) {
            err = errno;
            continue;
        }
        if (from && *from && !bind_local(f->fd(), a->ai_family, from)) {
            err = errno;
            delete f;
            continue;
        }
        f->set_blocking(false);
        int rc = ::connect(f->fd(), a->ai_addr, a->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            if (wait_for(f->fd(), POLLOUT, timeout_ms) > 0) {
                int soerr = 0;
                socklen_t l = sizeof soerr;
                ::getsockopt(f->fd(), SOL_SOCKET, SO_ERROR, &soerr, &l);
                rc = soerr ? -1 : 0;
                if (soerr) errno = soerr;
            } else {
                rc = -1;
            }
        }
        if (rc == 0) {
            f->set_blocking(true);
            int one = 1;
            ::setsockopt(f->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            out = f;
        } else {
            err = errno;
            delete f;
        }
    }
    ::freeaddrinfo(res);
    if (!out) errno = err;
    return out;
}

int FileDesc::pipe(FileDesc* ends[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno ? errno : -1;
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}

int FileDesc::socketpair(FileDesc*& a, FileDesc*& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    a = new FileDesc(sv[0]);
    b = new FileDesc(sv[1]);
    return 0;
}
