#include "zvapi/net/MachineQueue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <thread>
#include <sys/socket.h>

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"

std::atomic<int> MachineQueue::default_idle_ms{60000};

namespace {
// The threads that run the local queues. A local queue with orders is
// handed to one of them, which runs its orders one at a time in order and
// gives the queue up when none is left; a daemon with thousands of machines
// thus applies their reports on a few threads, not on a thread each (which
// it would start by the thousand, and whose crowd would keep its listener
// and its dispatch from a processor). The threads end after an idle period.
class LocalRunners {
public:
    static LocalRunners& get() {
        static LocalRunners* r = new LocalRunners;  // never destroyed: its threads may outlive exit
        return *r;
    }
    void post(void (*fn)(void*), void* arg) {
        {
            std::lock_guard<std::mutex> g(m_);
            ready_.push_back({fn, arg});
            if (ready_.size() <= static_cast<size_t>(idle_)) {
                cv_.notify_one();
                return;
            }
            if (threads_ >= most_) return;
            threads_++;
        }
        int rc = Thread::start(Thread::default_attrs, &LocalRunners::main, this, 1, "Local queues");
        if (rc < 0 && rc != Thread::QUEUED) {
            // Logged by Thread::start; the next post tries again.
            std::lock_guard<std::mutex> g(m_);
            threads_--;
        }
    }

private:
    struct Item {
        void (*fn)(void*);
        void* arg;
    };
    static void main(void* self) {
        auto* r = static_cast<LocalRunners*>(self);
        std::unique_lock<std::mutex> g(r->m_);
        for (;;) {
            if (r->ready_.empty()) {
                r->idle_++;
                bool got = r->cv_.wait_for(g, std::chrono::milliseconds(MachineQueue::default_idle_ms.load()),
                                           [r] { return !r->ready_.empty(); });
                r->idle_--;
                if (!got) {
                    r->threads_--;
                    return;
                }
            }
            Item it = r->ready_.front();
            r->ready_.pop_front();
            g.unlock();
            it.fn(it.arg);
            g.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> ready_;
    int threads_ = 0;
    int idle_ = 0;
    const int most_ = static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2));
};
}  // namespace

MachineQueue::MachineQueue(const char* name, Kind kind, const char* host, int port)
    : name_(name), kind_(kind), host_(host), port_(port) {}

MachineQueue::MachineQueue(const char* name, const char* unix_path) : name_(name), kind_(QUEUE_UNIX), path_(unix_path) {}

MachineQueue::MachineQueue(const char* name) : name_(name), kind_(QUEUE_LOCAL) {}

MachineQueue::~MachineQueue() {
    stop();
    purge();
}

void MachineQueue::stop() {
    std::unique_lock<std::mutex> g(lock_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return !thread_alive_; });
}

bool MachineQueue::threadRunning() const {
    std::lock_guard<std::mutex> g(lock_);
    return thread_alive_;
}

void MachineQueue::start_thread_locked() {
    if (thread_alive_ || stopping_) return;
    thread_alive_ = true;
    if (kind_ == QUEUE_LOCAL) {
        LocalRunners::get().post(&MachineQueue::local_main, this);
        return;
    }
    string name = string::format("MachineQueue %s", name_.c_str());
    int rc = Thread::start(Thread::default_attrs, &MachineQueue::thread_main, this, 1, name.c_str());
    // A failed start is logged by Thread::start; the next order tries again.
    if (rc < 0 && rc != Thread::QUEUED) thread_alive_ = false;
}

void MachineQueue::thread_main(void* self) { static_cast<MachineQueue*>(self)->run(false); }

void MachineQueue::local_main(void* self) { static_cast<MachineQueue*>(self)->run(true); }

int MachineQueue::enqueue(OutboundTransAction* t, Machine* m) {
    if (!t) return 0;
    t->get_ref("int MachineQueue::enqueue(OutboundTransAction*, Machine*)");
    t->queued_machine = m;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!stopping_) {
            orders_.push_back(t);
            t->enqueued();
            start_thread_locked();
            cv_.notify_all();
            return 1;
        }
    }
    t->cancel();
    release(t);
    return 0;
}

void MachineQueue::release(OutboundTransAction* t) {
    t->rel_ref("int MachineQueue::enqueue(OutboundTransAction*, Machine*)");
}

void MachineQueue::purge() {
    std::deque<OutboundTransAction*> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        gone.swap(orders_);
    }
    for (auto* t : gone) {
        t->purge();
        t->cancel();
        release(t);
    }
}

bool MachineQueue::purge(OutboundTransAction* t) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find(orders_.begin(), orders_.end(), t);
        if (it == orders_.end()) return false;
        orders_.erase(it);
    }
    t->purge();
    t->cancel();
    release(t);
    return true;
}

void MachineQueue::shutdown() {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    cv_.notify_all();
}

bool MachineQueue::wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                        [this] { return orders_.empty() && !running_order_; });
}

int MachineQueue::pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(orders_.size()) + (running_order_ ? 1 : 0);
}

int MachineQueue::attempt(OutboundTransAction* t, NetRecordStream*& conn) {
    t->attempts_++;
    t->status = 1;  // each attempt starts afresh
    if (kind_ == QUEUE_LOCAL) {
        while (!t->reExecute()) {
        }
        return t->status;
    }
    string source;
    {
        std::lock_guard<std::mutex> g(lock_);
        source = source_;
    }
    if (kind_ == QUEUE_DGRAM) {
        counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
        // The socket is connected first, so that the credential can name
        // both ends of the datagram.
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo* res = nullptr;
        FileDesc* f = nullptr;
        string local, remote;
        if (getaddrinfo(host_.empty() ? "localhost" : host_.c_str(), string(port_).c_str(), &hints, &res) == 0) {
            f = FileDesc::socket(res->ai_family, SOCK_DGRAM, 0);
            if (f && !source.empty()) {
                struct sockaddr_in from = {};
                from.sin_family = AF_INET;
                if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                    ::bind(f->fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                    delete f;
                    f = nullptr;
                }
            }
            if (f && (::connect(f->fd(), res->ai_addr, res->ai_addrlen) != 0 || f->endpoints(local, remote) != 0)) {
                delete f;
                f = nullptr;
            }
            freeaddrinfo(res);
        }
        int ok = 0;
        if (f) {
            NetRecordStream mem(nullptr, 0, XDR_ENCODE, NetRecordStream::TRANSPORT_DGRAM);
            mem.setEndpoints(local, remote);
            if (t->executeCommand(mem)) {
                const std::string& bytes = mem.memory_bytes();
                ok = ::send(f->fd(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
            }
            delete f;
        }
        if (!f) counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
        return ok ? t->status : 0;
    }
    if (!conn) {
        counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
        FileDesc* f = kind_ == QUEUE_UNIX ? FileDesc::connect_unix(path_.c_str())
                                          : FileDesc::connect_tcp(host_.c_str(), port_, 10000,
                                                                    source.empty() ? nullptr : source.c_str());
        if (!f) {
            counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
            dprintfx(D_STREAM, "%s: queue %s cannot connect: %s\n", "MachineQueue", name_.c_str(),
                     std::strerror(errno));
            return 0;
        }
        int transport = kind_ == QUEUE_UNIX ? NetRecordStream::TRANSPORT_UNIX : NetRecordStream::TRANSPORT_TCP;
        conn = new NetRecordStream(f, transport, NetRecordStream::DEFAULT_BUFSIZE, NetRecordStream::DEFAULT_BUFSIZE,
                                   timeout_s_);
    }
    int rc = t->executeCommand(*conn);
    if (rc && !conn->connected()) rc = 0;
    return rc;
}

void MachineQueue::run(bool pooled) {
    NetRecordStream* conn = nullptr;
    for (;;) {
        OutboundTransAction* t = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            // An idle connection is closed rather than kept.
            if (orders_.empty() && conn) {
                g.unlock();
                delete conn;
                conn = nullptr;
                g.lock();
            }
            // No order for the idle period (none for a local queue, whose
            // runner goes on to other queues): the thread ends (its
            // connection is closed already), decided under the lock an
            // enqueue takes.
            if (!cv_.wait_for(g, std::chrono::milliseconds(pooled ? 0 : idle_ms_),
                              [this] { return stopping_ || !orders_.empty(); })) {
                thread_alive_ = false;
                cv_.notify_all();
                return;
            }
            if (stopping_) break;
            t = orders_.front();
            orders_.pop_front();
            running_order_ = true;
        }
        t->dequeued();
        t->start();
        // The order's machine is this thread's peer while it runs.
        Thread* me = Thread::current();
        if (me) me->set_machine(t->queued_machine);
        int ok = attempt(t, conn);
        if (me) me->set_machine(nullptr);
        if (Thread::holdsControl()) Thread::loseControl();
        counter_.incrData(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
        bool again = false;
        if (!ok) {
            counter_.incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
            delete conn;  // a failed exchange leaves the connection unusable
            conn = nullptr;
            // A local order is never sent again: it runs exactly once.
            again = kind_ != QUEUE_LOCAL && t->reInit() != 0;
        }
        if (again) {
            t->requeue();
            std::unique_lock<std::mutex> g(lock_);
            cv_.wait_for(g, std::chrono::milliseconds(retry_ms_), [this] { return stopping_; });
            if (!stopping_) {
                orders_.push_front(t);
                t->enqueued();
                running_order_ = false;
                cv_.notify_all();
                continue;
            }
            running_order_ = false;
            g.unlock();
            t->cancel();
            release(t);
            break;
        }
        release(t);
        std::lock_guard<std::mutex> g(lock_);
        running_order_ = false;
        cv_.notify_all();
    }
    delete conn;
    // The thread's last use of the queue.
    std::lock_guard<std::mutex> g(lock_);
    thread_alive_ = false;
    cv_.notify_all();
}
