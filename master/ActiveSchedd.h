// The list of the cluster's active schedds, fetched from the resource
// manager (request 14) and handed out to clients (request 15), the public
// ones in an order that starts one schedd further at every request.
#pragma once

#include <functional>
#include <vector>

#include "master/MasterLocks.h"
#include "zvapi/core/IntervalTimer.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

// Fetches the list: every tick queues one request 14, then the period
// doubles from 5000 ms up to 600000 ms.
class ActiveSchedds;
class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(ActiveSchedds& owner) : IntervalTimer(0), owner_(owner) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The period after an action at `period_ms`.
    static int next_period(int period_ms);

private:
    ActiveSchedds& owner_;
};

class ActiveSchedds {
public:
    // Whether a machine's schedd is public (its stanza's schedd_host);
    // tests put their own.
    using PublicTest = std::function<bool(const string&)>;
    ActiveSchedds();

    // Replaces the list (names of known machines, in order).
    void setActiveSchedds(const std::vector<string>& machines);
    // The public schedds, starting one further on at every call.
    std::vector<string> getActivePublicSchedds();
    std::vector<string> list() const;
    int rotor() const { return schedd_rotor; }
    void setPublicTest(PublicTest t) { public_ = std::move(t); }

    ScheddHostTimer timer{*this};

private:
    std::vector<string> active_schedd_list;
    mutable Semaphore active_schedd_lock{lockrank::ActiveSchedd};
    int schedd_rotor = -1;
    PublicTest public_;
};

// Request 14 to the resource manager: the reply is text elements, one per
// active schedd, ended by an integer element.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    explicit GetActiveScheddsOutboundTransaction(ActiveSchedds& to)
        : OutboundTransAction(14, SOCKET_STREAM), to_(to) {}
    void do_command() override;
    int reInit() override { return 0; }

private:
    ActiveSchedds& to_;
};

// Request 15 "GetScheddListTx": one array of the public schedd names.
class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};
