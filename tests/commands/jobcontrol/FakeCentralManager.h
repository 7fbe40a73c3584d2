// A central manager for the commands' tests: listens on a loopback port,
// authenticates each request's header as the daemon does, decodes its one
// element and records it with the request number and the requester, then
// answers the set integer (or closes without an answer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

struct ReceivedRequest {
    int number = 0;
    std::string requester;
    Element* element = nullptr;   // what the request carried (freed by the fake)
};

class FakeCentralManager {
public:
    FakeCentralManager() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCentralManager() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        clear();
    }
    int port() const { return port_; }

    // The answer of the next requests; `answered` false: none, the
    // connection is closed.
    void set_answer(int a, bool answered = true) {
        std::lock_guard<std::mutex> g(lock_);
        answer_ = a;
        answered_ = answered;
    }
    std::vector<ReceivedRequest> received() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& r : got_) Element::free_decoded(r.element);
        got_.clear();
    }

private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            NetRecordStream s(new FileDesc(c), NetRecordStream::TRANSPORT_TCP);
            s.decode();
            string why;
            if (Protocol::read_request_header(s, why) != Protocol::HEADER_OK) continue;
            ReceivedRequest r;
            r.number = s.command();
            r.requester = s.userName();
            if (!Element::route_decode(s, r.element)) continue;
            int answer;
            bool answered;
            {
                std::lock_guard<std::mutex> g(lock_);
                got_.push_back(r);
                answer = answer_;
                answered = answered_;
            }
            if (!answered || r.number == 21) continue;
            s.encode();
            s.route(answer);
            s.endofrecord(TRUE);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<ReceivedRequest> got_;
    int answer_ = 0;
    bool answered_ = true;
};
