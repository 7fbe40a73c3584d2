// The schedd's own requests about its state: its reports (19, 23), its reset
// (22, and 180 from the remote schedd of a scale-across cluster) and its
// shutdown (24).
#pragma once

#include "cm/handlers/ScheddRequest.h"

// A schedd report: 19 (run without the control lock) and 23 (under it)
// read the same record.
class ScheddInfoInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class ScheddInfoCommand : public ScheddInfoInboundTransaction {
public:
    using ScheddInfoInboundTransaction::ScheddInfoInboundTransaction;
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
