// The schedd's own requests about its state: its reports (19, 23), its reset
// (22, and 180 from the remote schedd of a scale-across cluster) and its
// shutdown (24). They are status reports: their start marks the machine
// reported and nothing more (no contact of theirs resets the schedd; 180
// marks nothing and tells the scale-across subsystem that the main cluster
// is alive). What they report moves the schedd up or down.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StatusReports.h"

// A schedd report read on the connection as one buffer (19, run without
// the control lock) and applied on the machine's local queue under it; the
// schedd of version 130 or later is answered the fair-share interval.
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_INFO};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// The same report decoded straight from the connection (23).
class ScheddInfoCommand : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_INFO_COMMAND};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class ScheddResetCommand : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_RESET, CMD_REMOTE_SCHEDD_RESET};
    using InboundColTransAction::InboundColTransAction;
    void log_trans_start() override;
    void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_SHUTDOWN};
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};
