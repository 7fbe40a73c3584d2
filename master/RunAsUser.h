// Runs a program as a given user: fork, the user's groups, gid and uid set
// in the child, then exec of an argument vector (never a shell).
#pragma once

#include <functional>
#include <sys/types.h>
#include <vector>

#include "zvapi/core/String.h"

struct RunResult {
    int started = 0;     // 1 when the child was made
    int status = -1;     // wait status (as waitpid gives it); -1 when not started
    int error = 0;       // errno of a failed start
    string stderr_text;  // what the child wrote on its standard error (when captured)
};

// The child of a user process, before exec: the new process group, the
// user's credentials (0 when switched, else the failing call's errno).
// Async-signal-safe: the groups are looked up before the fork.
int become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
std::vector<gid_t> user_groups(const char* name, gid_t gid);

// Starts argv[0] with argv as the user; standard input is /dev/null. With
// `capture_stderr` the child's standard error is collected. Waits up to
// `timeout_ms` (negative: no limit), then kills it.
// `started` is called with the child's pid once it runs.
// With `pid_env`, a "NAME=prefix" text, the child's environment gets NAME
// set to the prefix and its own pid, unless NAME is set already.
RunResult run_as_user(uid_t uid, gid_t gid, const char* name, const std::vector<string>& argv, int timeout_ms,
                      bool capture_stderr = false, const std::function<void(pid_t)>& started = nullptr,
                      const char* pid_env = nullptr);

// A user of the password database (getpwnam_r: safe on any thread).
struct UserInfo {
    uid_t uid = 0;
    gid_t gid = 0;
    string name;
    string home;
};
bool lookup_user(const string& name, UserInfo& out);
