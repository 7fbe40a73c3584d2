// A user request as the commands send it, for the end-to-end tests: the
// parameter object as one element, then one int answer.
#pragma once

#include <functional>

#include "zvapi/core/RefCounted.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace looptest {

struct UserRequest : OutboundTransAction {
    UserRequest(int n, Element* parms) : OutboundTransAction(n, SOCKET_STREAM), parms_(parms) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        Element* e = parms_;
        status = s.route(e) && s.endofrecord(TRUE);
        // The daemon-information request (82) answers with a record of its own.
        if (!status || command() == 82) return;
        s.decode();
        int v = -999;
        if (s.skiprecord() && s.route(v)) answer = v;
    }
    Element* parms_;
    int answer = -999;  // none came
};

// Sends request `number` with the parameters `fill` sets to the central
// manager at 127.0.0.1:`port`; its answer, -998 when it could not be sent.
template <class P>
int send_user_request(int port, int number, const std::function<void(P&)>& fill) {
    auto p = Ref<P>::make("test", 0);
    fill(*p);
    UserRequest o(number, p.get());
    if (ZvNetProcess::executeOrder(o, "127.0.0.1", port) != 1) return -998;
    return o.answer;
}

}  // namespace looptest
