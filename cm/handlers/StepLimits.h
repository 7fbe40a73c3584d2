// A startd's report that a step it runs has passed a wall-clock limit (90):
// answered with whether the step is known, and turned into the step-limit
// order to the startd of the step's first machine.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class StepLimitInboundTransaction : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_STEP_LIMIT};
    using InboundTransAction::InboundTransAction;
    void do_command() override;

    int limit_type = 0;  // 2 hard wall clock, any other soft
    string step_id;
    string limit_name;
};
