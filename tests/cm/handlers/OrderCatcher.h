// A daemon's end of the central manager's order queues in a test: a
// Unix-domain socket whose orders are read (header, then the body as a
// reader makes text of it), answered and kept in arrival order. An order is
// answered with the int 1 unless the test scripted its number: the next of
// the ints given (then 1 again), or what a replier writes; the eligible-time
// order (235) gets no answer, as from a schedd. A machine's queue to it:
// queue().
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

namespace cmtest {

class OrderCatcher {
public:
    // Makes text of an order's body: "<number> ..." as the test compares it.
    using Reader = std::function<std::string(int number, ZvStream& s)>;

    explicit OrderCatcher(Reader r) : reader_(std::move(r)) {
        path_ = dir_.path() + "/orders";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~OrderCatcher() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        for (std::thread& t : serving_) t.join();
        for (int c : conns_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    Ref<MachineQueue> queue(const char* name) { return Ref<MachineQueue>::make("OrderCatcher", name, path_.c_str()); }
    std::vector<std::string> orders() {
        std::lock_guard<std::mutex> g(lock_);
        return orders_;
    }
    // The answers to the next orders of the number, in turn.
    void script(int number, std::vector<int> answers) {
        std::lock_guard<std::mutex> g(lock_);
        for (int a : answers) scripted_[number].push_back(a);
    }
    // Writes the answer to every order of the number (the record is ended
    // after it); false ends the connection.
    using Replier = std::function<bool(ZvStream& s)>;
    void reply_with(int number, Replier r) {
        std::lock_guard<std::mutex> g(lock_);
        repliers_[number] = std::move(r);
    }

private:
    // One thread per connection: a queue may open a new one while an idle
    // one stays open.
    void run() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(lock_);
            conns_.push_back(c);
            serving_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        auto* f = new FileDesc(::dup(c));
        ZvPeerIdentity id;
        Authenticator::identify_unix_peer(*f, id);
        NetRecordStream s(f, NetRecordStream::TRANSPORT_UNIX);
        s.setIdentity(id);
        for (;;) {
            string why;
            if (Protocol::read_request_header(s, why) != Protocol::HEADER_OK) break;
            // The next header read skips what the reader left of the record.
            std::string text = reader_(s.command(), s);
            // Kept before the answer: the queue is idle once it has read
            // the answer, and a test then reads the orders.
            int answer = 1;
            Replier replier;
            {
                std::lock_guard<std::mutex> g(lock_);
                orders_.push_back(text);
                auto r = repliers_.find(s.command());
                if (r != repliers_.end()) replier = r->second;
                auto a = scripted_.find(s.command());
                if (a != scripted_.end() && !a->second.empty()) {
                    answer = a->second.front();
                    a->second.pop_front();
                }
            }
            // An answer the central manager does not read would be taken
            // as the next order's.
            if (s.command() == UNANSWERED && !replier) continue;
            s.encode();
            bool ok = replier ? replier(s) : s.route(answer) != 0;
            if (!(ok && s.endofrecord(TRUE))) break;
        }
    }

    static constexpr int UNANSWERED = 235;
    coretest::ScratchDir dir_{"zorv-orders-"};
    std::string path_;
    int fd_ = -1;
    Reader reader_;
    std::thread thread_;
    std::vector<int> conns_;
    std::vector<std::thread> serving_;
    std::mutex lock_;
    std::vector<std::string> orders_;
    std::map<int, std::deque<int>> scripted_;
    std::map<int, Replier> repliers_;
};

}  // namespace cmtest
