// Master: the process object of Zorv_master, which runs as root on every
// machine, starts the machine's daemons, watches and restarts them, and
// carries out checkpoint orders for the startd.
//
// The framework calls initialize (options and request table), config
// (environment and configuration), init_printer (the start-up checks, then
// the log), set_sigs and startThreads (listeners, then the daemons).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/MasterLocks.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"
#include "zvapi/net/ZvNetProcess.h"

class FileSystemIntervalTimer;
class MasterUserProcess;
class MasterFailover;
class CtlParms;
class OrderQueues;
struct LocalDaemons;

class Master : public ZvNetProcess {
public:
    Master();
    ~Master() override;

    static Master* theMaster;
    // Cleared by the program entry for a foreground start (-f first).
    static int background;

    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    int init_printer() override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;
    void exit(int status) override;

    const char* netprocessService() override { return "Zorv_master"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override { return nullptr; }
    const char* myName() override { return "Zorv_master"; }
    const char* myDCEName() override { return "Zorv_master_DCE"; }
    int transactionOrigin() override { return 9; }
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    int64_t get_max_log_size() override;
    int64_t get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void handleOpenReturn(int failed) override;
    const char* commDirectory() override;

    // Configuration (run again by every reconfiguration).
    void init_environ();
    void init_params() override;
    int run_zorvrc();

    // Start-up checks.
    void write_to_stderr();
    void give_startup_errors(const char* name, int port);

    // The daemon set.
    void runnableDaemons(std::vector<int>& runnable);
    int validateRunnableDaemons(std::vector<int>& runnable);
    int startStopReconfig(std::vector<int>& runnable, std::vector<DaemonProcess*>& stopped);
    void moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    // The daemon of a slot, with a reference for the caller (null: none).
    Ref<DaemonProcess> daemon(int index);

    // Mail to the administrators.
    void mail_to_admin(const string& subject, const string& body, int lines);
    void obituary(int status, const string& name, const string& program, const string& log_file);
    void mail_exceeded_restarts_per_hour(const string& name);

    // Signals, reconfiguration, shutdown, recycle.
    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void reconfigCmd();
    void sigShutdown() { startShutdownWith(0); }
    // The shutdown start with the status the process will end with.
    void startShutdownWith(int code);
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    void shutdown() override;
    void restart_master();
    void stopTimers();
    bool shutting_down() const;
    int exit_code() const;

    // User processes (the checkpoint tool).
    void terminateUserProcesses();
    void addUserProcess(MasterUserProcess* p);
    void removeUserProcess(MasterUserProcess* p);
    // The first user process of the type working for the step, with a
    // reference; null when there is none.
    MasterUserProcess* findUserProcess(int type, const string& step_id);

    // File-system monitors: a new set from the configuration (start-up and
    // every reconfiguration), and the end of the running one.
    void start_fs_monitor();
    void stop_fs_monitor();

    // Values of the configuration and the command line.
    int restartsPerHour() const { return RestartsPerHour.load(); }
    int restartTimerPeriod() const { return restart_timer_period.load(); }
    int noDaemons() const { return no_daemons; }
    int startdDebug() const { return startd_debug; }
    int reconfigCount() const { return reconfig_count.load(); }
    const string& localHost() const { return local_host_; }
    string masterLog() const;
    // The administrators to mail: every entry while the first is not empty.
    std::vector<string> recipients() const;

    // The master's configuration lock (reconfiguration holds it for write).
    SemaphoreConfig& configLock() { return config_lock_; }

    // Manager failover: the families, their timers, the active schedds.
    MasterFailover& failover() { return *failover_; }
    // Starts (or makes reread its configuration) and stops the manager
    // daemon of a slot, as the failover decides.
    void startManagerDaemon(int index);
    void stopManagerDaemon(int index);

    // Restart period of RESTARTS_PER_HOUR (capped at 120; 32767 ms for 0).
    static int restart_period_ms(int& restarts_per_hour);

    // ---- control orders (Control.cpp): the destination is DEST_STARTD or
    // DEST_SCHEDD; each sends only to a daemon that runs here.
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendSuspendCommand();
    void sendFlushCommand();
    void sendDrainClassCommand(int destination, CtlParms* p);
    void sendResumeClassCommand(int destination, CtlParms* p);
    void sendAcctEventCommand(CtlParms* p);
    void sendDumplogsCommand();
    // Runs fn with the daemon slots and the master's queues, holding
    // daemon_list_lock for reading.
    void withLocalDaemons(const std::function<void(const LocalDaemons&, OrderQueues&)>& fn);
    // ---- switches (Switch.cpp): 1 on, anything else off.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // The save-log problem is mailed once between two reconfigurations:
    // true for the first caller since the last one.
    bool takeSavelogMail() { return savelog_mail_pending.exchange(0) != 0; }
    // ---- protocol reset (CfgRequests.cpp): passed on to the daemons here.
    void reset_protocol(const string& name, int value);

private:
    void refuse();
    void stop_all_for_exit();

    std::atomic<int> reconfig_count{0};
    std::vector<MasterUserProcess*> user_processes;
    Semaphore user_process_list_lock{lockrank::UserProcessList};
    std::vector<DaemonProcess*> daemons = std::vector<DaemonProcess*>(DAEMON_SLOTS, nullptr);
    Semaphore daemon_list_lock{lockrank::DaemonList};
    RestartTimer restart_timer;
    mutable std::mutex values_m_;  // the strings below
    string Master_executable;
    string Master_log;
    string ZorvBin;
    string resmgr_bin;
    std::atomic<int> restart_timer_period{0};
    int Machine_Authenticate = 0;
    int version_listing = 0;
    int terminal_log = 0;
    int no_daemons = 0;
    std::atomic<int> PublishObituaries{0};
    std::atomic<int> RestartsPerHour{0};
    int startd_debug = 0;
    std::atomic<int> Lines{0};
    int ports_in_use = 0;
    int recycled = 0;
    std::atomic<int> savelog_mail_pending{1};
    mutable Semaphore shutting_down_lock{lockrank::ShuttingDown};
    int shutting_down_ = 0;
    int exit_code_ = 0;
    bool refused_ = false;
    // The shutdown has written its last line (main waits for it).
    std::mutex done_m_;
    std::condition_variable done_cv_;
    bool shutdown_done_ = false;
    bool comm_checked_ = false;
    string local_host_;
    string primary_cm_;
    SemaphoreConfig config_lock_{lockrank::MasterConfig};
    std::unique_ptr<MasterFailover> failover_;
    std::vector<char*> environ_;
    std::vector<std::unique_ptr<char[]>> environ_copies_;
    // The configuration listener (a configuration kept in the database).
    InetListenInfo config_listener;
    // The running file-system monitor set (null when none).
    std::atomic<FileSystemIntervalTimer*> fs_interval_timer{nullptr};
};

class ZvConfig;
// The region managers of a region: the machines of the region with
// region_manager set, the primary ("true") first, then the alternates, each
// in machine-list order.
std::vector<string> region_managers(const ZvConfig& conf, const string& region);

// Process-wide flag: -q was given (no banner).
extern int quietmode;
