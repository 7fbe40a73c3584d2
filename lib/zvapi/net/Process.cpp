/*
 * Starts a child with posix_spawn, exchanges bytes with it through pipes and collects its wait
 * status. spawn keeps the parent's pipe ends; write_stdin feeds the input, and wait closes that
 * input, drains the captured outputs and reaps the child. wait and poll share reaped_ and status_,
 * so once either has reaped the child, later calls answer from the stored status. One object runs
 * one child: after a successful spawn another is refused.
 */
#include "zvapi/net/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Closes the parent's pipe ends only; the child is neither killed nor waited for.
Process::~Process() {
    close_stdin();
    if (outfd_ >= 0) close(outfd_);
    if (errfd_ >= 0) close(errfd_);
}

pid_t Process::spawn(const char* path, const std::vector<string>& args, int flags, const std::vector<string>* env) {
    if (!path || !*path || pid_ > 0) {
        errno = EINVAL;
        return -1;
    }
    // av and ev borrow the strings' bytes, which must stay put until posix_spawn returns; each
    // list ends with a null pointer.
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    if (av.empty()) av.push_back(const_cast<char*>(path));
    av.push_back(nullptr);
    std::vector<char*> ev;
    if (env) {
        for (const auto& e : *env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
    }

    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto closeall = [&] {
        for (int* p : {pin, pout, perr})
            for (int k = 0; k < 2; k++)
                if (p[k] >= 0) close(p[k]);
    };
    // O_CLOEXEC closes the original pipe ends when the child's program starts; the dup2 copies on
    // 0, 1 and 2 lack the flag and stay open.
    if (((flags & PIPE_STDIN) && pipe2(pin, O_CLOEXEC) != 0) || ((flags & CAPTURE_STDOUT) && pipe2(pout, O_CLOEXEC) != 0) ||
        ((flags & CAPTURE_STDERR) && pipe2(perr, O_CLOEXEC) != 0)) {
        // Saved because the closes may change errno.
        int e = errno;
        closeall();
        errno = e;
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (flags & PIPE_STDIN) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    else if (flags & NULL_STDIO) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (flags & CAPTURE_STDOUT) posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    else if (flags & NULL_STDIO) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The first that applies wins: the capture pipe, err_path_, then /dev/null; otherwise the
    // child inherits our standard error.
    if (flags & CAPTURE_STDERR) posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    else if (!err_path_.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    else if (flags & NULL_STDIO) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with no blocked signals and default dispositions.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so both stay out of the reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, &fa, &at, av.data(), env ? ev.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // posix_spawn returns the error number itself. pid_ is still unset here, so the object can try
    // again.
    if (rc != 0) {
        closeall();
        errno = rc;
        return -1;
    }
    pid_ = pid;
    // While the parent held a write end of pout or perr, drain would never see end of file.
    if (pin[0] >= 0) close(pin[0]);
    if (pout[1] >= 0) close(pout[1]);
    if (perr[1] >= 0) close(perr[1]);
    in_ = pin[1];
    outfd_ = pout[0];
    errfd_ = perr[0];
    return pid;
}

// Blocks until all len bytes are written; an error gives -1 even when part of them went out.
int Process::write_stdin(const char* data, int len) {
    if (in_ < 0) return -1;
    // A child that closed its input must not end us with SIGPIPE: the
    // signal is held for this thread and a pending one taken away.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int done = 0;
    bool broke = false;
    while (done < len) {
        ssize_t w = ::write(in_, data + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            broke = errno == EPIPE;
            done = -1;
            break;
        }
        done += static_cast<int>(w);
    }
    // Must come before the old mask returns, or the pending SIGPIPE would be delivered at that
    // moment. The zero timeout keeps this from blocking.
    if (broke) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
}

void Process::close_stdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Polls both pipes together, so a child blocked on one full pipe cannot stall us while we read the
// other. It ends when every holder of the write ends has closed them, which may be later than the
// child's exit.
void Process::drain() {
    char buf[4096];
    while (outfd_ >= 0 || errfd_ >= 0) {
        struct pollfd p[2];
        int n = 0;
        if (outfd_ >= 0) p[n++] = {outfd_, POLLIN, 0};
        if (errfd_ >= 0) p[n++] = {errfd_, POLLIN, 0};
        if (::poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; k++) {
            if (!p[k].revents) continue;
            ssize_t r = ::read(p[k].fd, buf, sizeof buf);
            if (r > 0) {
                (p[k].fd == outfd_ ? out_ : err_) += string(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(p[k].fd);
                if (p[k].fd == outfd_) outfd_ = -1;
                else errfd_ = -1;
            }
        }
    }
}

int Process::wait() {
    if (pid_ <= 0) return -1;
    // A child that reads its input to the end would otherwise never finish, and drain would wait
    // for it forever.
    close_stdin();
    drain();
    // Checked after drain, so output is still collected when poll has already reaped the child.
    if (reaped_) return status_;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return -1;
    reaped_ = true;
    status_ = st;
    return st;
}

// Reads no captured output: output() and error_output() are filled by wait alone.
int Process::poll(int& status) {
    if (pid_ <= 0) return -1;
    if (reaped_) {
        status = status_;
        return 1;
    }
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return 0;
    if (r != pid_) return -1;
    reaped_ = true;
    status_ = status;
    return 1;
}

int Process::kill(int sig) {
    // After reaping, the kernel may give the same pid to another process.
    if (pid_ <= 0 || reaped_) return -1;
    return ::kill(pid_, sig);
}

// An exit with code 3 gives 3; a death by signal gives -1.
int Process::exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
