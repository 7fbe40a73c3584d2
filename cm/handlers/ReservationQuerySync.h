// The reservation query (127) that the query command sends, and the
// schedd's side of the reservation exchange: its ReservationSync request
// (132). Both serve through the daemon's reservations (cm/reservations).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/PayloadStream.h"

// Lists reservations: the count in one record, then the records in the
// next. The records are encoded before the count is sent, so the count is
// the number that follows. Anyone may query.
class QueryReservationsInboundTransaction : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_RESERVATIONS};
    using UserRequest::UserRequest;

protected:
    void arrived() override;
    int serve(QueryParms& p) override;
    bool answer(ZvStream& s, int result) override;

private:
    PayloadStream records_;
    int count_ = 0;
};

// A schedd sends all its reservations and takes back those it is to
// store; the peer is the schedd of every reservation it sends.
class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_RESERVATION_SYNC};
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
