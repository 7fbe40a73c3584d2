// Zorv_standin_master: a stand-in for the master daemon that tests and the
// demo run beside the central manager. It speaks the framework's wire format
// only (no central-manager code).
//
//   Zorv_standin_master PORT RECORD_FILE
//
// Listens on TCP port PORT (0: any; the bound port is written to
// RECORD_FILE.port) and appends one line per request received to
// RECORD_FILE: "<number> <authenticated user>". Request 67 is the central
// manager's notice that it runs. Stops on SIGTERM or SIGINT.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "StandinRecord.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
using standin::append_line;

// Records the request and skips its body.
int record_request(ZvStream& s, Machine*, void*) {
    append_line(std::to_string(s.command()) + " " + s.userName() + "\n");
    s.skiprecord();
    return s.get_fd() >= 0 ? 1 : 0;
}

class StandinMaster : public NetProcess {
public:
    explicit StandinMaster(int port) : port_(port) {}
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return "Zorv_standin_master"; }
    int initialize(int argc, char** argv) override {
        int rc = NetProcess::initialize(argc, argv);
        for (int n = 1; n < commandTable()->size(); n++) commandTable()->set(n, "Recorded", &record_request);
        return rc;
    }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
    }
    void startThreads() override {
        startStreamConnectionThread();
        waitListenersOpen();
        standin::write_port(streamPort());
    }
    void handleSigterm() override { shutdown(); }
    void handleSigint() override { shutdown(); }

private:
    int port_;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT RECORD_FILE\n", argv[0]);
        return 2;
    }
    standin::record_path() = argv[2];
    StandinMaster m(std::atoi(argv[1]));
    return m.main(argc, argv);
}
