#include "master/Master.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "master/Failover.h"
#include "master/MasterRequests.h"
#include "master/MasterUserProcess.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/Thread.h"

Master* Master::theMaster = nullptr;
int Master::background = 1;
int quietmode = 0;

namespace {
const char* const kVersionLine = "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n";
}

Master::Master() : ZvNetProcess(1), failover_(std::make_unique<MasterFailover>(*this)) {
    theMaster = this;
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) == 0) local_host_ = h;
}

Master::~Master() {
    failover_->stop_timers();
    {
        WriteGuard g(daemon_list_lock, "Master::~Master");
        for (DaemonProcess*& d : daemons)
            if (d) {
                d->rel_ref("Master::~Master");
                d = nullptr;
            }
    }
    if (theMaster == this) theMaster = nullptr;
}

int Master::main(int argc, char** argv) {
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", myName());
        dprintfx(D_ALWAYS, "%s owner must be root, and set-user-id bit set. Exiting.\n", argv[0]);
        std::fflush(nullptr);
        ::exit(1);
    }
    if (getuid() != 0) {
        // Set-user-id root run by another user: that user's environment and
        // options must not steer what runs as root.
        dprintfx(D_ALWAYS, "%s: refused: the real user id is %d, not 0; start the master as root.\n", myName(),
                 int(getuid()));
        std::fflush(nullptr);
        ::exit(1);
    }
    int rc = ZvNetProcess::main(argc, argv);
    if (!shutting_down()) return rc;
    // The framework's loop ends as soon as the listeners are stopped: the
    // status is the shutdown's, once it is done.
    std::unique_lock<std::mutex> g(done_m_);
    done_cv_.wait_for(g, std::chrono::seconds(60), [this] { return shutdown_done_; });
    return exit_code();
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    if (Printer* p = Printer::defPrinter()) p->catalog("zorv.cat", "Zorvane");
    ZvNetProcess::initialize(argc, argv);
    if (argc > 6) usage();
    startd_debug = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a || a[0] != '-') usage();
        switch (a[1]) {
            case 'C':
                // Its value is the framework's; a -C without one is a usage error.
                if (i + 1 >= argc) usage();
                i++;
                break;
            case 'E': version_listing = 2; break;
            case 'V': version_listing = 1; break;
            case 'c': {
                // Check the configuration: nonzero when it has a fault.
                ConfigErrors errs;
                ConfigSource src;
                src.config_file = ZvConfig::default_config_file();
                ZvConfig* c = ZvConfig::build(src, errs);
                for (const auto& e : errs) std::fprintf(stderr, "%s\n", e.text().c_str());
                int rc = c ? 0 : 1;
                if (c) c->rel_ref("Master::initialize -c");
                std::fflush(nullptr);
                ::exit(rc);
            }
            case 'd': startd_debug = 1; break;
            case 'f': break;
            case 'n': no_daemons++; break;
            case 'q': quietmode = 1; break;
            case 'r': recycled++; break;
            case 't': terminal_log++; break;
            case 'v': {
                std::printf(kVersionLine, program_name_.c_str(), "4.1.1.11", "zorv-" __DATE__, "2012/05/30",
                            "RHEL  5.0", 212);
                std::fflush(nullptr);
                ::exit(0);
            }
            default: usage();
        }
    }
    fill_master_table(*commandTable());
    CommandTable::install(commandTable());
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
    return 0;
}

void Master::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
                 program_name_.empty() ? myName() : program_name_.c_str());
    std::fflush(nullptr);
    ::exit(1);
}

namespace {
// This machine's own master port when its stanza names one.
int own_port(const string& host, const char* keyword) {
    const ZvStanza* st = ZvConfig::current()->machine(host);
    return st ? st->get_int(keyword) : 0;
}
}  // namespace

int Master::netprocessStreamPort() {
    if (!ZvConfig::loaded()) return 9616;
    const int own = own_port(local_host_, "master_stream_port");
    return own > 0 ? own : ZvConfig::this_cluster->get_int("MASTER_STREAM_PORT");
}

int Master::netprocessDgramPort() {
    if (!ZvConfig::loaded()) return 9617;
    const int own = own_port(local_host_, "master_dgram_port");
    return own > 0 ? own : ZvConfig::this_cluster->get_int("MASTER_DGRAM_PORT");
}

void Master::form_logfilename(string& name) {
    std::lock_guard<std::mutex> g(values_m_);
    name = Master_log;
}

string Master::get_debugflags() {
    return string::format("0x%llx", static_cast<unsigned long long>(ZvConfig::this_cluster->get_debug("MASTER_DEBUG")));
}

int64_t Master::get_max_log_size() { return ZvConfig::this_cluster->get_int64("MAX_MASTER_LOG"); }
int64_t Master::get_max_logbuffer_size() { return ZvConfig::this_cluster->get_int64("MASTER_LOG_BUFFER"); }
int Master::get_trunc_on_open() { return ZvConfig::this_cluster->get_bool("MASTER_TRUNC_LOG_ON_OPEN") ? 1 : 0; }

string Master::masterLog() const {
    std::lock_guard<std::mutex> g(values_m_);
    return Master_log;
}

void Master::handleOpenReturn(int failed) {
    if (failed) {
        dprintfx(D_ALWAYS, "%s: A listener could not be opened.\n", myName());
        startShutdownWith(1);
    }
}

void Master::startThreads() {
    // A refused start opens nothing.
    if (shutting_down()) return;
    startStreamConnectionThread();
    startDgramConnectionThread();
    // With the configuration in the database the configurator reaches the
    // master on a third listener.
    if (ZvConfig::source_flags() & 0x1) {
        config_listener.port = ZvConfig::this_cluster->get_int("MASTER_CONFIG_PORT");
        startStreamConnectionThread(&config_listener);
    }
    // The daemons start only once the master can take their requests.
    waitListenersOpen();
    dprintfx(D_ALWAYS, "%s: listening on stream port %d and datagram port %d.\n", myName(), streamPort(),
             dgramPort());
    failover_->start_schedd_timer(false);
    if (config_listener.socket)
        dprintfx(D_ALWAYS, "%s: listening for the configurator on port %d.\n", myName(), config_listener.bound_port);
    moveDaemons();
    failover_->start_schedd_timer(true);
}

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

// ---- daemons

Ref<DaemonProcess> Master::daemon(int index) {
    ReadGuard g(daemon_list_lock, "Master::daemon");
    if (index < 0 || index >= DAEMON_SLOTS || !daemons[index]) return Ref<DaemonProcess>();
    return Ref<DaemonProcess>(daemons[index], "Master::daemon");
}

void Master::terminateDaemons() {
    std::vector<DaemonProcess*> list;
    {
        WriteGuard g(daemon_list_lock, "Master::terminateDaemons", "daemon_list_lock");
        for (DaemonProcess*& d : daemons)
            if (d) {
                d->terminateDaemon();
                list.push_back(d);
                d = nullptr;
            }
    }
    // Waited for outside the list lock; one that ignores SIGTERM is killed.
    for (DaemonProcess* d : list) {
        if (!d->wait_end(std::chrono::milliseconds(daemon_stop_grace_ms.load()))) {
            d->kill_hard();
            d->wait_end(std::chrono::milliseconds(-1));
        }
        const string name = d->params().daemon_name;
        int n = d->rel_ref("Master::terminateDaemons");
        dprintfx(D_LOCK, "%s : %s reference count decremented to %d\n", "Master::terminateDaemons", name.c_str(), n);
    }
}

void Master::decrementRestartCounts() {
    ReadGuard g(daemon_list_lock, "Master::decrementRestartCounts", "daemon_list_lock");
    for (DaemonProcess* d : daemons)
        if (d) d->decrementRestartCount();
}

// ---- signals, reconfiguration, shutdown

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    ReadGuard g(config_lock_, "Master::handleSighup");
    reconfigCmd();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 1,
                           "Master::sigintShutdownRestart");
    if (rc < 0 && rc != Thread::QUEUED) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::reconfigCmd() {
    static const char* const me = "Master::reconfigCmd";
    reconfig_count++;
    savelog_mail_pending = 1;
    config_lock_.v(me);
    {
        WriteGuard w(config_lock_, me);
        // An active alternate hands back to the primary first.
        failover_->before_reconfig();
        ConfigErrors errs;
        if (!ZvConfig::reread(&errs)) {
            // The configuration in force stays, and so do the daemons.
            dprintfx(D_ALWAYS, "%s: The changed configuration has errors; the configuration in force stays.\n",
                     myName());
            for (const auto& e : errs) dprintfx(D_ALWAYS, "%s\n", e.text().c_str());
        }
        init_params();
    }
    config_lock_.pr(me);
    moveDaemons();
    failover_->start_schedd_timer(false);
}

bool Master::shutting_down() const {
    ReadGuard g(shutting_down_lock, "Master::shutting_down");
    return shutting_down_ != 0;
}

int Master::exit_code() const {
    ReadGuard g(shutting_down_lock, "Master::exit_code");
    return exit_code_;
}

void Master::startShutdownWith(int code) {
    {
        WriteGuard g(shutting_down_lock, "Master::startShutdownWith", "shutting_down_lock");
        if (shutting_down_) return;
        shutting_down_ = 1;
        exit_code_ = code;
    }
    int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 1, "Master::startShutdown");
    if (rc < 0 && rc != Thread::QUEUED) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::stopTimers() {
    restart_timer.update_interval(0);
    failover_->stop_timers();
    stop_fs_monitor();
}

void Master::stop_all_for_exit() {
    stopTimers();
    terminateDaemons();
    terminateUserProcesses();
}

void Master::startShutdown(void* master) {
    auto* m = static_cast<Master*>(master);
    m->stop_all_for_exit();
    m->shutdown();
}

void Master::sigintShutdownRestart(void* master) {
    auto* m = static_cast<Master*>(master);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::shutdown() {
    ZvNetProcess::shutdown();
    int code = exit_code();
    if (Printer* p = Printer::defPrinter()) {
        if (code != 0) p->dumpLogsToFile();
    }
    dprintfx(D_ALWAYS, "%s: ending with status %d.\n", myName(), code);
    std::fflush(nullptr);
    requestStop(code);
    std::lock_guard<std::mutex> g(done_m_);
    shutdown_done_ = true;
    done_cv_.notify_all();
}

void Master::exit(int status) {
    bool first = false;
    {
        WriteGuard g(shutting_down_lock, "Master::exit", "shutting_down_lock");
        if (!shutting_down_) {
            shutting_down_ = 1;
            exit_code_ = status;
            first = true;
        }
    }
    if (!first) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        std::fflush(nullptr);
        ::_exit(1);
    }
    // No daemon outlives the master.
    stop_all_for_exit();
    if (Printer* p = Printer::defPrinter())
        if (status != 0) p->dumpLogsToFile();
    std::fflush(nullptr);
    ::_exit(status);
}

void Master::restart_master() {
    {
        WriteGuard g(shutting_down_lock, "Master::restart_master", "shutting_down_lock");
        if (shutting_down_) return;
        shutting_down_ = 1;
    }
    ZvNetProcess::shutdown();
    terminateDaemons();
    terminateUserProcesses();
    string program;
    {
        std::lock_guard<std::mutex> g(values_m_);
        program = Master_executable;
    }
    const string name = program_name_.empty() ? string(myName()) : program_name_;
    char* args[] = {const_cast<char*>(name.c_str()), const_cast<char*>("-r"), nullptr};
    std::fflush(nullptr);
    execv(program.c_str(), args);
    int e = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Zorvane will be terminated.\n", myName(),
             local_host_.c_str(), e);
    {
        WriteGuard g(shutting_down_lock, "Master::restart_master", "shutting_down_lock");
        shutting_down_ = 0;
    }
    sigShutdown();
}

// ---- user processes

void Master::addUserProcess(MasterUserProcess* p) {
    WriteGuard g(user_process_list_lock, "Master::addUserProcess", "user_process_list_lock");
    p->get_ref("Master::user_processes");
    user_processes.push_back(p);
}

void Master::removeUserProcess(MasterUserProcess* p) {
    bool found = false;
    {
        WriteGuard g(user_process_list_lock, "Master::removeUserProcess", "user_process_list_lock");
        for (auto it = user_processes.begin(); it != user_processes.end(); ++it)
            if (*it == p) {
                user_processes.erase(it);
                found = true;
                break;
            }
    }
    if (found) p->rel_ref("Master::user_processes");
}

MasterUserProcess* Master::findUserProcess(int type, const string& step_id) {
    ReadGuard g(user_process_list_lock, "Master::findUserProcess", "user_process_list_lock");
    for (MasterUserProcess* p : user_processes)
        if (p->type() == type && p->step_id() == step_id) {
            p->get_ref("Master::findUserProcess");
            return p;
        }
    return nullptr;
}

void Master::terminateUserProcesses() {
    ReadGuard g(user_process_list_lock, "Master::terminateUserProcesses", "user_process_list_lock");
    for (MasterUserProcess* p : user_processes) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", "Master::terminateUserProcesses",
                 static_cast<long long>(p->pid()));
        p->signal(SIGTERM);
    }
}
