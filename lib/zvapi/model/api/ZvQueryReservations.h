// The reservation query of the command interface: asks the central manager
// for reservations (request 127) and keeps the records of the answer.
//
//   ZvQueryReservations q;                  // the process object must exist
//   q.setRequest(ZvQueryReservations::QUERY_USER, users);
//   int n = 0, err = 0;
//   for (Reservation* r = q.getObjs(host, &n, &err); r; r = q.nextObj()) ...
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/reservation/Reservation.h"

class ZvStream;

class ZvQueryReservations {
public:
    enum : int {
        QUERY_ALL = 0x1,
        QUERY_USER = 0x8,
        QUERY_GROUP = 0x10,
        QUERY_HOST = 0x40,
        QUERY_RESERVATION = 0x800,
        QUERY_JX_BASE_PARTITION = 0x4000,
    };
    // Errors of getObjs.
    enum : int {
        ERR_OK = 0,
        ERR_BAD_REQUEST = -1,    // no request set
        ERR_NO_DAEMON = -2,      // no host, or the central manager cannot be reached
        ERR_BROKEN_ANSWER = -5,  // the answer could not be read
    };
    static constexpr int REQUEST_QUERY_RESERVATIONS = 127;
    // Most reservations an answer may carry.
    static constexpr int MOST_RESERVATIONS = 1 << 20;

    ZvQueryReservations();
    ~ZvQueryReservations();
    ZvQueryReservations(const ZvQueryReservations&) = delete;
    ZvQueryReservations& operator=(const ZvQueryReservations&) = delete;

    // Adds one selection: QUERY_ALL (no list), or a flag with its
    // null-terminated list (users, groups, hosts, identifiers, base
    // partitions). 0, or -1 for another flag or a missing list.
    int setRequest(int flags, char** list);
    // Asks the central manager on `host` at `port` (0: the stream port of
    // the configuration in force). The first record, or null with `err`
    // set (ERR_OK and a count of 0 when the answer holds none).
    Reservation* getObjs(const char* host, int* count, int* err, int port = 0);
    Reservation* nextObj();
    void freeObjs();
    int count() const { return static_cast<int>(records_.size()); }

    QueryParms& parms() { return *parms_; }
    int encodeRequest(ZvStream& s);
    // Reads an answer: the count, then as many records; 0 when it is
    // broken (nothing is kept). nextObj then gives the records from the
    // first.
    int readAnswer(ZvStream& s);

private:
    Ref<QueryParms> parms_;
    std::vector<Ref<Reservation>> records_;
    size_t next_ = 0;
};
