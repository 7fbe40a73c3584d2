// Sockets the wire-layer tests set up by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

// A TCP socket listening on a free port of `addr` (loopback by default);
// the port goes to `port`. -1 on failure.
inline int listening_socket(int& port, uint32_t addr = INADDR_LOOPBACK) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    if (s < 0 || bind(s, (sockaddr*)&sa, sizeof sa) != 0 || listen(s, 1) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    socklen_t l = sizeof sa;
    getsockname(s, (sockaddr*)&sa, &l);
    port = ntohs(sa.sin_port);
    return s;
}

// A TCP connection to a loopback port; -1 on failure.
inline int tcp_connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, (sockaddr*)&sa, sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A port on which nothing listens, free on every address when chosen, for a
// daemon under test to listen on or for a refused connection. It lies below
// the kernel's range of ports for outgoing connections, so that no client
// socket of a test running beside this one (a stand-in playing a thousand
// machines makes many) can take it before the daemon binds it. Each process
// starts at its own place in the range.
inline int dead_port() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 2048) low = a;
        std::fclose(f);
    }
    const int first = low > 12000 ? low - 10000 : 1024, span = low - first;
    static unsigned next = (unsigned)getpid() * 7919u;
    for (int i = 0; i < span; ++i) {
        int port = first + (int)(next++ % (unsigned)span);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(s, (sockaddr*)&sa, sizeof sa) == 0;
        close(s);
        if (ok) return port;
    }
    int port = 0;
    int s = listening_socket(port);
    if (s >= 0) close(s);
    return port;
}
