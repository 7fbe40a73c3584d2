#include "cm/daemon/StepLimitOrder.h"

#include "zvapi/core/Log.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/ZvStream.h"

void StepLimitOutboundTransaction::do_command() {
    const char* host = queued_machine ? queued_machine->name().c_str() : "";
    dprintfx(D_LIMITS, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", STEP_LIMIT, limit_name(kind_),
             step_id_.c_str(), host);
    ZvStream* s = stream;
    if (!s) status = 0;
    if (status) {
        s->encode();
        string id = step_id_;
        int kind = kind_;
        status = s->route(id);
        if (status) status = s->route(kind);
        if (status) status = s->endofrecord(TRUE);
    }
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host);
        return;
    }
    s->decode();
    int answer = -1;
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    status = s->skiprecord() && s->route(answer);
    if (!status) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
}
