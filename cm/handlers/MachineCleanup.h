// Machines that are gone: the pass that tells the schedd of every step that
// ran on them (one machine-down order per step, naming all its gone
// machines), and the clean-machines request (21) that names machines to
// take down.
#pragma once

#include "cm/daemon/AllCommands.h"
#include <vector>

#include "cm/records/cmStep.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/TransAction.h"

class cmMachine;

// One machine-down notification pass. The caller holds "Update Queues".
class MachineDownPass {
public:
    enum Reason { CLEAN_MACHINES, HEARTBEAT };
    explicit MachineDownPass(Reason why) : why_(why) {}
    // The steps charged to a machine now (the caller holds its lock).
    static std::vector<Ref<cmStep>> steps_on(cmMachine* m);
    // Adds a gone machine with the steps that ran on it (no machine lock
    // held): each step notes the machine; a machine whose step has its
    // schedd up must verify its jobs when its startd reports again.
    void add(cmMachine* m, const std::vector<Ref<cmStep>>& on_machine);
    // Queues one order per collected step whose schedd is up, and empties
    // every collected step's list of gone machines.
    void send();
    int steps() const { return static_cast<int>(steps_.size()); }

private:
    Reason why_{};
    std::vector<Ref<cmStep>> steps_;
};

class CleanMachCommand : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_CLEAN_MACHINE};
    using InboundTransAction::InboundTransAction;
    // Every request, whatever it changed, ends with a tap of the dispatch
    // thread.
    ~CleanMachCommand() override;
    void do_command() override;
};
