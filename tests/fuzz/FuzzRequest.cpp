#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzObjects.h"
#include "FuzzTargets.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"

namespace zvfuzz {

namespace {

enum { REQ_TEXTS = 11, REQ_ELEMENT = 12, REQ_LIST = 13, REQ_TRANS = 14, REQ_STEPS = 15 };

// Request bodies as daemons read them.
int run_texts(ZvStream& s, Machine*, void*) {
    int n = 0;
    string t;
    Vector<string> v;
    Vector<int> ids;
    return s.route(n) && s.route(t) && v.route(s) && ids.route(s) && s.skiprecord();
}

int run_element(ZvStream& s, Machine*, void*) {
    Element* e = nullptr;
    int rc = Element::route_decode(s, e);
    free_decoded(e);
    return rc && s.skiprecord();
}

int run_list(ZvStream& s, Machine*, void*) {
    ContextList<Member> l;
    AttributedList<Member, State> a;
    int mode = 0;
    if (!s.route(mode)) return 0;
    s.decodeMode = mode;
    return l.route(s) && a.routeFastPath(s) && s.skiprecord();
}

// A request object, as the daemons drive them.
struct BodyTrans : InboundTransAction {
    BodyTrans(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        Node* n = nullptr;
        Element* e = nullptr;
        status = Element::route_decode(*stream, e);
        if (status && !(n = dynamic_cast<Node*>(e))) status = 0;
        free_decoded(e);
        if (status) status = stream->skiprecord();
    }
};

int run_trans(ZvStream& s, Machine* m, void*) {
    auto* t = new BodyTrans(s, m);
    t->get_ref("fuzz");
    while (!t->reExecute()) {
    }
    int st = t->getStatus();
    t->rel_ref("fuzz");
    return st;
}

int run_steps(ZvStream& s, Machine*, void*) {
    Vector<BitArray> bits;
    Vector<std::pair<string, int>> pairs;
    return bits.route(s) && pairs.route(s) && s.skiprecord();
}

struct FuzzProcess : NetProcess {
    FuzzProcess() {
        initCommandTable(32);
        CommandTable* t = commandTable();
        t->set(REQ_TEXTS, "Texts", run_texts);
        t->set(REQ_ELEMENT, "Element", run_element);
        t->set(REQ_LIST, "List", run_list);
        t->set(REQ_TRANS, "Trans", run_trans);
        t->set(REQ_STEPS, "Steps", run_steps);
    }
};

FuzzProcess& process() {
    static FuzzProcess* p = new FuzzProcess;
    return *p;
}

}  // namespace

// Byte 0: bit 0 set gives a peer the listener already knows (as a
// Unix-domain listener does), clear an unknown one; bit 1 set runs the
// connection over a socket pair (every request in turn), clear over memory
// (the first request only). The rest is what the connection carries:
// records of request header and body, one after the other.
int fuzz_request(const uint8_t* data, size_t size) {
    quiet_log();
    register_kinds();
    if (size < 1) return 0;
    FuzzProcess& p = process();
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    int len = (int)(size - 1);
    NetRecordStream* s = nullptr;
    if (data[0] & 2) {
        if (len > 65536) len = 65536;
        FileDesc *a = nullptr, *b = nullptr;
        if (FileDesc::socketpair(a, b) != 0) return 0;
        // The peer's bytes are all sent before the daemon reads (inputs stay
        // well under a socket's buffer), then its end is closed.
        int sent = 0;
        while (sent < len) {
            ssize_t n = ::write(b->fd(), bytes + sent, len - sent);
            if (n <= 0) break;
            sent += (int)n;
        }
        delete b;
        s = new NetRecordStream(a, NetRecordStream::TRANSPORT_UNIX, NetRecordStream::DEFAULT_BUFSIZE,
                                NetRecordStream::DEFAULT_BUFSIZE, 5);
    } else {
        s = new NetRecordStream(bytes, len, XDR_DECODE);
    }
    if (data[0] & 1) {
        ZvPeerIdentity id;
        id.method = ZV_AUTH_PEERCRED;
        id.uid = 0;
        id.gid = 0;
        id.userName = "root";
        id.originAddress = "local";
        s->setIdentity(id);
    }
    // A bounded number of requests per input.
    for (int i = 0; i < 64 && p.serveRequest(*s); ++i) {
    }
    delete s;
    return 0;
}

}  // namespace zvfuzz
