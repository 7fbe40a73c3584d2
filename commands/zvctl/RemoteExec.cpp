#include "commands/zvctl/RemoteExec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool RunOutcome::ok() const { return spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

// Starts the program; the pid, or -1 when it could not be started
// (posix_spawn reports a failed exec itself).
pid_t start(const std::vector<std::string>& argv, bool close_fds) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_fds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::fflush(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int st = -1;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return st;
}

}  // namespace

RunOutcome run_and_wait(const std::vector<std::string>& argv, bool close_fds) {
    RunOutcome r;
    pid_t pid = start(argv, close_fds);
    if (pid < 0) return r;
    r.spawned = true;
    r.status = wait_for(pid);
    return r;
}

std::vector<RunOutcome> run_all(const std::vector<std::vector<std::string>>& commands, int parallel,
                                bool close_fds) {
    std::vector<RunOutcome> out(commands.size());
    if (parallel < 1) parallel = 1;
    std::map<pid_t, size_t> running;
    size_t next = 0;
    while (next < commands.size() || !running.empty()) {
        while (next < commands.size() && static_cast<int>(running.size()) < parallel) {
            pid_t pid = start(commands[next], close_fds);
            if (pid > 0) {
                out[next].spawned = true;
                running[pid] = next;
            }
            next++;
        }
        if (running.empty()) continue;
        // Only the batch's own children are waited for.
        int st = -1;
        pid_t done = -1;
        for (;;) {
            done = waitpid(-1, &st, 0);
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 || running.count(done)) break;
        }
        if (done < 0) {
            // No child left to wait for: those not reaped are lost.
            for (auto& r : running) out[r.second].status = -1;
            running.clear();
            continue;
        }
        out[running[done]].status = st;
        running.erase(done);
    }
    return out;
}

bool remote_safe_word(const std::string& w) {
    if (w.empty()) return false;
    for (unsigned char c : w)
        if (!(std::isalnum(c) || std::strchr("_.,:=@+-/", c))) return false;
    return true;
}

bool valid_locale(const std::string& lang) {
    static const std::regex pattern("^([A-Za-z]+(_[A-Za-z0-9]+)?(\\.[A-Za-z0-9_-]+)?(@[A-Za-z0-9_]+)?)?$");
    return lang.size() < 128 && std::regex_match(lang, pattern);
}

RemoteShell choose_remote_shell(const std::string& configured) {
    RemoteShell r;
    if (configured.empty() || configured == "default") return r;
    struct stat st;
    r.path = configured;
    r.kind = configured[0] == '/' && stat(configured.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     access(configured.c_str(), X_OK) == 0
                 ? RemoteShell::OK
                 : RemoteShell::MISSING;
    return r;
}
