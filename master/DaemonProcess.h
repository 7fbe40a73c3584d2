// DaemonProcess: one daemon the master keeps running on its machine. Each
// runs on a thread of its own that spawns the program, waits for it to end,
// reports the death and restarts it (with a growing delay) while the
// restart allowance lasts.
//
// The values read from the configuration (name, program, log, directories,
// restart limit) are kept under daemon_lock; a validation builds them whole
// and swaps them in only when they are usable, so a running daemon keeps the
// last good values. The run thread copies them under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include "master/MasterLocks.h"
#include "zvapi/core/IntervalTimer.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class Process;

// The slots of the master's daemons.
enum daemon_index {
    CM_INDEX = 0,
    SCHEDD_INDEX = 1,
    STARTD_INDEX = 2,
    KBDD_INDEX = 3,
    REGMGR_INDEX = 4,
    RESMGR_INDEX = 5,
    QRYHELPER_INDEX = 6,
    DAEMON_SLOTS = 7,
};

// The result of the run loop.
enum daemon_term_rc {
    DAEMON_STOPPED = 0,        // asked to stop
    DAEMON_SPAWN_FAILED = 1,   // no process could be made
    DAEMON_TOO_MANY_DEATHS = 2 // restarts exhausted
};

class DaemonProcess : public RefCounted {
public:
    // What a daemon is run with; built by configParms.
    struct Params {
        string daemon_name;
        string program;
        string log_file;
        string C_directory = "/tmp";
        string comm_directory;
        int restart_limit = 0;
        int debug_flag = 0;  // the startd's "-d"
    };

    // A new daemon of the slot's kind (null outside 0..6), without a
    // reference: the caller takes the first one.
    static DaemonProcess* allocateDaemonProcess(int index);
    ~DaemonProcess() override;

    int index() const { return index_; }
    // 1 when the daemon can be run (its values are then in force), -1 when
    // not (messages printed; the values in force stay).
    virtual int validate();
    // The values in force (a copy taken under the lock).
    Params params() const;
    // The command line for these values (argv[0] first).
    virtual std::vector<string> command_line(const Params& p) const;

    // Starts the run thread (not with -n).
    void startDaemonThread();
    // Stop without restart (SIGTERM when it runs); SIGHUP; one restart
    // given back.
    void terminateDaemon();
    void reconfigDaemon();
    void decrementRestartCount();
    // Waits until the daemon's process has ended (at once when none runs);
    // false when `timeout` passed first (negative: no limit).
    bool wait_end(std::chrono::milliseconds timeout);
    // SIGKILL to a process that ignored the stop.
    void kill_hard();

    // The process id now (-1: none), the restart count and whether it is to
    // keep running.
    pid_t pid() const;
    int restart_count() const;
    bool keep_running() const;
    // Spawns since construction.
    int spawns() const { return spawns_.load(); }

    // The delay before the k-th restart in a row: none for the first, then
    // 250 ms doubling, never more than `period_ms` (the restart period).
    static std::chrono::milliseconds restart_delay(int k, int period_ms);

    // The run loop (the run thread's body; tests call it directly).
    daemon_term_rc runDaemon();
    void endDaemon(daemon_term_rc rc);

protected:
    explicit DaemonProcess(int index);
    // Fills the values of this kind from the configuration in force.
    virtual void configParms(Params& p) const;
    // Puts values in force.
    void put_params(const Params& p);
    const char* ref_kind() const override { return "DaemonProcess"; }

private:
    static void startDaemon(void* self);
    int spawn_locked(const Params& p);
    void mark_ended();

    const int index_;
    mutable Semaphore daemon_lock_{lockrank::Daemon};
    Params params_;
    bool keep_running_ = true;
    int restart_count_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<Process> proc_;
    std::atomic<int> spawns_{0};
    // The end of the process: `ended_` with its waiters, and the stop that
    // cuts a restart delay short.
    mutable std::mutex end_m_;
    std::condition_variable end_cv_;
    bool ended_ = true;
    bool stop_asked_ = false;
};

// The kinds, one per slot (and the starter, validated with the startd).
class CMProcess : public DaemonProcess {
public:
    CMProcess() : DaemonProcess(CM_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class ScheddProcess : public DaemonProcess {
public:
    ScheddProcess() : DaemonProcess(SCHEDD_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class StartdProcess : public DaemonProcess {
public:
    StartdProcess() : DaemonProcess(STARTD_INDEX) {}
    int validate() override;
    std::vector<string> command_line(const Params& p) const override;
protected:
    void configParms(Params& p) const override;
};
class KbddProcess : public DaemonProcess {
public:
    KbddProcess() : DaemonProcess(KBDD_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class RegMgrProcess : public DaemonProcess {
public:
    RegMgrProcess() : DaemonProcess(REGMGR_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class ResMgrProcess : public DaemonProcess {
public:
    ResMgrProcess() : DaemonProcess(RESMGR_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class QryhelperProcess : public DaemonProcess {
public:
    QryhelperProcess() : DaemonProcess(QRYHELPER_INDEX) {}
protected:
    void configParms(Params& p) const override;
};
class StarterProcess : public DaemonProcess {
public:
    StarterProcess() : DaemonProcess(-1) {}
protected:
    void configParms(Params& p) const override;
};

// The master's restart_timer: each period gives every daemon one restart
// back.
class RestartTimer : public IntervalTimer {
public:
    RestartTimer() : IntervalTimer(0) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;
};

// How long a stopped daemon has to end after SIGTERM before it gets SIGKILL.
extern std::atomic<int> daemon_stop_grace_ms;
