// Control orders: the administrator's request "Control" (71) to the master
// of a machine, and the orders the master then sends to the daemons of its
// machine (drain 45, resume 46, suspend 48, accounting event 61, class
// drain 85 and resume 86, dump logs 170) or to the central manager (flush
// 47).
//
// The senders decide from a snapshot of the daemon slots (LocalDaemons) and
// hand each order to one of the master's queues (OrderQueues); the master's
// own operations (Master::sendDrainCommand ...) take the snapshot under
// daemon_list_lock and queue while they hold it.
#pragma once

#include "master/DaemonProcess.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/net/StartdOrders.h"
#include "zvapi/net/TransAction.h"

// The destinations of the drain and resume senders.
enum ControlDestination { DEST_SCHEDD = 1, DEST_STARTD = 4 };

// Which daemons run on this machine, and the count of -n.
struct LocalDaemons {
    bool runs[DAEMON_SLOTS] = {};
    int no_daemons = 0;
};

// The queues an order can go to. Each takes the order over (1 queued; 0
// not, the order released).
class OrderQueues {
public:
    virtual ~OrderQueues() = default;
    virtual int startd(OutboundTransAction* t) = 0;     // this machine's startd
    virtual int schedd(OutboundTransAction* t) = 0;     // this machine's schedd
    virtual int negotiator(OutboundTransAction* t) = 0; // the central manager, wherever it runs
    virtual int region_manager(OutboundTransAction* t) = 0;
    virtual int resource_manager(OutboundTransAction* t) = 0;
};

// The senders.
void send_drain_or_resume(int number, int destination, const LocalDaemons& d, OrderQueues& q);
void send_suspend(const LocalDaemons& d, OrderQueues& q);
void send_flush(OrderQueues& q);
// 85 or 86 with the parameters; nothing when the class list is empty or
// its first name is.
void send_class_order(int number, CtlParms* p, const LocalDaemons& d, OrderQueues& q);
void send_acct_event(CtlParms* p, const LocalDaemons& d, OrderQueues& q);
// 170 to every daemon running here but the keyboard daemon and the query
// helper (the master's own buffer is dumped by the caller).
void send_dumplogs(const LocalDaemons& d, OrderQueues& q);

// The orders with no body.
class DrainCommand : public EmptyOrder {
public:
    DrainCommand() : EmptyOrder(45) {}
};
class SuspendCommand : public EmptyOrder {
public:
    SuspendCommand() : EmptyOrder(48) {}
};
// Never sent again after a failure.
class DumplogsCommand : public EmptyOrder {
public:
    DumplogsCommand() : EmptyOrder(170) {}
    int reInit() override { return 0; }
};

// The orders that carry the control parameters (61, 85, 86): the object,
// then the end of the record. Each holds a reference on the object.
class CtlParmsOrder : public OutboundTransAction {
public:
    CtlParmsOrder(int number, CtlParms* p);
    ~CtlParmsOrder() override;
    void do_command() override;
    int set_thread_control() override;
    CtlParms* parms() const { return parms_; }

private:
    CtlParms* parms_;
};
class AcctEventCommand : public CtlParmsOrder {
public:
    explicit AcctEventCommand(CtlParms* p) : CtlParmsOrder(61, p) {}
};
class DrainClassCommand : public CtlParmsOrder {
public:
    explicit DrainClassCommand(CtlParms* p) : CtlParmsOrder(85, p) {}
};
class ResumeClassCommand : public CtlParmsOrder {
public:
    explicit ResumeClassCommand(CtlParms* p) : CtlParmsOrder(86, p) {}
};

// What an order code makes the master do.
class ControlActions {
public:
    virtual ~ControlActions() = default;
    virtual void shutdown() = 0;
    virtual void recycle() = 0;
    virtual void reconfig() = 0;
    virtual void drain(int destination) = 0;
    virtual void resume(int destination) = 0;
    virtual void drain_class(CtlParms* p) = 0;
    virtual void resume_class(CtlParms* p) = 0;
    virtual void flush() = 0;
    virtual void suspend() = 0;
    virtual void acct_event(CtlParms* p) = 0;
    virtual void dumplogs() = 0;
};

// The name an order is logged under ("SHUTDOWN" ...); null for an unknown
// code.
const char* control_order_name(int code);
// Carries out a known order; false (nothing done) for an unknown code.
bool carry_out(int code, CtlParms* p, ControlActions& a);

// The administrator test of a control order: under the "HOLVANT" security
// mechanism (any case) membership of SEC_ADMIN_GROUP, else the
// administrator list; always of the authenticated identity, never of a name
// the request carries.
bool control_administrator(const ZvPeerIdentity& id);

// The handler of request 71. Its table entry's argument is the
// ControlActions to use (the master's by default).
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
    // The master's actions.
    static ControlActions& master_actions();
};
