/*
 * Turns one checkpoint event into changes of the step's checkpoint times. processData picks the
 * virtual operation by event code, so a derived record changes the handling by overriding that
 * operation; a null step or an unknown event gives -1 and changes nothing.
 */
#include "zvapi/model/job/CkptUpdateData.h"

#include "zvapi/model/job/Step.h"

const FieldTable<CkptUpdateData>& CkptUpdateData::fields() {
    typedef CkptUpdateData C;
    static const FieldTable<CkptUpdateData> t = {
        {ZV_CkptUpdateEvent, &C::event},         {ZV_CkptUpdateStepId, &C::stepId},
        {ZV_CkptUpdateStartTime, &C::startTime}, {ZV_CkptUpdateEndTime, &C::endTime},
        {ZV_CkptUpdateReturnCode, &C::returnCode}, {ZV_CkptUpdateErrorText, &C::errorText},
    };
    return t;
}

const char* CkptUpdateData::eventName(int e) {
    switch (e) {
    case CKPT_START: return "CKPT_START";
    case CKPT_REQUEST: return "CKPT_REQUEST";
    case CKPT_END: return "CKPT_END";
    case CKPT_START_FAIL: return "CKPT_START_FAIL";
    default: return "UNKNOWN";
    }
}

int CkptUpdateData::processData(Step* s) {
    if (!s) return -1;
    switch (event) {
    case CKPT_START: return processCkptStart(s);
    case CKPT_END: return processCkptEnd(s);
    case CKPT_START_FAIL: return processCkptStartFail(s);
    case CKPT_REQUEST: return requestCkpt(s);
    default: return -1;
    }
}

int CkptUpdateData::processCkptStart(Step* s) {
    s->ckptStartTime = startTime;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* s) {
    // A failed checkpoint leaves the last good time and the accumulated time as they were.
    if (returnCode != 0) {
        s->failCkptTime = endTime;
        return 0;
    }
    int64_t elapsed = static_cast<int64_t>(endTime) - startTime;
    // An end before the start counts as 0 seconds, so the total cannot shrink; start 100 and end
    // 160 add 60.
    if (elapsed < 0) elapsed = 0;
    s->goodCkptTime = endTime;
    s->ckptElapseTime = static_cast<int>(elapsed);
    int64_t total = static_cast<int64_t>(s->ckptAccumTime) + elapsed;
    // The sum is made in 64 bits and held at the largest int instead of wrapping.
    s->ckptAccumTime = total > 2147483647LL ? 2147483647 : static_cast<int>(total);
    return 0;
}
