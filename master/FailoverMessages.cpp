/*
 * Sorts incoming failover messages by number into a family and a kind, refuses peers that may not
 * send them, and hands the rest to the master's failover object; it also builds the outgoing
 * messages. An incoming record passes through FailoverCommandIn::do_command, which finds the
 * sender's host with failover_peer_host, asks failover_refusal under the configuration read lock,
 * reads the body and then calls the matching handler. Just the timeout and the notify carry a host
 * name in their body; for the others the number and the sender's connection say everything. The
 * text tables are indexed by family, so their order must follow FailoverKind.
 */
#include "master/FailoverMessages.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "master/Failover.h"
#include "master/Master.h"
#include "master/MasterDriver.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/ZvStream.h"

namespace {
// Per family and message: the receipt line (null: none) and the "@@@" name.
struct InTexts {
    // Used directly as a format string, so each non-null receipt must hold exactly one %s, which
    // takes the peer's host name.
    const char* receipt;
    const char* request_name;
};
// Rows follow FailoverKind and columns follow FailoverMessage: kIn[1][2] is the RESD heartbeat.
// Reordering either enum without this table would log the wrong message name.
const InTexts kIn[FAILOVER_FAMILIES][5] = {
    {
        {"CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "CMtimeout"},
        {"CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", "CMnotify"},
        {"CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "CMheartbeat"},
        {"CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "CMrequest"},
        {"CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "CMretiring"},
    },
    {
        {"RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n", "RESDtimeout"},
        {"RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", "RESDnotify"},
        {"RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n", "RESDheartbeat"},
        {"RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n", "RESDrequest"},
        {"RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n", "RESDretiring"},
    },
    {
        {"RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n", "RegMgrtimeout"},
        {"RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n", "RegMgrnotify"},
        {"RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n", "RegMgrheartbeat"},
        {nullptr, "RegMgrrequest"},
        {"RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n", "RegMgrretiring"},
    },
};
// "Cannot receive" and "Received" lines of the timeout and notify.
const char* const kTimeoutBad[] = {"CM_TIMEOUT: Cannot receive central manager name.\n",
                                   "RESD_TIMEOUT: Cannot receive resource manager name.\n",
                                   "RegMgr_TIMEOUT: Cannot receive region manager name.\n"};
// These lines are formats that take the reported host name, while the "Cannot receive" lines are
// printed through "%s" as plain text.
const char* const kTimeoutGood[] = {"CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
                                    "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n",
                                    "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n"};
const char* const kNotifyLocal[] = {
    "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
    "cluster.\n",
    "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications to the "
    "cluster.\n",
    "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n"};
const char* const kNotifyBad[] = {"CM_NOTIFY: Cannot receive central manager name.\n",
                                  "RESD_NOTIFY: Cannot receive resource manager name.\n",
                                  "REGMGR_NOTIFY: Cannot receive region manager name.\n"};
// Also formats, with one %s for the name read from the message.
const char* const kNotifyGood[] = {"CM_NOTIFY: Received new central manager: %s\n",
                                   "RESD_NOTIFY: Received new resource manager: %s\n",
                                   "REGMGR_NOTIFY: Received new region manager: %s\n"};
const char* const kNameFail[] = {"MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                                 "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
                                 "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"};
}  // namespace

// Compares the number with the five numbers of each family in turn; the comma expression sets msg
// and then returns true. On false, msg is left untouched and k holds the last family tried, so a
// caller must not use either.
bool failover_message(int number, FailoverKind& k, FailoverMessage& msg) {
    for (int i = 0; i < FAILOVER_FAMILIES; i++) {
        const FailoverTexts& t = failover_texts(static_cast<FailoverKind>(i));
        k = static_cast<FailoverKind>(i);
        if (number == t.timeout_number) return msg = MSG_TIMEOUT, true;
        if (number == t.notify_number) return msg = MSG_NOTIFY, true;
        if (number == t.heartbeat_number) return msg = MSG_HEARTBEAT, true;
        if (number == t.request_number) return msg = MSG_REQUEST, true;
        if (number == t.retiring_number) return msg = MSG_RETIRING, true;
    }
    return false;
}

// The result is compared with candidate and machine names, so it has to be a host name, or a
// loopback address that the configuration lists as a machine. An empty result makes
// failover_refusal turn the peer away.
string failover_peer_host(const ZvStream& s, const string& local_host) {
    const ZvPeerIdentity& id = s.identity();
    if (id.peerAddress.empty() || id.originAddress == "local") return local_host;
    struct sockaddr_storage ss = {};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, id.peerAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127)
            return ZvConfig::current()->machine(id.peerAddress) ? id.peerAddress : local_host;
    } else if (inet_pton(AF_INET6, id.peerAddress.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return local_host;
    } else {
        // Text that is neither an IPv4 nor an IPv6 address gives no name.
        return string();
    }
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail; without it getnameinfo would return the
    // numeric address as if it were a host name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return string();
    return string(name);
}

// Tests the user first, then the machine, then the rule of the message kind, and returns the first
// reason that applies. It looks at the candidates and the configured machines, so do_command calls
// it under the configuration's read lock.
string failover_refusal(const ZvStream& s, FailoverKind k, FailoverMessage msg, const string& peer,
                        const FailoverFamily& f, const string& local_host) {
    const ZvPeerIdentity& id = s.identity();
    string who = id.userName.empty() ? string("an unknown peer") : id.userName;
    if (!id.peerAddress.empty()) who += string("@") + id.peerAddress;
    if (!s.isDaemonUser()) return who + " is not a daemon of the cluster";
    if (peer.empty()) return who + " is on no known machine";
    const bool local = same_host(peer, local_host);
    switch (msg) {
        // A timeout is accepted from daemons of this machine alone, since the manager it names is
        // in the body and need not be the sender.
        case MSG_TIMEOUT:
            if (!local) return who + " is not a daemon of this machine (" + peer + ")";
            break;
        case MSG_NOTIFY:
            // The local manager announces itself; other notices come from
            // the masters of the candidates.
            if (!local && !f.is_candidate(peer)) return who + " is not on a candidate machine (" + peer + ")";
            break;
        case MSG_HEARTBEAT:
            // The region manager's heartbeats get the region test instead.
            if (k != FAMILY_REGMGR && !f.is_candidate(peer))
                return who + " is not on a candidate machine (" + peer + ")";
            break;
        case MSG_RETIRING:
            if (!f.is_candidate(peer)) return who + " is not on a candidate machine (" + peer + ")";
            break;
        // Any configured machine may ask who runs the manager, candidate or not; this machine may
        // ask even without looking it up.
        case MSG_REQUEST:
            if (!local && !ZvConfig::current()->machine(peer))
                return who + " is not on a machine of the cluster (" + peer + ")";
            break;
    }
    return string();
}

// ---- outgoing

void FailoverHeartbeatOut::do_command() {
    dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", to_.c_str());
    stream->encode();
    status = stream->endofrecord(TRUE) ? 1 : 0;
}

namespace {
// Passes the transaction to the queue of that master. With no master object or no queue nobody
// takes it over, so it is released here instead of leaking. The Ref holds the queue while the
// transaction is enqueued.
void to_master_stream(OutboundTransAction* t, const string& to) {
    Ref<MachineQueue> q;
    if (Master* m = Master::theMaster) q = m->failover().master_queue(to, false);
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}
}  // namespace

FailoverHeartbeatOut::StreamSender FailoverHeartbeatOut::stream_sender = &to_master_stream;

int FailoverHeartbeatOut::reInit() {
    // The copy is a new object with the stream type, so when it fails in turn this test is false
    // and no further copy is made. The datagram itself ends here, with 0.
    if (socketType() == SOCKET_DGRAM) stream_sender(new FailoverHeartbeatOut(kind_, to_, SOCKET_STREAM), to_);
    return 0;
}

int FailoverNotifyOut::set_thread_control() { return Thread::loseControl(); }

void FailoverNotifyOut::do_command() {
    stream->encode();
    // Without the name the notice says nothing, so a failed write sets status to 0 and leaves
    // before the record is ended.
    if (!stream->route(manager_)) {
        dprintfx(D_ALWAYS, "%s", kNameFail[kind_]);
        status = 0;
        return;
    }
    status = stream->endofrecord(TRUE) ? 1 : 0;
}

// With retries_left at 1, the first failure lowers it to 0 and returns 1 for another attempt; the
// second failure returns 0. The shutdown test comes first, so a remaining retry is not used once
// the master is stopping.
int FailoverNotifyOut::reInit() {
    Master* m = Master::theMaster;
    if (m && m->shutting_down()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 "virtual int FailoverNotifyOut::reInit()");
        return 0;
    }
    if (retries_left > 0) {
        retries_left--;
        return 1;
    }
    return 0;
}

void FailoverRequestOut::do_command() {
    stream->encode();
    status = stream->endofrecord(TRUE) ? 1 : 0;
}

void FailoverRetiringOut::do_command() {
    stream->encode();
    status = stream->endofrecord(TRUE) ? 1 : 0;
}

// ---- incoming

int FailoverCommandIn::run(ZvStream& s, Machine* m, void* arg) { return master_run<FailoverCommandIn>(s, m, arg); }

int FailoverCommandIn::set_thread_control() { return Thread::loseControl(); }

// Each path either sets status to 0, for a message that was unknown, refused or unreadable, or
// leaves status as it was, for one that was handled or deliberately ignored.
void FailoverCommandIn::do_command() {
    ZvStream& s = *stream;
    Master* master = Master::theMaster;
    FailoverKind k;
    FailoverMessage msg;
    // The master is tested first because everything below needs its failover state; k and msg are
    // set only when the number was recognized.
    if (!master || !failover_message(s.command(), k, msg)) {
        s.skiprecord();
        status = 0;
        return;
    }
    MasterFailover& fo = master->failover();
    const string local = master->localHost();
    const string peer = failover_peer_host(s, local);
    const InTexts& t = kIn[k][msg];
    if (t.receipt) dprintfx(D_FULLDEBUG, t.receipt, peer.c_str());
    dprintfx(D_REQUEST, "@@@ %s machine %s\n", t.request_name, peer.c_str());
    string why;
    {
        // The lock covers the permission check and is released at the end of this block, before
        // any handler runs. Holding it longer would keep it through handlers that may wait for a
        // manager to end.
        ReadGuard g(master->configLock(), "FailoverCommandIn::do_command");
        why = failover_refusal(s, k, msg, peer, fo.family(k), local);
    }
    s.decode();
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "%s: %s (%d) refused: %s.\n", master->myName(), t.request_name, s.command(),
                 why.c_str());
        s.skiprecord();
        status = 0;
        return;
    }
    switch (msg) {
        case MSG_TIMEOUT: {
            string name;
            // The name must be read before skiprecord drops what is left of the record.
            if (!s.route_name(name)) {
                dprintfx(D_ALWAYS, "%s", kTimeoutBad[k]);
                status = 0;
                return;
            }
            s.skiprecord();
            dprintfx(D_FULLDEBUG, kTimeoutGood[k], name.c_str());
            // The handler gets the name from the body, the manager that timed out, not the peer
            // that reported it.
            fo.on_timeout(k, name);
            return;
        }
        case MSG_NOTIFY: {
            // A notice from this machine means that the manager runs here, so the body is skipped
            // unread and the local handler is called. A notice from another machine is believed
            // for the name it carries, which may differ from the peer.
            if (same_host(peer, local)) {
                s.skiprecord();
                if (k == FAMILY_REGMGR && !fo.region_manager_ok(local)) {
                    dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But "
                                       "local machine cannot be the region manager for local machine. So I will "
                                       "ginore this notification.\n");
                    return;
                }
                dprintfx(D_FULLDEBUG, "%s", kNotifyLocal[k]);
                fo.on_local_notify(k);
                return;
            }
            string name;
            if (!s.route_name(name)) {
                dprintfx(D_ALWAYS, "%s", kNotifyBad[k]);
                status = 0;
                return;
            }
            s.skiprecord();
            // The name is tested here, not the peer: failover_refusal has checked who sent the
            // notice, but not whether the announced machine can be this machine's region manager.
            if (k == FAMILY_REGMGR && !fo.region_manager_ok(name)) {
                dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which "
                                   "cannot be the region manager for local machine. So I will ignore this "
                                   "notification.\n", name.c_str());
                return;
            }
            dprintfx(D_ALWAYS, kNotifyGood[k], name.c_str());
            fo.on_notify(k, name);
            return;
        }
        case MSG_HEARTBEAT:
            s.skiprecord();
            // This is the machine test that failover_refusal leaves out for region manager
            // heartbeats. The peer itself is tested because a heartbeat carries no name.
            if (k == FAMILY_REGMGR && !fo.region_manager_ok(peer)) {
                dprintfx(D_ALWAYS, "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot "
                                   "be the region manager for local machine. So I will ignore this message\n",
                         peer.c_str());
                return;
            }
            fo.on_heartbeat(k, peer);
            return;
        // The peer is passed on as the machine that asked.
        case MSG_REQUEST:
            s.skiprecord();
            fo.on_request(k, peer);
            return;
        case MSG_RETIRING:
            s.skiprecord();
            fo.on_retiring(k, peer);
            return;
    }
}
