// Support of the request handlers' tests: a request in memory, and a
// handler run on it to its end (alone, or as the driver runs it).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

struct RequestEntry;

class Machine;

namespace handlertest {

// A request in memory: `body` writes the request's record; the handler
// reads it and writes its answer, which reply() reads back.
class RequestStream {
public:
    template <class Fn>
    explicit RequestStream(Fn body) {
        NetRecordStream w(XDR_ENCODE);
        body(w);
        w.endofrecord(TRUE);
        bytes_ = w.memory_bytes();
        in_.reset(new NetRecordStream(bytes_.data(), static_cast<int>(bytes_.size())));
        in_->skiprecord();
    }
    NetRecordStream& stream() { return *in_; }
    // The sender as authentication names it.
    void identify(const char* user, uid_t uid) {
        ZvPeerIdentity id;
        id.method = ZV_AUTH_MUNGE;
        id.uid = uid;
        id.userName = user;
        in_->setIdentity(id);
    }
    // A decoding stream over what the handler wrote.
    std::unique_ptr<NetRecordStream> reply() {
        const std::string& out = in_->memory_bytes();
        reply_bytes_ = out;
        auto r = std::make_unique<NetRecordStream>(reply_bytes_.data(), static_cast<int>(reply_bytes_.size()));
        r->skiprecord();
        return r;
    }
    bool replied() const { return !in_->memory_bytes().empty(); }
    // The first int of the answer; -999 when nothing was written, -998 when
    // what was written does not start with an int.
    int reply_int() {
        if (!replied()) return -999;
        auto r = reply();
        int v = -999;
        return r->route(v) ? v : -998;
    }

private:
    std::string bytes_, reply_bytes_;
    std::unique_ptr<NetRecordStream> in_;
};

// Runs a request handler's do_command on the stream, with no peer machine
// and nothing of the driver around it; its status.
template <class T>
int run_request(RequestStream& rs) {
    T* t = new T(rs.stream(), nullptr);
    t->get_ref("test");
    t->do_command();
    int st = t->status;
    t->rel_ref("test");
    return st;
}

// Runs handler T as request `number` from `from` (of protocol `version`,
// 0 for this build's) to its end, as a listener's thread runs it: filter,
// command and the control lock given up after it; its status. With a
// daemon's row the handler reaches that daemon, as on the daemon's table.
template <class T>
int run_handler(RequestStream& rs, int number, Machine* from, int version = 0, const RequestEntry* row = nullptr) {
    rs.stream().setRouteFlag(number);
    rs.stream().setPeerVersion(version);
    Ref<T> t(new T(rs.stream(), from), "test");
    if (row) t->arg = const_cast<RequestEntry*>(row);
    while (!t->reExecute()) {
    }
    Thread::loseControl();
    return t->getStatus();
}

}  // namespace handlertest
