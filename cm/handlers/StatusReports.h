// The daemons' status reports about their machines: the base that checks
// and marks the reporting machine, the buffered hand-off of the large
// reports to a local transaction on the machine's local queue, the startd's
// reports (its machine 20, its adapters 120, its shutdown 27) and the
// master's daemons-runs-here (169).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/NetStream.h"
#include "zvapi/net/Specification.h"
#include "zvapi/net/TransAction.h"

// The answer to an adapter list: (code, integer element) pairs closed by
// the end code.
ZV_SPECIFICATION(ClusterSchedulerType, 17038);
ZV_SPECIFICATION(ClusterPreemptionSupport, 17080);
ZV_SPECIFICATION(ClusterAttributesEnd, 4001);

// A report's body as one opaque buffer, released with its holder.
class ReportBuffer {
public:
    ReportBuffer() = default;
    ~ReportBuffer() { clear(); }
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    // Reads the buffer from the stream (decoding); a length above `cap` is
    // refused before anything is allocated. False when it cannot be read.
    bool read(ZvStream& s, unsigned cap);
    void clear();
    const datum& bytes() const { return d_; }
    void adopt(const std::string& bytes);
    // Takes the other's bytes; it holds none afterwards.
    void take(ReportBuffer& o) {
        clear();
        d_ = o.d_;
        o.d_ = datum{};
    }

private:
    datum d_;
};

// The largest report body taken: a machine's report, and a region
// manager's heartbeats of many machines.
constexpr unsigned MACHINE_REPORT_CAP = 4u << 20;
constexpr unsigned HEARTBEAT_REPORT_CAP = 64u << 20;

// The base of the status reports: the driver admits them only from a
// machine of the sender's role, and the start marks that machine reported.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(ZvStream& s, Machine* m);
    void log_trans_start() override;

protected:
    // Reads the body; on failure logs `message` with the sender's name and
    // fails the request.
    bool read_body(ReportBuffer& b, unsigned cap, const char* message);
    cmMachine* const peer_;
};

// The later half of a buffered report: applies the body to the machine on
// the machine's local queue, with no connection. It holds the machine and
// owns the buffer.
//
// Reports waiting on the local queues are bounded: at most
// MAX_WAITING_REPORTS (and MAX_WAITING_PEER_BYTES) of one machine, and
// MAX_WAITING_BYTES of all; a report beyond is refused (its sender reports
// again), and the others are still taken. Once none waits after a large
// amount did, the heap is given back to the system.
class StatusLocalTransaction : public OutboundTransAction {
public:
    static constexpr int MAX_WAITING_REPORTS = 4;
    static constexpr int64_t MAX_WAITING_PEER_BYTES = 16 << 20;
    static constexpr int64_t MAX_WAITING_BYTES = 256 << 20;
    static constexpr int64_t TRIM_AFTER_BYTES = 4 << 20;

    StatusLocalTransaction(int number, cmMachine* m, ReportBuffer& body, bool lock_free);
    ~StatusLocalTransaction() override;
    void do_command() override;
    int set_thread_control() override;
    // Whether a report of `bytes` from the machine may wait now.
    static bool room_for(const cmMachine* m, int64_t bytes);
    // Hands the transaction to the machine's local queue, which owns it;
    // false (the transaction is released, with a rate-limited line) when
    // the bounds above leave no room for it.
    static bool hand_off(StatusLocalTransaction* t);
    // Reports waiting now, and their bytes, in all.
    static int waiting();
    static int64_t waiting_bytes();

protected:
    // Applies the report read from the memory stream over the buffer.
    virtual void apply(ZvStream& s) = 0;
    Ref<cmMachine> machine_;

private:
    void uncount();
    ReportBuffer body_;
    bool lock_free_;
    int64_t counted_ = -1;  // bytes counted among the waiting (-1: none)
};

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_STARTD_INFO};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class StartdInfoLocalTransaction : public StatusLocalTransaction {
public:
    StartdInfoLocalTransaction(cmMachine* m, ReportBuffer& b) : StatusLocalTransaction(20, m, b, true) {}

protected:
    void apply(ZvStream& s) override;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SEND_ALL_ADAPTERS};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class SendAllAdaptersLocalTransaction : public StatusLocalTransaction {
public:
    SendAllAdaptersLocalTransaction(cmMachine* m, ReportBuffer& b) : StatusLocalTransaction(120, m, b, true) {}

protected:
    void apply(ZvStream& s) override;
};

class StartdShutdownCommand : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_STARTD_SHUTDOWN};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// The master tells which of the startd and schedd run on its machine.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_DAEMONS_RUNS_HERE};
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
