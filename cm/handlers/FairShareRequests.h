// Requests that carry fair share between the daemons: 153 a schedd's usage
// table, 154 the fair-share query, 155 the save, reset and restore orders
// of the administration command, and order 155 to a schedd.
//
// The inbound handlers are built by the request driver from the request
// stream and the requesting machine (constructor (ZvStream&, Machine*)),
// which then runs commandFilter and do_command.
#pragma once

#include "util/Vector.h"
#include "zvapi/net/TransAction.h"

class FairShareHashtable;
class QueryParms;
class ZvFairShareParms;

// Result codes of 154 and 155.
enum FairShareResult {
    FS_API_OK = 0,
    FS_API_CANT_TRANSMIT = -6,
    FS_API_SCHEDD_DOWN = -38,
    FS_API_NOT_SUPPORTED = -39,
    FS_API_NOT_ENABLED = -40,
    FS_API_NO_PERMISSION = -41,
    FS_API_CANT_READ_FILE = -42,
    FS_API_CANT_WRITE_FILE = -43,
};

constexpr int FAIRSHARE_DATA_REQUEST = 153;
constexpr int FAIRSHARE_QUERY_REQUEST = 154;
constexpr int FAIRSHARE_ORDER_REQUEST = 155;

class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    SendFairShareDataInboundTransaction(ZvStream& s, Machine* m);
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;
    // The answer to a request the driver refused: -1, as to one refused here.
    static int answer_refused(ZvStream& s) { return send_ack(s, -1); }

    string schedd_name;
    FairShareHashtable* received = nullptr;

private:
    // The acknowledgement, then the end of the record.
    static int send_ack(ZvStream& s, int ack);
};

// The administrator requests: who asks, and the ending integer of answers.
class FairShareAdminCommand : public InboundTransAction {
public:
    FairShareAdminCommand(ZvStream& s, Machine* m);

protected:
    // Logs the requester line under `who`; true for an administrator.
    bool check_administrator(const char* who);
    // 1 for an administrator, else 0; then the end of the record.
    int send_ending_integer();
    bool is_admin_ = false;
};

class QueryFairShareInboundTransaction : public FairShareAdminCommand {
public:
    QueryFairShareInboundTransaction(ZvStream& s, Machine* m);
    void do_command() override;

    int query_flags = 0;
    Vector<string> users;
    Vector<string> groups;
    int number_of_entries = 0;
    int64_t current_time = 0;
    int fair_share_total_shares = 0;
    int fair_share_interval = 0;
    Vector<string> entry_names;
    Vector<int> entry_types;
    Vector<int> allocated_shares;
    Vector<int> used_shares;
    Vector<int> used_jx_shares;

private:
    void send_answer();
};

class FairShareOrderInboundTransaction : public FairShareAdminCommand {
public:
    FairShareOrderInboundTransaction(ZvStream& s, Machine* m);
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

    Ref<ZvFairShareParms> parms;

    // The path of a save file named `name` in the fair-share directory, or
    // "" (with errno set) when the name is not a plain file name.
    static string save_path(const string& name);

private:
    int order();
    int save();
    int reset_or_restore();
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    // Takes over the restored table (RESTORE only).
    FairShareOrderOutboundTransaction(int code, FairShareHashtable* table, const string& schedd);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    // A failed exchange is tried again, three attempts in all.
    int reInit() override;

    int order_code;
    FairShareHashtable* table;
    string schedd_name;
};
