// A central manager for the commands' tests: listens on a loopback port,
// authenticates each request's header as the daemon does, decodes its one
// element and records it with the request number and the requester, then
// answers the set integer (or closes without an answer). Each connection it
// is done with, recorded or refused, is counted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/Vector.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

struct ReceivedRequest {
    int number = 0;
    std::string requester;
    Element* element = nullptr;   // what the request carried (freed by the fake)
};

// A list of texts as "[a b c]" (what a request carried, in a test's line).
inline std::string text_list(const Vector<string>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].c_str());
    return out + "]";
}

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
    // Connections the fake is done with so far.
    size_t handled() {
        std::lock_guard<std::mutex> g(lock_);
        return handled_;
    }
    // Waits until more than `seen` connections are done with (at most
    // `limit`, a guard against a hang); true when they are.
    bool wait_handled(size_t seen, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> g(lock_);
        return done_cv_.wait_for(g, limit, [&] { return handled_ > seen; });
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
            serve_one(c);
            std::lock_guard<std::mutex> g(lock_);
            handled_++;
            done_cv_.notify_all();
        }
    }
    void serve_one(int c) {
        // The connection is closed when the stream goes.
        NetRecordStream s(new FileDesc(c), NetRecordStream::TRANSPORT_TCP);
        s.decode();
        string why;
        if (Protocol::read_request_header(s, why) != Protocol::HEADER_OK) return;
        ReceivedRequest r;
        r.number = s.command();
        r.requester = s.userName();
        if (!Element::route_decode(s, r.element)) return;
        int answer;
        bool answered;
        {
            std::lock_guard<std::mutex> g(lock_);
            got_.push_back(r);
            answer = answer_;
            answered = answered_;
        }
        if (!answered || r.number == 21) return;
        s.encode();
        s.route(answer);
        s.endofrecord(TRUE);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable done_cv_;
    size_t handled_ = 0;
    std::vector<ReceivedRequest> got_;
    int answer_ = 0;
    bool answered_ = true;
};
