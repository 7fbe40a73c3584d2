// Requests per second through the wire layer: one authenticated request
// (MUNGE credential made by the client, verified by the server) and its
// answer per iteration, on one loopback TCP connection and on 16 at once;
// plus the Unix-domain form, the MUNGE credential alone and a memory round
// trip for comparison.
// Needs ZORV_MUNGE_SOCKET (scripts/munged.sh start DIR) for the TCP cases.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "zvapi/core/Thread.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"

namespace {

constexpr int REQ_ECHO = 5;

int echo(ZvStream& s, Machine*, void*) {
    int n = 0;
    string text;
    s.decode();
    if (!s.route(n) || !s.route(text)) return 0;
    n++;
    s.encode();
    return s.route(n) && s.route(text) && s.endofrecord(TRUE);
}

class BenchServer : public NetProcess {
public:
    BenchServer() {
        initCommandTable(16);
        commandTable()->set(REQ_ECHO, "Echo", &echo);
        char tmpl[] = "/tmp/zorv-net-bench-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir_ = tmpl;
            path_ = dir_ + "/bench_socket";
        }
        startStreamConnectionThread();
        startUnixConnectionThread();
        waitListenersOpen();
    }
    ~BenchServer() override {
        shutdown();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* netprocessUnixPath() override { return path_.c_str(); }
    const string& unixPath() const { return path_; }

private:
    string dir_, path_;
};

// Made on first use, stopped (and its socket directory removed) at exit.
BenchServer& server() {
    static BenchServer s;
    return s;
}

struct EchoOrder : OutboundTransAction {
    EchoOrder() : OutboundTransAction(REQ_ECHO, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        int n = 41;
        string text("ping");
        stream->encode();
        status = stream->route(n) && stream->route(text) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        status = stream->skiprecord() && stream->route(n) && stream->route(text) && n == 42;
    }
};

void run_requests(benchmark::State& state, bool tcp) {
    if (tcp && !getenv("ZORV_MUNGE_SOCKET")) {
        state.SkipWithError("ZORV_MUNGE_SOCKET is not set");
        return;
    }
    BenchServer& srv = server();
    FileDesc* f = tcp ? FileDesc::connect_tcp("127.0.0.1", srv.streamPort(), 5000)
                      : FileDesc::connect_unix(srv.unixPath().c_str());
    if (!f) {
        state.SkipWithError("cannot connect");
        return;
    }
    NetRecordStream s(f, tcp ? NetRecordStream::TRANSPORT_TCP : NetRecordStream::TRANSPORT_UNIX);
    EchoOrder order;
    for (auto _ : state) {
        if (!order.executeCommand(s)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpAuthenticatedRequests(benchmark::State& state) { run_requests(state, true); }
void BM_UnixRequests(benchmark::State& state) { run_requests(state, false); }

BENCHMARK(BM_TcpAuthenticatedRequests)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnixRequests)->Threads(1)->Threads(16)->UseRealTime();

// The credential alone: one MUNGE credential made, then verified as the
// server does (each a round trip to munged); the share of a request's cost
// that authentication takes.
void BM_MungeMakeAndVerify(benchmark::State& state) {
    if (!getenv("ZORV_MUNGE_SOCKET")) {
        state.SkipWithError("ZORV_MUNGE_SOCKET is not set");
        return;
    }
    const std::string payload = "127.0.0.1:9614";
    for (auto _ : state) {
        string cred, err;
        ZvPeerIdentity id;
        if (Authenticator::make_credential(payload, cred, err) != 0 ||
            Authenticator::verify_credential(cred, payload, id, err) != 0) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MungeMakeAndVerify)->Threads(1)->Threads(16)->UseRealTime();

// Encoding and decoding of a small context through a memory record stream.
struct Small : Context {
    int a = 1;
    string b = "some text";
    int sub_type() const override { return 999; }
    int encode(ZvStream& s) override { return route_variable(s, ZV_Specification(1)) && route_variable(s, ZV_Specification(2)); }
    Element* fetch(ZV_Specification sp) override {
        return sp == 1 ? Element::allocate_int(a) : sp == 2 ? Element::allocate_string(b) : nullptr;
    }
    int do_insert(ZV_Specification sp, Element* e) override { return sp == 1 ? e->get_int(a) : e->get_string(b); }
};

void BM_MemoryContextRoundTrip(benchmark::State& state) {
    Small out, in;
    for (auto _ : state) {
        NetRecordStream w(XDR_ENCODE);
        w.route(static_cast<Element*>(&out));
        w.endofrecord(TRUE);
        NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()));
        r.skiprecord();
        Element* t = &in;
        benchmark::DoNotOptimize(Element::route_decode(r, t));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryContextRoundTrip);

}  // namespace
