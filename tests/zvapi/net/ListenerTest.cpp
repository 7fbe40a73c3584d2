// Listener start-up: each listener reports once whether it opened; a
// connection handed back to its listener loses none of its bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "TestLog.h"
#include "TestSockets.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

class Opening : public NetProcess {
public:
    void handleOpenReturn(int failed) override { (failed ? fails : opens)++; }
    const char* netprocessUnixPath() override { return path.c_str(); }
    int netprocessStreamPort() override { return port; }
    ~Opening() override { shutdown(); }
    int opens = 0, fails = 0;
    string path;
    int port = 0;
};

// A process serving `requests` on a Unix socket in a fresh directory
// (`dir`, for the caller to remove); false when it could not listen.
bool listen_unix(Opening& p, std::string& dir, const char* prefix,
                 std::initializer_list<std::pair<int, TransActionRun>> requests) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    dir = tmpl;
    p.path = (dir + "/sock").c_str();
    p.initCommandTable(8);
    for (const auto& [n, run] : requests) p.commandTable()->set(n, "Test", run);
    if (p.startUnixConnectionThread() != 0) return false;
    p.waitListenersOpen();
    return true;
}

TEST(Listeners, EachReportsWhetherItOpened) {
    LogCapture cap(D_ALWAYS);
    char tmpl[] = "/tmp/zorv-net-listen-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    std::string file = dir + "/not_a_socket";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "x", 1));
    close(fd);
    // A port that is taken.
    int busy_port = 0;
    int busy = listening_socket(busy_port, INADDR_ANY);
    ASSERT_GE(busy, 0);
    {
        Opening p;
        p.path = file.c_str();
        p.port = busy_port;
        EXPECT_EQ(-1, p.startUnixConnectionThread());
        EXPECT_EQ(-1, p.startStreamConnectionThread());
        EXPECT_EQ(0, p.startDgramConnectionThread());  // any free port
        p.waitListenersOpen();
        EXPECT_EQ(p.fails, 2);
        EXPECT_EQ(p.opens, 1);
        EXPECT_GT(p.dgramPort(), 0);
        EXPECT_TRUE(cap.contains("a file of another kind is there"));
        EXPECT_TRUE(cap.contains("Cannot listen on stream port"));
        // A stale socket file is replaced; the socket is made for the owner only.
        p.path = (dir + "/sock").c_str();
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strcpy(un.sun_path, p.path.c_str());
        ASSERT_EQ(0, bind(s, (sockaddr*)&un, sizeof un));
        close(s);
        EXPECT_EQ(0, p.startUnixConnectionThread());
        p.waitListenersOpen();
        EXPECT_EQ(p.opens, 2);
        struct stat st;
        ASSERT_EQ(0, stat(p.path.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    close(busy);
    // The regular file was left alone.
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 1);
    unlink(file.c_str());
    unlink((dir + "/sock").c_str());
    rmdir(dir.c_str());
}

}  // namespace

namespace {

std::atomic<int> in_request{0};
std::atomic<bool> let_go{false};
int slow(ZvStream& s, Machine*, void*) {
    in_request = 1;
    while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int v = 1;
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

struct SlowOrder : OutboundTransAction {
    SlowOrder() : OutboundTransAction(3, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        status = stream->endofrecord(TRUE);
        int v = 0;
        stream->decode();
        status = status && stream->skiprecord() && stream->route(v) && v == 1;
    }
};

TEST(Listeners, OnlyRequestsBeingRunAreUnderWay) {
    Opening p;
    std::string dir;
    ASSERT_TRUE(listen_unix(p, dir, "zorv-net-listen-", {{3, &slow}}));
    // A connection that sends nothing is not a request under way.
    FileDesc* idle = FileDesc::connect_unix(p.path.c_str());
    ASSERT_TRUE(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.activeTransactions(), 0);
    in_request = 0;
    let_go = false;
    std::thread client([&] {
        SlowOrder o;
        EXPECT_EQ(1, ZvNetProcess::executeOrderUnix(o, p.path.c_str()));
    });
    while (!in_request.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.activeTransactions(), 1);
    let_go = true;
    client.join();
    delete idle;
    p.shutdown();
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// An exchange of three records: the request, its answer, then one more
// record from the peer, after which the peer goes on without waiting.
int exchange(ZvStream& s, Machine*, void*) {
    int v = 1, last = 0;
    s.encode();
    if (!s.route(v) || !s.endofrecord(TRUE)) return 0;
    s.decode();
    return s.skiprecord() && s.route(last) && last == 3;
}
int answer_seven(ZvStream& s, Machine*, void*) {
    int v = 7;
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

bool request_header(NetRecordStream& s, int number) {
    return Protocol::write_request_header(s, ZvStream::makeRouteFlag(number), ZV_PROTOCOL_VERSION) != 0;
}
bool read_int(NetRecordStream& s, int& v) {
    s.decode();
    return s.skiprecord() && s.route(v);
}

// The peer sends the exchange's last record and what follows it at once,
// so the exchange's read takes both; the requests that follow are still
// answered on the connection, the last also when its bytes come later;
// a record of junk among them closes the connection after the answers
// before it, and the process serves on.
TEST(Listeners, BytesReadPastAnExchangeServeTheNextRequests) {
    Opening p;
    std::string dir;
    ASSERT_TRUE(listen_unix(p, dir, "zorv-net-carry-", {{5, &exchange}, {6, &answer_seven}}));
    const struct {
        const char* what;
        int whole;    // requests 6 sent with the last record
        bool split;   // one more request 6, half of it with them
        bool junk;    // then a record whose header is no header
    } cases[] = {
        {"one request after", 1, false, false},
        {"two requests after", 2, false, false},
        {"a request split across the sends", 0, true, false},
        {"a request and a split one", 1, true, false},
        {"a request, then junk", 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileDesc* f = FileDesc::connect_unix(p.path.c_str());
        ASSERT_TRUE(f);
        NetRecordStream s(f, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 5);
        int v = 0;
        ASSERT_TRUE(request_header(s, 5) && s.endofrecord(TRUE));
        ASSERT_TRUE(read_int(s, v));
        EXPECT_EQ(v, 1);
        // The exchange's last record and the next requests: one write
        // (the split request's second half follows a moment later).
        NetRecordStream m(XDR_ENCODE);
        int three = 3;
        ASSERT_TRUE(m.route(three) && m.endofrecord(TRUE));
        for (int i = 0; i < c.whole + (c.split ? 1 : 0); i++) ASSERT_TRUE(request_header(m, 6) && m.endofrecord(TRUE));
        datum d{};
        ASSERT_TRUE(m.memory_to_datum(d));
        std::string bytes(d.dptr, static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        if (c.junk) bytes += std::string("\x80\x00\x00\x08", 4) + std::string(8, '\xff');
        const size_t first = c.split ? bytes.size() - 10 : bytes.size();
        ASSERT_EQ(::write(s.get_fd(), bytes.data(), first), static_cast<ssize_t>(first));
        if (c.split) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(::write(s.get_fd(), bytes.data() + first, bytes.size() - first),
                      static_cast<ssize_t>(bytes.size() - first));
        }
        for (int i = 0; i < c.whole + (c.split ? 1 : 0); i++) {
            v = 0;
            ASSERT_TRUE(read_int(s, v)) << "request " << i << " after the exchange was not answered";
            EXPECT_EQ(v, 7);
        }
        if (c.junk) {
            EXPECT_FALSE(read_int(s, v)) << "the connection stayed open after junk";
        }
    }
    {
        FileDesc* f = FileDesc::connect_unix(p.path.c_str());
        ASSERT_TRUE(f);
        NetRecordStream s(f, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 5);
        int v = 0;
        ASSERT_TRUE(request_header(s, 6) && s.endofrecord(TRUE) && read_int(s, v));
        EXPECT_EQ(v, 7);
    }
    p.shutdown();
    rmdir((dir + "/sock").c_str());
    rmdir(dir.c_str());
}

}  // namespace
