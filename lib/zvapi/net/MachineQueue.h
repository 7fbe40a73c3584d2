// The queue of orders to one daemon of a machine. An order handed to the
// queue belongs to it: the queue writes its request header, runs its
// do_command on the queue's thread, asks its reInit after a failed attempt
// (nonzero: try again after the retry delay) and releases it exactly once
// when it is done, given up or purged. A local queue runs each order's
// do_command exactly once, whatever its status.
//
// The queue's sender thread (started through Thread::start) runs while there
// are orders; after an idle period with none it ends, and the next order
// starts it again, so idle queues hold no thread. A local queue has no
// thread of its own: its orders run on one of a few threads shared by all
// local queues, one at a time and in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransActionCounter.h"

class Machine;
class OutboundTransAction;
class NetRecordStream;

// Counted: the process's queue map and its callers hold Ref<MachineQueue>
// handles (a queue may also live on its own, unheld).
class MachineQueue : public RefCounted {
public:
    enum Kind { QUEUE_LOCAL = 0, QUEUE_TCP = 1, QUEUE_UNIX = 2, QUEUE_DGRAM = 3 };

    // Orders to a TCP stream or datagram port of a host.
    MachineQueue(const char* name, Kind kind, const char* host, int port);
    // Orders to a Unix-domain stream socket.
    MachineQueue(const char* name, const char* unix_path);
    // A local queue: runs each order's do_command with no connection.
    explicit MachineQueue(const char* name);
    // Stops the thread and waits for it to end; pending orders are cancelled
    // and released.
    ~MachineQueue() override;
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Hands an order over (with the machine it is for). 1 when queued; 0 when
    // the queue is shut down, in which case the order has been released.
    int enqueue(OutboundTransAction* t, Machine* m = nullptr);
    // Cancels and releases every pending order.
    void purge();
    // Cancels and releases one pending order; false when the queue does not
    // hold it (sent, being sent, or never queued here).
    bool purge(OutboundTransAction* t);
    // Stops taking orders; the thread ends after the current attempt.
    void shutdown();
    // Shuts the queue down and waits until its thread has ended (never from
    // the queue's own thread).
    void stop();
    // Waits until no order is pending or running (or the time passes);
    // true when the queue is idle.
    bool wait_idle(int timeout_ms);
    int pending() const;

    // Milliseconds a sender thread with no order waits before it ends.
    static std::atomic<int> default_idle_ms;
    void setIdleTime(int ms) {
        std::lock_guard<std::mutex> g(lock_);
        idle_ms_ = ms;
    }
    // The sender thread is running (or starting).
    bool threadRunning() const;

    void setRetryDelay(int ms) { retry_ms_ = ms; }
    // The local address the queue's connections and datagrams go from
    // (empty: the system's choice); set before the first order.
    void setSource(const string& address) {
        std::lock_guard<std::mutex> g(lock_);
        source_ = address;
    }
    void setTimeout(int seconds) { timeout_s_ = seconds; }
    const TransActionCounter& counter() const { return counter_; }
    const string& name() const { return name_; }

protected:
    const char* ref_kind() const override { return "MACHINEQUEUE"; }
    string ref_id() const override { return name_; }

private:
    static void thread_main(void* self);
    static void local_main(void* self);
    // Runs the orders; a pooled run (a local queue on a shared runner)
    // returns as soon as none is left.
    void run(bool pooled);
    int attempt(OutboundTransAction* t, NetRecordStream*& conn);
    void release(OutboundTransAction* t);
    void start_thread_locked();

    string name_;
    Kind kind_;
    string host_;
    int port_ = 0;
    string path_;
    int retry_ms_ = 1000;
    int timeout_s_ = -1;
    string source_;

    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<OutboundTransAction*> orders_;
    bool running_order_ = false;
    bool stopping_ = false;
    bool thread_alive_ = false;
    int idle_ms_ = default_idle_ms.load();
    TransActionCounter counter_;
};
