// MasterUserProcess: a process the master runs under a user's credentials
// (the checkpoint tool), kept in the master's user-process list while it
// runs.
#pragma once

#include <atomic>
#include <mutex>
#include <sys/types.h>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"

class MasterUserProcess : public RefCounted {
public:
    MasterUserProcess(uid_t uid, gid_t gid, const string& user, const string& command_name, const string& step_id)
        : uid_(uid), gid_(gid), user_(user), command_name_(command_name), step_id_(step_id) {}
    virtual int type() const { return 0; }
    const string& command_name() const { return command_name_; }
    const string& step_id() const { return step_id_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const string& user() const { return user_; }
    // The process id while it runs (-1 before and after).
    pid_t pid() const {
        std::lock_guard<std::mutex> g(m_);
        return pid_;
    }
    void set_pid(pid_t p) {
        std::lock_guard<std::mutex> g(m_);
        pid_ = p;
    }
    // Signals its process group while it runs; -1 when it does not.
    int signal(int sig) const;

protected:
    const char* ref_kind() const override { return "MasterUserProcess"; }

private:
    const uid_t uid_;
    const gid_t gid_;
    const string user_;
    const string command_name_;
    const string step_id_;
    mutable std::mutex m_;
    pid_t pid_ = -1;
};

class MasterUserKvypCheckpointProcess : public MasterUserProcess {
public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
    std::atomic<bool> limit_abort{false};
};
