// The schedd's reports on a dispatched step: starting (114), started (9),
// completed (10), vacated (12), removed (8), rejected (11), preempted (98)
// and resumed (99), with their relayed forms (174 to 179). Each reads the
// step id and, but for 114, 98 and 99, the dispatch time of the dispatch it
// is about (then its own fields), and queues its state change; the change (do_work) runs under
// "Update Queues" with the values the report carried.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/ScheddReport.h"
#include "zvapi/model/job/Step.h"

class CommandTable;

class JobStartingInboundTransaction : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_STARTING, CMD_REMOTE_STARTING_JOB};
    JobStartingInboundTransaction(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Pending or Resume Pending becomes Starting.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobStarting", Form::NONE, STATE_STARTING};
};

class JobStartedCommand : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_STARTED, CMD_REMOTE_JOB_STARTED};
    JobStartedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Pending or Starting becomes Running; the limits the step held back
    // are tested again.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobStarted", Form::CHECKED, STATE_RUNNING};
    bool take(cmStep& s, StatusUpdate& u) override;
};

class JobCompletedCommand : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_COMPLETED, CMD_REMOTE_JOB_COMPLETED};
    // The completion code of a report whose code cannot be read.
    static constexpr int UNREADABLE_CODE = 1000;
    JobCompletedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // A dispatched step becomes Completed with the reported code.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobCompleted", Form::CHECKED, STATE_COMPLETED};
    bool read_fields(ZvStream& s) override;
    bool take(cmStep& s, StatusUpdate& u) override;
    int code_ = UNREADABLE_CODE;
};

class JobVacatedCommand : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_VACATED, CMD_REMOTE_JOB_VACATED};
    JobVacatedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Back to Idle (first on user hold, with one flags order, when the
    // report asked for hold-and-vacate).
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobVacated", Form::CHECKED, STATE_IDLE};
    bool read_fields(ZvStream& s) override;
    bool take(cmStep& s, StatusUpdate& u) override;
    int hold_ = 0;
};

class JobRemovedCommand : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_REMOVED, CMD_REMOTE_JOB_REMOVED};
    JobRemovedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Removed (Canceled when it was Remove Pending or Removed already).
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobRemoved", Form::READ, STATE_REMOVED};
};

class JobRejectedCommand : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_REJECTED, CMD_REMOTE_JOB_REJECTED};
    JobRejectedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Back to Idle; the rejecting machine is kept from the step for the
    // reject delay.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobRejected", Form::CHECKED, STATE_IDLE};
    bool read_fields(ZvStream& s) override;
    bool take(cmStep& s, StatusUpdate& u) override;
    string machine_;
};

class JobPreemptedInboundTransaction : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_PREEMPTED};
    JobPreemptedInboundTransaction(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Preempt Pending becomes Preempted.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobPreempted", Form::NONE, STATE_PREEMPTED};
};

class JobResumedInboundTransaction : public ScheddReport {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_RESUMED};
    JobResumedInboundTransaction(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    // Resume Pending becomes Running; under backfill the end times move by
    // the time spent preempted.
    static void do_work(cmStep* s, const StatusUpdate& u);

private:
    static constexpr Form form = {"JobResumed", Form::NONE, STATE_RUNNING};
};

// A checkpoint event of a running step (93), applied at once under "Update
// Queues": a start takes the step off the wall-clock queues, an end moves
// its end times by the checkpoint's duration. The sender counts as a schedd
// that made contact.
class CmCkptUpdateInboundTransaction : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_CKPT_UPDATE};
    CmCkptUpdateInboundTransaction(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void log_trans_start() override;
    void do_command() override;
};
