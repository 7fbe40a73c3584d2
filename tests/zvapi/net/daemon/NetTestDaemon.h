// A small daemon on the process framework, for the wire-layer tests (and,
// with a configuration, the configuration layer's): the requests of
// TestRequests.h.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "zvapi/net/TestRequests.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/ZvNetProcess.h"

namespace nettest {
inline std::atomic<int> notes{0};
inline std::atomic<int> sighups{0};

template <class T>
int drive(ZvStream& s, Machine* m, void* arg) {
    auto t = Ref<T>::make("drive", s, m);
    t->arg = arg;
    if (t->commandFilter() == 0) {
        while (!t->reExecute()) {
        }
        Thread::loseControl();
    }
    auto* rs = dynamic_cast<NetRecordStream*>(&s);
    return t->status ? (rs && rs->connected() ? 1 : 0) : 0;
}

struct EchoCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZvStream& s = *stream;
        int n = 0;
        string text;
        s.decode();
        if (!s.route(n) || !s.route(text)) {
            status = 0;
            return;
        }
        n++;
        string user(s.userName());
        int admin = s.isZorvaneAdministrator();
        int uid = static_cast<int>(s.identity().uid);
        int version = s.peerVersion();
        s.encode();
        status = s.route(n) && s.route(text) && s.route(user) && s.route(admin) && s.route(uid) &&
                 s.route(version) && s.endofrecord(TRUE);
    }
};

struct PassFdCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        auto* rs = dynamic_cast<NetRecordStream*>(stream);
        if (!rs || rs->transport() != NetRecordStream::TRANSPORT_UNIX || !rs->fileDesc()) {
            status = 0;
            return;
        }
        int ack = 1;
        rs->encode();
        if (!rs->route(ack) || !rs->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        int fd = -1;
        if (rs->fileDesc()->recv_fd(fd, NetRecordStream::timeout_interval * 1000) < 0 || fd < 0) {
            dprintfx(D_ALWAYS, "PassFd: error receiving fd.\n");
            status = 0;
            return;
        }
        FileDesc passed(fd);
        const char text[] = "written by the daemon\n";
        status = passed.write(text, sizeof text - 1, 5000) == int(sizeof text - 1);
    }
};

struct NoteCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        int v = 0;
        stream->decode();
        if (stream->route(v)) notes += v;
        dprintfx(D_ALWAYS, "Note from %s.\n", stream->userName());
    }
};

struct StatsCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int n = notes.load(), h = sighups.load();
        stream->encode();
        status = stream->route(n) && stream->route(h) && stream->endofrecord(TRUE);
    }
};

// Answers 1 to an administrator, 0 (and a log line) to anyone else.
struct AdminCommand : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int ok = stream->isZorvaneAdministrator();
        if (!ok) dprintfx(D_ALWAYS, "Refused administrator request from %s.\n", stream->userName());
        stream->encode();
        status = stream->route(ok) && stream->endofrecord(TRUE);
    }
};

class TestDaemon : public ZvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        ZvNetProcess::initialize(argc, argv);
        if (argc < 2) {
            std::fprintf(stderr, "usage: %s DIR [ADMIN [LIMIT_MS]]\n", argv[0]);
            return -1;
        }
        dir_ = argv[1];
        admin_ = argc > 2 ? argv[2] : "";
        // Further arguments: the refusal lines' limiter interval in ms (off
        // unless given), and admission limits timeout=S threads=N conns=N unauth=N
        // unauth_total=N.
        int limit_ms = 0;
        for (int i = 3; i < argc; i++) {
            std::string a = argv[i];
            size_t eq = a.find('=');
            if (eq == std::string::npos) limit_ms = std::atoi(a.c_str());
            else limits_.emplace_back(a.substr(0, eq), std::atoi(a.c_str() + eq + 1));
        }
        LogLimiter::global().set_interval(limit_ms);
        initCommandTable(32);
        commandTable()->set(REQ_ECHO, "Echo", &drive<EchoCommand>);
        commandTable()->set(REQ_PASS_FD, "PassFd", &drive<PassFdCommand>);
        commandTable()->set(REQ_NOTE, "Note", &drive<NoteCommand>);
        commandTable()->set(REQ_STATS, "Stats", &drive<StatsCommand>);
        commandTable()->set(REQ_ADMIN, "Admin", &drive<AdminCommand>);
        return 0;
    }
    int config() override {
        NetSettings s = NetSettings::get();
        s.communicationDirectory = dir_;
        s.logDirectory = dir_;
        if (!admin_.empty()) s.administrators = {admin_};
        for (const auto& l : limits_) {
            if (l.first == "timeout") s.requestTimeout = l.second;
            if (l.first == "threads") s.maxTransactionThreads = l.second;
            if (l.first == "conns") s.maxConnections = l.second;
            if (l.first == "unauth") s.maxUnauthenticatedRecord = l.second;
            if (l.first == "unauth_total") s.maxUnauthenticatedTotal = l.second;
        }
        NetSettings::set(s);
        unix_path_ = string(commDirectory()) + "/test_daemon_socket";
        return 0;
    }
    void form_logfilename(string& name) override { name = "daemon.log"; }
    int64_t get_max_log_size() override { return 0; }
    void set_sigs() override {
        registerSignal(SIGINT);
        registerSignal(SIGTERM);
        registerSignal(SIGHUP);
    }
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }
    void startThreads() override {
        startStreamConnectionThread();
        startDgramConnectionThread();
        startUnixConnectionThread();
        waitListenersOpen();
        string tmp = dir_ + "/ports.tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d %d\n", streamPort(), dgramPort());
            std::fclose(f);
            std::rename(tmp.c_str(), (dir_ + "/ports").c_str());
        }
        dprintfx(D_ALWAYS, "Listening on %d, %d and %s.\n", streamPort(), dgramPort(), unix_path_.c_str());
    }
    void handleSighup() override {
        sighups++;
        dprintfx(D_ALWAYS, "Got SIGHUP, reconfiguring.\n");
    }
    void handleSigterm() override {
        dprintfx(D_ALWAYS, "Got SIGTERM, stopping.\n");
        shutdown();
    }
    void handleSigint() override {
        dprintfx(D_ALWAYS, "Got SIGINT, stopping.\n");
        shutdown();
    }

protected:
    string dir_, admin_, unix_path_;
    std::vector<std::pair<std::string, int>> limits_;
};
}  // namespace nettest
