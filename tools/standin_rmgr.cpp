// Zorv_standin_rmgr: a stand-in for the region manager or the resource
// manager, started by a master as its REGION_MGR or RESOURCE_MGR program or
// by hand:
//
//   Zorv_standin_rmgr --role region|resource --master PORT [--schedds a,b,...] PORT RECORD_FILE
//
// Started by a master (argv[0] the daemon's name) its options come from
// ZORV_STANDIN_RESMGR_ARGS for "Zorv_resmgr", else ZORV_STANDIN_REGMGR_ARGS.
//
// At start it announces itself to the master of its machine (189 for a
// region manager, 193 for a resource manager, no fields; on 127.0.0.1 and
// PORT of --master). A resource manager listens on PORT (0: any; the bound
// port goes to RECORD_FILE.port) and answers request 14 with the names of
// --schedds, each a text element, ended by an integer element. Every
// request is recorded in RECORD_FILE as "<number> <authenticated user>".
// Stops on SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "StandinArgs.h"
#include "StandinRecord.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {
using standin::append_line;

struct Options {
    bool resource = false;
    int master = 0;
    std::vector<std::string> schedds;
} opt;

// The announcement to the local master: the header and end of record.
class Announce : public OutboundTransAction {
public:
    explicit Announce(int number) : OutboundTransAction(number, SOCKET_STREAM) {}
    void do_command() override {
        stream->encode();
        status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

int record_request(ZvStream& s, Machine*, void*) {
    append_line(std::to_string(s.command()) + " " + s.userName() + "\n");
    s.skiprecord();
    return s.get_fd() >= 0 ? 1 : 0;
}

// Request 14: the active schedds, then the end element.
int active_schedds(ZvStream& s, Machine*, void*) {
    append_line(std::string("14 ") + s.userName() + "\n");
    s.decode();
    s.skiprecord();
    s.encode();
    bool ok = true;
    for (const std::string& n : opt.schedds) {
        Element* e = Element::allocate_string(string(n.c_str()));
        ok = ok && s.route(e);
        e->deallocate();
    }
    Element* end = Element::allocate_int(0);
    ok = ok && s.route(end);
    end->deallocate();
    return ok && s.endofrecord(TRUE) ? 1 : 0;
}

class StandinManagerDaemon : public NetProcess {
public:
    explicit StandinManagerDaemon(int port) : port_(port) {}
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return opt.resource ? "Zorv_standin_resmgr" : "Zorv_standin_regmgr"; }
    int initialize(int argc, char** argv) override {
        int rc = NetProcess::initialize(argc, argv);
        for (int n = 1; n < commandTable()->size(); n++) commandTable()->set(n, "Recorded", &record_request);
        commandTable()->set(14, "GetActiveSchedds", &active_schedds);
        return rc;
    }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
    }
    void startThreads() override {
        if (opt.resource) {
            startStreamConnectionThread();
            waitListenersOpen();
            standin::write_port(streamPort());
        }
        Announce a(opt.resource ? 193 : 189);
        const bool sent = ZvNetProcess::executeOrder(a, "127.0.0.1", opt.master) != 0 && a.getStatus() == 1;
        append_line(std::string("announced ") + (sent ? "ok" : "failed") + "\n");
    }
    void handleSigterm() override { shutdown(); }
    void handleSigint() override { shutdown(); }

private:
    int port_;
};

int usage(const char* me) {
    std::fprintf(stderr, "usage: %s --role region|resource --master PORT [--schedds a,b,...] PORT RECORD_FILE\n", me);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string me = argv[0];
    const bool resmgr = me.size() >= 11 && me.compare(me.size() - 11, 11, "Zorv_resmgr") == 0;
    standin::master_args(argc, argv, resmgr ? "ZORV_STANDIN_RESMGR_ARGS" : "ZORV_STANDIN_REGMGR_ARGS");
    std::vector<const char*> pos;
    std::string role;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--role" && has) role = argv[++i];
        else if (a == "--master" && has) opt.master = std::atoi(argv[++i]);
        else if (a == "--schedds" && has) {
            std::istringstream in(argv[++i]);
            for (std::string w; std::getline(in, w, ',');)
                if (!w.empty()) opt.schedds.push_back(w);
        } else if (a.rfind("--", 0) == 0) return usage(argv[0]);
        else pos.push_back(argv[i]);
    }
    if (pos.size() != 2 || (role != "region" && role != "resource") || opt.master <= 0 || opt.master > 65535)
        return usage(argv[0]);
    opt.resource = role == "resource";
    standin::record_path() = pos[1];
    StandinManagerDaemon d(std::atoi(pos[0]));
    char* args[] = {argv[0], nullptr};
    return d.main(1, args);
}
