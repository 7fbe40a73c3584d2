/*
 * Queries the central manager for reservations and keeps the decoded records by counted reference.
 * setRequest collects selections in the query parameters, getObjs runs an order, and the order's
 * do_command sends them with encodeRequest and fills the record list through readAnswer. nextObj
 * walks that list until the next getObjs, readAnswer or freeObjs empties it.
 */
#include "zvapi/model/api/ZvQueryReservations.h"

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
struct QueryReservationsOrder : OutboundTransAction {
    explicit QueryReservationsOrder(ZvQueryReservations& q)
        : OutboundTransAction(ZvQueryReservations::REQUEST_QUERY_RESERVATIONS, SOCKET_STREAM), query(q) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        st.encode();
        // Remembers whether the request went out; getObjs reads it to separate ERR_NO_DAEMON from
        // ERR_BROKEN_ANSWER.
        sent = query.encodeRequest(st) && st.endofrecord(TRUE);
        if (!sent) {
            status = 0;
            return;
        }
        st.decode();
        status = st.skiprecord() && query.readAnswer(st);
    }
    ZvQueryReservations& query;
    bool sent = false;
};

void note_error(const string& text) {
    ZvError* e = new ZvError();
    e->add(text.c_str());
    zv_set_last_error(e);
}

// Replaces the old contents, so a second call with the same flag does not add to the first list.
void fill(Vector<string>& into, char** list) {
    into.clear();
    for (char** w = list; w && *w; ++w) into.insert(string(*w));
}
}  // namespace

ZvQueryReservations::ZvQueryReservations() : parms_(new QueryParms(0), "ZvQueryReservations::parms") {
    register_reservation_records();
}

ZvQueryReservations::~ZvQueryReservations() = default;

// Takes one flag per call, since the switch compares the whole word. Different flags add up over
// calls: QUERY_USER and then QUERY_HOST leaves 0x48 with both lists set.
int ZvQueryReservations::setRequest(int flags, char** list) {
    QueryParms& p = *parms_;
    switch (flags) {
    case QUERY_ALL: break;
    case QUERY_USER: fill(p.userlist, list); break;
    case QUERY_GROUP: fill(p.grouplist, list); break;
    case QUERY_HOST: fill(p.hostlist, list); break;
    case QUERY_RESERVATION: fill(p.reservationlist, list); break;
    case QUERY_JX_BASE_PARTITION: fill(p.list9, list); break;
    default: return -1;
    }
    if (flags != QUERY_ALL && !list) return -1;
    p.query_flags |= flags;
    return 0;
}

int ZvQueryReservations::encodeRequest(ZvStream& s) { return s.route(static_cast<Element&>(*parms_)); }

int ZvQueryReservations::readAnswer(ZvStream& s) {
    freeObjs();
    int n = -1;
    // The count comes from the wire, so it is held to 0 through MOST_RESERVATIONS before it drives
    // the loop. Zero is valid and gives an empty list.
    if (!s.route(n) || n < 0 || n > MOST_RESERVATIONS) return 0;
    // The count stands in a record of its own; the reservations start in the next one.
    if (!s.skiprecord()) return 0;
    // Collected locally, so an early return releases the records read so far and leaves the query
    // empty.
    std::vector<Ref<Reservation>> got;
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        auto* r = dynamic_cast<Reservation*>(e);
        if (!r) {
            // An element of another kind breaks the answer. No Ref holds it yet, so it has to be
            // freed by hand.
            Element::free_decoded(e);
            return 0;
        }
        got.emplace_back(r, "ZvQueryReservations::readAnswer");
    }
    records_ = std::move(got);
    return 1;
}

Reservation* ZvQueryReservations::getObjs(const char* host, int* count, int* err, int port) {
    freeObjs();
    if (count) *count = 0;
    auto failed = [&](int e) -> Reservation* {
        if (err) *err = e;
        return nullptr;
    };
    // No flag set means that setRequest has not yet accepted a selection, so nothing is sent.
    if (parms_->query_flags == 0) return failed(ERR_BAD_REQUEST);
    if (!host || !*host) {
        note_error("No central manager is configured.\n");
        return failed(ERR_NO_DAEMON);
    }
    if (port <= 0) port = ZvConfig::current()->cluster().get_int("NEGOTIATOR_STREAM_PORT");
    QueryReservationsOrder order(*this);
    int ok = ZvNetProcess::executeOrder(order, host, port);
    if (!order.sent) {
        note_error(string::format("Cannot send the reservation query to %s port %d.\n", host, port));
        return failed(ERR_NO_DAEMON);
    }
    if (!ok) {
        freeObjs();
        note_error(string::format("The reservation query's answer from %s port %d could not be read.\n", host, port));
        return failed(ERR_BROKEN_ANSWER);
    }
    if (err) *err = ERR_OK;
    if (count) *count = static_cast<int>(records_.size());
    // An answer without reservations is a success: null comes back with ERR_OK and a count of 0,
    // so callers must look at err to tell it from a failure.
    if (records_.empty()) return nullptr;
    // The first record is returned here. After a direct readAnswer the index is still 0, and
    // nextObj starts with the first record instead.
    next_ = 1;
    return records_.front().get();
}

Reservation* ZvQueryReservations::nextObj() {
    if (next_ >= records_.size()) return nullptr;
    return records_[next_++].get();
}

void ZvQueryReservations::freeObjs() {
    // Drops this object's references; a record lives on only if someone else holds one.
    records_.clear();
    next_ = 0;
}
