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
class StatusLocalTransaction : public OutboundTransAction {
public:
    StatusLocalTransaction(int number, cmMachine* m, ReportBuffer& body, bool lock_free);
    void do_command() override;
    int set_thread_control() override;
    // Hands the transaction to the machine's local queue, which owns it.
    static void hand_off(StatusLocalTransaction* t);

protected:
    // Applies the report read from the memory stream over the buffer.
    virtual void apply(ZvStream& s) = 0;
    Ref<cmMachine> machine_;

private:
    ReportBuffer body_;
    bool lock_free_;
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
