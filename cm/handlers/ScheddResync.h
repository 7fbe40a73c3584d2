// The orders that resynchronise the central manager with a schedd that came
// back (queued by the machine's reset through the handlers' orders slot):
// send all jobs (25, 181), enable the negotiator queue (118, 182) and send
// all reservations (131); on the scale-across main cluster, once the jobs
// are filed, the refetch-jobs order (116).
#pragma once

#include <vector>

#include "cm/machines/ScheddOrders.h"

class DaemonContext;

constexpr int REFETCH_JOBS = 116;

// The schedd must send all its jobs again (25; 181 for a remote reset,
// which names this cluster first). The answer is filed like new jobs
// under "Update Queues" while the schedd stays up; the schedd's steps the
// answer did not confirm are then terminated.
class SendAllJobsCommand : public MachineOrder {
public:
    // `daemon`: the daemon that files the answer (none: it is not read).
    explicit SendAllJobsCommand(int number = SEND_ALL_JOBS, DaemonContext* daemon = nullptr)
        : MachineOrder(number, "SendAllJobsCommand"), daemon_(daemon) {}
    void do_command() override;
    // Sent again, the schedd's steps marked for verification again, only
    // while the schedd is up.
    int reInit() override;

private:
    DaemonContext* daemon_;
};

// The schedd may send work to the negotiator again (118; 182 remote). Its
// answer is one int, read whatever it is.
class EnableNegotiatorQueueOutboundTransaction : public MachineOrder {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(int number = ENABLE_NEGOTIATOR_QUEUE)
        : MachineOrder(number, "EnableNegotiatorQueueOutboundTransaction") {}
    void do_command() override;
    int reInit() override;
};

// The schedd must send all its reservations (131); one of protocol version
// 133 or later sends them on this connection and takes back those it is to
// store (ReservationQuerySync.cpp).
class SendAllReservationsOutboundTransaction : public MachineOrder {
public:
    explicit SendAllReservationsOutboundTransaction(DaemonContext* daemon = nullptr)
        : MachineOrder(SEND_ALL_RESERVATIONS, "SendAllReservationsOutboundTransaction"), daemon_(daemon) {}
    static constexpr int max_attempts = 3;
    void do_command() override;
    int reInit() override;

private:
    DaemonContext* daemon_;
};

// The schedd must send again the jobs it holds for the named scale-across
// clusters (116): the int 1 and the names as a string vector, or the int 0
// without names; its answer is one int.
class RefetchJobsOutboundTx : public MachineOrder {
public:
    RefetchJobsOutboundTx() : MachineOrder(REFETCH_JOBS, "RefetchJobsOutboundTx") {}
    void add_cluster(const string& name) { clusters_.push_back(name); }
    const std::vector<string>& clusters() const { return clusters_; }
    void do_command() override;
    // Dropped when the schedd is down.
    int reInit() override;

private:
    std::vector<string> clusters_;
};
