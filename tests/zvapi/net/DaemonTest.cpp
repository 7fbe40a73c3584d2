// End-to-end tests of the process framework against the test daemon.
#include "DaemonFixture.h"

namespace {

TEST_F(DaemonTest, AnswersOnEachListener) {
    // TCP, with a MUNGE credential.
    EchoOrder tcp(41, "over tcp");
    ASSERT_TRUE(ZvNetProcess::executeOrder(tcp, "127.0.0.1", stream_port_));
    EXPECT_EQ(tcp.reply_n, 42);
    EXPECT_EQ(tcp.reply_s, "over tcp");
    EXPECT_EQ(tcp.user, me_);
    EXPECT_EQ(tcp.uid, int(getuid()));
    EXPECT_EQ(tcp.admin, 1);  // the daemon was told this user is an administrator
    EXPECT_EQ(tcp.version, ZV_PROTOCOL_VERSION);

    // Unix-domain socket: the kernel names the peer.
    EchoOrder ux(9, "over unix");
    ASSERT_TRUE(ZvNetProcess::executeOrderUnix(ux, unix_path_.c_str()));
    EXPECT_EQ(ux.reply_n, 10);
    EXPECT_EQ(ux.uid, int(getuid()));
    EXPECT_EQ(ux.user, me_);

    // Datagram, through a queue.
    {
        MachineQueue q("dgram", MachineQueue::QUEUE_DGRAM, "127.0.0.1", dgram_port_);
        ASSERT_EQ(1, q.enqueue(new NoteOrder));
        ASSERT_TRUE(q.wait_idle(5000));
    }
    EXPECT_TRUE(eventually([&] {
        StatsOrder st;
        return ZvNetProcess::executeOrder(st, "127.0.0.1", stream_port_) && st.notes == 1;
    }));
    EXPECT_TRUE(log_has("Note from " + me_));

    // Several requests on one connection, then the end of transmission.
    FileDesc* f = FileDesc::connect_tcp("127.0.0.1", stream_port_, 5000);
    ASSERT_TRUE(f);
    NetRecordStream s(f, NetRecordStream::TRANSPORT_TCP);
    for (int k = 0; k < 3; k++) {
        EchoOrder e(k, "again");
        ASSERT_TRUE(e.executeCommand(s));
        EXPECT_EQ(e.reply_n, k + 1);
    }
}

TEST_F(DaemonTest, RefusesAndKeepsServing) {
    // An unknown request number.
    EchoOrder unknown(1, "x");
    unknown.route_code_hi = 0;
    struct Unknown : EchoOrder {
        Unknown() { command_ = 77; }
    } u;
    EXPECT_FALSE(ZvNetProcess::executeOrder(u, "127.0.0.1", stream_port_));
    EXPECT_TRUE(log_has("Refused request 77 from " + me_));
    EXPECT_TRUE(echo_works());

    // No credential over TCP.
    EXPECT_FALSE(send_raw(Protocol::SECURITY_NONE, "", REQ_ECHO, false));
    EXPECT_TRUE(log_has("request 5 carries no credential"));
    EXPECT_TRUE(echo_works());

    // A forged credential.
    EXPECT_FALSE(send_raw(Protocol::SECURITY_MUNGE, "MUNGE:forged:credential:", REQ_ECHO, true));
    EXPECT_TRUE(log_has("credential refused"));
    EXPECT_TRUE(echo_works());

    // True credentials: made on this connection for the request they carry
    // (accepted), for another request, over the route flag alone, or for
    // another connection.
    auto made_for = [](unsigned flag, bool bound, string* keep = nullptr) {
        return [=](const string& local, const string& remote) {
            string cred, err;
            std::string payload = bound ? Protocol::credential_payload(flag, local, remote) : flag_bytes(flag);
            EXPECT_EQ(0, Authenticator::make_credential(payload, cred, err)) << err.c_str();
            if (keep) *keep = cred;
            return cred;
        };
    };
    string used;
    EXPECT_TRUE(send_raw(Protocol::SECURITY_MUNGE, "", REQ_ECHO, true, made_for(REQ_ECHO, true, &used)));
    EXPECT_FALSE(send_raw(Protocol::SECURITY_MUNGE, "", REQ_ECHO, true, made_for(REQ_STATS, true)));
    EXPECT_TRUE(log_has("request 5: credential was made for another request or connection"));
    EXPECT_FALSE(send_raw(Protocol::SECURITY_MUNGE, "", REQ_ECHO, true, made_for(REQ_ECHO, false)));
    string elsewhere;
    {
        // Made for a connection that never used it, then offered on another.
        FileDesc* other = FileDesc::connect_tcp("127.0.0.1", stream_port_, 5000);
        ASSERT_TRUE(other);
        string local, remote;
        ASSERT_EQ(0, other->endpoints(local, remote));
        elsewhere = made_for(REQ_ECHO, true)(local, remote);
        delete other;
    }
    size_t before = log().size();
    EXPECT_FALSE(send_raw(Protocol::SECURITY_MUNGE, elsewhere, REQ_ECHO, true));
    EXPECT_TRUE(eventually([&] {
        return log().find("credential was made for another request or connection", before) != std::string::npos;
    }));

    // A credential used twice.
    EXPECT_FALSE(send_raw(Protocol::SECURITY_MUNGE, used, REQ_ECHO, true));
    EXPECT_TRUE(log_has("Replayed"));

    // Garbage instead of a header.
    {
        FileDesc* f = FileDesc::connect_tcp("127.0.0.1", stream_port_, 5000);
        ASSERT_TRUE(f);
        const char junk[] = "\x80\x00\x00\x10GET / HTTP/1.0\r\n";
        f->write(junk, sizeof junk - 1, 1000);
        char b;
        EXPECT_EQ(0, f->read(&b, 1, 5000));  // closed by the daemon
        delete f;
    }
    EXPECT_TRUE(log_has("truncated request header"));

    // A datagram without a credential.
    {
        NetRecordStream mem(XDR_ENCODE);
        NoteOrder n;
        ASSERT_TRUE(n.executeCommand(mem));
        FileDesc* f = FileDesc::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(dgram_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(f->fd(), mem.memory_bytes().data(), mem.memory_bytes().size(), 0, (sockaddr*)&sa, sizeof sa);
        delete f;
    }
    EXPECT_TRUE(log_has("request 8 carries no credential"));
    StatsOrder st;
    ASSERT_TRUE(ZvNetProcess::executeOrder(st, "127.0.0.1", stream_port_));
    EXPECT_EQ(st.notes, 0);
    EXPECT_TRUE(echo_works());
}

TEST_F(DaemonTest, PassesDescriptorOverUnixSocket) {
    // A socket made first and connected after, as the query hand-off does.
    FileDesc* f = FileDesc::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(-1, f->connect((dir_ + "/no_such_socket").c_str()));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(0, f->connect(unix_path_.c_str()));
    NetRecordStream s(f, NetRecordStream::TRANSPORT_UNIX);
    ASSERT_TRUE(Protocol::write_request_header(s, REQ_PASS_FD) && s.endofrecord(TRUE));
    s.decode();
    int ack = 0;
    ASSERT_TRUE(s.skiprecord() && s.route(ack));
    EXPECT_EQ(ack, 1);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ(2, s.fileDesc()->send_fd(p[1]));
    close(p[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(p[0]);
    EXPECT_EQ(got, "written by the daemon\n");
    ASSERT_TRUE(Protocol::write_request_header(s, 0) && s.endofrecord(TRUE));
}

TEST_F(DaemonTest, SignalsReachTheirHandlers) {
    ASSERT_EQ(0, daemon_.kill(SIGHUP));
    EXPECT_TRUE(log_has("Got SIGHUP, reconfiguring."));
    StatsOrder st;
    ASSERT_TRUE(ZvNetProcess::executeOrder(st, "127.0.0.1", stream_port_));
    EXPECT_EQ(st.sighups, 1);
    EXPECT_TRUE(echo_works());

    ASSERT_EQ(0, daemon_.kill(SIGTERM));
    int status = daemon_.wait();
    EXPECT_EQ(Process::exit_code(status), 0);
    std::string l = log();
    size_t a = l.find("Got SIGTERM, stopping."), b = l.find("Stopped, status 0.");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_NE(0, access(unix_path_.c_str(), F_OK));  // the socket file is gone
}

}  // namespace

// A flood of refused datagrams from one peer writes a bounded log: one
// refusal line per interval (1 s here), and a count of those held back.
class DaemonFloodTest : public DaemonTest {
protected:
    DaemonFloodTest() { limit_ms_ = "1000"; }
};

TEST_F(DaemonFloodTest, RefusedDatagramsWriteAFewLines) {
    NetRecordStream mem(XDR_ENCODE);
    NoteOrder n;
    ASSERT_TRUE(n.executeCommand(mem));  // no credential: refused
    const std::string& bytes = mem.memory_bytes();
    std::unique_ptr<FileDesc> f(FileDesc::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(f);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(dgram_port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_one = [&] { sendto(f->fd(), bytes.data(), bytes.size(), 0, (sockaddr*)&sa, sizeof sa); };
    for (int i = 0; i < 100000; i++) {
        send_one();
        // Paced, so that most of them reach the daemon rather than a full socket buffer.
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Once the daemon is through, a later refusal reports how many it held.
    const std::string held = " lines like the following from 127.0.0.1 suppressed";
    bool reported = false;
    for (int k = 0; k < 30 && !reported; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        send_one();
        reported = eventually([&] { return log().find(held) != std::string::npos; }, 1000);
    }
    ASSERT_TRUE(reported);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string l = log();
    size_t lines = 0, refused = 0;
    long long accounted = 0;
    std::istringstream in(l);
    for (std::string line; std::getline(in, line);) {
        lines++;
        if (line.find("carries no credential") != std::string::npos) {
            refused++;
            accounted++;
        }
        size_t at = line.find(held);
        if (at != std::string::npos) {
            size_t b = line.rfind(' ', at - 1);  // the count stands just before
            accounted += std::atoll(line.c_str() + (b == std::string::npos ? 0 : b + 1));
        }
    }
    std::printf("%lld refused datagrams counted, %zu refusal lines, %zu log lines\n", accounted, refused, lines);
    EXPECT_GE(accounted, 1000);
    EXPECT_LE(refused, 100u);
    EXPECT_LE(lines, 300u);
    EXPECT_TRUE(echo_works());
}
