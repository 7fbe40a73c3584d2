// The query helper: the hand-off over real Unix-domain sockets from both
// ends, the answer it gives against the central manager's own, the
// refresh interval and its copy's references.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../daemon/DaemonTestSupport.h"
#include "../handlers/HandlerTestSupport.h"

#include "cm/handlers/QueryHandoff.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/QueryJobs.h"
#include "cm/qryhelper/GetJobsFromCM.h"
#include "cm/qryhelper/HandedQuery.h"
#include "cm/qryhelper/QryHelper.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

namespace {

// A job of `steps` steps, not filed anywhere (count 0).
cmJob* make_job(const std::string& name, int steps, const char* owner = "alice") {
    auto* j = new cmJob;
    j->setName(name.c_str());
    // The schedd host is the part of the job name before its first dot, so "h2.1" gives "h2".
    j->scheddHost = name.substr(0, name.find('.')).c_str();
    auto* cr = new Credential;
    cr->uname = owner;
    j->credential(cr);
    for (int i = 0; i < steps; i++) {
        auto* s = new cmStep;
        // The number is set and the step is on its job's list before createId() runs; file_job()
        // later uses the resulting id as the step's key.
        s->number = i;
        j->steps().insert_last(s);
        s->createId();
    }
    return j;
}

// Files a job under its name and each of its steps under the step's id. The two indexes have to
// agree, since a query is answered from both; unfile_all() is the counterpart that empties them.
void file_job(cm& c, cmJob* j) {
    c.paths.jobpath.enqueue(j, const_cast<char*>(j->name().c_str()));
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* s = j->steps().next(cur); s; s = j->steps().next(cur))
        c.paths.global_steppath.enqueue(static_cast<cmStep*>(s), const_cast<char*>(s->id().c_str()));
}

// Empties both indexes in two passes: the scans copy the keys out, and the dequeues follow once
// scanning is over. Removing entries inside the scan would change the tree under the walk, and the
// string copies stay valid whatever happens to a record once it leaves its index.
void unfile_all(cm& c) {
    std::vector<std::string> steps, jobs;
    BTreeManager<cmStep, char>::PathVector sp(0, 5);
    c.paths.global_steppath.scan(sp, [&](cmStep* s, int, int) { steps.push_back(s->id().str()); }, 0, 0);
    BTreeManager<cmJob, char>::PathVector jp(0, 5);
    c.paths.jobpath.scan(jp, [&](cmJob* j, int, int) { jobs.push_back(j->name().str()); }, 0, 0);
    for (auto& id : steps) c.paths.global_steppath.dequeue(const_cast<char*>(id.c_str()));
    for (auto& n : jobs) c.paths.jobpath.dequeue(const_cast<char*>(n.c_str()));
}

// "job:step,step" per job of an answer on a decoding stream at its record.
std::vector<std::string> read_jobs(NetRecordStream& r, int* ending = nullptr) {
    // A job with steps 0 and 1 becomes "h1.1:0,1". An answer that breaks off keeps the jobs
    // decoded so far and gains a last entry "<no ending integer>", so comparing it with a complete
    // list fails instead of passing by accident.
    std::vector<std::string> out;
    std::vector<Ref<cmJob>> jobs;
    bool ended = cmqryhelper::GetJobsFromCM::read_answer(r, jobs);
    for (auto& j : jobs) {
        std::string line = j->name().str() + ":";
        UiList<Step>::cursor_t c = nullptr;
        bool first = true;
        for (Step* s = j->steps().next(c); s; s = j->steps().next(c)) {
            line += (first ? "" : ",") + std::to_string(s->number);
            first = false;
        }
        out.push_back(line);
    }
    if (!ended) out.push_back("<no ending integer>");
    if (ending) *ending = ended ? 1 : 0;
    return out;
}

// A private directory for one socket. mkdtemp() replaces the X's in place, so path holds the real
// name afterwards. The destructor unlinks the socket by its fixed name first, because rmdir()
// removes a directory only when it is empty.
struct TempDir {
    char path[64] = "/tmp/zvqh-XXXXXX";
    TempDir() { EXPECT_NE(mkdtemp(path), nullptr); }
    ~TempDir() {
        std::string cmd = std::string(path) + "/qryhelper_unix_stream_socket";
        unlink(cmd.c_str());
        rmdir(path);
    }
};

// A listening Unix socket at `path`.
int listen_at(const std::string& path, mode_t mode) {
    // The mode is set with chmod() after bind(), because the mode bind() gives the file depends on
    // the umask and the cases need exactly 0600 or 0666. Once listen() has returned, a client can
    // connect before anyone calls accept(), so callers need not wait for the helper thread.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// Runs hand_off() on the test's thread against a scripted helper on a second thread. Each case
// varies how the helper's end behaves and checks the result; for a completed hand-over it also
// checks that every routed field arrived and that the passed descriptor works.
TEST(QueryHandoff, TheCentralManagersSideAgainstHelpersOfEachKind) {
    enum Behaviour { ACK_1, ACK_0, CLOSE_AT_ONCE, NO_LISTENER, WORLD_WRITABLE };
    struct Case {
        const char* what;
        Behaviour b;
        qryhandoff::Result want;
    } cases[] = {
        {"acknowledges with 1", ACK_1, qryhandoff::HANDED},
        {"acknowledges with 0", ACK_0, qryhandoff::HANDED},
        {"closes instead of acknowledging", CLOSE_AT_ONCE, qryhandoff::FAILED},
        {"is not running", NO_LISTENER, qryhandoff::NOT_CONNECTED},
        {"left its socket writable by others", WORLD_WRITABLE, qryhandoff::NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = qryhandoff::socket_path(dir.path).str();
        // Without a listener no socket file exists at all. The world-writable case does listen, so
        // its NOT_CONNECTED result comes from the file's mode and not from a missing peer.
        int lfd = c.b == NO_LISTENER ? -1 : listen_at(path, c.b == WORLD_WRITABLE ? 0666 : 0600);
        // The test keeps client_mine and gives the other end's descriptor to hand_off(). Bytes the
        // helper writes to what it received must come out at client_mine, which proves the very
        // same socket was passed.
        FileDesc *client_mine = nullptr, *client_theirs = nullptr;
        ASSERT_EQ(FileDesc::socketpair(client_mine, client_theirs), 0);
        // The starting values differ from the ones expected later (-1 where 1 or 0 is wanted), so
        // a helper that returns early shows up as a mismatch.
        std::string got_machine, got_user;
        int got_request = 0, got_admin = -1, got_flags = 0, eot = -1;
        bool got_fd = false;
        std::thread helper([&] {
            // No connection is expected in these two cases, so accept() would block and the join
            // below would never return.
            if (lfd < 0 || c.b == WORLD_WRITABLE) return;
            int a = accept(lfd, nullptr, nullptr);
            if (c.b == CLOSE_AT_ONCE) {
                close(a);
                return;
            }
            NetRecordStream s(new FileDesc(a), NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 10);
            ZvPeerIdentity id;  // as the helper's listener takes it from the kernel
            id.method = ZV_AUTH_PEERCRED;
            id.uid = geteuid();
            s.setIdentity(id);
            s.decode();
            // The body is read in the order it is routed: header, query element, machine, user,
            // administrator flag. Changing the order on one side alone makes the fields decode as
            // something else.
            string why;
            if (Protocol::read_request_header(s, why) != Protocol::HEADER_OK) return;
            got_request = s.command();
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return;
            got_flags = static_cast<QueryParms*>(e)->query_flags;
            Element::free_decoded(e);
            string m, u;
            s.route(m);
            s.route(u);
            s.route(got_admin);
            got_machine = m.str();
            got_user = u.str();
            s.encode();
            // The acknowledgement goes out once the whole request is read, and only then is the
            // descriptor awaited. Both 0 and 1 count as handed over; what makes a hand-over fail
            // here is the connection closing with no acknowledgement.
            int ack = c.b == ACK_0 ? 0 : 1;
            s.route(ack);
            s.endofrecord(TRUE);
            int fd = -1;
            // The descriptor travels as ancillary data on the socket itself, outside the stream's
            // records, so it is taken from the FileDesc and not routed.
            s.fileDesc()->recv_fd(fd, 5000);
            if (fd >= 0) {
                got_fd = true;
                FileDesc passed(fd);
                passed.write("hi", 2, 1000);
            }
            // After the descriptor one more request header is expected, with command 0, which ends
            // the exchange.
            s.decode();
            if (Protocol::read_request_header(s, why) == Protocol::HEADER_OK) eot = s.command();
        });
        QueryParms q;
        q.query_flags = 0x8;
        qryhandoff::Handed h;
        h.request = 147;
        h.machine = "node7";
        h.requester = "alice";
        h.administrator = true;
        coretest::CaptureDefault log(D_ALWAYS);
        qryhandoff::Result r = qryhandoff::hand_off(path, q, h, client_theirs->fd());
        // The join comes before any got_ variable is read; it is what makes the helper's unlocked
        // writes visible to this thread.
        helper.join();
        EXPECT_EQ(r, c.want) << c.what << log.capture()->all();
        if (c.want == qryhandoff::HANDED) {
            EXPECT_EQ(got_request, 147) << c.what;
            EXPECT_EQ(got_flags, 0x8) << c.what;
            EXPECT_EQ(got_machine, "node7") << c.what;
            EXPECT_EQ(got_user, "alice") << c.what;
            EXPECT_EQ(got_admin, 1) << c.what;
            EXPECT_TRUE(got_fd) << c.what;
            EXPECT_EQ(eot, 0) << c.what;
            char buf[2] = {};
            EXPECT_EQ(client_mine->read(buf, 2, 2000), 2) << c.what;
            EXPECT_EQ(std::string(buf, 2), "hi") << c.what;
        }
        if (c.want == qryhandoff::NOT_CONNECTED) {
            EXPECT_NE(log.capture()->all().find("Cannot connect to query helper daemon at " + path), std::string::npos)
                << c.what;
        }
        if (lfd >= 0) close(lfd);
        delete client_mine;
        delete client_theirs;
    }
}

// The helper's pass 0 on one end of a real socket pair, fed by a hand-made
// central manager on the other.
class HelperPass : public ::testing::Test {
protected:
    // Three jobs with six steps in all, across two hosts and two owners, so that a query naming a
    // user or a job has something to leave out.
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\n", "default: type = machine\n"));
        c_ = std::make_unique<cm>();
        file_job(*c_, make_job("h1.1", 2, "alice"));
        file_job(*c_, make_job("h2.1", 1, "bob"));
        file_job(*c_, make_job("h2.2", 3, "alice"));
    }
    // The records are taken out of the indexes while the cm that owns those indexes still exists.
    void TearDown() override {
        unfile_all(*c_);
        c_.reset();
    }

    // Hands q over to the helper's pass 0 with `check` as the descriptor
    // message's two bytes; the answer the requester reads.
    std::vector<std::string> hand_over(QueryParms& q, const char check[2], int request = 31) {
        // Taken before the hand-over starts, as the mark the count must fall back to once the
        // answering thread has ended.
        const int threads_before = Thread::active_thread_count();
        // The first pair carries the hand-over between central manager and helper. The second
        // stands for the requester's connection: client is read for the answer, while passed is
        // the end whose descriptor is sent across.
        FileDesc *cm_end = nullptr, *helper_end = nullptr, *client = nullptr, *passed = nullptr;
        EXPECT_EQ(FileDesc::socketpair(cm_end, helper_end), 0);
        EXPECT_EQ(FileDesc::socketpair(client, passed), 0);
        // The central manager's side needs its own thread because the two ends take turns: it
        // writes the request, waits for the acknowledgement and then sends the descriptor, while
        // do_command() blocks on this thread.
        std::thread central([&] {
            NetRecordStream s(cm_end, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 10);
            s.encode();
            Element& e = q;
            string m("node7"), u("alice");
            int admin = 0;
            Protocol::write_request_header(s, ZvStream::makeRouteFlag(request));
            s.route(e);
            s.route(m);
            s.route(u);
            s.route(admin);
            s.endofrecord(TRUE);
            s.decode();
            int ack = -1;
            // A decoding record stream has to be moved to the next record before anything can be
            // routed from it.
            s.skiprecord();
            s.route(ack);
            // A descriptor message on a stream socket must carry some ordinary data as well. Here
            // it is the two check bytes, which the helper examines before it accepts the
            // descriptor.
            char data[2] = {check[0], check[1]};
            iovec iov = {data, 2};
            // CMSG_SPACE counts the trailing padding and sizes the buffer, while CMSG_LEN leaves
            // it out and goes into the header. With a 4-byte int on 64-bit Linux these are 24 and
            // 20.
            alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg = {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = ctl;
            msg.msg_controllen = sizeof ctl;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            int fd = passed->fd();
            std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
            sendmsg(cm_end->fd(), &msg, 0);
            // The message in flight keeps the socket open by itself. If this copy stayed open, the
            // requester would not see end of file when the helper closes its own.
            delete passed;  // the central manager's copy goes
        });
        NetRecordStream hs(helper_end, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 10);
        ZvPeerIdentity id;
        id.method = ZV_AUTH_PEERCRED;
        id.uid = geteuid();
        id.userName = "zorv";
        hs.setIdentity(id);
        hs.decode();
        string why;
        // The header is consumed before the handler is created, so do_command() starts at the
        // query element, just as in the daemon.
        EXPECT_EQ(Protocol::read_request_header(hs, why), Protocol::HEADER_OK) << why.c_str();
        Ref<cmqryhelper::QueryJobs> t(new cmqryhelper::QueryJobs(hs, nullptr), "test");
        // The daemon's row: the helper answers from that daemon's copy.
        t->arg = const_cast<RequestEntry*>(c_->requests().row(31));
        t->do_command();
        central.join();
        std::vector<std::string> got;
        {
            // A connection that ends before any record gives "<closed>"; a record without its
            // ending integer gives the marker from read_jobs() instead. The tests tell the two
            // apart.
            NetRecordStream r(client, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 10);
            r.decode();
            got = r.skiprecord() ? read_jobs(r) : std::vector<std::string>{"<closed>"};
        }
        // The answering thread may still be finishing (its last log line)
        // after the requester has read everything: wait for it, so that it
        // does not outlive the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every millisecond for at most ten seconds, so a thread that hangs fails the
        // expectation below instead of stalling the whole run.
        while (Thread::active_thread_count() > threads_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LE(Thread::active_thread_count(), threads_before) << "the answering thread did not end";
        return got;
    }

    // The same query answered by the central manager itself.
    std::vector<std::string> local(QueryParms& q) {
        // Only the query element is encoded here: machine, user and administrator flag belong to
        // the hand-over. The requester's identity is set on the stream instead, with the same user
        // name, "alice", that hand_over() routes.
        handlertest::RequestStream rs([&](NetRecordStream& w) {
            Element& e = q;
            w.route(e);
        });
        rs.identify("alice", 1000);
        handlertest::run_handler<::QueryJobs>(rs, 31, nullptr, 0, c_->requests().row(31));
        auto r = rs.reply();
        return read_jobs(*r);
    }

    // Owns the indexes and the request table that both hand_over() and local() answer from. It has
    // to outlive the answering thread, which is why hand_over() waits for that thread to end.
    std::unique_ptr<cm> c_;
};

TEST_F(HelperPass, AHandedOverQueryGetsTheCentralManagersAnswer) {
    const char ok[2] = {0, 0};
    struct Case {
        int flags;
        std::vector<const char*> users, jobs;
        int request;
    } cases[] = {
        {0x1, {}, {}, 31},
        {0x1, {}, {}, 147},
        {0x8, {"alice"}, {}, 31},
        {0x40, {}, {}, 31},
        {0, {}, {"h2.2"}, 31},
        {0x10000, {}, {}, 31},
    };
    // Each query is answered directly first and then through the helper, and the two lists must
    // match in content and order. local() uses request 31 throughout, so the 147 case also shows
    // that both requests give the same answer for this query.
    for (const Case& c : cases) {
        QueryParms q;
        q.query_flags = c.flags;
        for (const char* u : c.users) q.userlist.insert(string(u));
        for (const char* j : c.jobs) q.joblist.insert(string(j));
        std::vector<std::string> mine = local(q);
        EXPECT_EQ(hand_over(q, ok, c.request), mine) << c.flags;
    }
    QueryParms all;
    all.query_flags = 0x1;
    // A literal list as well, because two answers that are wrong in the same way, such as both
    // empty, would still equal each other.
    EXPECT_EQ(hand_over(all, ok), (std::vector<std::string>{"h1.1:0,1", "h2.1:0", "h2.2:0,1,2"}));
}

TEST_F(HelperPass, BadCheckBytesAreRefusedAndTheNextHandOffIsServed) {
    QueryParms q;
    q.query_flags = 0x1;
    // The first two pairs each have one zero byte and one bad one, so checking a single byte would
    // let one of them through. The embedded NUL does no harm, as hand_over() reads exactly two
    // characters and does not treat them as a string.
    for (const char* bad : {"\1\0", "\0\1", "ab"}) {
        coretest::CaptureDefault log(D_ALWAYS);
        EXPECT_EQ(hand_over(q, bad), (std::vector<std::string>{"<no ending integer>"}));  // closed unanswered
        EXPECT_NE(log.capture()->all().find("QueryJobs: error receiveing fd. Check data is invalid.\n"),
                  std::string::npos);
    }
    const char ok[2] = {0, 0};
    EXPECT_EQ(hand_over(q, ok).size(), 3u);
}

// No thread free for the answer (its start is queued, -99): nothing is
// logged, the answer waits and is sent once a thread is free.
TEST_F(HelperPass, AnAnswerWithoutAFreeThreadWaitsForOne) {
    // What the blocking thread waits on; release is read and written under m.
    struct Busy {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
    } busy;
    const int old_limit = Thread::thread_limit();
    // With one thread active the limit becomes 2: the busy thread takes the last place and the
    // answering thread finds none.
    Thread::set_thread_limit(Thread::active_thread_count() + 1);  // room for the busy thread only
    auto hold = [](void* a) {
        auto* b = static_cast<Busy*>(a);
        std::unique_lock<std::mutex> g(b->m);
        // The predicate covers both a spurious wakeup and a release that was set before the wait
        // began.
        b->cv.wait(g, [b] { return b->release; });
    };
    // A negative result would mean the blocker is not running, and the test would then prove
    // nothing.
    ASSERT_GE(Thread::start(Thread::default_attrs, hold, &busy, 0, "busy"), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // hand_over() blocks this thread until the answer is read, so the place has to be freed from
    // another one.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard<std::mutex> g(busy.m);
            busy.release = true;
        }
        busy.cv.notify_all();
    });
    coretest::CaptureDefault log(D_ALWAYS);
    QueryParms all;
    all.query_flags = 0x1;
    const char ok[2] = {0, 0};
    EXPECT_EQ(hand_over(all, ok), (std::vector<std::string>{"h1.1:0,1", "h2.1:0", "h2.2:0,1,2"}));
    // The clock starts before the releaser's 300 ms sleep, so an answer that really waited takes
    // about that long; 250 leaves a margin for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250)) << "answered before a thread was free";
    releaser.join();
    // The limit is shared by the whole process, so it is put back for the tests that follow.
    Thread::set_thread_limit(old_limit);
    const std::string text = log.capture()->all();
    EXPECT_EQ(text.find("Unable to allocate thread"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cannot start new TransAction thread"), std::string::npos) << text;
}

// Unset or non-numeric values give 5 seconds, anything below 1 is raised to one second, and the
// result is capped at 86400000 ms, one day. 2147484 is the smallest number of seconds whose
// milliseconds, 2147484000, no longer fit in a signed 32-bit integer (2147483647), so a 32-bit
// product would wrap before the cap applied.
TEST(QryHelperInterval, ClampedToASecondAndComputedIn64Bits) {
    struct Case {
        const char* value;
        int64_t ms;
    } cases[] = {
        {nullptr, 5000}, {"", 5000}, {"abc", 5000}, {"0", 1000}, {"-3", 1000},
        {"1", 1000},     {"7", 7000}, {"2147484", 86400000}, {"99999999999999", 86400000},
    };
    for (const Case& c : cases) EXPECT_EQ(cmqryhelper::refresh_interval_ms(c.value), c.ms) << (c.value ? c.value : "unset");
}

// Watches one job and one of its steps from each copy across 300 replacements. The reference
// counts show whether the replaced copy was let go, and the index sizes show that nothing piles
// up.
TEST(QryHelperCopy, ReplacedCopiesAreFreedOverManyRefreshes) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\n", "default: type = machine\n"));
    cmqryhelper::QryHelper h;
    Ref<cmJob> kept_job;
    Ref<cmStep> kept_step;
    for (int round = 0; round < 300; round++) {
        std::vector<Ref<cmJob>> jobs;
        for (int k = 0; k < 3; k++)
            jobs.emplace_back(make_job("h" + std::to_string(k) + "." + std::to_string(round), 2), "test");
        // A duplicate name in one answer: the first is filed.
        jobs.emplace_back(make_job("h0." + std::to_string(round), 1), "test");
        // Element 1 is the h1 job, which has no duplicate in this answer, so it is certain to be
        // the one filed.
        Ref<cmJob> probe = jobs[1];
        Ref<cmStep> probe_step(static_cast<cmStep*>(probe->firstStep()), "test");
        h.replace_copy(jobs);
        // Nothing is kept yet in round 0. From then on the previous round's vector is gone and
        // replace_copy() has dropped its indexes' references, which leaves just the one held here.
        if (kept_job) {
            // The previous copy: only the test holds its job and step now.
            EXPECT_EQ(kept_job->display_ref(), 1) << round;
            EXPECT_EQ(kept_step->display_ref(), 1) << round;
        }
        kept_job = probe;
        kept_step = probe_step;
        // Four jobs with 2+2+2+1 = 7 steps were handed in. The duplicate h0 is left out together
        // with its single step, leaving 3 jobs and 6 steps.
        EXPECT_EQ(h.paths.jobpath.count(), 3);
        EXPECT_EQ(h.paths.global_steppath.count(), 6);
    }
}

}  // namespace

namespace {

TEST(QryHelperProcess, SocketBesideTheNegotiatorsAndLogNamedAfterIts) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\nNEGOTIATOR_LOG = /var/log/cm.log\n",
                                    "default: type = machine\n"));
    cmqryhelper::QryHelper h;
    h.setCommDirectory("/var/spool/comm");
    EXPECT_STREQ(h.netprocessUnixPath(), "/var/spool/comm/qryhelper_unix_stream_socket");
    // A second directory does not move the socket: the path formed from the first one stays.
    h.setCommDirectory("/elsewhere");
    EXPECT_STREQ(h.netprocessUnixPath(), "/var/spool/comm/qryhelper_unix_stream_socket");
    string log;
    h.form_logfilename(log);
    EXPECT_EQ(log, "/var/log/cm.log.qryhelper");
    EXPECT_TRUE(h.refresh_parms().is_refresh_marker());
}

}  // namespace

namespace {

// Enough jobs for several encoding threads per batch and several batches:
// the answer keeps the index's order, each job once, every step.
TEST(JobQueryAnswer, ManyJobsAreSentInIndexOrderByEveryEncoder) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\n", "default: type = machine\n"));
    cm c;
    // Two full batches and 300 jobs more, so the answer also has to cross batch boundaries and
    // finish on a remainder.
    constexpr int N = 2 * jobquery::BATCH_JOBS + 300;
    std::vector<std::string> names;
    for (int i = 0; i < N; i++) {
        char name[32];
        // The zero padding makes string order equal counting order. Without it "h10.1" would sort
        // before "h9.1" and names would no longer match the index's order.
        std::snprintf(name, sizeof name, "h%05d.1", i);
        names.push_back(std::string(name) + ":0,1");
        file_job(c, make_job(name, 2));
    }
    jobquery::Source src;
    src.steps = &c.paths.global_steppath;
    src.jobs = &c.paths.jobpath;
    QueryParms q;
    q.query_flags = QueryParms::QUERY_ALL;
    jobquery::Selection sel;
    jobquery::select(src, q, sel);
    NetRecordStream sink(XDR_ENCODE);
    jobquery::AnswerStats st;
    ASSERT_TRUE(jobquery::answer(sink, sel, QueryParms::ROUTE_JOB_QUERY, false, &st));
    EXPECT_EQ(st.jobs, N);
    // The selection is emptied before unfile_all() takes out the records it was made from.
    sel.clear();
    NetRecordStream in(sink.memory_bytes().data(), static_cast<int>(sink.memory_bytes().size()));
    in.skiprecord();
    EXPECT_EQ(read_jobs(in), names);
    unfile_all(c);
}

// A stream whose transport takes `room` bytes and then fails for good.
struct FailingSink : NetRecordStream {
    explicit FailingSink(size_t room) : NetRecordStream(XDR_ENCODE), left(room) {}
    // A write is taken whole or refused whole. With 100 bytes of room, a write of 60 passes and
    // leaves 40, a write of 50 is refused and sets left to 0, and a later write of 10 then fails
    // too although it would have fitted. Accepted bytes go on to the base class, so memory_bytes()
    // is exactly what got out.
    int write_output(const void* buf, int n) override {
        if (static_cast<size_t>(n) > left) {
            left = 0;
            return -1;
        }
        left -= static_cast<size_t>(n);
        return NetRecordStream::write_output(buf, n);
    }
    // Bytes the transport will still accept; once a write has failed it stays 0.
    size_t left;
};

// The connection fails while the second batch is written and the third is
// being encoded: the answer stops there, says which job could not be sent,
// and what went out is the answer's beginning.
TEST(JobQueryAnswer, AFailedWriteStopsTheAnswer) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\n", "default: type = machine\n"));
    cm c;
    constexpr int N = 3 * jobquery::BATCH_JOBS + 10;
    for (int i = 0; i < N; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "h%05d.1", i);
        file_job(c, make_job(name, 1));
    }
    jobquery::Source src;
    src.steps = &c.paths.global_steppath;
    src.jobs = &c.paths.jobpath;
    QueryParms q;
    q.query_flags = QueryParms::QUERY_ALL;
    jobquery::Selection sel;
    jobquery::select(src, q, sel);
    // A job query's encoding makes a step's variables where it had none:
    // the answer compared with is the second.
    NetRecordStream first(XDR_ENCODE), whole(XDR_ENCODE);
    ASSERT_TRUE(jobquery::answer(first, sel, QueryParms::ROUTE_JOB_QUERY, false));
    ASSERT_TRUE(jobquery::answer(whole, sel, QueryParms::ROUTE_JOB_QUERY, false));
    const std::string& all = whole.memory_bytes();
    coretest::LogCapture log;
    // Jobs here encode to nearly the same size, so 40% of the bytes is about 0.4 * (3 * BATCH_JOBS
    // + 10) = 1.2 * BATCH_JOBS + 4 jobs: past the first batch and well inside the second. The
    // bounds on st.jobs below rest on this, so changing N or the fraction means working them out
    // again.
    FailingSink sink(all.size() * 4 / 10);
    jobquery::AnswerStats st;
    EXPECT_FALSE(jobquery::answer(sink, sel, QueryParms::ROUTE_JOB_QUERY, false, &st));
    EXPECT_GT(st.jobs, 0);
    EXPECT_LT(st.jobs, 2 * jobquery::BATCH_JOBS);
    EXPECT_TRUE(log.contains("Cannot send job h0")) << log.text();
    // An empty output would pass the prefix comparison below without showing anything, so it is
    // ruled out first.
    ASSERT_FALSE(sink.memory_bytes().empty());
    EXPECT_EQ(all.compare(0, sink.memory_bytes().size(), sink.memory_bytes()), 0);
    sel.clear();
    unfile_all(c);
}

}  // namespace
