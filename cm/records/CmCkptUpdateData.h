// The central manager's checkpoint update record: a checkpoint's start
// takes the step off the wall-clock queues, its end moves the step's end
// times by the checkpoint's duration and files it on them again.
#pragma once

#include "zvapi/model/job/CkptUpdateData.h"

class CmCkptUpdateData : public CkptUpdateData {
public:
    CmCkptUpdateData() = default;
    int processCkptStart(Step* s) override;
    int processCkptEnd(Step* s) override;
};
