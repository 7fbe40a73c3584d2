// The schedd's end of an order in a test: an order's body run over a
// stream without a request header, and a socket pair whose far end reads
// the order's record and answers it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace ordertest {

// Runs an order's body over a stream without a request header.
template <class T>
struct Probe : T {
    using T::T;
    int run(ZvStream& s) {
        this->stream = &s;
        this->status = 1;
        this->do_command();
        return this->status;
    }
};

// The schedd's end of a socket pair: reads the order's record into ints
// and strings as `read` says, then answers `ack` (none when ack is absent).
class Schedd {
public:
    Schedd(int version, std::function<void(ZvStream&)> read, std::optional<int> ack = 1) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cm_side.reset(new NetRecordStream(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX));
        cm_side->set_timeout(20);
        cm_side->setPeerVersion(version);
        peer_ = std::thread([fd = sv[1], read, ack] {
            NetRecordStream r(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
            r.set_timeout(20);
            r.decode();
            r.skiprecord();
            read(r);
            if (!ack) return;
            r.encode();
            int a = *ack;
            r.route(a);
            r.endofrecord(TRUE);
        });
    }
    ~Schedd() { peer_.join(); }
    std::unique_ptr<NetRecordStream> cm_side;

private:
    std::thread peer_;
};

}  // namespace ordertest
