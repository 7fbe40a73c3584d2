// The make-reservation request (123) as the command sends it: the
// parameters, then one int back.
#pragma once

#include "zvapi/net/TransAction.h"

struct MakeOrder : OutboundTransAction {
    explicit MakeOrder(Element* parms) : OutboundTransAction(123, SOCKET_STREAM), parms_(parms) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        Element* e = parms_;
        status = s.route(e) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        int v = -999;
        if (s.skiprecord() && s.route(v)) answer = v;
    }
    Element* parms_;
    int answer = -999;
};
