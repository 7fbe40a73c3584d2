/*
 * Answers reservation queries and exchanges reservations with a schedd, whichever side opens the
 * exchange. A query is worked out completely in serve and only written in answer. In the exchange,
 * ReservationSync does the transfer in both directions, while the code here finds the peer's name,
 * switches the stream between reading and writing, and closes the records. The outbound side first
 * looks at the schedd's version, since older schedds only get a notice and open the exchange
 * themselves. A status of 1 means that the whole sequence went through.
 */
#include "cm/handlers/ReservationQuerySync.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/Query.h"
#include "cm/reservations/Sync.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/ZvStream.h"

namespace {
constexpr uint64_t D_SYNC = D_RESERVATION | D_SCHED;

// The exchange's end: the answer's end of record, then the schedd's
// acknowledgement (read, not examined).
int finish_sync(ZvStream& s, const char* host) {
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host);
        return 0;
    }
    // The stream was writing until here; it must be turned to reading before the acknowledgement
    // can be taken from it.
    s.decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", host);
        return 0;
    }
    // Arrival is what counts: an acknowledgement of 0 ends the exchange as successfully as a 1.
    return 1;
}
}  // namespace

// ---- query

void QueryReservationsInboundTransaction::arrived() {
    dprintfx(D_RESERVATION | 0x20000, "RES: Got QueryReservationsCmd\n");
}

int QueryReservationsInboundTransaction::serve(QueryParms& p) {
    DaemonContext* d = daemon_context(*this);
    Reservations* rs = d ? cmreservations::of(*d) : nullptr;
    // Without reservations the query still succeeds: count_ keeps its initial 0, and answer sends
    // that.
    if (!rs) return 0;
    ReservationQuery q(*rs);
    count_ = q.run(p);
    // The bytes are put into records_ because q ends with this method, while answer sends them
    // later.
    records_.route_opaque(const_cast<char*>(q.records().data()), static_cast<unsigned>(q.records().size()));
    return 0;
}

bool QueryReservationsInboundTransaction::answer(ZvStream& s, int result) {
    if (result != 0) return UserRequest::answer(s, result);
    s.encode();
    int n = count_;
    if (!s.route(n) || !s.endofrecord(TRUE)) return false;
    // The flag applies to the records only. It is set after the count's record is closed and put
    // back to 0 whether or not the sending worked, so later use of the stream does not inherit it.
    s.setRouteFlag(QUERY_RESERVATIONS_ANSWER_ROUTE);
    bool ok = s.route_opaque(const_cast<char*>(records_.data()), static_cast<unsigned>(records_.size())) &&
              s.endofrecord(TRUE);
    s.setRouteFlag(0);
    if (!ok) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    return ok;
}

// ---- the exchange

void ReservationSyncInboundTransaction::do_command() {
    ZvStream& s = *stream;
    DaemonContext* d = daemon_context(*this);
    Reservations* rs = d ? cmreservations::of(*d) : nullptr;
    // The peer's name from the authenticated connection, never from data.
    const string host = machine() ? machine()->name() : string();
    // The name is what ReservationSync works with, so a connection without a machine cannot take
    // part.
    if (!rs || host.empty()) {
        dprintfx(D_ALWAYS, "RES_SYNC: ReservationSync from an unknown peer is refused.\n");
        status = 0;
        return;
    }
    ReservationSync sync(*rs, host);
    status = sync.syncReservations(s);
    // After a failed transfer neither the end of record nor the wait for an acknowledgement is
    // attempted.
    if (!status) return;
    status = finish_sync(s, host.c_str());
}

void SendAllReservationsOutboundTransaction::do_command() {
    static const char* const me = "virtual void SendAllReservationsOutboundTransaction::do_command()";
    cmMachine* m = target();
    const string host = m ? m->name() : string();
    // Failure is the starting value, so each early return below reports it without further code.
    status = 0;
    if (!stream) return;
    ZvStream& s = *stream;
    // The version the schedd's own requests announced.
    const int version = m ? m->getLastKnownVersion() : remoteVersion();
    // The limit is inclusive: a schedd at 132 gets the notice and an acknowledgement is read, one
    // at 133 goes on to the full exchange below.
    if (version <= 132) {
        dprintfx(D_SYNC,
                 "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
                 "synchronize reservation data.\n",
                 me, version, host.c_str());
        if (!finish()) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", me, host.c_str());
            return;
        }
        // Cleared again after finish, so that success is reported only once the acknowledgement
        // has been read.
        status = 0;
        int ack = -1;
        s.decode();
        // The record being read is skipped first, since the acknowledgement is taken from the one
        // after it.
        if (!s.skiprecord() || !s.route(ack)) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", me, host.c_str());
            return;
        }
        status = 1;
        return;
    }
    dprintfx(D_SYNC, "RES:%s: Synchronize reservations with schedd on %s.\n", me, host.c_str());
    if (!finish()) {
        dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", me, host.c_str());
        return;
    }
    status = 0;
    Reservations* rs = daemon_ ? cmreservations::of(*daemon_) : nullptr;
    // The request has already gone out here, but without reservations or a peer name nothing is
    // exchanged and status stays 0.
    if (!rs || host.empty()) return;
    s.decode();
    if (!s.skiprecord()) return;
    ReservationSync sync(*rs, host);
    if (!sync.syncReservations(s, false)) return;
    // Closing the record is the last step on this side; unlike finish_sync, no acknowledgement is
    // read afterwards.
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.c_str());
        return;
    }
    status = 1;
}

int SendAllReservationsOutboundTransaction::reInit() {
    // Sent again while the schedd is up, a bounded number of times: a peer
    // that cannot take the exchange never holds the queue's other orders.
    cmMachine* m = target();
    // With a max_attempts of 3, the third attempt is the last. The null test must precede
    // check_schedd, which is called on the machine.
    if (attempts() >= max_attempts || !m || !m->check_schedd()) {
        dprintfx(D_ALWAYS, "RES: SendAllReservationsOutboundTransaction: not sent again to %s after %d attempts.\n",
                 m ? m->name().c_str() : "", attempts());
        return 0;
    }
    return 1;
}
