#include "cm/daemon/cm.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>

#include "cm/daemon/CMnotifyTxOut.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/MachineWiring.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/Scheduler.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/FairShareServices.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/StepDump.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/HeapRelease.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/Thread.h"

namespace {
// The framework's names of the central manager's services and socket file.
const char* const NegotiatorService = "zorv_negotiator";
const char* const NegotiatorCollectorService = "zorv_negotiator_collector";
const char* const NegotiatorUnixStreamFileName = "Zorv_negotiator_stream";

void free_statement(ExprStatement* s) { free_expr(s); }

}  // namespace

cm* cm::thecm = nullptr;

CmRecordIndexes::CmRecordIndexes(class cm& c) : cm_(c) {
    classPath().lock().set_name("classpath");
    jobPath().lock().set_name("jobpath");
    stepPath().lock().set_name("global_steppath");
}

time_t CmRecordIndexes::startTime() { return cm_.settings.start_time; }

bool CmRecordIndexes::fairShareOn() { return ZvConfig::this_cluster->fair_share_on(); }
InactiveQueue& CmRecordIndexes::inactiveQueue() { return cm_.timed.daemon_inactivequeue; }

cm::cm()
    : ZvNetProcess(1),
      records_(*this),
      machprio_default_(nullptr, &free_statement),
      sysprio_default_(nullptr, &free_statement) {
    thecm = this;
    settings.start_time = Clock::now();
    // Every step and job this daemon makes or decodes is the central
    // manager's own.
    register_job_model();
    Step::_allocFcn = []() -> Step* { return new cmStep; };
    Job::_allocFcn = []() -> Job* { return new cmJob; };
    install_record_services(&records_);
    install_machine_wiring(*this);
    fair_share_table = new cmFairShareHashtable("globalCMFairShareHashtable");
    cmFairShareHashtable::install(fair_share_table);
    FairShareServices::install(&fair_share_services);
    step_subsystems_.set_wallclock_queues(&timed.wallclockhardqueue, &timed.wallclocksoftqueue);
    install_step_subsystems(&step_subsystems_);
}

cm::~cm() {
    stop_dispatching();
    // The interval timers' actions use the daemon: their threads end before
    // any of it (the timers' own parts included) goes.
    timers.stop_all();
    Machine::setQueueMaker(nullptr);
    // Orders still running (a startd report on a machine's local queue)
    // read the scheduler and the queues freed below.
    Machine::stopAllQueues();
    stop_queues();
    // The timed queues' actions use the step queues, which go first.
    timed.stop_all();
    close_bridge_log();
    delete set_scheduler(nullptr);
    install_step_subsystems(nullptr);
    FairShareServices::install(nullptr);
    cmFairShareHashtable::install(nullptr);
    delete fair_share_table;
    remove_machine_wiring();
    install_record_services(nullptr);
    Step::_allocFcn = nullptr;
    Job::_allocFcn = nullptr;
    if (thecm == this) thecm = nullptr;
}

// ---- framework hooks

int cm::initialize(int argc, char** argv) {
    int rc = ZvNetProcess::initialize(argc, argv);
    // Arguments of the master: "-f", "-c", the communication directory, and
    // "-C" with a working directory.
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a) continue;
        if (std::strcmp(a, "-C") == 0 && i + 1 < argc) {
            if (chdir(argv[++i]) != 0)
                dprintfx(D_ALWAYS, "%s: Cannot change to directory %s: %s\n", myName(), argv[i], strerror(errno));
        } else if (a[0] != '-') {
            setCommDirectory(a);
        }
    }
    requests_.fill(commandTable());
    // The subsystems above the daemon core put their handlers in.
    if (installer_) installer_(context_);
    std::vector<string> faults = requests_.faults();
    for (const string& f : faults) dprintfx(D_ALWAYS, "%s: Request table: %s\n", myName(), f.c_str());
    if (!faults.empty()) return -1;
    return rc;
}

void cm::write_banner() {
    const char* stars = "*************************************************\n";
    dprintfx(D_ALWAYS, "%s", stars);
    dprintfx(D_ALWAYS, "***       ZORV_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "%s", stars);
    dprintfx(D_ALWAYS, "\n");
}

int cm::init_printer() {
    if (printer_done_) return 0;
    int rc = ZvNetProcess::init_printer();
    if (rc == 0) printer_done_ = true;
    return rc;
}

void cm::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() { return ZvConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT"); }

const char* cm::netprocessUnixPath() {
    if (settings.unix_path.empty()) settings.unix_path = string(commDirectory()) + "/" + NegotiatorUnixStreamFileName;
    return settings.unix_path.c_str();
}

void cm::form_logfilename(string& name) { name = ZvConfig::this_cluster->get_string("NEGOTIATOR_LOG"); }

string cm::get_debugflags() {
    return string::format("0x%llx",
                          static_cast<unsigned long long>(ZvConfig::this_cluster->get_debug("NEGOTIATOR_DEBUG")));
}

int64_t cm::get_max_log_size() { return ZvConfig::this_cluster->get_int64("MAX_NEGOTIATOR_LOG"); }

int64_t cm::get_max_logbuffer_size() { return ZvConfig::this_cluster->get_int64("NEGOTIATOR_LOG_BUFFER"); }

int cm::get_trunc_on_open() { return ZvConfig::this_cluster->get_bool("NEGOTIATOR_TRUNC_LOG_ON_OPEN") ? 1 : 0; }

int cm::init_cm() {
    if (Machine* own = own_machine()) set_machine_contacted(own);
    return 0;
}

Machine* cm::peerMachine(ZvStream& s) { return peer_machine(s); }

TransActionCounter& cm::peer_counter(Machine* m) {
    if (TransActionCounter* c = machine_counter(m)) return *c;
    return unknown_peer_counter;
}

int cm::startCollectorConnectionThread() {
    collector_listen_info.port = ZvConfig::this_cluster->get_int("NEGOTIATOR_COLLECTOR_PORT");
    std::free(collector_listen_info.service);
    collector_listen_info.service = strdup(NegotiatorCollectorService);
    return startStreamConnectionThread(&collector_listen_info);
}

void cm::startThreads() {
    // The running daemon's machines send their orders through the
    // process's queues (none before: a daemon object alone reaches no host).
    Machine::setQueueMaker(&Machine::processQueues);
    // A daemon that cannot open every listener does not half serve.
    bool listening = startStreamConnectionThread() == 0;
    listening = startCollectorConnectionThread() == 0 && listening;
    services.log_empty_slots();
    listening = startUnixConnectionThread() == 0 && listening;
    if (!listening) {
        dprintfx(D_ALWAYS, "Cannot open every listener; stopping.\n");
        shutdown_with(1);
        return;
    }
    queueMaster(new CMnotifyTxOut);
    if (Printer* p = Printer::defPrinter(); p && p->flagIsSet(D_STATS)) show_thread_count.update_interval(300000);
    int rc = start_dispatching();
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        // Without its dispatch thread the daemon cannot work: it stops with
        // a failure status.
        shutdown_with(1);
    }
}

int cm::start_dispatching() {
    std::lock_guard<std::mutex> g(dispatch_join_lock_);
    if (dispatch_thread_id_ > 0) return dispatch_thread_id_;
    dispatch_running_ = true;
    int rc = start_dispatch_thread();
    if (rc < 0) dispatch_running_ = false;
    else dispatch_thread_id_ = rc;
    return rc;
}

int cm::start_dispatch_thread() {
    ThreadAttrs attrs = Thread::default_attrs;
    attrs.joinable = true;
    return Thread::start(attrs, &cm::negotiateThread, this, 1, "negotiateThread");
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void cm::shutdown() { shutdown_with(0); }

void cm::shutdown_with(int status) {
    if (shutting_down_.exchange(true)) return;
    stop_dispatching();
    ZvNetProcess::shutdown();
    // The collector listener stops at its next look at its state and closes
    // its socket itself.
    collector_listen_info.compare_and_swap(LISTEN_RUNNING, LISTEN_STOPPING);
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    requestStop(status);
}

Scheduler* cm::set_scheduler(Scheduler* s) {
    Scheduler* old = std::exchange(scheduler_, s);
    stoppable_scheduler_.store(s, std::memory_order_release);
    set_running_scheduler(s);
    return old;
}

void cm::request_dispatch_stop() {
    dispatch_stop_ = true;
    if (Scheduler* s = stoppable_scheduler_.load(std::memory_order_acquire)) s->request_stop();
    dispatch.dispatch_event.lock();
    dispatch.dispatch_event.do_post(1);
    dispatch.dispatch_event.unlock();
}

void cm::stop_dispatching() {
    request_dispatch_stop();
    // The pass that asks returns into the cycle, which then ends.
    if (Thread::current() && Thread::current()->id() == dispatch_thread_id_.load()) return;
    std::lock_guard<std::mutex> g(dispatch_join_lock_);
    if (dispatch_thread_id_ <= 0) return;
    Thread::join(dispatch_thread_id_);
    dispatch_thread_id_ = 0;
}

// ---- the dispatch thread

int cm::live_negotiator_interval() { return ZvConfig::this_cluster->negotiator_interval(); }

void cm::negotiateThread(void* self) { static_cast<cm*>(self)->startNegotiations(); }

void cm::startNegotiations() {
    dispatch_running_ = true;
    DispatchCycle cycle(*this, dispatch_timer_);
    cycle.run();
    dispatch_running_ = false;
}

void cm::do_dispatching() {
    if (scheduler) scheduler->do_dispatching();
    // No lock is held here: the heap that terminated steps left goes back.
    HeapRelease::trim_if_due();
}

void cm::postDispatch() {
    dispatch.dispatch_event.lock();
    if (!dispatch.dispatch_event.posted()) dispatch.dispatch_event.do_post(1);
    dispatch.dispatch_event.unlock();
}

void cm::tapNegotiatorThread() {
    if (dispatch.work_pending.exchange(0) == 0) return;
    dprintfx(D_SCHED, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (live_negotiator_interval() <= 0) {
        processPendingWork();
        return;
    }
    postDispatch();
}

void cm::processPendingWork() {
    static const char* const me = "void cm::processPendingWork()";
    int n;
    {
        ReadGuard g(dispatch.new_jobs_lock, me);
        n = dispatch.new_jobs_list.size();
    }
    int p = pendingStatusUpdates();
    if (n <= 0 && p <= 0) return;
    std::optional<WriteGuard> sp;
    if (p > 0) sp.emplace(machines.serverpath_lock, me);
    UpdateQueuesLock uq(me);
    if (p > 0) {
        if (scheduler && scheduler->kind() == Scheduler::BACKFILL) {
            WriteGuard jp(services.preemption->collection_lock(), me);
            processPendingStatusUpdates();
        } else {
            processPendingStatusUpdates();
        }
        sp.reset();
    }
    if (n > 0 && scheduler) scheduler->processNewJobs(*this, nullptr);
}

void cm::take_new_jobs(SimpleVector<cmJob*>& jobs) {
    WriteGuard g(dispatch.new_jobs_lock, "void cm::take_new_jobs(SimpleVector<cmJob*>&)");
    dispatch.new_jobs_list.assign(&jobs);
}

// ---- pending status updates

void cm::pendingStatusUpdate(cmStep* step, const StatusUpdate& update) {
    bool fast = step && step->fastpathStep != 0;
    {
        WriteGuard g(dispatch.pending_status_update_lock, "void cm::pendingStatusUpdate(cmStep*, AllCommands)");
        if (fast) {
            dispatch.fastpath_status_commands.insert(update);
            dispatch.fastpath_status_steps.insert(step);
        } else {
            dispatch.pending_status_commands.insert(update);
            dispatch.pending_status_steps.insert(step);
        }
    }
    dispatch.work_pending = 1;
}

int cm::pendingStatusUpdates() {
    ReadGuard g(dispatch.pending_status_update_lock, "int cm::pendingStatusUpdates()");
    return dispatch.pending_status_steps.size() + dispatch.fastpath_status_steps.size();
}

int cm::pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<StatusUpdate>& numbers) {
    steps.clear();
    numbers.clear();
    WriteGuard g(dispatch.pending_status_update_lock,
                 "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)");
    if (dispatch.fastpath_status_steps.size() == 0) {
        // The usual case: the regular list's storage is handed over whole.
        dispatch.pending_status_steps.assign(&steps);
        dispatch.pending_status_commands.assign(&numbers);
    } else {
        dispatch.fastpath_status_steps.assign(&steps);
        dispatch.fastpath_status_commands.assign(&numbers);
        steps.insert(dispatch.pending_status_steps);
        numbers.insert(dispatch.pending_status_commands);
        dispatch.pending_status_steps.clear();
        dispatch.pending_status_commands.clear();
    }
    return steps.size();
}

int cm::processPendingStatusUpdates() {
    ZV_ASSERT_HELD(machines.serverpath_lock, Semaphore::Hold::Write);
    ZV_ASSERT_HELD(update_queues_lock, Semaphore::Hold::Write);
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<StatusUpdate> numbers(0, 5);
    int n = pendingStatusUpdates(steps, numbers);
    for (int i = 0; i < n; i++) processPendingStatusUpdate(steps[i], numbers[i]);
    return n;
}

void cm::processPendingStatusUpdate(cmStep* step, const StatusUpdate& update) {
    const AllCommands number = update.number;
    // The pending list's reference, given back when the change is made.
    Ref<cmStep> held = Ref<cmStep>::adopt(step, "void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
    const char* id = step ? step->id().c_str() : "";
    if (const StatusChangeRow* r = status_change_row(number); !r)
        dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", number, id);
    else if (r->change) {
        StatusUpdate u = update;
        u.context = &context_;
        r->change(step, u);
    } else
        dprintf_limited(request_entry(number)->name, D_ALWAYS,
                        "%s: the %s state change is not built yet; the update of step %s is dropped.\n", myName(),
                        request_entry(number)->name, id);
}

// ---- the torus bridge's log

void cm::jxBridgeLogThread(void* self) {
    static const char* const me = "cm::jxBridgeLogThread";
    auto* c = static_cast<cm*>(self);
    c->bridge_log_running_ = true;
    int fd = c->torus.bridge_log_pipe[0] ? c->torus.bridge_log_pipe[0]->fd() : -1;
    std::string line;
    char buf[4096];
    int err = 0;
    for (;;) {
        ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n == 0 ? 0 : errno;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n' || line.size() >= 4095) {
                dprintfx(D_FULLDEBUG | D_ERROR, "%s\n", line.c_str());
                line.clear();
                if (buf[i] == '\n') continue;
            }
            line += buf[i];
        }
    }
    if (!line.empty()) dprintfx(D_FULLDEBUG | D_ERROR, "%s\n", line.c_str());
    dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%s]\n", me, err, strerror(err));
    c->bridge_log_running_ = false;
}

void cm::close_bridge_log() {
    if (torus.bridge_log_stream) {
        fclose(torus.bridge_log_stream);  // closes the write end: the thread reads the end
        torus.bridge_log_stream = nullptr;
        if (torus.bridge_log_pipe[1]) torus.bridge_log_pipe[1]->detach_fd();
    }
    for (int i = 0; i < 500 && bridge_log_running_.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    delete torus.bridge_log_pipe[1];
    delete torus.bridge_log_pipe[0];
    torus.bridge_log_pipe[0] = torus.bridge_log_pipe[1] = nullptr;
    torus.bridge_log_fd = -1;
}

// ---- received jobs

void cm::process_received_steps(SimpleVector<cmJob*>& jobs) { intake.process_received_steps(jobs); }

void cm::release_job(cmJob* j, const char* label) {
    if (j) j->rel_ref(label);
}

// ---- priority expressions

const ExprStatement* cm::machprio() const {
    if (machprio_supplied_) return machprio_default_.get();
    return params_config_ ? params_config_->cluster().machprio() : nullptr;
}

const ExprStatement* cm::sysprio() const {
    if (sysprio_supplied_) return sysprio_default_.get();
    return params_config_ ? params_config_->cluster().sysprio() : nullptr;
}
