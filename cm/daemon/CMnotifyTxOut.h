// Two small outbound requests of the daemon core: the notice to the local
// master that the central manager runs (67) and the end of transmission on
// a stream (0).
#pragma once

#include "zvapi/net/TransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(67, SOCKET_STREAM) {}
    ~CMnotifyTxOut() override = default;
    // Ends the record opened for request 67; the number alone is the notice.
    void do_command() override;
    int set_thread_control() override;
};

class EOTCmd : public OutboundTransAction {
public:
    EOTCmd() : OutboundTransAction(0, SOCKET_STREAM) {}
    ~EOTCmd() override = default;
    void do_command() override;
    int set_thread_control() override;
};
