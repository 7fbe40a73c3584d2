// The master's start-up checks: version listings, version files, the
// daemons' programs, busy ports, the banner and START_DAEMONS.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "master/Master.h"
#include "master/RunAsUser.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {
const char* const kVersionLine = "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n";

// Something accepts connections on the port of this host.
bool daemon_running(int port) {
    if (port <= 0) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool used = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return used;
}

// The first line of a version file ("" when it is missing or empty).
bool first_line(const char* path, std::string& line) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[8192];
    bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (got) line = buf;
    return got;
}

// Runs "PROGRAM -v" as the product user, its output on the terminal.
void list_version(const string& program) {
    if (program.empty()) return;
    const string user = ZvConfig::current()->cluster().get_string("ZORV_USERID");
    UserInfo pw;
    if (!lookup_user(user, pw)) return;
    std::fflush(nullptr);
    run_as_user(pw.uid, pw.gid, pw.name.c_str(), {program, "-v"}, 30000);
}
}  // namespace

int Master::init_printer() {
    write_to_stderr();
    if (terminal_log) return 0;
    int rc = ZvNetProcess::init_printer();
    if (rc == 0 && ZvConfig::global_config_count.load() == 1) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
    return rc;
}

void Master::give_startup_errors(const char* name, int port) {
    static bool first = true;
    if (first) {
        first = false;
        dprintfx(D_ALWAYS, "Zorvane daemons are already running on this machine or the ports they require are "
                           "already in use.\n");
        dprintfx(D_ALWAYS, "The following daemons must be killed, or the corresponding ports made available, before "
                           "startup can continue:\n");
    }
    if (std::strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS, "Zorvane not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

void Master::write_to_stderr() {
    // 1. A recycled master's parent is the old image: it goes at once.
    if (recycled && background && getppid() != 1) kill(getppid(), SIGKILL);
    // 2. A refused configuration ends the process with its status, which
    // the waiting parent passes on.
    if (reconfig_count != 0 || recycled != 0 || no_daemons != 0 || shutting_down()) return;
    ConfigRef conf = ZvConfig::current();
    const ZvCluster& k = conf->cluster();
    // 3. The primary central manager.
    auto cms = conf->central_managers();
    primary_cm_ = cms.empty() ? string() : cms.front()->name();
    if (primary_cm_.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        refuse();
    }
    // 5. The listings.
    if (version_listing) {
        std::printf("***********************************************\n");
        std::printf("%s\n", local_host_.c_str());
        std::printf(kVersionLine, program_name_.c_str(), "4.1.1.11", "zorv-" __DATE__, "2012/05/30", "RHEL  5.0",
                    212);
        list_version(k.get_string("BIN") + "/Zorv_region_mgr");
        for (const char* key : {"RESOURCE_MGR", "SCHEDD", "STARTD", "STARTER", "KBDD"}) list_version(k.get_string(key));
        if (version_listing == 1) {
            list_version(k.get_string("NEGOTIATOR"));
            const string bin = k.get_string("BIN");
            if (bin.empty()) {
                dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
                exit(1);
            }
            for (const char* c :
                 {"zvacctmrg", "zvacctval", "zvbind", "zvcancel", "zvcheckpriv", "zvchres", "zvclass", "zvclusterauth",
                  "zvconfig", "zvctl", "zvfavorjob", "zvfavoruser", "zvfs", "zvhold", "zvmkres", "zvmodify",
                  "zvmovejob", "zvmovespool", "zvpreempt", "zvprio", "zvq", "zvqres", "zvrmres", "zvrunscheduler",
                  "zvspawn", "zvspawn.stdio", "zvstatus", "zvsubmit", "zvsummary", "zvuserproxy"})
                list_version(bin + "/" + c);
            exit(0);
        }
        resmgr_bin = "/opt/zorvpkg/Zorv/resmgr/full/bin";
        struct stat st;
        if (stat(resmgr_bin.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", resmgr_bin.c_str());
            exit(1);
        }
        for (const char* c : {"zvracctmrg", "zvrclusterauth", "zvrconfig", "zvrctl", "zvrmovespool", "zvrq", "zvrstatus"})
            list_version(resmgr_bin + "/" + c);
        exit(0);
    }
    // 7. The version files.
    std::string resmgr, sched;
    if (first_line("/opt/zorvpkg/Zorv/resmgr/vrmfFile", resmgr) &&
        first_line("/opt/zorvpkg/Zorv/scheduler/vrmfFile", sched) && resmgr != sched) {
        dprintfx(D_ALWAYS,
                 "Zorvane cannot start because different versions of the scheduler and resource manager are installed "
                 "on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched.c_str(), resmgr.c_str());
        refuse();
        return;
    }
    // 8. The programs of the daemons.
    std::vector<int> runnable;
    if (validateRunnableDaemons(runnable) < 0) {
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        refuse();
        return;
    }
    // 9. The ports.
    ports_in_use = 0;
    const std::pair<const char*, const char*> ports[] = {
        {"STARTD_STREAM_PORT", "Zorv_startd"},
        {"NEGOTIATOR_STREAM_PORT", "Zorv_negotiator"},
        {"NEGOTIATOR_COLLECTOR_PORT", "Zorv_negotiator_collector"},
        {"SCHEDD_STREAM_PORT", "Zorv_schedd"},
        {"MASTER_STREAM_PORT", "Zorv_master"},
    };
    for (const auto& [key, name] : ports) {
        int port = k.get_int(key);
        if (daemon_running(port)) {
            ports_in_use = 1;
            give_startup_errors(name, port);
        }
    }
    if (ports_in_use) give_startup_errors("final", 0);
    // 10. The banner.
    if (!quietmode) {
        std::printf(kVersionLine, program_name_.c_str(), "4.1.1.11", "zorv-" __DATE__, "2012/05/30", "RHEL  5.0",
                    212);
        std::printf("CentralManager = %s\n", primary_cm_.c_str());
    }
    std::fflush(stdout);
    // 11, 12. The terminal is released; the parent waiting since the fork goes.
    if (background && getppid() != 1 && !shutting_down()) kill(getppid(), SIGKILL);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0) std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    else if (in != 0) dup2(in, 0), close(in);
    int out = open("/dev/null", O_RDWR);
    if (out < 0) std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    else if (out != 1) dup2(out, 1), close(out);
    // 13. START_DAEMONS.
    if (!k.get_bool("START_DAEMONS")) {
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
}
