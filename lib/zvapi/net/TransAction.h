// Requests (transactions): the base, the inbound request that a listener
// runs and the outbound order that a queue sends.
#pragma once

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransActionCounter.h"
#include "zvapi/net/ZvStream.h"

class Machine;
class Thread;

class TransAction : public RefCounted {
public:
    explicit TransAction(int command = 0);
    virtual ~TransAction();

    // Reference counting (RefCounted): the count starts at 0, the release
    // that reaches 0 deletes the request.

    // The request the calling thread is running (drive_execute,
    // executeCommand), or null: a routed object's verify_content reads its
    // routeFlag().
    static TransAction* current();

    virtual void do_command() = 0;
    // Takes the process-wide control lock; a request that may run beside the
    // others gives it up (Thread::loseControl).
    virtual int set_thread_control();
    // Runs set_thread_control and do_command; nonzero when the request is
    // done (a do_command that calls again() is run once more). The first
    // call logs the start (log_trans_start), the last the end.
    virtual int reExecute();
    virtual int enableRoute() { return 1; }
    // Whether an answer this request writes carries a member of a routed
    // list (a job query sends only the steps it selected); 1 by default.
    virtual int enableRouteOf(const class Context&) { return 1; }
    // The request number with the two version codes.
    virtual unsigned routeFlag();
    virtual void log_trans_start();
    virtual void log_trans_end();
    virtual int remoteVersion();

    int command() const { return command_; }
    int getStatus() const { return status; }
    void setStatus(int s) { status = s; }
    ZvStream* getStream() const { return stream; }

    // The name of a request number in the process's request table, or its
    // number as text.
    static string transaction_name(int number);
    // Thread start routine: runs the request (a TransAction*) to its end on
    // the calling thread, gives the control lock up and releases the
    // request (which is deleted unless someone else holds it).
    static void drive_execute(void* t);

    // Names a request as the calling thread's current one for the scope.
    class Running {
    public:
        explicit Running(TransAction* t);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Thread* self_;
        TransAction* saved_;
    };

    // Nonzero while the request goes well; 1 at creation.
    int status = 1;
    // Version codes of the route flag (bits 28-31 and 24-27).
    int route_code_hi = 0;
    int route_code_lo = 0;

protected:
    const char* ref_kind() const override { return "TRANSACTION"; }
    string ref_id() const override;

    // Asks reExecute to run do_command again.
    void again() { again_ = true; }

    int command_;
    ZvStream* stream = nullptr;

private:
    bool again_ = false;
    bool started_ = false;
};

class InboundTransAction : public TransAction {
public:
    InboundTransAction(ZvStream& s, Machine* m);
    // Takes the control lock, or gives it up when the request runs free.
    int set_thread_control() override;
    // Whether the request runs without the control lock (its driver sets it
    // from the request's row).
    void setLockFree(bool free) { lock_free_ = free; }
    bool lockFree() const { return lock_free_; }
    // 0: run the request; nonzero: refuse it.
    virtual int commandFilter() { return 0; }
    // After a failed validation: status 1, answers 1.
    virtual int validateFailure() {
        status = 1;
        return 1;
    }
    Machine* machine() const { return machine_; }
    ZvStream& requestStream() const { return *stream; }

    // The opaque argument of the request table's entry.
    void* arg = nullptr;

protected:
    Machine* machine_;

private:
    bool lock_free_ = false;
};

class OutboundTransAction : public TransAction {
public:
    enum SocketType { SOCKET_STREAM = 1, SOCKET_DGRAM = 2 };

    OutboundTransAction(int command, int socket_type);

    // Writes the request header on the stream and runs the request to its end
    // on the calling thread; answers the status.
    virtual int executeCommand(ZvStream& s);
    // Asked after a failed attempt: nonzero sends the order again.
    virtual int reInit() { return 1; }
    // The protocol version the request's header names as its sender's.
    virtual int senderVersion() { return ZV_PROTOCOL_VERSION; }
    virtual void cancel() {}
    // Queue notifications.
    virtual void enqueued() {}
    virtual void dequeued() {}
    virtual void requeue() {}
    virtual void start() {}
    virtual void purge() {}

    int socketType() const { return socket_type_; }
    // Attempts made so far by the queue.
    int attempts() const { return attempts_; }

    // The machine it was queued for, set by the queue.
    Machine* queued_machine = nullptr;

private:
    friend class MachineQueue;
    int socket_type_;
    int attempts_ = 0;
};
