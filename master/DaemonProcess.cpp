#include "master/DaemonProcess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Master.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/Process.h"

std::atomic<int> daemon_stop_grace_ms{10000};

namespace {
// The configured program, log and "-C" directory of a daemon family.
void from_keywords(DaemonProcess::Params& p, const char* name, const char* key) {
    ConfigRef c = ZvConfig::current();
    const ZvCluster& k = c->cluster();
    std::string base = key;
    p.daemon_name = name;
    p.program = k.get_string(base.c_str());
    p.log_file = k.get_string((base + "_LOG").c_str());
    p.C_directory = k.get_string((base + "_COREDIR").c_str());
}

bool executable(const string& path) { return access(path.c_str(), X_OK) == 0; }
}  // namespace

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
        case CM_INDEX: return new CMProcess;
        case SCHEDD_INDEX: return new ScheddProcess;
        case STARTD_INDEX: return new StartdProcess;
        case KBDD_INDEX: return new KbddProcess;
        case REGMGR_INDEX: return new RegMgrProcess;
        case RESMGR_INDEX: return new ResMgrProcess;
        case QRYHELPER_INDEX: return new QryhelperProcess;
        default: return nullptr;
    }
}

DaemonProcess::DaemonProcess(int index) : index_(index) {}

DaemonProcess::~DaemonProcess() = default;

void DaemonProcess::configParms(Params& p) const {
    Master* m = Master::theMaster;
    p.comm_directory = m ? m->commDirectory() : "";
    p.restart_limit = m ? m->restartsPerHour() : 0;
}

void CMProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_negotiator", "NEGOTIATOR");
}
void ScheddProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_schedd", "SCHEDD");
}
void StartdProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_startd", "STARTD");
    p.debug_flag = Master::theMaster ? Master::theMaster->startdDebug() : 0;
}
void KbddProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_kbdd", "KBDD");
}
void RegMgrProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_regmgr", "REGION_MGR");
}
void ResMgrProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_resmgr", "RESOURCE_MGR");
}
void StarterProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_starter", "STARTER");
}
void QryhelperProcess::configParms(Params& p) const {
    DaemonProcess::configParms(p);
    from_keywords(p, "Zorv_qryhelper", "NEGOTIATOR");
    const string cm_program = p.program;
    p.log_file = p.log_file + ".qryhelper";
    // QRYHELPER names the program, else it lies beside the central manager's.
    if (const char* q = std::getenv("QRYHELPER"); q && *q) {
        p.program = q;
    } else {
        int slash = cm_program.rfind('/');
        string dir = slash > 0 ? cm_program.substr(0, slash) : string(slash == 0 ? "" : ".");
        p.program = dir + "/Zorv_qryhelper";
    }
}

DaemonProcess::Params DaemonProcess::params() const {
    ReadGuard g(daemon_lock_, "DaemonProcess::params");
    return params_;
}

void DaemonProcess::put_params(const Params& p) {
    WriteGuard g(daemon_lock_, "DaemonProcess::put_params");
    params_ = p;
}

int DaemonProcess::validate() {
    Params p;
    configParms(p);
    if (p.program.empty()) {
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", p.daemon_name.c_str());
        return -1;
    }
    if (!executable(p.program)) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n",
                 string::format("%s=%s: cannot execute.", p.daemon_name.c_str(), p.program.c_str()).c_str(), -1, e);
        return -1;
    }
    if (p.log_file.empty()) {
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", p.daemon_name.c_str());
        return -1;
    }
    WriteGuard g(daemon_lock_, "DaemonProcess::validate");
    params_ = p;
    return 1;
}

int StartdProcess::validate() {
    // The startd's starter must be usable too; this daemon's values go in
    // force only then.
    Params mine = params();
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    StarterProcess starter;
    rc = starter.validate();
    if (rc != 1) put_params(mine);
    return rc;
}

std::vector<string> DaemonProcess::command_line(const Params& p) const {
    std::vector<string> a = {p.daemon_name, "-f", "-c", p.comm_directory};
    if (!p.C_directory.empty()) {
        a.push_back("-C");
        a.push_back(p.C_directory);
    }
    return a;
}

std::vector<string> StartdProcess::command_line(const Params& p) const {
    std::vector<string> a = {p.daemon_name, "-f"};
    if (p.debug_flag) a.push_back("-d");
    if (!p.C_directory.empty()) {
        a.push_back("-C");
        a.push_back(p.C_directory);
    }
    a.push_back("-c");
    a.push_back(p.comm_directory);
    return a;
}

int DaemonProcess::spawn_locked(const Params& p) {
    proc_ = std::make_unique<Process>();
    pid_t pid = proc_->spawn(p.program.c_str(), command_line(p));
    if (pid < 0) {
        proc_.reset();
        return -1;
    }
    pid_ = pid;
    spawns_++;
    return 0;
}

pid_t DaemonProcess::pid() const {
    ReadGuard g(daemon_lock_, "DaemonProcess::pid");
    return pid_;
}

int DaemonProcess::restart_count() const {
    ReadGuard g(daemon_lock_, "DaemonProcess::restart_count");
    return restart_count_;
}

bool DaemonProcess::keep_running() const {
    ReadGuard g(daemon_lock_, "DaemonProcess::keep_running");
    return keep_running_;
}

std::chrono::milliseconds DaemonProcess::restart_delay(int k, int period_ms) {
    if (k <= 1) return std::chrono::milliseconds(0);
    long long d = 250;
    for (int i = 2; i < k && d < period_ms; i++) d *= 2;
    if (period_ms > 0 && d > period_ms) d = period_ms;
    return std::chrono::milliseconds(d);
}

void DaemonProcess::mark_ended() {
    std::lock_guard<std::mutex> g(end_m_);
    ended_ = true;
    end_cv_.notify_all();
}

bool DaemonProcess::wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(end_m_);
    if (timeout.count() < 0) {
        end_cv_.wait(g, [this] { return ended_; });
        return true;
    }
    return end_cv_.wait_for(g, timeout, [this] { return ended_; });
}

void DaemonProcess::terminateDaemon() {
    WriteGuard g(daemon_lock_, "DaemonProcess::terminateDaemon", params_.daemon_name.c_str());
    keep_running_ = false;
    {
        std::lock_guard<std::mutex> e(end_m_);
        stop_asked_ = true;
        end_cv_.notify_all();
    }
    if (pid_ > 0 && proc_) proc_->kill(SIGTERM);
}

void DaemonProcess::kill_hard() {
    WriteGuard g(daemon_lock_, "DaemonProcess::kill_hard", params_.daemon_name.c_str());
    if (pid_ > 0 && proc_) {
        dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; sending SIGKILL.\n", params_.daemon_name.c_str(),
                 int(pid_));
        proc_->kill(SIGKILL);
    }
}

void DaemonProcess::reconfigDaemon() {
    WriteGuard g(daemon_lock_, "DaemonProcess::reconfigDaemon", params_.daemon_name.c_str());
    if (pid_ > 0 && proc_) proc_->kill(SIGHUP);
}

void DaemonProcess::decrementRestartCount() {
    WriteGuard g(daemon_lock_, "DaemonProcess::decrementRestartCount", params_.daemon_name.c_str());
    if (restart_count_ > 0) restart_count_--;
}

void DaemonProcess::startDaemonThread() {
    Params p = params();
    if (Master::theMaster && Master::theMaster->noDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", p.program.c_str());
        return;
    }
    {
        // The process is under way from now on: a stopper waits for it.
        std::lock_guard<std::mutex> g(end_m_);
        ended_ = false;
    }
    int n = get_ref("DaemonProcess::startDaemonThread");
    dprintfx(D_LOCK, "%s : %s reference count incremented to %d\n", "DaemonProcess::startDaemonThread",
             p.daemon_name.c_str(), n);
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 1, p.daemon_name);
    if (rc < 0 && rc != Thread::QUEUED) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", p.daemon_name.c_str(), 1);
        mark_ended();
        rel_ref("DaemonProcess::startDaemonThread");
        // The caller may hold the daemon list: the master ends through its
        // shutdown thread, which stops the daemons already started.
        if (!Master::theMaster) ::_exit(1);
        Master::theMaster->startShutdownWith(1);
    }
}

void DaemonProcess::startDaemon(void* self) {
    auto* d = static_cast<DaemonProcess*>(self);
    daemon_term_rc rc = d->runDaemon();
    const string name = d->params().daemon_name;
    if (rc == DAEMON_TOO_MANY_DEATHS && Master::theMaster) Master::theMaster->mail_exceeded_restarts_per_hour(name);
    d->endDaemon(rc);
    int n = d->rel_ref("DaemonProcess::startDaemon");
    dprintfx(D_LOCK, "%s : %s reference count decremented to %d\n", "DaemonProcess::startDaemon", name.c_str(), n);
}

daemon_term_rc DaemonProcess::runDaemon() {
    static const char* const me = "DaemonProcess::runDaemon";
    dprintfx(D_FULLDEBUG, "Entering %s\n", me);
    daemon_term_rc rc = DAEMON_STOPPED;
    Master* m = Master::theMaster;
    const string host = m ? m->localHost() : string("localhost");
    WriteGuard g(daemon_lock_, me, params_.daemon_name.c_str());
    for (;;) {
        if (!keep_running_) {
            mark_ended();
            rc = DAEMON_STOPPED;
            break;
        }
        {
            std::lock_guard<std::mutex> e(end_m_);
            ended_ = false;
        }
        const Params p = params_;
        if (spawn_locked(p) < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", p.daemon_name.c_str());
            mark_ended();
            rc = DAEMON_SPAWN_FAILED;
            break;
        }
        const pid_t pid = pid_;
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", p.daemon_name.c_str(), int(pid));
        g.unlock();

        // Wait for the end without reaping it, so the pid stays ours until
        // it is cleared under the lock (no signal reaches a reused pid).
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        g.lock();
        const int status = proc_->wait();
        pid_ = -1;
        proc_.reset();
        const bool keep = keep_running_;
        const int count = restart_count_;
        g.unlock();
        mark_ended();

        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (keep && !killed && count == 0 && m) {
            ReadGuard c(m->configLock(), me);
            m->obituary(status, p.daemon_name, p.program, p.log_file);
        }
        g.lock();
        if (!keep_running_) {
            rc = DAEMON_STOPPED;
            break;
        }
        if (WIFSIGNALED(status))
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     p.daemon_name.c_str(), host.c_str(), WTERMSIG(status));
        else
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     p.daemon_name.c_str(), p.program.c_str(), host.c_str(), WEXITSTATUS(status));
        restart_count_++;
        if (restart_count_ > params_.restart_limit) {
            rc = DAEMON_TOO_MANY_DEATHS;
            break;
        }
        // A daemon that keeps dying is not restarted at once every time.
        auto delay = restart_delay(restart_count_, m ? m->restartTimerPeriod() : 0);
        if (delay.count() > 0) {
            g.unlock();
            {
                std::unique_lock<std::mutex> e(end_m_);
                end_cv_.wait_for(e, delay, [this] { return stop_asked_; });
            }
            g.lock();
        }
    }
    g.unlock();
    dprintfx(D_FULLDEBUG, "Leaving %s\n", me);
    return rc;
}

void DaemonProcess::endDaemon(daemon_term_rc rc) {
    if (rc == DAEMON_STOPPED || !Master::theMaster) return;
    // The daemon cannot be kept: the master stops.
    Master::theMaster->startShutdownWith(0);
}

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}
