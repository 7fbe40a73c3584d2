// The new-job report of a schedd (request 7): its jobs are decoded, checked
// against the sending machine and put on the daemon's new-jobs list for the
// dispatch thread (filed at once with the API scheduler); the schedd gets
// the acknowledgement 1 when the whole report was read. The jobs of a
// schedd marked down are dropped: its report notes the contact only, and
// the schedd comes back through its reset (its Avail status report), whose
// send-all-jobs order fetches them again.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/ScheddRequest.h"
#include "util/SimpleVector.h"
#include "zvapi/core/String.h"

class cm;
class cmJob;

class JobNewCommand : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_NEW};
    using InboundScheddTransAction::InboundScheddTransAction;
    // Every report of new jobs asks for a dispatch cycle when it ends.
    ~JobNewCommand() override;
    void do_command() override;

protected:
    // Reads the jobs and answers the report; `recurring` for 171.
    void receive_steps(bool recurring);
    // Binds each job's steps to its reservation's occurrence and answers
    // the last job's occurrence number (-1 when none).
    void bind_occurrences(SimpleVector<cmJob*>& jobs);
};

// A recurring job's next occurrence (request 171): the same intake, its
// steps bound to the occurrence of the reservation they run in, whose
// number is answered before the acknowledgement.
class RecurringJobArrivedCommand : public JobNewCommand {
public:
    static constexpr AllCommands requests[] = {CMD_RECURRING_JOB_ARRIVED};
    using JobNewCommand::JobNewCommand;
    void do_command() override;
};
