// The central manager's process object: its global state, the framework's
// hooks, start-up and shutdown, the dispatch thread and the queued work.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "cm/daemon/AllCommands.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/DaemonSettings.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/daemon/DaemonTimers.h"
#include "cm/daemon/DispatchCycle.h"
#include "cm/daemon/JobIntake.h"
#include "cm/daemon/PendingWork.h"
#include "cm/daemon/StartStep.h"
#include "cm/daemon/CmServices.h"
#include "cm/daemon/ServiceRegistry.h"
#include "cm/daemon/ShowThreadCount.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/machines/MachineServices.h"
#include "cm/records/LockRanks.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "util/SimpleVector.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/Timer.h"
#include "zvapi/net/ListenInfo.h"
#include "zvapi/net/TransActionCounter.h"
#include "zvapi/net/ZvNetProcess.h"

class Scheduler;
class cmStep;
class cmJob;
class cmMachine;
class TopDog;
class ResourceAllocation;
class ClusterAvailabilityVSpace;
class FileDesc;
class cmFairShareHashtable;
struct ExprStatement;

// The torus bridge's log pipe (its messages copied into the log by the
// bridge-log thread), and whether the torus objects were made (the torus
// slot makes them once).
struct TorusBridgeLog {
    bool torus_made = false;
    FileDesc* bridge_log_pipe[2] = {nullptr, nullptr};
    FILE* bridge_log_stream = nullptr;
    int bridge_log_fd = -1;
};

// The central manager's configuration object (it stands for the process;
// the configuration in force is read through ZvConfig::current()).
class ZvConfigCM : public ZvConfig {
public:
    ZvConfigCM() = default;
};

// The daemon's indexes of the records, installed as the records' services.
class CmRecordIndexes : public RecordIndexes {
public:
    explicit CmRecordIndexes(class cm& c);
    time_t startTime() override;
    bool fairShareOn() override;
    InactiveQueue& inactiveQueue() override;

private:
    class cm& cm_;
};

class cm : public ZvNetProcess, public DispatchHost {
public:
    cm();
    ~cm() override;

    // The one process object; set by the constructor, cleared by its
    // destructor.
    static cm* thecm;

private:
    CmRecordIndexes records_;  // built first: the index fields below refer to it

public:
    // The slots of the subsystems that stand on the daemon core, filled by
    // their install at the composition root (cm/programs).
    ServiceRegistry services;

    // ---- the daemon's parts (each owned by its folder)
    // Settings from the configuration in force, and start-up stamps.
    DaemonSettings settings;
    // The running scheduler, made from the scheduler slot when the
    // parameters are first read; owned. Read here, set through
    // set_scheduler only.
    Scheduler* const& scheduler = scheduler_;
    // Sets the running scheduler, publishes it for a stop request from
    // another thread and as the records' running scheduler; answers the one
    // it replaces, which the caller now owns.
    Scheduler* set_scheduler(Scheduler* s);
    // The planning timeline's view of the machines (made by the scheduler's
    // maker, dropped at the end of a pass).
    ClusterAvailabilityVSpace* availability_space = nullptr;
    ShowThreadCount show_thread_count{&unknown_peer_counter};
    DaemonTimerSet timers;
    // The server path's lock and the machines to tell the schedds of.
    MachineState machines;
    // Every job by name, every step by id, the class records, the steps
    // naming unknown reservations.
    RecordPaths paths{records_};
    // What waits for the dispatch thread.
    PendingWork dispatch;
    // "Update Queues": every change of the step queues and of the records'
    // counts (taken through UpdateQueuesLock).
    Semaphore& update_queues_lock = ::update_queues_lock();
    TimedQueueSet timed{TimedQueueHost{&queues, &update_queues_lock, &dispatch.dispatch_event, &cm::live_negotiator_interval}};
    // Hands the jobs of the new-jobs list over to `jobs` under the list's
    // lock and leaves the list empty, so they are filed without it.
    void take_new_jobs(SimpleVector<cmJob*>& jobs);
    // The fair-share records ("globalCMFairShareHashtable"), installed as
    // the process's table for the daemon's life.
    cmFairShareHashtable* fair_share_table = nullptr;
    InetListenInfo collector_listen_info;
    // The torus bridge's log pipe, and whether the torus objects were made.
    TorusBridgeLog torus;
    // The step queues by state (systempreemptedpath, userpreemptedpath,
    // globalwaitpath, fastpath, holdpath, minimumpath, completedpath) and
    // the filing and admission of steps.
    StepQueues queues{timed.deferredqueue, timed.assignedqueue, dispatch.queue_dirty_flags,
                      dispatch.queue_dirty_flags_lock};
    // The step scans, queue dumps and waiting-queue positions.
    StepScans scans{queues, update_queues_lock};
    // What the records and fair share ask of the daemon (installed for its
    // life).
    CmStepSubsystems step_subsystems_{queues, dispatch.work_pending};
    // Filing of received jobs, and the start of steps.
    JobIntake intake{queues, dispatch.work_pending, dispatch.fastpath_pending};
    // A start given up asks for a pass when passes run on the dispatch
    // thread.
    StepStarter starter{queues, &update_queues_lock, [this] {
                            if (live_negotiator_interval() > 0) postDispatch();
                        }};
    CmFairShareServices fair_share_services{queues, [this] {
                                                 dispatch.work_pending = 1;
                                                 tapNegotiatorThread();
                                             }};
    // The configuration lock: taken for write by the configuration hook and
    // every reconfiguration (readers hold a ConfigRef instead).
    SemaphoreConfig config_lock{lockrank::Configuration};

    // What the subsystems above the core and their handlers reach of the
    // daemon (given to their install, carried by the daemon's rows).
    DaemonContext& context() { return context_; }
    // The daemon's request rows: what is bound at each, checked at start-up.
    RequestRows& requests() { return requests_; }
    // Binds handler classes at their rows of the daemon's request table.
    RequestBinder request_binder() { return RequestBinder(commandTable(), requests_); }

    // ---- framework hooks
    // Fills the request table with refusing entries, then runs the
    // installer of the subsystems above the daemon core; fails (-1) when
    // the installer bound a handler at a row that does not name it or left
    // a row of a bound class unbound.
    int initialize(int argc, char** argv) override;
    // The composition root's installer of those subsystems (their request
    // handlers), given the daemon's context; set before main.
    using Installer = void (*)(DaemonContext& c);
    void set_installer(Installer f) { installer_ = f; }
    int config() override;
    int init_printer() override;
    void set_sigs() override;
    void startThreads() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* myName() override { return "Zorv_negotiator"; }
    const char* myDCEName() override { return "Zorv_negotiator_DCE"; }
    const char* myDebugName() override { return "cm_debug"; }
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    int64_t get_max_log_size() override;
    int64_t get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    virtual int default_timer_interval() { return 60; }
    int transactionOrigin() override { return 3; }
    int init_cm() override;
    int init_resd() override { return 0; }
    void init_cm_recovery() override {}
    ZvConfig* allocateConfig() override { return new ZvConfigCM; }
    void init_params() override;
    Machine* peerMachine(ZvStream& s) override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void shutdown() override;
    // The orderly stop with an exit status (shutdown uses 0).
    void shutdown_with(int status);

    // Collector listener (9612 by default).
    int startCollectorConnectionThread();
    // Collector port actually bound (0 before it listens).
    int collectorPort() const { return collector_listen_info.bound_port; }

    // ---- machines
    // Re-queues the assigned steps that hold a machine that left the server
    // path.
    void release_assigned(cmMachine* m);

    // ---- machine monitoring and status broadcast (MachineMonitor.cpp)
    void monitor_machines(int interval);
    void adjust_loadavg(cmStep* s);
    using StatusSender = int (*)(cmMachine* m, void* arg);
    int send_status(StatusSender sender, void* arg);
    int send_cluster_status(StatusSender sender, void* arg);
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();

    // ---- reconfiguration (SIGHUP)
    void reconfig();
    bool performPendingReconfig() override;
    void setReconfigFlag(bool on);
    bool needsReconfig();

    // ---- the dispatch thread
    static void negotiateThread(void* self);
    void startNegotiations();
    void tapNegotiatorThread();
    // Asks for a pass whether or not work is pending.
    void postDispatch();
    void processPendingWork() override;

    // ---- pending status updates
    void pendingStatusUpdate(cmStep* step, const StatusUpdate& update);
    int pendingStatusUpdates();
    int pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<StatusUpdate>& updates);
    int processPendingStatusUpdates();
    void processPendingStatusUpdate(cmStep* step, const StatusUpdate& update);

    // ---- received jobs (filled by job intake)
    void process_received_steps(SimpleVector<cmJob*>& jobs);
    void release_job(cmJob* j, const char* label);

    // ---- the machine and step priority expressions in use
    const ExprStatement* machprio() const;
    const ExprStatement* sysprio() const;

    // ---- torus support
    // Start routine of the bridge-log thread: copies the bridge library's
    // messages from the pipe into the log, line by line.
    static void jxBridgeLogThread(void* self);

    // Counter of requests whose peer has no machine object.
    TransActionCounter unknown_peer_counter;
    TransActionCounter& peer_counter(Machine* m);

    // Starts the dispatch thread (start-up); the thread start's result.
    int start_dispatching();
    // Asks the dispatch cycle and a running pass to end, without waiting.
    void request_dispatch_stop();
    // Ends the dispatch cycle (shutdown): asks it to end and joins its
    // thread (on the dispatch thread itself only asks; the destructor joins).
    void stop_dispatching();
    bool dispatch_running() const { return dispatch_running_.load(); }

    // DispatchHost
    int min_cycle_delay() override { return settings.Min_CM_cycle_delay.load(); }
    int max_cycle_delay() override { return settings.Max_CM_cycle_delay.load(); }
    void checkOrphan() override { ZvNetProcess::check_orphan(); }
    void do_dispatching() override;
    int immediate_steps() override { return queues.immediate_steps_list.size(); }
    bool take_fastpath_pending() override { return dispatch.fastpath_pending.exchange(false); }
    Event& dispatchEvent() override { return dispatch.dispatch_event; }
    bool stop_cycle() override { return dispatch_stop_.load(); }

    // The negotiator interval of the configuration in force.
    static int live_negotiator_interval();

protected:
    // Starts the dispatch thread; the thread start's result.
    virtual int start_dispatch_thread();
    // False in the query helper, which answers queries only: init_params
    // then arms none of the central manager's work timers and makes no
    // torus objects (no partition clean-up timer, no bridge).
    virtual bool central_work() const { return true; }

private:
    void write_banner();

    Installer installer_ = nullptr;
    DaemonContext context_{*this};
    RequestRows requests_{&context_};
    bool reconfig_flag_ = false;
    Semaphore reconfig_lock_{lockrank::ReconfigFlag};
    bool printer_done_ = false;
    bool config_done_ = false;
    std::unique_ptr<ExprStatement, void (*)(ExprStatement*)> machprio_default_;
    std::unique_ptr<ExprStatement, void (*)(ExprStatement*)> sysprio_default_;
    bool machprio_supplied_ = false;
    bool sysprio_supplied_ = false;
    ConfigRef params_config_;  // the configuration the parameters came from
    EventDispatchTimer dispatch_timer_;
    std::atomic<bool> dispatch_running_{false};
    std::mutex dispatch_join_lock_;            // one joiner at a time
    std::atomic<int> dispatch_thread_id_{0};   // changed under dispatch_join_lock_; 0: none to join
    std::atomic<bool> bridge_log_running_{false};
    void init_torus(const ZvCluster& k);
    void close_bridge_log();
    std::atomic<bool> dispatch_stop_{false};
    std::atomic<bool> shutting_down_{false};
    Scheduler* scheduler_ = nullptr;
    std::atomic<Scheduler*> stoppable_scheduler_{nullptr};  // the same, for a stop request
};
