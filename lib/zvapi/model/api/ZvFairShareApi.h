// The fair-share side of the command interface: the query of the central
// manager's fair-share table (request 154) and the save, reset and restore
// request (155).
//
//   ZvQueryFairShare q;                         // the process object must exist
//   q.setRequest(QueryParms::QUERY_USER, users);
//   int n = 0, err = 0;
//   if (q.getObjs(ZV_CM, nullptr, &n, &err)) q.getData(ZvQueryFairShare::TOTAL_SHARES, &shares);
//
// The central manager saves and restores only files of its own fair-share
// directory (FAIR_SHARE_DIR), named by their name alone: the request
// checks the directory and the file the command names against it first.
#pragma once

#include <ctime>
#include <vector>

#include "util/Vector.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/policy/QueryParms.h"

class ZvError;
class ZvStream;

// The request record of zv_fair_share.
struct ZV_FAIR_SHARE_PARM {
    enum { RESET_OR_RESTORE = 0, SAVE = 1 };
    int operation = RESET_OR_RESTORE;
    const char* savedir = nullptr;    // SAVE: the directory to save in
    const char* savedfile = nullptr;  // restore: the saved file; null: reset
};

// Sends the request: 0 on success (a save leaves the name of the file it
// wrote in *err, for zv_error to print); otherwise the central manager's
// negative result code (-38, -39, -40, -41, -42, -43), -1 for a bad
// version or no configuration, -2 when the central manager cannot be
// reached; *err then holds the reason.
int zv_fair_share(int version, ZvError** err, ZV_FAIR_SHARE_PARM* parm);

// The save file name a save generates for the time `when`.
string fair_share_save_name(time_t when);

class ZvQueryFairShare {
public:
    // Codes of getData.
    enum Code {
        CURRENT_TIME = 4900,      // time_t
        TOTAL_SHARES = 4901,      // int
        INTERVAL = 4902,          // int, hours
        COUNT = 4903,             // int
        NAMES = 4904,             // char**: heap array of heap texts, null-terminated
        TYPES = 4905,             // int*: heap array (0 user, 1 group)
        ALLOCATED_SHARES = 4906,  // int*
        USED_SHARES = 4907,       // int*
        JX_USED_SHARES = 4908,    // int*
    };
    // Errors of getObjs besides the central manager's codes (-39, -40, -41).
    enum { ERR_OK = 0, ERR_NO_DAEMON = -1, ERR_BROKEN_ANSWER = -2, ERR_BAD_REQUEST = -3 };
    static constexpr int REQUEST_QUERY_FAIRSHARE = 154;
    // Entries at most in one answer.
    static constexpr int MOST_ENTRIES = 1 << 20;

    ZvQueryFairShare();
    // Adds a selection: QUERY_ALL, QUERY_USER with users or QUERY_GROUP
    // with groups (both may be given). 0, or -1 for another flag or a
    // selection without names.
    int setRequest(int flags, char** names);
    // Asks the central manager (host null: the active one). Answers 1 with
    // the one answer object (*count 1), or 0 with *err set.
    int getObjs(int daemon, const char* host, int* count, int* err, int port = 0);
    // Fills `var` with the value of a code (types above); -1 for an unknown
    // code or no answer.
    int getData(int code, void* var) const;
    void freeObjs();

    // Wire form of the query and of its answer (tests use them).
    int encodeRequest(ZvStream& s);
    // The answer after the header record is skipped: 1 read whole, 0 broken;
    // a result code instead of entries is stored in result().
    int readAnswer(ZvStream& s);
    int result() const { return result_; }

private:
    Ref<QueryParms> parms_;
    bool answered_ = false;
    int result_ = 0;
    int64_t current_time_ = 0;
    int total_shares_ = 0, interval_ = 0;
    Vector<string> names_;
    Vector<int> types_, allocated_, used_, jx_used_;
};
