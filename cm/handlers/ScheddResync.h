// The orders that resynchronise the central manager with a schedd that came
// back (queued by the machine's reset through the handlers' orders slot):
// send all jobs (25, 181), enable the negotiator queue (118, 182) and send
// all reservations (131).
#pragma once

#include "cm/machines/ScheddOrders.h"

// The schedd must send all its jobs again (25; 181 for a remote reset).
class SendAllJobsCommand : public MachineOrder {
public:
    explicit SendAllJobsCommand(int number = SEND_ALL_JOBS) : MachineOrder(number, "SendAllJobsCommand") {}
    void do_command() override;
    // Sent again only while the schedd is up.
    int reInit() override;
};

// The schedd may send work to the negotiator again (118; 182 remote).
class EnableNegotiatorQueueOutboundTransaction : public MachineOrder {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(int number = ENABLE_NEGOTIATOR_QUEUE)
        : MachineOrder(number, "EnableNegotiatorQueueOutboundTransaction") {}
    void do_command() override;
    int reInit() override;
};

// The schedd must send all its reservations (131).
class SendAllReservationsOutboundTransaction : public MachineOrder {
public:
    SendAllReservationsOutboundTransaction()
        : MachineOrder(SEND_ALL_RESERVATIONS, "SendAllReservationsOutboundTransaction") {}
    void do_command() override;
};

