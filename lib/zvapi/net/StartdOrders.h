// Orders with no body of their own that both the master and the central
// manager send: flush (47; the master to the central manager, the central
// manager to a machine's startd) and resume (46; the master to its
// machine's startd or schedd, the central manager to a suspended or flushed
// startd). After the request header each is only the end of the record;
// nothing is answered. A failed send is tried again (the default reInit).
#pragma once

#include "zvapi/net/TransAction.h"

// An order whose body is the end of the record alone; its result does not
// change the order's status.
class EmptyOrder : public OutboundTransAction {
public:
    explicit EmptyOrder(int number) : OutboundTransAction(number, SOCKET_STREAM) {}
    void do_command() override;
    // Sent by the queue's thread, without the control lock.
    int set_thread_control() override;
};

class FlushCommand : public EmptyOrder {
public:
    static constexpr int NUMBER = 47;
    FlushCommand() : EmptyOrder(NUMBER) {}
};

class ResumeCommand : public EmptyOrder {
public:
    static constexpr int NUMBER = 46;
    ResumeCommand() : EmptyOrder(NUMBER) {}
};
