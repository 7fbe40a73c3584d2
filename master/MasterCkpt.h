// Checkpoint orders (94) from the local startd: the checkpoint tool run as
// the job's owner on a thread of its own, and its updates (93) back to the
// startd.
#pragma once

#include <cstdint>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/net/TransAction.h"

// The order's parameters, in their wire order (docs/protocol.md).
struct QuarrexCkptParms {
    string step_id;
    string requesting_machine;
    int order_code = 1;  // 6 aborts; 0 and 1 checkpoint; others add "-k"
    string job_id;
    string ckpt_dir;
    int limit_abort = 0;
    string limit_name;
    int64_t soft_limit = 0;
    int64_t hard_limit = 0;
    string owner;  // the job's owner (a user name)
    int route(ZvStream& s);
};

// Why an order's values cannot be used ("" when they can).
string check_ckpt_job_id(const string& id);
string check_ckpt_dir(const string& dir);
// 0 when the next checkpoint file of the directory is ckpt_1 (the last good
// one is ckpt_0 or there is none), else 1.
int getQuarrexCkptTag(const string& dir);
// The tool's argument vector.
std::vector<string> ckpt_command_line(const string& tool, const QuarrexCkptParms& p);

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* d);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    int set_thread_control() override;

private:
    CkptUpdateData* data_;
};

class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    MasterCkptOrderInboundTransaction(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    // The request table's run operation for 94.
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
    static void ckptProcessThread(void* self);
    void runCkptProcess();

    // The sender may give checkpoint orders: the local startd (root or the
    // daemons' user, from this host).
    static bool local_startd(const ZvPeerIdentity& id, string& why);

private:
    void send_update(CkptUpdateData* d);
    string name_;
    int64_t start_time_ = 0;
    QuarrexCkptParms parms_;
};
