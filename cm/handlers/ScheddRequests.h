// The schedd's own requests about its state: its reports (19, 23), its reset
// (22, and 180 from the remote schedd of a scale-across cluster) and its
// shutdown (24). Every request from a schedd whose machine is not fenced
// first notes the schedd's contact (cmMachine::schedd_up_contact).
#pragma once

#include "zvapi/net/TransAction.h"

class cmMachine;

class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(ZvStream& s, Machine* m);
    void log_trans_start() override;

protected:
    // The sender's machine, or null (refused).
    cmMachine* schedd_ = nullptr;
    // Refuses a request whose sender has no machine object; false then.
    bool have_schedd(const char* what);
};

// A schedd report; 19 runs without the control lock.
class ScheddInfoInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    int set_thread_control() override;
    void do_command() override;
};

class ScheddInfoCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class ScheddResetCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class ScheddShutdownCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};
