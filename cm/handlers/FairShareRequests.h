// Requests that carry fair share between the daemons: 153 a schedd's usage
// table, 154 the fair-share query, 155 the save, reset and restore orders
// of the administration command, and order 155 to a schedd.
//
// 154 and 155 are administrator requests on the user-request base.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "util/Vector.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/TransAction.h"

class FairShareHashtable;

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

constexpr int FAIRSHARE_DATA_REQUEST = CMD_FAIRSHARE_DATA;
constexpr int FAIRSHARE_QUERY_REQUEST = CMD_QUERY_FAIRSHARE;
constexpr int FAIRSHARE_ORDER_REQUEST = CMD_FAIRSHARE_ORDER;

class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_FAIRSHARE_DATA};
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

// The fair-share query of the administration command: the answer's data is
// gathered by serve and written by answer.
class QueryFairShareInboundTransaction : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_FAIRSHARE};
    QueryFairShareInboundTransaction(ZvStream& s, Machine* m);

    int query_flags = 0;
    Vector<string> users;
    Vector<string> groups;
    int64_t current_time = 0;
    int fair_share_total_shares = 0;
    int fair_share_interval = 0;
    Vector<string> entry_names;
    Vector<int> entry_types;
    Vector<int> allocated_shares;
    Vector<int> used_shares;
    Vector<int> used_jx_shares;

protected:
    void arrived() override;
    // The number of entries, or a negative result code.
    int serve(QueryParms& q) override;
    int refused(Refusal why) override;
    bool answer(ZvStream& s, int number_of_entries) override;
};

// Save, reset or restore of the administration command.
class FairShareOrderInboundTransaction : public UserRequest<ZvFairShareParms> {
public:
    static constexpr AllCommands requests[] = {CMD_FAIRSHARE_ORDER};
    using UserRequest::UserRequest;
    // Asks for a dispatch cycle.
    ~FairShareOrderInboundTransaction() override;

    // The path of a save file named `name` in the fair-share directory, or
    // "" (with errno set) when the name is not a plain file name.
    static string save_path(const string& name);

protected:
    void arrived() override;
    int serve(ZvFairShareParms& p) override;
    int refused(Refusal why) override;

private:
    int save(const ZvFairShareParms& p);
    int reset_or_restore(const ZvFairShareParms& p);
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    // Takes over the restored table (RESTORE only).
    FairShareOrderOutboundTransaction(int code, FairShareHashtable* table, const string& schedd);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    // A failed exchange is tried again, three attempts in all.
    int reInit() override;

    int order_code = 0;
    FairShareHashtable* table = nullptr;
    string schedd_name;
};
