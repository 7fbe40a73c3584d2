// The schedd's own requests about its state: its reports (19, 23), its reset
// (22, and 180 from the remote schedd of a scale-across cluster) and its
// shutdown (24).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/ScheddRequest.h"

// A schedd report read on the connection as one buffer (19, run without
// the control lock) and applied on the machine's local queue under it; the
// schedd of version 130 or later is answered the fair-share interval.
class ScheddInfoInboundTransaction : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_INFO};
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

// The same report decoded straight from the connection (23).
class ScheddInfoCommand : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_INFO_COMMAND};
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class ScheddResetCommand : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_RESET, CMD_REMOTE_SCHEDD_RESET};
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class ScheddShutdownCommand : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_SCHEDD_SHUTDOWN};
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};
