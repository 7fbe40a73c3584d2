// A checkpoint update: what the master reports about a checkpoint of a
// step (request 93), and how the step takes it in. Daemons derive their own
// record to add their side of each event.
#pragma once

#include "zvapi/net/FieldTable.h"

class Step;

ZV_SPECIFICATION(CkptUpdateEvent, 46001);
ZV_SPECIFICATION(CkptUpdateStepId, 46002);
ZV_SPECIFICATION(CkptUpdateStartTime, 46003);
ZV_SPECIFICATION(CkptUpdateEndTime, 46004);
ZV_SPECIFICATION(CkptUpdateReturnCode, 46005);
ZV_SPECIFICATION(CkptUpdateErrorText, 46006);

constexpr int KIND_CKPTUPDATEDATA = 84;

class CkptUpdateData : public Routed<CkptUpdateData> {
public:
    enum Event { CKPT_START = 1, CKPT_REQUEST = 2, CKPT_END = 3, CKPT_START_FAIL = 4 };

    CkptUpdateData() = default;
    int sub_type() const override { return KIND_CKPTUPDATEDATA; }
    static const FieldTable<CkptUpdateData>& fields();
    static const char* eventName(int event);

    // Hands the event to its operation; the operation's result.
    int processData(Step* s);
    // A checkpoint started: the step's checkpoint start time.
    virtual int processCkptStart(Step* s);
    // The checkpoint tool ended: a good checkpoint's time, its elapsed time
    // added to the step's total; a failed one's time.
    virtual int processCkptEnd(Step* s);
    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }

    int event = 0;
    string stepId;
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    string errorText;

protected:
    const char* ref_kind() const override { return "CKPTUPDATE"; }
};
