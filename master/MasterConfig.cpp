// The master's environment, configuration values and start-up script.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Failover.h"
#include "master/Master.h"
#include "master/MasterRequests.h"
#include "master/RunAsUser.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"

extern char** environ;

int Master::restart_period_ms(int& restarts_per_hour) {
    if (restarts_per_hour > 120) {
        restarts_per_hour = 120;
        dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", 120);
    }
    if (restarts_per_hour < 0) restarts_per_hour = 0;
    return restarts_per_hour == 0 ? 32767 : 3600000 / restarts_per_hour;
}

std::vector<string> Master::recipients() const {
    std::vector<string> out;
    const std::vector<string> admins = ZvConfig::current()->cluster().administrators();
    if (admins.empty() || admins.front().empty()) return out;
    for (const string& a : admins) {
        if (a.empty()) break;
        out.push_back(a);
    }
    return out;
}

int Master::config() {
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    init_environ();
    if (!ZvConfig::loaded()) {
        // $ZORV_CONFIG, else the database the master configuration file
        // names, else the default file.
        const char* named = std::getenv("ZORV_CONFIG");
        const string dsn = named && *named ? string() : ConfigDatabase::master_dsn();
        const string file = dsn.empty() ? ZvConfig::default_config_file() : string("in the configuration database");
        ConfigErrors errs;
        if (!ZvConfig::load_default(&errs)) {
            for (const auto& e : errs) dprintfx(D_ALWAYS, "%s\n", e.text().c_str());
            dprintfx(D_ALWAYS, "%s: The configuration %s cannot be used; the master does not start.\n", myName(),
                     file.c_str());
            std::fflush(nullptr);
            ::exit(1);
        }
    }
    {
        WriteGuard w(config_lock_, "Master::config");
        init_params();
    }
    Terse = 1;
    Silent = 1;
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
    return 0;
}

void Master::init_environ() {
    dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
    bool has_path = false;
    environ_.clear();
    for (char** e = environ; e && *e; e++) {
        if (std::strncmp(*e, "PATH", 4) == 0) {
            has_path = true;
            size_t n = std::strlen(*e);
            auto copy = std::make_unique<char[]>(n + 100);
            std::memcpy(copy.get(), *e, n + 1);
            environ_.push_back(copy.get());
            environ_copies_.push_back(std::move(copy));
        } else {
            environ_.push_back(*e);
        }
    }
    if (!has_path) environ_.push_back(const_cast<char*>("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"));
    environ_.push_back(nullptr);
    environ = environ_.data();
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; *e; e++) dprintfx(D_FULLDEBUG, "%s\n", *e);
    dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

void Master::refuse() {
    refused_ = true;
    // A refused start ends nonzero (the daemons started so far are stopped
    // by the shutdown).
    startShutdownWith(1);
}

void Master::init_params() {
    const bool listing = version_listing != 0;
    // 1, 2. The environment.
    const char* mt = std::getenv("MALLOCTYPE");
    const char* zmt = std::getenv("ZV_MALLOCTYPE");
    if (!listing && mt && *mt && !(zmt && std::strcmp(mt, zmt) == 0)) {
        dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
        dprintfx(D_ALWAYS, "Zorvane daemons cannot be run with environment variable MALLOCTYPE set. Zorvane has NOT "
                           "been started.\n");
        refuse();
    }
    const char* ldr = std::getenv("LDR_CNTRL");
    if (!listing && ldr && *ldr &&
        (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
        dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
        dprintfx(D_ALWAYS, "Zorvane daemons cannot be run with large pages enabled.\n You must disable large pages "
                           "in your environment before starting Zorvane.  Zorvane has NOT been started.\n");
        refuse();
    }
    // 3. Until the log is set up, messages go to standard error.
    if (reconfig_count == 0 && recycled == 0 && !Printer::defPrinter()) {
        auto* p = new Printer(new PrinterToStderr, 0x80000000ULL | D_ALWAYS);
        p->catalog("zorv.cat", myName());
        Printer::setDefPrinter(p);
    }
    if (ZvConfig::global_config_count.load() == 0) ZvConfig::configurator_startup = 1;
    // 5. The framework's part.
    ZvNetProcess::init_params();
    ZvConfig::print_MASTER_btree_info();
    ConfigRef conf = ZvConfig::current();
    const ZvCluster& k = conf->cluster();

    // 6. Security.
    const string sec = k.get_string("SEC_ENABLEMENT");
    if (k.get_bool("DCE_ENABLEMENT") || strcasecmp(sec.c_str(), "DCE") == 0) {
        dprintfx(D_ALWAYS, "%1$s: 2512-047 Version %2$s of Zorvane for Linux does not support %3$s security.\n",
                 myName(), "4.1.1.11", "DCE");
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        refuse();
    }
    if (strcasecmp(sec.c_str(), "HOLVANT") == 0) {
        dprintfx(D_ALWAYS, "%1$s: 2512-047 Version %2$s of Zorvane for Linux does not support %3$s security.\n",
                 myName(), "4.1.1.11", "HOLVANT");
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        refuse();
    }
    // 7. The product user.
    const string user = k.get_string("ZORV_USERID");
    UserInfo product;
    if (!lookup_user(user, product)) {
        dprintfx(D_ALWAYS,
                 "%1$s: 2512-712 Zorvane daemons cannot be run while ZorvUserid \"%2$s\" is not in /etc/passwd "
                 "file.\n",
                 myName(), user.c_str());
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        refuse();
    }
    // 8, 9. MASTER and MASTER_LOG.
    const string master = k.is_set("MASTER") ? k.get_string("MASTER") : string();
    const string master_log = k.is_set("MASTER_LOG") ? k.get_string("MASTER_LOG") : string();
    {
        std::lock_guard<std::mutex> g(values_m_);
        Master_executable = master;
        Master_log = master_log;
    }
    if (master.empty()) {
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", master.c_str());
        if (access(master.c_str(), X_OK) != 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", master.c_str(), -1, e);
            dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
            refuse();
        }
    }
    if (master_log.empty()) {
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", master_log.c_str());
    }
    // 10. The machine list.
    Machine_Authenticate = k.get_bool("MACHINE_AUTHENTICATE") ? 1 : 0;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
    if (conf->machine(local_host_)) {
        dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", local_host_.c_str());
    } else if (Machine_Authenticate) {
        dprintfx(D_ALWAYS, "Zorvane cannot continue; this host not in machine list\n");
        refuse();
    }
    // 11. ZORV_ADMIN.
    const std::vector<string> admins = k.administrators();
    if (admins.empty() || admins.front().empty()) {
        dprintfx(D_ALWAYS, "ZORV_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        for (const string& a : admins) {
            if (a.empty()) break;
            dprintfx(D_FULLDEBUG, "%s is a Zorvane administrator \n", a.c_str());
        }
    }
    // 12. BIN.
    {
        std::lock_guard<std::mutex> g(values_m_);
        ZorvBin = k.get_string("BIN");
    }
    if (k.get_string("BIN").empty()) dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - ZorvBin = %s\n", k.get_string("BIN").c_str());
    // 14. Obituaries.
    PublishObituaries = k.get_bool("PUBLISH_OBITUARIES") ? 1 : 0;
    Lines = k.get_int("OBITUARY_LOG_LENGTH");
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries.load());
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", Lines.load());
    // 15. Restarts.
    int rph = k.get_int("RESTARTS_PER_HOUR");
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", rph);
    int period = restart_period_ms(rph);
    RestartsPerHour = rph;
    restart_timer_period = period;
    restart_timer.update_interval(period);
    // 16. Policies the master only checks.
    if (int v = k.get_int("JOB_LIMIT_POLICY"); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (int v = k.get_int("JOB_ACCT_Q_POLICY"); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    // 20. The file-system monitors.
    if (!listing && !refused_) start_fs_monitor();
    // 22. Neither a startd nor a schedd here: the central manager is told,
    // at start and at every reconfiguration.
    {
        const ZvStanza* here = conf->machine(local_host_);
        const ZvStanza* flags = here ? here : conf->stanza_or_default(local_host_, STANZA_MACHINE);
        const int startd = flags && flags->get_bool("startd_runs_here") ? 1 : 0;
        const int schedd = flags && flags->get_bool("schedd_runs_here") ? 1 : 0;
        if (!startd && !schedd && !refused_) {
            dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(startd, schedd));
        }
    }
    // Manager failover: the candidate lists, this machine's roles, the timers.
    if (!listing) failover().configure();
    // The communication directory is checked before any daemon is started.
    if (!comm_checked_) commDirectory();
    // 21. The product user's start-up script.
    if (reconfig_count == 0) run_zorvrc();
    // 23. A configuration kept in the database: the pool of connections to
    // it, opened once (a reconfiguration reads through the same pool).
    static bool db_pool_open = false;
    if (!db_pool_open && (ZvConfig::source_flags() & 0x1)) {
        if (!ZvConfig::initDBConnectionPool(k.get_string("ZORV_DB"), 10, 20)) exit(1);
        db_pool_open = true;
    }
}

const char* Master::commDirectory() {
    if (comm_checked_) return ZvNetProcess::commDirectory();
    const string comm = ZvConfig::current()->cluster().get_string("COMM");
    struct stat st;
    int e = 0;
    // Every user must be able to find, read and search it (write is left to
    // its owner: the daemons' sockets there must not be replaced by others).
    bool ok = stat(comm.c_str(), &st) == 0 || ((e = errno), false);
    if (ok && (!S_ISDIR(st.st_mode) || (st.st_mode & 0005) != 0005)) {
        ok = false;
        e = EACCES;
    }
    if (!ok) {
        string subject = "Zorvane Problem\n";
        string l1 = string::format("Access is not permitted for all users to the communication directory %s specified "
                                   "by the COMM configuration keyword. errno=%d [%s]\n",
                                   comm.c_str(), e, std::strerror(e));
        string l2 = string::format("Zorvane daemons cannot run on %s with this communication directory access "
                                   "problem.\n",
                                   local_host_.c_str());
        string l3 = string::format("The \"COMM\" keyword in the configuration file must be changed on %s\n",
                                   local_host_.c_str());
        dprintfx(D_ALWAYS, "%s", l1.c_str());
        dprintfx(D_ALWAYS, "%s", l2.c_str());
        dprintfx(D_ALWAYS, "%s", l3.c_str());
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        mail_to_admin(subject, l1 + "\n" + l2 + "\n" + l3, 0);
        exit(1);
    }
    comm_checked_ = true;
    setCommDirectory(comm.c_str());
    return ZvNetProcess::commDirectory();
}

int Master::run_zorvrc() {
    const string user = ZvConfig::current()->cluster().get_string("ZORV_USERID");
    UserInfo pw;
    if (!lookup_user(user, pw) || pw.home.empty()) return 0;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/.zvrc", pw.home.c_str());
    if (access(path, F_OK) != 0) return 0;
    // Run as the product user, never through a shell.
    RunResult r = run_as_user(pw.uid, pw.gid, pw.name.c_str(), {path}, /*timeout_ms=*/60000);
    return r.status;
}
