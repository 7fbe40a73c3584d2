// The job query of the command interface: asks a daemon (the central
// manager, a schedd) for jobs with request 31 (or 147) and keeps the jobs of
// the answer until freeObjs.
//
//   ZvQueryJobs q;                          // throws ZvError* without a process
//   q.setRequest(ZvQueryJobs::QUERY_STEPID, steps, 0, 0);
//   int n = 0, st = 0;
//   for (Job* j = q.getObjs(ZvQueryJobs::DAEMON_CM, host, &n, &st); j; j = q.nextObj()) ...
//
// Answer on the wire: zero or more jobs (context elements), then the ending
// integer (1 when the requester is an administrator), then the end of the
// record. The ending integer is read as a plain int or as an integer element.
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/policy/QueryParms.h"

class Job;
class ZvStream;

class ZvQueryJobs {
public:
    // Query flags of setRequest.
    enum : int {
        QUERY_ALL = 0x1,
        QUERY_JOBID = 0x2,
        QUERY_STEPID = 0x4,
        QUERY_USER = 0x8,
        QUERY_GROUP = 0x10,
        QUERY_CLASS = 0x20,
        QUERY_HOST = 0x40,
        QUERY_RESERVATION_ID = 0x800,
        QUERY_WHY_NOT = 0x1000,
    };
    // Daemon codes of getObjs.
    enum : int { DAEMON_STARTD = 0, DAEMON_SCHEDD = 1, DAEMON_CM = 2 };
    // Status values of getObjs.
    enum : int {
        STATUS_OK = 0,
        STATUS_BAD_REQUEST = -1,   // nothing selected
        STATUS_NO_DAEMON = -2,     // no host, or the daemon cannot be reached
        STATUS_BROKEN_ANSWER = -3, // the answer could not be read
        STATUS_NO_OBJECTS = -6,
    };
    enum : int { REQUEST_QUERY_JOBS = 31, REQUEST_QUERY_JOB_SCHEDD = 147 };

    // Builds the command's process object when it has none yet (reading the
    // configuration); a broken configuration throws its ZvError*.
    ZvQueryJobs();
    ~ZvQueryJobs();
    ZvQueryJobs(const ZvQueryJobs&) = delete;
    ZvQueryJobs& operator=(const ZvQueryJobs&) = delete;

    // Adds a selection: the flag's bits to the query flags and the list's
    // texts to the flag's name list (job, step, user, group, class, host or
    // reservation list). A flag word of 0 clears every selection. Returns 0,
    // or -1 for a flag word that names no known selection.
    int setRequest(int flags, char** list, int data_filter, int cmd_type);

    // Asks the daemon (a DAEMON_ code) on `host` (null: the first configured
    // central manager for DAEMON_CM, the local host otherwise). Returns the
    // first job, or null with `status` telling why (STATUS_NO_OBJECTS for an
    // answer without jobs). `count` is the number of jobs.
    Job* getObjs(int daemon, const char* host, int* count, int* status);
    // The next job of the answer, or null after the last.
    Job* nextObj();
    // Drops the jobs of the answer.
    void freeObjs();

    QueryParms& parms() { return *parms_; }
    int requestNumber() const { return request_; }
    void setRequestNumber(int n) { request_ = n; }
    // The ending integer of the last answer (1: the requester is an
    // administrator), -1 before an answer.
    int administrator() const { return admin_; }

    // The request's body: the query parameters as an element.
    int encodeRequest(ZvStream& s);
    // Reads an answer from a decoding stream positioned at its start: the
    // jobs are kept (replacing earlier ones). 1 when the ending integer was
    // read, 0 when the answer broke off (the jobs read so far are kept).
    int readAnswer(ZvStream& s);

    // The port of a daemon in the configuration in force.
    static int daemonPort(int daemon);

private:
    Ref<QueryParms> parms_;
    int request_ = REQUEST_QUERY_JOBS;
    std::vector<Job*> jobs_;
    size_t next_ = 0;
    int admin_ = -1;
};
