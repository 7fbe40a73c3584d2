// The job-control side of the public command interface: the command objects
// that send one parameter object to the central manager (hold, cancel,
// priority, favour), the public calls for preempt and resume and for a
// scheduling pass now, and the small helpers these commands share.
//
// A request is sent on a new connection to the central manager (TCP with a
// MUNGE credential) and answered with one integer; the central manager
// checks every right itself: the commands' own tests only spare a request
// that would be refused.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include "util/Vector.h"
#include "zvapi/core/String.h"

class ApiProcess;
class CmdParms;
class ZvError;

// The version that every request of the commands carries.
constexpr int ZV_API_VERSION = 410;

// The daemon a request goes to.
enum ZV_Daemon { ZV_STARTD = 0, ZV_SCHEDD = 1, ZV_CM = 2 };

// The local host's official name (the commands copy the process's name in).
extern char OfficialHostname[256];

// A command object: builds the process object with its configuration
// (ApiCommand::create; a broken configuration throws ZvError*) and sends
// the command's request.
class ZvRequestCommand {
public:
    ZvRequestCommand(const string& name, int request);
    virtual ~ZvRequestCommand() = default;
    ZvRequestCommand(const ZvRequestCommand&) = delete;
    ZvRequestCommand& operator=(const ZvRequestCommand&) = delete;

    ApiProcess* process() const { return process_; }
    const string& name() const { return name_; }
    // 0 with a configuration in force, -1 without.
    int verifyConfig() const;
    // The start-up of the process's optional auxiliary object (none here:
    // 0).
    int startAuxiliary() const { return 0; }

    // Sends the parameters to the daemon (ZV_CM; `host` names another
    // central manager, null: the active one). 1: delivered and accepted;
    // -1: refused for lack of rights; 0: not delivered or not answered;
    // another negative value: refused for that reason (answer()).
    int sendTransaction(CmdParms* parms, int daemon, const char* host);
    // The same to the central manager of the named cluster (the local one,
    // or a cluster stanza's first inbound host).
    int sendRemoteCommand(CmdParms* parms, const string& cluster);

    // The central manager's answer to the last request (valid when it was
    // delivered).
    int answer() const { return answer_; }

    // Where requests go when no host is named: the command installs its
    // finder of the active central manager; without one, the first
    // configured central manager.
    using Finder = string (*)();
    static void setCentralManagerFinder(Finder f);
    static string centralManager();

protected:
    // Sends one routed element and reads the answer when `answered`; to
    // the central manager's port, or to `port` when it is above 0.
    int send(int request, CmdParms* parms, const string& host, bool answered, int port = 0);
    int request_;

private:
    string name_;
    ApiProcess* process_ = nullptr;
    int answer_ = 0;
};

class ZvCancelCommand : public ZvRequestCommand {
public:
    explicit ZvCancelCommand(const string& name);
    using ZvRequestCommand::sendTransaction;
    // The force request for down machines (21): the machine names; 1 when
    // sent, 0 when it could not be.
    int sendTransaction(const Vector<string>& hosts);
};
class ZvHoldCommand : public ZvRequestCommand {
public:
    explicit ZvHoldCommand(const string& name);
};
class ZvPrioCommand : public ZvRequestCommand {
public:
    explicit ZvPrioCommand(const string& name);
};
class ZvFavorjobCommand : public ZvRequestCommand {
public:
    explicit ZvFavorjobCommand(const string& name);
};
class ZvFavoruserCommand : public ZvRequestCommand {
public:
    explicit ZvFavoruserCommand(const string& name);
};

// Nonzero when the invoking user (real uid) is in the configured
// administrator list.
int user_is_zv_administrator(ApiProcess* p);
// Nonzero when the name is the local cluster's (or, outside a multicluster
// configuration, empty of clusters: never).
int isThisMyLocalCluster(const string& name);
// Nonzero when this cluster is the main cluster of scale-across scheduling.
int isScaleAcrossMain();
// The password entry of a user id into `pw`, its texts in the caller's
// buffer (*buf, `size` bytes): 0 on success.
int getpwuid_zv(uid_t uid, struct passwd* pw, char** buf, size_t size);

// The preempt parameter record of zvpreempt.
struct ZV_PREEMPT_PARM {
    int resume = 0;          // 1: resume
    int method = -1;         // preemptMethodEnum (JobControlParms.h), -1: none given (suspend)
    char** users = nullptr;  // null-terminated texts, or null
    char** hosts = nullptr;
    char** jobs = nullptr;   // "host.jobid.stepid" or whole jobs
};

// Asks the central manager to preempt or resume the steps of the one record
// in the null-terminated list. 0 on success; otherwise a negative code and
// an error object in *err (print it with zv_error).
int zv_preempt_jobs(int version, ZvError** err, ZV_PREEMPT_PARM** parms);
// Asks the central manager for a scheduling pass now: 0 on success, else a
// negative code and an error object.
int zv_run_scheduler(int version, ZvError** err);
