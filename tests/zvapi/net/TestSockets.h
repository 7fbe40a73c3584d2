// Sockets the wire-layer tests set up by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port on which nothing listens.
inline int dead_port() {
    int port = 0;
    int s = listening_socket(port);
    if (s >= 0) close(s);
    return port;
}
