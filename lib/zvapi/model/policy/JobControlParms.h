// The parameter objects of the job-control requests: hold and release (40),
// cancel (39), priority (38), favour job (42), favour user (41), preempt and
// resume (95) and daemon information (82). The run-scheduler request (134)
// carries a plain CmdParms. Each travels as one context element in the
// attribute form, the CmdParms part first; docs/protocol.md lists the codes.
#pragma once

#include "util/Vector.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/net/Specification.h"

// Hold and release parameters.
ZV_SPECIFICATION(HoldType, 109101);
ZV_SPECIFICATION(HoldUserList, 109102);
ZV_SPECIFICATION(HoldHostList, 109103);
ZV_SPECIFICATION(HoldStepList, 109104);
ZV_SPECIFICATION(HoldJobList, 109105);

// Cancel parameters.
ZV_SPECIFICATION(CancelUserList, 109111);
ZV_SPECIFICATION(CancelHostList, 109112);
ZV_SPECIFICATION(CancelStepList, 109113);
ZV_SPECIFICATION(CancelJobList, 109114);
ZV_SPECIFICATION(CancelMessage, 109115);

// Priority parameters.
ZV_SPECIFICATION(PrioType, 109121);
ZV_SPECIFICATION(PrioValue, 109122);
ZV_SPECIFICATION(PrioStepList, 109123);
ZV_SPECIFICATION(PrioJobList, 109124);

// Favour-job and favour-user parameters.
ZV_SPECIFICATION(FavorjobType, 109131);
ZV_SPECIFICATION(FavorjobStepList, 109132);
ZV_SPECIFICATION(FavorjobJobList, 109133);
ZV_SPECIFICATION(FavoruserType, 109141);
ZV_SPECIFICATION(FavoruserUserList, 109142);

// Preempt and resume parameters.
ZV_SPECIFICATION(PreemptStepId, 109151);
ZV_SPECIFICATION(PreemptType, 109152);
ZV_SPECIFICATION(PreemptMethod, 109153);
ZV_SPECIFICATION(PreemptUserList, 109154);
ZV_SPECIFICATION(PreemptHostList, 109155);
ZV_SPECIFICATION(PreemptJobList, 109156);
ZV_SPECIFICATION(PreemptStepList, 109157);

// Daemon-information parameters.
ZV_SPECIFICATION(DaemonInfoDataKinds, 109161);

// Context kinds.
constexpr int ZV_KIND_HOLD_PARMS = 150;
constexpr int ZV_KIND_CANCEL_PARMS = 151;
constexpr int ZV_KIND_PRIO_PARMS = 152;
constexpr int ZV_KIND_FAVORJOB_PARMS = 153;
constexpr int ZV_KIND_FAVORUSER_PARMS = 154;
constexpr int ZV_KIND_PREEMPT_PARMS = 155;
constexpr int ZV_KIND_DAEMON_INFO_PARMS = 156;

// The command kind (CmdParms::cmd_type) of a request that a daemon of the
// cluster sends on its own behalf; the central manager grants what goes
// with it only to an authenticated daemon peer.
constexpr int ZV_CMD_TYPE_DAEMON = 2;

// Hold (40): put steps on user or system hold, or release them.
class ZvHoldParms : public Routed<ZvHoldParms, CmdParms> {
public:
    enum ZvHoldType {
        HOLD_USER = 0,
        HOLD_SYSTEM = 1,          // administrators only
        HOLD_RELEASE = 2,
        HOLD_RELEASE_MOVE = 3,    // also clears the move hold (daemons only)
    };

    explicit ZvHoldParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvHoldParms>& fields();

    int hold_type = HOLD_USER;
    Vector<string> userlist;
    Vector<string> hostlist;
    Vector<string> steplist;   // host.jobid.stepid
    Vector<string> joblist;    // host.jobid
};

// Cancel (39).
class ZvCancelParms : public Routed<ZvCancelParms, CmdParms> {
public:
    explicit ZvCancelParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvCancelParms>& fields();

    Vector<string> userlist;
    Vector<string> hostlist;
    Vector<string> steplist;
    Vector<string> joblist;
    // The text the steps' messages get (empty: the daemon's own).
    string message;
};

// Priority (38): set the user priority of steps (kept between 0 and 100).
class ZvPrioParms : public Routed<ZvPrioParms, CmdParms> {
public:
    enum ZvPrioType {
        PRIO_ABSOLUTE = 0,   // the new priority is the value
        PRIO_RELATIVE = 1,   // the old one plus the value
    };
    static constexpr int MIN_PRIO = 0;
    static constexpr int MAX_PRIO = 100;

    explicit ZvPrioParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvPrioParms>& fields();

    int prio_type = PRIO_ABSOLUTE;
    int prio_value = 0;
    Vector<string> steplist;
    Vector<string> joblist;
};

// Favour and unfavour, of steps (42) and of users (41); administrators only.
enum ZvFavorType {
    FAVOR = 0,
    UNFAVOR = 1,
};

class ZvFavorjobParms : public Routed<ZvFavorjobParms, CmdParms> {
public:
    explicit ZvFavorjobParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvFavorjobParms>& fields();

    int favor_type = FAVOR;
    Vector<string> steplist;
    Vector<string> joblist;
};

class ZvFavoruserParms : public Routed<ZvFavoruserParms, CmdParms> {
public:
    explicit ZvFavoruserParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvFavoruserParms>& fields();

    int favor_type = FAVOR;
    Vector<string> userlist;
};

// Preempt and resume (95); administrators only.
class ZvPreemptParms : public Routed<ZvPreemptParms, CmdParms> {
public:
    enum ZvPreemptType {
        PREEMPT = 0,          // for the requester
        RESUME = 1,
        PREEMPT_SYSTEM = 2,   // on behalf of the system
    };

    explicit ZvPreemptParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvPreemptParms>& fields();

    // One step; when not empty it replaces every list.
    string step_id;
    int preempt_type = PREEMPT;
    int method = PREEMPT_SUSPEND;
    Vector<string> userlist;
    Vector<string> hostlist;
    Vector<string> joblist;
    Vector<string> steplist;
};

// The preempt methods are PREEMPT_SUSPEND ... PREEMPT_USER_HOLD
// (zvapi/config/ZvCluster.h), 0 to 4.
constexpr int PREEMPT_METHODS = 5;

// "suspend", "vacate", "remove", "system hold", "user hold"; "unknown" for
// any other value.
const char* preemptMethodName(int method);
// The method of a command's short name ("su", "vc", "rm", "sh", "uh",
// compared without case), -1 for any other text.
int preemptMethodEnum(const char* name);

// Daemon information (82): the kinds of data asked for.
class ZvDaemonInfoParms : public Routed<ZvDaemonInfoParms, CmdParms> {
public:
    enum DataKind {
        DAEMON_INFO = 0x80,   // the preemption-planning state, into the log
    };

    explicit ZvDaemonInfoParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvDaemonInfoParms>& fields();

    int data_kinds = 0;
};

// Registers the create functions of these kinds with the context factory
// (once per process; register_policy_specifications calls it).
void register_job_control_parms();
