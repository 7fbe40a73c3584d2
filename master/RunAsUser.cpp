#include "master/RunAsUser.h"

#include <cstdlib>
#include <string>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::vector<gid_t> user_groups(const char* name, gid_t gid) {
    int n = 64;
    std::vector<gid_t> g(static_cast<size_t>(n));
    if (getgrouplist(name, gid, g.data(), &n) < 0) {
        g.resize(static_cast<size_t>(n));
        if (getgrouplist(name, gid, g.data(), &n) < 0) n = 0;
    }
    g.resize(static_cast<size_t>(n));
    if (g.empty()) g.push_back(gid);
    return g;
}

int become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (setgroups(groups.size(), groups.data()) != 0) return errno;
    if (setgid(gid) != 0) return errno;
    if (setuid(uid) != 0) return errno;
    // Root is not to be regained.
    if (uid != 0 && (setuid(0) == 0 || geteuid() == 0)) return EPERM;
    return 0;
}

RunResult run_as_user(uid_t uid, gid_t gid, const char* name, const std::vector<string>& argv, int timeout_ms,
                      bool capture_stderr, const std::function<void(pid_t)>& started, const char* pid_env) {
    RunResult r;
    if (argv.empty()) {
        r.error = EINVAL;
        return r;
    }
    std::vector<char*> av;
    for (const string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const std::vector<gid_t> groups = user_groups(name, gid);
    // The environment with one slot for the pid variable, made before the
    // fork (the child may only fill in its pid).
    std::vector<char*> envp;
    std::vector<char> pid_var;
    if (pid_env) {
        const char* eq = std::strchr(pid_env, '=');
        const std::string var = eq ? std::string(pid_env, eq) : std::string(pid_env);
        if (!var.empty() && !std::getenv(var.c_str())) {
            for (char** e = environ; e && *e; e++) envp.push_back(*e);
            pid_var.assign(pid_env, pid_env + std::strlen(pid_env));
            pid_var.resize(pid_var.size() + 24, '\0');
            envp.push_back(pid_var.data());
            envp.push_back(nullptr);
        }
    }
    const size_t pid_at = pid_env ? std::strlen(pid_env) : 0;
    int err[2] = {-1, -1};
    if (capture_stderr && pipe2(err, O_CLOEXEC) != 0) {
        r.error = errno;
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        r.error = errno;
        if (err[0] >= 0) close(err[0]), close(err[1]);
        return r;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (err[1] >= 0) dup2(err[1], 2);
        setpgid(0, 0);
        int e = become_user(uid, gid, groups);
        if (e != 0) {
            const char msg[] = "Cannot switch to the user of the process.\n";
            ssize_t w = write(2, msg, sizeof msg - 1);
            (void)w;
            _exit(1);
        }
        if (!envp.empty()) {
            // The pid's digits after the prefix.
            char digits[24];
            int n = 0;
            for (unsigned long v = static_cast<unsigned long>(getpid()); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
            for (int k = 0; k < n; k++) pid_var[pid_at + k] = digits[n - 1 - k];
            execve(av[0], av.data(), envp.data());
        } else {
            execv(av[0], av.data());
        }
        const char msg[] = "Unable to exec.\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        _exit(127);
    }
    r.started = 1;
    if (started) started(pid);
    if (err[1] >= 0) close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        if (err[0] >= 0) {
            struct pollfd p = {err[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ssize_t n = read(err[0], buf, sizeof buf);
                if (n > 0) {
                    r.stderr_text += string(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EINTR) close(err[0]), err[0] = -1;
            }
        }
        int st;
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.status = st;
            break;
        }
        if (w < 0 && errno != EINTR) break;
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.status = st;
            break;
        }
        if (err[0] < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (err[0] >= 0) {
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) r.stderr_text += string(buf, static_cast<size_t>(n));
        close(err[0]);
    }
    return r;
}

bool lookup_user(const string& name, UserInfo& out) {
    if (name.empty()) return false;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.name = pw.pw_name;
    out.home = pw.pw_dir ? pw.pw_dir : "";
    return true;
}
