// The base of a schedd's requests about its jobs: its new jobs and its
// reports on its steps (its reports on itself are status reports). The
// driver admits such a request only from a schedd machine that has a
// machine object. Every such request from a schedd that is not fenced
// first notes the schedd's contact (cmMachine::schedd_up_contact); the
// relayed reports of another cluster (174 to 179) are not the sender's own
// and note nothing: they tell the scale-across subsystem that the main
// cluster is alive.
#pragma once

#include "zvapi/net/TransAction.h"

class cmMachine;

class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(ZvStream& s, Machine* m);
    void log_trans_start() override;

protected:
    // The sender's machine; never null once the request has started.
    cmMachine* const schedd_;
};
