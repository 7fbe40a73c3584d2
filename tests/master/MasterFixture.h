// A machine brought up by Zorv_master on loopback: the negotiator, the query
// helper and the stand-in schedd and startd as its configured daemons, and a
// mailer stand-in that records each mail's argument vector and message.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestSockets.h"

extern char** environ;

namespace mastertest {

using coretest::slurp;

constexpr int kMachines = 2;

inline std::string address_of(int i) { return "127.0.2." + std::to_string(2 + i); }

class MasterTest : public ::testing::Test {
protected:
    MasterTest() : dir_("zorv-master-") {}

    // zvctl with this test's configuration; its output in a file (a master
    // it starts keeps running after it).
    int zvctl(const std::vector<std::string>& words, std::string* out = nullptr) {
        const std::string file = d_ + "/zvctl.out";
        const std::string config = "ZORV_CONFIG=" + c_.config_path();
        std::vector<std::string> args = {"zvctl"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (char** e = environ; e && *e; e++)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0 && std::strncmp(*e, "QRYHELPER_ENABLED=", 18) != 0)
                envp.push_back(*e);
        envp.push_back(const_cast<char*>(config.c_str()));
        envp.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(ZVCTL_PROGRAM, argv.data(), envp.data());
            _exit(127);
        }
        int st = -1;
        if (pid > 0) waitpid(pid, &st, 0);
        if (out) *out = slurp(file);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root";
        if (std::string why = looptest::cannot_run_here(host_); !why.empty()) GTEST_SKIP() << why;
        d_ = dir_.path();
        ASSERT_FALSE(d_.empty());
        c_.prepare(d_, host_);
        // Every user may reach the communication directory.
        chmod((d_ + "/comm").c_str(), 0755);
        chmod(d_.c_str(), 0755);
        dgram_ = dead_port();
        // The mailer stand-in: one file per mail, its arguments then the
        // message.
        mkdir((d_ + "/mail").c_str(), 0700);
        {
            std::ofstream m(d_ + "/mailer.sh");
            m << "#!/bin/sh\nf=$(mktemp " << d_ << "/mail/m.XXXXXX)\n"
              << "for a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> \"$f\"; done\ncat >> \"$f\"\n";
        }
        chmod((d_ + "/mailer.sh").c_str(), 0755);
        write_admin(true);
    }
    void TearDown() override {
        int st;
        if (master_.pid() > 0 && master_.poll(st) == 0) {
            master_.kill(SIGTERM);
            if (!coretest::eventually([&] { return master_.poll(st) != 0; }, std::chrono::seconds(20)))
                master_.kill(SIGKILL);
            master_.wait();
        }
        // Whatever the master left behind (it should leave nothing).
        for (pid_t p : started_pids()) kill(p, SIGKILL);
    }

    void write_admin(bool schedd_here, bool startd_here = true) {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n"
          << "    class = small(4)\n";
        a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = " << (schedd_here ? "true" : "false")
          << "\n    startd_runs_here = " << (startd_here ? "true" : "false") << "\n";
        for (int i = 0; i < kMachines; ++i) a << address_of(i) << ": type = machine\n";
        a << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
    }
    // The configuration: the master, its daemons, the mailer and `extra`.
    void write_config(const std::string& extra = "") {
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "MASTER = " << ZORV_MASTER << "\nMASTER_LOG = " << d_ << "/log/MasterLog\n"
          << "MASTER_DGRAM_PORT = " << dgram_ << "\nMASTER_DEBUG = D_FULLDEBUG\n"
          << "NEGOTIATOR = " << ZORV_NEGOTIATOR << "\nSCHEDD = " << ZORV_STANDIN_SCHEDD
          << "\nSTARTD = " << ZORV_STANDIN_STARTD << "\nSTARTER = /bin/true\n"
          << "MAIL = " << d_ << "/mailer.sh\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n"
          << "RESTARTS_PER_HOUR = 3\nOBITUARY_LOG_LENGTH = 5\n"
          << extra;
    }
    // The jobs the stand-in schedd submits.
    void write_jobs(const std::string& list) {
        std::ofstream l(d_ + "/jobs.list");
        l << list;
    }

    // Starts the master in the foreground with `options` after "-f".
    pid_t start_master(std::vector<string> options = {}, bool qryhelper = true) {
        // A master on a database configuration reads the database that the
        // master configuration file names.
        if (!master_config_.empty()) setenv("ZORV_MASTER_CONFIG", master_config_.c_str(), 1);
        else setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        if (qryhelper) setenv("QRYHELPER_ENABLED", "1", 1);
        else unsetenv("QRYHELPER_ENABLED");
        setenv("ZORV_STANDIN_SCHEDD_ARGS",
               ("--negotiator " + std::to_string(c_.stream) + " --job-list " + d_ + "/jobs.list --speed 4 " +
                std::to_string(c_.schedd) + " " + d_ + "/schedd.rec")
                   .c_str(),
               1);
        setenv("ZORV_STANDIN_STARTD_ARGS",
               ("--negotiator " + std::to_string(c_.stream) + " --machines " + std::to_string(kMachines) +
                " --cpus 8 --interval 1 " + startd_options + std::to_string(c_.startd) + " " + d_ + "/startd.rec")
                   .c_str(),
               1);
        std::vector<string> args = {"Zorv_master", "-f"};
        args.insert(args.end(), options.begin(), options.end());
        master_.set_error_file(string((d_ + "/master.stderr").c_str()));
        pid_t pid = master_.spawn(ZORV_MASTER, args, Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        unsetenv("ZORV_MASTER_CONFIG");
        unsetenv("QRYHELPER_ENABLED");
        unsetenv("ZORV_STANDIN_SCHEDD_ARGS");
        unsetenv("ZORV_STANDIN_STARTD_ARGS");
        return pid;
    }
    // Waits for the master's end; its wait status (-1: it did not end).
    int wait_master(std::chrono::seconds limit = std::chrono::seconds(25)) {
        int st = -1;
        if (!coretest::eventually([&] { return master_.poll(st) == 1; }, limit)) return -1;
        return st;
    }

    std::string master_log() const { return slurp(d_ + "/log/MasterLog"); }
    std::string cm_log() const { return slurp(d_ + "/log/NegotiatorLog"); }
    bool master_log_has(const std::string& what, std::chrono::seconds wait = std::chrono::seconds(20)) const {
        return coretest::eventually([&] { return master_log().find(what) != std::string::npos; }, wait);
    }
    // How often the master's log says `what`.
    int count(const std::string& what) const {
        std::string l = master_log();
        int n = 0;
        for (size_t p = l.find(what); p != std::string::npos; p = l.find(what, p + 1)) n++;
        return n;
    }
    // The pids of "<name> started, pid = N" lines, in order.
    std::vector<pid_t> pids_of(const std::string& name) const {
        std::vector<pid_t> out;
        std::istringstream in(master_log());
        const std::string head = name + " started, pid = ";
        for (std::string line; std::getline(in, line);) {
            size_t p = line.find(head);
            if (p != std::string::npos) out.push_back(std::atoi(line.c_str() + p + head.size()));
        }
        return out;
    }
    std::vector<pid_t> started_pids() const {
        std::vector<pid_t> out;
        for (const char* n : {"Zorv_negotiator", "Zorv_qryhelper", "Zorv_schedd", "Zorv_startd"})
            for (pid_t p : pids_of(n)) out.push_back(p);
        return out;
    }
    static bool alive(pid_t p) { return p > 0 && kill(p, 0) == 0; }
    // The mails recorded so far, each its arguments then its message.
    std::vector<std::string> mails() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir((d_ + "/mail").c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(dir);
        }
        std::vector<std::string> out;
        for (const std::string& n : names) out.push_back(slurp(d_ + "/mail/" + n));
        return out;
    }
    // The mails that hold `what`.
    std::vector<std::string> mails_with(const std::string& what) const {
        std::vector<std::string> out;
        for (const std::string& m : mails())
            if (m.find(what) != std::string::npos) out.push_back(m);
        return out;
    }
    std::string mailer_path() const { return d_ + "/mailer.sh"; }
    // Completions the stand-in schedd sent.
    size_t completed() const {
        std::istringstream in(slurp(d_ + "/schedd.rec"));
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("sent 10 ", 0) == 0) n++;
        return n;
    }

    std::string d_, host_;
    int dgram_ = 0;
    // Further options of the stand-in startd, each followed by a blank.
    std::string startd_options;
    // The master configuration file of a master on a database configuration
    // (empty: the master reads c_.config_path()).
    std::string master_config_;
    looptest::LoopbackCluster c_;
    Process master_;

private:
    coretest::ScratchDir dir_;
};

}  // namespace mastertest
