/*
 * Waits for the steps of a submitted job to end, by way of notices sent over TCP. open() binds a
 * socket to a free port, starts listening and builds monitor_arg_, which carries the host, port
 * and a random token. wait() then accepts connections and counts the steps whose notices carry the
 * marker, that token and the right job id. open() must succeed before wait(), and is_cluster_peer
 * decides which hosts are heard at all.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/zvsubmit/Zvsubmit.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvSubmit.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

void no_listener(const char* cmd) { dprintfx(0x83, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", cmd); }

// Returns false if the system gives no random bytes, so no token is made from a partly filled
// buffer.
bool random_token(std::string& out) {
    unsigned char b[ZV_STEP_TOKEN_LEN / 2];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (unsigned char c : b) {
        // Each byte becomes two digits, high half first: 0xa3 gives "a3".
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return true;
}

bool same_address(const sockaddr_in& a, const struct addrinfo* list) {
    for (auto* p = list; p; p = p->ai_next)
        if (p->ai_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr == a.sin_addr.s_addr)
            return true;
    return false;
}

}  // namespace

// Without a loaded configuration every peer is refused.
bool zvsubmit_cluster_peer(const sockaddr_in& peer) {
    if (!ZvNetProcess::theConfig) return false;
    const ZvConfig& c = *ZvNetProcess::theConfig;
    // A loopback peer is this host itself, so the local host name is looked up among the machines
    // instead of the address.
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) return c.machine(string(zv_local_hostname())) != nullptr;
    // The peer's name, confirmed by its own addresses, must be a machine.
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    if (!c.machine(string(name))) return false;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
    const bool ok = same_address(peer, res);
    freeaddrinfo(res);
    return ok;
}

// Also closes the socket after an open() that failed part way, since fd_ stays set then.
StepListener::~StepListener() {
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
}

bool StepListener::open(const char* cmd) {
    bool ok = true;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        no_listener(cmd);
        ok = false;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        no_listener(cmd);
        return false;
    }
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) {
        no_listener(cmd);
        ok = false;
    }
    // The bind asked for port 0, which lets the kernel choose; the chosen port is read back here.
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        no_listener(cmd);
        ok = false;
    }
    if (!random_token(token_)) {
        no_listener(cmd);
        ok = false;
    }
    // Listening before the submission, so that a step that ends at once
    // finds its notice queued rather than refused.
    if (ok && listen(fd_, 5) != 0) {
        no_listener(cmd);
        ok = false;
    }
    if (!ok) return false;
    port_ = ntohs(a.sin_port);
    char arg[512];
    std::snprintf(arg, sizeof arg, "%s:%d:%s", host, port_, token_.c_str());
    monitor_arg_ = arg;
    return true;
}

// Returns 0 once counted_ holds the wanted number of steps, and -1 with a message on a timeout or
// a socket error.
int StepListener::wait(int steps, const std::string& job_id, int accept_ms, int recv_ms, const char* cmd) {
    auto failed = [&]() {
        dprintfx(0x83, 2, 106, "%1s: 2512-096 Error receiving notification of job step completion.\n", cmd);
        return -1;
    };
    if (fd_ < 0) return failed();
    const std::string head = std::string(ZV_STEP_MARKER) + token_;
    while (static_cast<int>(counted_.size()) < steps) {
        pollfd p = {fd_, POLLIN, 0};
        // The timeout starts afresh on each round, so it limits the gap between connections and
        // not the whole wait.
        int r = poll(&p, 1, accept_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return failed();
        sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return failed();
        }
        // With no is_cluster_peer set, every connection is closed unread.
        if (peer.sin_family != AF_INET || !is_cluster_peer || !is_cluster_peer(peer)) {
            close(c);
            continue;
        }
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
        timeval tv = {recv_ms / 1000, (recv_ms % 1000) * 1000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        std::memset(buf, 0, sizeof buf);
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Silent too long: closed, not counted.
            close(c);
            continue;
        }
        if (n < 0) {
            close(c);
            return failed();
        }
        std::string got(buf, static_cast<size_t>(n));
        shutdown(c, SHUT_RDWR);
        close(c);
        // The notice must be the head, one blank and at least one more character; others are
        // dropped without ending the wait.
        if (got.compare(0, head.size(), head) != 0 || got.size() <= head.size() + 1 || got[head.size()] != ' ')
            continue;
        std::string step = got.substr(head.size() + 1);
        step = step.substr(0, step.find_first_of("\n\r "));
        // The added dot keeps job "h.1" from matching step "h.12.0".
        if (step.compare(0, job_id.size() + 1, job_id + ".") != 0) continue;
        counted_.insert(step);
    }
    return 0;
}
