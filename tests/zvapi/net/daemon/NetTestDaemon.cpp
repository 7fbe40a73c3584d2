// A small daemon on the process framework, for the wire-layer tests.
//   net_test_daemon DIR [ADMIN]
// Listens on an ephemeral TCP stream port, an ephemeral datagram port and
// DIR/test_daemon_socket; writes "STREAM DGRAM" to DIR/ports once they are
// open and logs to DIR/daemon.log.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "TestRequests.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {
std::atomic<int> notes{0};
std::atomic<int> sighups{0};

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
        // The refusal lines' limiter interval in ms (off unless given).
        LogLimiter::global().set_interval(argc > 3 ? std::atoi(argv[3]) : 0);
        initCommandTable(32);
        commandTable()->set(REQ_ECHO, "Echo", &drive<EchoCommand>);
        commandTable()->set(REQ_PASS_FD, "PassFd", &drive<PassFdCommand>);
        commandTable()->set(REQ_NOTE, "Note", &drive<NoteCommand>);
        commandTable()->set(REQ_STATS, "Stats", &drive<StatsCommand>);
        return 0;
    }
    int config() override {
        NetSettings s = NetSettings::get();
        s.communicationDirectory = dir_;
        s.logDirectory = dir_;
        if (!admin_.empty()) s.administrators = {admin_};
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

private:
    string dir_, admin_, unix_path_;
};
}  // namespace

int main(int argc, char** argv) {
    // Standard error (sanitizer reports among it) goes to DIR/daemon.stderr,
    // which the tests read.
    if (argc > 1) {
        std::string path = std::string(argv[1]) + "/daemon.stderr";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    auto* d = new TestDaemon;
    int rc = d->main(argc, argv);
    dprintfx(D_ALWAYS, "Stopped, status %d.\n", rc);
    delete d;
    return rc;
}
