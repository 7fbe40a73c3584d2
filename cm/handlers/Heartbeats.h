// The region manager's report of its machines' heartbeats (206): answered at
// once, applied later on the sender's local queue. A machine whose startd
// the heartbeat turns down leaves the server path and the schedds of its
// steps are told.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StatusReports.h"

class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_HEARTBEAT_STATUS};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class HeartbeatStatusLocalTransaction : public StatusLocalTransaction {
public:
    HeartbeatStatusLocalTransaction(cmMachine* m, ReportBuffer& b) : StatusLocalTransaction(206, m, b, true) {}

protected:
    void apply(ZvStream& s) override;
};
