// The failover messages between masters, and between a master and the
// daemons of its machine: heartbeats, notifications of the machine that
// runs a manager, requests for that notification, retiring notices and
// timeout reports, for the three families (numbers in FailoverTexts).
#pragma once

#include "master/FailoverFamily.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class ZvStream;

// Heartbeat (68, 194, 198): a datagram; one that cannot be sent goes once
// more over a stream, which is not retried.
class FailoverHeartbeatOut : public OutboundTransAction {
public:
    FailoverHeartbeatOut(FailoverKind k, const string& to, int socket = SOCKET_DGRAM)
        : OutboundTransAction(failover_texts(k).heartbeat_number, socket), kind_(k), to_(to) {}
    void do_command() override;
    int reInit() override;
    // Queues the stream copy of a failed datagram to the master of `to`
    // (the master's queue; tests put their own).
    using StreamSender = void (*)(OutboundTransAction* t, const string& to);
    static StreamSender stream_sender;

private:
    FailoverKind kind_;
    string to_;
};

// Notify (67, 193, 189) with the manager's host name; sent without the
// control lock, tried at most twice, never while the master shuts down.
class FailoverNotifyOut : public OutboundTransAction {
public:
    FailoverNotifyOut(FailoverKind k, const string& manager)
        : OutboundTransAction(failover_texts(k).notify_number, SOCKET_STREAM), kind_(k), manager_(manager) {}
    int set_thread_control() override;
    void do_command() override;
    int reInit() override;
    int retries_left = 1;

private:
    FailoverKind kind_;
    string manager_;
};

// Request (69, 195, 199): never sent again.
class FailoverRequestOut : public OutboundTransAction {
public:
    explicit FailoverRequestOut(FailoverKind k)
        : OutboundTransAction(failover_texts(k).request_number, SOCKET_STREAM) {}
    void do_command() override;
    int reInit() override { return 0; }
};

// Retiring (70, 196, 200): tried a few times.
class FailoverRetiringOut : public OutboundTransAction {
public:
    explicit FailoverRetiringOut(FailoverKind k)
        : OutboundTransAction(failover_texts(k).retiring_number, SOCKET_STREAM) {}
    void do_command() override;
    int reInit() override { return attempts() < kAttempts; }
    static constexpr int kAttempts = 3;
};

// Every incoming failover message: the peer is checked (authenticated as
// a daemon, on the machine the message may come from), then the family
// gets the news.
class FailoverCommandIn : public InboundTransAction {
public:
    FailoverCommandIn(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    // Runs without the control lock: the failover state is kept under the
    // configuration lock, and a hand-back waits for the manager to end.
    int set_thread_control() override;
    void do_command() override;
};

// The message's family and kind from its number; false for other numbers.
enum FailoverMessage { MSG_TIMEOUT, MSG_NOTIFY, MSG_HEARTBEAT, MSG_REQUEST, MSG_RETIRING };
bool failover_message(int number, FailoverKind& k, FailoverMessage& msg);

// The machine an authenticated peer sends from: this machine for
// Unix-domain peers and loopback addresses that name no machine, the
// machine a loopback address names (one host playing several), else the
// name of the address ("" when it has none).
string failover_peer_host(const ZvStream& s, const string& local_host);

// Why the peer may not send this message ("" when it may).
string failover_refusal(const ZvStream& s, FailoverKind k, FailoverMessage msg, const string& peer,
                        const FailoverFamily& f, const string& local_host);
