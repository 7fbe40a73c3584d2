// Hold and release (40) and cancel (39) of job steps.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/ScaleAcrossForward.h"
#include "cm/handlers/StepRequest.h"
#include "zvapi/model/policy/JobControlParms.h"

// Puts steps on user or system hold, or releases them. An Idle step that
// gets a hold goes to Hold; a started step keeps running and is held when
// it is next idle. Every step whose flags change gets a flags order. The
// answer is -1 when any step examined may not be held or released by the
// requester, and then nothing changes.
class HoldCommand : public StepRequest<ZvHoldParms> {
public:
    static constexpr AllCommands requests[] = {CMD_HOLD};
    using StepRequest::StepRequest;
    ~HoldCommand() override;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

protected:
    void arrived() override;
    int serve(ZvHoldParms& p) override;
    void after_answer() override;

private:
    // The command kind that counts: 2 only from a daemon peer.
    int cmd_kind_ = 0;
    // Set when any step examined failed the ownership test.
    bool refused_ = false;
    bool changed_ = false;
    std::vector<ScaleAcrossForward> forwards_;
};

// Ends steps: each goes to Remove Pending and its schedd gets the
// terminate order. The answer is -1 when any step examined may not be
// cancelled by the requester, and then nothing is cancelled.
class RemoveCommand : public StepRequest<ZvCancelParms> {
public:
    static constexpr AllCommands requests[] = {CMD_REMOVE};
    using StepRequest::StepRequest;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

    // Steps ended under one hold of "Update Queues": the hold is given up
    // between slices so that a pass waits at most one slice.
    static constexpr int SLICE = 200;

protected:
    void arrived() override;
    int serve(ZvCancelParms& p) override;
    void after_answer() override;

private:
    // The external scheduler's cancel of an Idle interactive step.
    void not_run(cmStep* s, const string& message);

    // Set when any step examined failed the ownership test.
    bool refused_ = false;
    bool changed_ = false;
    std::vector<ScaleAcrossForward> forwards_;
};
