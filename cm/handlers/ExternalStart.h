// The external start (84): while the external scheduler runs, an
// administrator's scheduler starts an Idle step on the machines it names
// (one entry per task) or resumes a Preempted one on its own machines. The
// answer is one int: 0, or a negative code.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "zvapi/core/String.h"
#include "zvapi/model/policy/ModifyParms.h"

class cmMachine;
class cmStep;
class ZvNetworkUsage;

class StartCommand : public UserRequest<ZvStartParms> {
public:
    static constexpr AllCommands requests[] = {CMD_START};
    using UserRequest::UserRequest;

    // One machine for the step: 0 (appended to `accepted`), -10, -11 or
    // -12. The caller holds the machine's lock.
    int check_mach(cmStep* s, cmMachine* m, std::vector<cmMachine*>& accepted);
    // The task layout and the windows' protocols: 0, -1, -13, -15, -21 to
    // -26.
    int verifyUsage(cmStep* s, const std::vector<cmMachine*>& machines, const std::vector<string>& adapters,
                    const std::vector<string>& protocols, const std::vector<string>& subsystems);
    // The usages against the step's network requirements: 0, -12, -45,
    // -46 or -47.
    int verifyNetworkUsage(cmStep* s, const std::vector<cmMachine*>& machines,
                           std::vector<ZvNetworkUsage*>& usages, uint64_t& network_id);
    // The request's usage records as usages: 0, -26, -45 or -48.
    int convertUsages(const ZvStartParms& p, std::vector<ZvNetworkUsage*>& out);
    int start_step_ext2(cmStep* s, std::vector<cmMachine*>& machines, std::vector<ZvNetworkUsage*>& usages);
    int reassign_step(cmStep* s);
    void decrement_preempted_initiators(cmStep* s, int sign = 1);

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvStartParms& p) override;
};
