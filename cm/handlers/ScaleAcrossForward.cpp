/*
 * Builds command lines that pass a request on to the main cluster, and runs them as child
 * processes. Building happens step by step into a caller's list and starts nothing; running takes
 * over the whole list on one new thread, which works through it in order. Each child gets the
 * requester through its environment and is polled until it ends or its time is up. A failed
 * forward is only logged, as the thread has nobody to report to.
 */
#include "cm/handlers/ScaleAcrossForward.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

extern char** environ;

void process_scale_across_step(cmStep* s, const char* command, const std::vector<std::string>& options,
                               const string& requester, std::vector<ScaleAcrossForward>& out) {
    // Held for the whole function, because cluster, main and local all refer into this
    // configuration.
    ConfigRef c = ZvConfig::current();
    const ZvCluster& cluster = c->cluster();
    string release = cluster.get_string("RELEASEDIR");
    if (release.length() == 0) {
        dprintfx(D_ALWAYS, "RELEASEDIR is empty.\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "SA: %s scale across step %s.\n", command, s->id().c_str());
    const ZvStanza* main = cluster.multicluster() ? cluster.main_scale_across_cluster() : nullptr;
    const ZvStanza* local = cluster.local_cluster();
    if (!main || main == local) return;
    std::string main_name = main->name().c_str();
    dprintfx(D_FULLDEBUG,
             "SA: This is not the main cluster. will forward this command for scale across step %s to the main "
             "cluster %s. \n",
             s->id().c_str(), main_name.c_str());
    ScaleAcrossForward f;
    f.command = command;
    // With RELEASEDIR /opt/r, command zvhold, no options and main cluster east, the vector is
    // /opt/r/bin/zvhold, -X, east, step id. Each option stays one argument, even with blanks in
    // it.
    f.argv.push_back(std::string(release.c_str()) + "/bin/" + command);
    for (const std::string& o : options) f.argv.push_back(o);
    f.argv.push_back("-X");
    f.argv.push_back(main_name);
    f.argv.push_back(s->id().c_str());
    f.requester = requester.c_str();
    // Serves the log line only; the child is started from the vector, never from this text.
    std::string joined = f.argv[0];
    for (size_t i = 1; i < f.argv.size(); i++) joined += " " + f.argv[i];
    dprintfx(D_ALWAYS, "SA: Generated cmd is %s\n", joined.c_str());
    out.push_back(std::move(f));
}

int run_scale_across_forward(const ScaleAcrossForward& f, int timeout_ms) {
    // The pointers refer to the strings in f, which must stay unchanged until the spawn.
    // posix_spawn finds the end of the vector by the closing null.
    std::vector<char*> argv;
    for (const std::string& a : f.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // An inherited ZV_REQUESTER is left out, so the child sees just the one added below.
    for (char** e = environ; e && *e; ++e)
        if (std::string(*e).rfind("ZV_REQUESTER=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("ZV_REQUESTER=" + f.requester);
    // Collected only once env_text is complete: adding another string could move the earlier ones
    // and leave these pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's output is not read: it goes nowhere.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // A child that tries to read input gets end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "SA: popen() error! Error in starting the child %s process.\n", f.command.c_str());
        return -1;
    }
    // The steady clock keeps the limit right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        // Returns 0 at once while the child still runs, so the loop can watch the deadline between
        // sleeps of 20 ms.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // After SIGKILL this blocking wait collects the child, which would otherwise stay
            // behind as a zombie.
            waitpid(pid, &status, 0);
            dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", f.command.c_str());
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An exit status of 3 gives 3; an end by signal 15 gives 128 + 15 = 143, as shells report it.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (code != 0)
        dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", f.command.c_str());
    return code;
}

namespace {
struct ForwardRun {
    std::vector<ScaleAcrossForward> forwards;
    int timeout_ms;
};

void forward_thread(void* arg) {
    // Takes ownership, so the list is freed when the thread's work ends.
    std::unique_ptr<ForwardRun> run(static_cast<ForwardRun*>(arg));
    // One after the other, each with its own limit: three forwards at 60000 ms can take about
    // three minutes.
    for (const ScaleAcrossForward& f : run->forwards) run_scale_across_forward(f, run->timeout_ms);
}
}  // namespace

void run_scale_across_forwards(std::vector<ScaleAcrossForward> forwards, int timeout_ms) {
    if (forwards.empty()) return;
    auto* run = new ForwardRun{std::move(forwards), timeout_ms};
    // From a successful start on, run belongs to the thread and must not be touched here. Only a
    // failed start leaves it to this function, which logs and deletes it.
    if (Thread::start(Thread::default_attrs, &forward_thread, run, 1, "scale-across forward") < 0) {
        dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n",
                 run->forwards.front().command.c_str());
        delete run;
    }
}
