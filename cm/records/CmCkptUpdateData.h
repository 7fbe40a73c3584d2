// The central manager's checkpoint update record: a checkpoint's start
// takes the step off the wall-clock queues, its end moves the step's end
// times by the checkpoint's duration and files it on them again.
#pragma once

#include <ctime>

#include "zvapi/core/String.h"
#include "zvapi/model/job/CkptUpdateData.h"

class Machine;
class cmStep;

class CmCkptUpdateData : public CkptUpdateData {
public:
    // How far a checkpoint's times may lie ahead of our clock.
    static constexpr int MAX_CLOCK_AHEAD = 300;

    CmCkptUpdateData() = default;
    int processCkptStart(Step* s) override;
    int processCkptEnd(Step* s) override;

    enum Check { ACCEPTED, NOT_A_SENDER, BAD_EVENT, BAD_TIMES };
    // Whether the update may change the step: it comes from a machine the
    // step runs on or from the step's schedd, names a known event, and its
    // times lie after the epoch, no later than `now` (and a little), the end
    // not before the start. `why` says what is wrong.
    Check check(cmStep* s, const Machine* from, time_t now, string& why) const;
};
