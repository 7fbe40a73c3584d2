// A schedd takes over a job from the spool of a fenced schedd (156): the
// job and each of its steps are filed again under the new schedd, at once
// on the request's thread under "Update Queues". The answer: 1 moved, 2 job
// unknown, 3 new schedd unknown, 4 refused (the old schedd is known and
// not fenced, or the job is not the old schedd's), 5 the new schedd is
// fenced, 6 the sender is not the new schedd.
#pragma once

#include "cm/daemon/AllCommands.h"
#include <vector>

#include "cm/handlers/ScheddRequest.h"
#include "zvapi/core/String.h"

class cmJob;
class cmMachine;

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_MOVE_SPOOL_JOBS};
    enum Answer { MOVED = 1, NO_JOB = 2, NO_NEW_SCHEDD = 3, REFUSED = 4, NEW_FENCED = 5, NOT_NEW_SCHEDD = 6 };

    MoveSpoolJobsInboundTransaction(ZvStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    // Asks for a dispatch cycle when it ends.
    ~MoveSpoolJobsInboundTransaction() override;
    void do_command() override;

private:
    // The checks and the move; the answer.
    int move(const string& job_id, const string& old_host, const string& new_host);
    void move_steps(const std::vector<string>& ids, cmMachine* to);
};
