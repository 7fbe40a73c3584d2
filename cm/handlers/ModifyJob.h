// Job modification (35): one attribute of one step changed on the daemon's
// records under "Update Queues" and the step's lock, then passed on to the
// step's schedd (the order 35, or 260 per machine of a running consumable
// change). A refusal answers -1 and the lists of codes, step names and
// messages (the messages for requesters above protocol 149).
#pragma once

#include <cstdint>
#include <vector>

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StepRequest.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/net/TransAction.h"

class cmStep;

// The modify types (word 0 of the parameters' type list).
enum ModifyType {
    MODIFY_CONSUMABLE_CPUS = 1,
    MODIFY_CONSUMABLE_MEMORY = 2,
    MODIFY_WCLIMIT_ADD_MIN = 3,
    MODIFY_JOB_CLASS = 4,
    MODIFY_ACCOUNT_NO = 5,
    MODIFY_PREEMPTABLE = 6,
    MODIFY_SYSPRIO = 7,
    MODIFY_JX_SIZE = 8,
    MODIFY_JX_SHAPE = 9,
    MODIFY_JX_CONNECTION = 10,
    MODIFY_JX_PARTITION = 11,
    MODIFY_JX_ROTATE = 12,
    MODIFY_JX_REQUIREMENTS = 13,
    MODIFY_RESOURCES = 14,
    MODIFY_NODE_RESOURCES = 15,
    MODIFY_CLUSTER_OPTION = 16,
    MODIFY_DSTG_RESOURCES = 17,
    MODIFY_JX_PARTITION_TYPE = 18,
    MODIFY_JX_USER_LIST = 19,
    MODIFY_STARTDATE = 20,
    MODIFY_WALL_CLOCK_LIMIT = 21,
};
// The name the log gives a type ("UNKNOWN" outside 1 to 21).
const char* modify_type_name(int type);

// Flag bits ORed into the type words of a forwarded wall-clock change.
constexpr int MODIFY_FLAG_EXTERNAL = 0x1000;
constexpr int MODIFY_FLAG_HARD = 0x10000;
constexpr int MODIFY_FLAG_SOFT = 0x100000;

// An account refused by the account validation (no code of the frame
// says so).
constexpr int MODIFY_BAD_ACCOUNT = -36;

// The new limit of `limit` extended by `seconds`: -1 for a limit above
// 0x7fffffff; 0x7fffffff when the sum falls below the limit or above
// 0x7fffffff; else the sum.
int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds);

class ModifyJobInboundTransaction : public StepRequest<ZvModifyParms> {
public:
    static constexpr AllCommands requests[] = {CMD_MODIFY_JOB};
    using StepRequest::StepRequest;
    ~ModifyJobInboundTransaction() override;

    int check_step(cmStep* s) override;
    void process_step(cmStep*) override {}

    // Both return 1 when they extended the limit. The caller holds "Update
    // Queues" and the step's lock.
    int extend_hard_wall_clock_limit(cmStep* s, int64_t seconds, int no_queue);
    int extend_soft_wall_clock_limit(cmStep* s, int64_t seconds, int no_queue);

    // 0 when the step asks for each consumable the cluster enforces (the
    // enforce values of CPU, memory, virtual memory and large-page memory,
    // then whether the step will have each), else -1.
    static int checkConsumableResourceReq(int cpu, int memory, int vmemory, int large_page, int has_cpu,
                                          int has_memory, int has_vmemory, int has_large_page);

    // The answer lists of a refusal.
    const std::vector<int>& acks() const { return ack_vector; }

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvModifyParms& p) override;
    bool answer(ZvStream& s, int result) override;
    void after_answer() override;

private:
    // The refusal: one code, one name, and a message when not empty.
    int refuse(int code, const string& name, const string& message = string());
    // The work of each family of types; 0 success, else the refusal's code
    // (already noted by refuse).
    int modify_wall_clock(cmStep* s, ZvModifyParms& p);
    int modify_consumable(cmStep* s, ZvModifyParms& p);
    int modify_resource_list(cmStep* s, ZvModifyParms& p);
    int modify_torus(cmStep* s, ZvModifyParms& p);
    int modify_class(cmStep* s, ZvModifyParms& p);
    int modify_preemptable(cmStep* s, ZvModifyParms& p);
    int modify_cluster_option(cmStep* s, ZvModifyParms& p);
    // Reads value i, refusing (-28, noted) when the list does not hold it.
    bool value_int(ZvModifyParms& p, int i, int& v);
    bool value_int64(ZvModifyParms& p, int i, int64_t& v);
    bool value_text(ZvModifyParms& p, int i, string& v);

    std::vector<int> ack_vector;
    std::vector<string> stepid_vector;
    std::vector<string> message_vector;

    string step_id_;
    bool forward_ = false;
    bool account_ok_ = false;
    bool changed_ = false;
    // Orders 260 of a running consumable change: machine, amount.
    struct PgvOrder {
        cmMachine* machine;
        int64_t amount;
    };
    std::vector<PgvOrder> pgv_;
};

// 35 to the step's schedd: the modification's parameters, routed.
class ModifyJobOutboundTransaction : public OutboundTransAction {
public:
    explicit ModifyJobOutboundTransaction(ZvModifyParms* parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;

private:
    Ref<ZvModifyParms> parms_;
};

// 260 to the schedd of a machine of a running step: the new amount of a
// consumable on the machine.
class UpdatePGVCommand : public OutboundTransAction {
public:
    UpdatePGVCommand(const string& step_id, int type, int64_t amount);
    void do_command() override;

    const string& step_id() const { return step_id_; }
    int64_t amount() const { return amount_; }

private:
    string step_id_;
    int type_;
    int64_t amount_;
};

// The account validation: runs the program that ACCT_VALIDATION names
// (argument vector: the program, the user, the group, the account, then
// the user's allowed accounts) and answers whether it exited 0. Without
// A_VALIDATE in ACCT every account passes.
bool validate_account(const string& user, const string& group, const string& account);
