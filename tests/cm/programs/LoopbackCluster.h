// A one-machine cluster on this host for the end-to-end tests: the host's
// name when it names a loopback address only (orders to it then stay on
// this host), and the configuration of a central manager, master, schedd
// and startd all on it, each on a free port.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <initializer_list>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace looptest {

// This host's name, when it names a loopback address only; "" otherwise.
inline std::string loopback_host_name() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "";
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0) return "";
    bool loop = res != nullptr;
    for (auto* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            loop = loop && (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        else if (a->ai_family == AF_INET6)
            loop = loop && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
    freeaddrinfo(res);
    return loop ? std::string(h) : std::string();
}

// Why the end-to-end tests cannot run on this host ("" when they can):
// they need a munged and this host's name on a loopback address, which is
// left in `host`. A fixture's SetUp skips with the reason.
inline std::string cannot_run_here(std::string& host) {
    if (!ensure_munge()) return "no munged available";
    host = loopback_host_name();
    if (host.empty()) return "this host's name is not a loopback address";
    return "";
}

// Kills and reaps each process that still runs.
inline void kill_running(std::initializer_list<Process*> ps) {
    for (Process* p : ps) {
        int st;
        if (p->pid() > 0 && p->poll(st) == 0) {
            p->kill(SIGKILL);
            p->wait();
        }
    }
}

struct LoopbackCluster {
    std::string dir, host, me;
    int stream = 0, collector = 0, master = 0, schedd = 0, startd = 0;

    // The log and communication directories under `d` and a free port for
    // each daemon.
    void prepare(const std::string& d, const std::string& h) {
        dir = d;
        host = h;
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0700);
        stream = dead_port();
        collector = dead_port();
        master = dead_port();
        schedd = dead_port();
        startd = dead_port();
        me = Authenticator::user_name(getuid()).str();
    }
    // The configuration's lines of the directories, the users and the ports.
    std::string config_head() const {
        return "LOG = " + dir + "/log\nCOMM = " + dir + "/comm\nADMIN_FILE = " + dir + "/Zorv_admin\nZORV_USERID = " +
               me + "\nZORV_ADMIN = " + me + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream) +
               "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
               "\nMASTER_STREAM_PORT = " + std::to_string(master) + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd) +
               "\nSTARTD_STREAM_PORT = " + std::to_string(startd) + "\n";
    }

    // Writes the log and communication directories and the configuration
    // and administration files under `d` (Zorv_config, Zorv_admin), the
    // host a central manager, schedd and startd machine; `extra` is added
    // to the configuration.
    void write(const std::string& d, const std::string& h, const std::string& extra) {
        prepare(d, h);
        {
            std::ofstream a(dir + "/Zorv_admin");
            a << host << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = true\n"
              << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(dir + "/Zorv_config");
        f << config_head() << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n" << extra;
    }
};

// True once the file exists (up to 10 s).
inline bool wait_file(const std::string& p) {
    return coretest::eventually([&] { return access(p.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
}

// Starts the stand-in master (`program`) on its port with its record in
// dir/master.rec; true once it listens (its port file is written).
inline bool start_master(Process& p, const char* program, int port, const std::string& dir) {
    std::string rec = dir + "/master.rec";
    if (p.spawn(program, {"Zorv_standin_master", std::to_string(port).c_str(), rec.c_str()}, Process::NULL_STDIO) <= 0)
        return false;
    return wait_file(rec + ".port");
}

}  // namespace looptest
