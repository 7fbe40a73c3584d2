#include "zvapi/net/NetProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/Protocol.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {
thread_local bool in_transaction = false;

// Signals the framework routes to its handlers; they are blocked in every
// thread and taken by the signal thread.
const int routed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t routed_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : routed_signals) sigaddset(&set, s);
    return set;
}

string peer_text(const NetRecordStream& s) {
    const ZvPeerIdentity& id = s.identity();
    string who = id.userName.empty() ? string("unknown") : id.userName;
    if (!id.peerAddress.empty()) who += string("@") + id.peerAddress;
    return who;
}

string sockaddr_text(const struct sockaddr_storage& sa) { return FileDesc::address_text(&sa, false); }
}  // namespace

// What a listener shares with the threads serving its connections: the
// count of its open connections and the connections handed back after a
// request (the listener waits for their next record).
struct ListenerRuntime {
    std::mutex m;
    std::vector<NetProcess::Conn*> returned;
    bool closed = false;  // the listener is gone: returned connections are closed
    int wake_fd = -1;     // eventfd the listener waits on beside its sockets
    std::atomic<int> open{0};
};

// One connection: waiting for a whole record in its listener, or served.
struct NetProcess::Conn {
    std::shared_ptr<ListenerRuntime> rt;
    FileDesc* fd = nullptr;
    int transport = 0;
    ZvPeerIdentity identity;  // as the listener found it (the kernel's for Unix peers)
    ConnectionBudget::Slot slot;
    std::string rec;          // the record so far, with its fragment marks
    // Bytes a served request's stream had read past its records (the peer
    // sent on without waiting for an answer): read before the descriptor.
    std::string carry;
    size_t carry_at = 0;
    size_t piece = 0;         // where the current fragment mark begins
    size_t frag_left = 0;     // bytes of the current fragment still to come
    bool in_mark = true;
    bool last = false;
    std::multimap<std::chrono::steady_clock::time_point, Conn*>::iterator due;
    std::chrono::steady_clock::time_point due_at;
    // Authentication of the record's header: Unix-domain peers are known
    // from the start; a TCP record larger than the unauthenticated cap has
    // its header verified first (verified, with its credential and
    // identity), and then reads on under its request's limit.
    bool verified = false;
    bool resume = false;  // handed back mid-record after the verification
    string cred;
    ZvPeerIdentity verified_id;
    int64_t max_record = 0;  // its request's largest record (0: MAX_REQUEST_SIZE)
    // Bytes counted in the process's total of unauthenticated records.
    std::atomic<int64_t>* unverified_total = nullptr;
    int64_t charged = 0;

    enum Read { MORE, DONE, CLOSED, TOO_BIG, HELD, OVER_TOTAL };
    void uncharge() {
        if (charged && unverified_total) unverified_total->fetch_sub(charged);
        charged = 0;
    }
    bool carrying() const { return carry_at < carry.size(); }
    void drop_carry() {
        std::string().swap(carry);
        carry_at = 0;
    }
    void reset() {
        std::string().swap(rec);
        piece = 0;
        frag_left = 0;
        in_mark = true;
        last = false;
        uncharge();
        verified = transport == NetRecordStream::TRANSPORT_UNIX;
        resume = false;
        cred.clear();
        max_record = 0;
    }
    // Reads what has arrived, never past the end of the record: a record
    // beyond `max` is TOO_BIG; an unverified one stops at `cap` bytes
    // (HELD), and OVER_TOTAL when all unverified ones hold more than
    // `total_cap`.
    Read read_some(int64_t max, int64_t cap, int64_t total_cap) {
        if (!in_mark && static_cast<int64_t>(rec.size() + frag_left) > max) return TOO_BIG;
        for (;;) {
            size_t want = in_mark ? 4 - (rec.size() - piece) : frag_left;
            if (want > 65536) want = 65536;
            if (!verified && !in_mark) {
                if (static_cast<int64_t>(rec.size()) >= cap) return HELD;
                if (static_cast<int64_t>(rec.size() + want) > cap) want = static_cast<size_t>(cap) - rec.size();
            }
            size_t old = rec.size();
            rec.resize(old + want);
            ssize_t r;
            if (carry_at < carry.size()) {
                r = static_cast<ssize_t>(std::min(want, carry.size() - carry_at));
                std::memcpy(&rec[old], carry.data() + carry_at, static_cast<size_t>(r));
                carry_at += static_cast<size_t>(r);
                if (carry_at == carry.size()) drop_carry();
            } else {
                r = ::read(fd->fd(), &rec[old], want);
            }
            if (r <= 0) {
                rec.resize(old);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MORE;
                return CLOSED;
            }
            rec.resize(old + static_cast<size_t>(r));
            if (!verified && unverified_total) {
                charged += r;
                if (unverified_total->fetch_add(r) + r > total_cap) return OVER_TOTAL;
            }
            if (in_mark) {
                if (rec.size() - piece < 4) continue;
                uint32_t mark;
                std::memcpy(&mark, rec.data() + piece, 4);
                mark = ntohl(mark);
                last = (mark & 0x80000000u) != 0;
                frag_left = mark & 0x7fffffffu;
                in_mark = false;
                if (static_cast<int64_t>(rec.size() + frag_left) > max) return TOO_BIG;
            } else {
                frag_left -= static_cast<size_t>(r);
            }
            if (!in_mark && frag_left == 0) {
                if (last) return DONE;
                in_mark = true;
                piece = rec.size();
            }
        }
    }
};

ListenInfo::~ListenInfo() {
    stop();
    if (owner) owner->forgetListener(this);
    delete socket;
    std::free(service);
}

void NetProcess::join_listener(ListenInfo* info) {
    int id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = info->thread_id;
        info->thread_id = -1;
    }
    if (id >= 0) Thread::join(id);
}

void NetProcess::forgetListener(ListenInfo* info) {
    info->stop();
    join_listener(info);
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = listeners_.begin(); it != listeners_.end();)
        it = *it == info ? listeners_.erase(it) : it + 1;
    info->owner = nullptr;
}

NetProcess::NetProcess(int kind) : kind_(kind) { theNetProcess = this; }

NetProcess::~NetProcess() {
    stop_requested_ = true;
    std::vector<ListenInfo*> ls;
    {
        std::lock_guard<std::mutex> g(lock_);
        ls = listeners_;
    }
    for (ListenInfo* l : ls) l->stop();
    for (ListenInfo* l : ls) forgetListener(l);
    signal_thread_done_ = true;
    // Not joined when called on the signal thread itself (join refuses).
    if (signal_thread_ >= 0) Thread::join(signal_thread_);
    // Requests still running use this object: their connections are shut
    // down so that they end, and they are waited for.
    stop_serving();
    if (theNetProcess == this) theNetProcess = nullptr;
    if (CommandTable::installed() == table_.get()) CommandTable::install(nullptr);
}

void NetProcess::stop_serving() {
    std::deque<Work> left;
    {
        std::unique_lock<std::mutex> g(serve_m_);
        for (int fd : busy_fds_) ::shutdown(fd, SHUT_RDWR);
        left.swap(ready_);
    }
    for (Work& w : left) discard(w);
    std::unique_lock<std::mutex> g(serve_m_);
    while (workers_ > 0 || serving_ > 0) {
        // A thread may have taken up a request after the first pass.
        for (int fd : busy_fds_) ::shutdown(fd, SHUT_RDWR);
        work_cv_.notify_all();
        serve_cv_.wait_for(g, std::chrono::milliseconds(50));
    }
}

int NetProcess::openConnections() const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (ListenInfo* l : listeners_)
        if (l->runtime) n += l->runtime->open.load();
    return n;
}

int NetProcess::transactionThreads() const {
    std::lock_guard<std::mutex> g(serve_m_);
    return workers_ + serving_;
}

void NetProcess::initCommandTable(int size) {
    table_ = std::make_unique<CommandTable>(size);
    CommandTable::install(table_.get());
}

int NetProcess::initialize(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
    if (argc > 0 && argv && argv[0]) {
        program_path_ = argv[0];
        int slash = program_path_.rfind('/');
        program_name_ = slash >= 0 ? program_path_.substr(slash + 1) : program_path_;
        set_net_program_name(program_name_.c_str());
    }
    if (!table_) initCommandTable(263);
    return 0;
}

int NetProcess::main(int argc, char** argv) {
    sigset_t set = routed_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (initialize(argc, argv) < 0) return 1;
    if (config() < 0) return 1;
    init_printer();
    set_sigs();
    start_signal_thread();
    startThreads();
    int code;
    {
        // A later stop request may set the code again: it is read here.
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return stop_requested_.load(); });
        code = exit_code_;
    }
    signal_thread_done_ = true;
    if (signal_thread_ >= 0 && Thread::join(signal_thread_) == 0) signal_thread_ = -1;
    return code;
}

int NetProcess::init_printer() {
    DaemonLogSettings ls;
    form_logfilename(ls.file);
    if (ls.file.empty()) return 0;
    ls.directory = NetSettings::get().logDirectory;
    ls.debug = get_debugflags();
    ls.max_size = get_max_log_size();
    ls.buffer_size = get_max_logbuffer_size();
    ls.trunc_on_open = get_trunc_on_open();
    string err;
    ZvPrinter* p = open_daemon_log(ls, &err);
    if (!p) {
        dprintfx(D_ALWAYS, "%s: Cannot open log file %s: %s\n", net_program_name(), ls.file.c_str(), err.c_str());
        return -1;
    }
    if (!program_name_.empty()) p->catalog("zorv.cat", program_name_.c_str());
    Printer::setDefPrinter(p);
    return 0;
}

void NetProcess::requestStop(int exit_code) {
    std::lock_guard<std::mutex> g(lock_);
    exit_code_ = exit_code;
    stop_requested_ = true;
    cv_.notify_all();
}

void NetProcess::shutdown() {
    std::vector<ListenInfo*> ls;
    {
        std::lock_guard<std::mutex> g(lock_);
        ls = listeners_;
    }
    for (ListenInfo* l : ls) l->stop();
    // The listeners end within a poll interval; their sockets are closed
    // when this returns.
    for (ListenInfo* l : ls) join_listener(l);
    // Requests under way may finish (a bounded wait; the caller's own
    // request does not count).
    int self = in_transaction ? 1 : 0;
    for (int i = 0; i < 100 && active_.load() > self; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    requestStop(0);
}

// Signals.

void NetProcess::registerSignal(int sig) {
    if (sig > 0 && sig < 64) registered_signals_ |= (1ULL << sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void NetProcess::start_signal_thread() {
    if (signal_thread_ >= 0) return;
    ThreadAttrs attrs = Thread::default_attrs;
    attrs.joinable = true;
    int rc = Thread::start(attrs, &NetProcess::signal_thread, this, 1, "Signal handler");
    if (rc >= 0) signal_thread_ = rc;
}

void NetProcess::signal_thread(void* self) {
    auto* p = static_cast<NetProcess*>(self);
    while (!p->signal_thread_done_.load()) {
        // The routed signals and any the process registered since.
        sigset_t set = routed_set();
        unsigned long long reg = p->registered_signals_.load();
        for (int sig = 1; sig < 64; sig++)
            if ((reg & (1ULL << sig)) && sig != SIGKILL && sig != SIGSTOP) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        struct timespec ts = {0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) p->dispatch_signal(sig);
    }
}

void NetProcess::dispatch_signal(int sig) {
    if (!(registered_signals_.load() & (1ULL << sig))) {
        // Not taken by the process: the default action.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        return;
    }
    switch (sig) {
    case SIGINT: handleSigint(); break;
    case SIGTERM: handleSigterm(); break;
    case SIGHUP: handleSighup(); break;
    case SIGQUIT: handleSigquit(); break;
    case SIGUSR1: handleSigusr1(); break;
    case SIGUSR2: handleSigusr2(); break;
    case SIGCONT: handleSigcont(); break;
    case SIGTSTP: handleSigtstp(); break;
    case SIGPIPE: handleSigpipe(); break;
    default: break;
    }
}

// Listeners.

void NetProcess::opened(int failed) {
    handleOpenReturn(failed);
    std::lock_guard<std::mutex> g(lock_);
    opening_--;
    cv_.notify_all();
}

void NetProcess::waitListenersOpen() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return opening_ <= 0; });
}

static FileDesc* open_inet(int port, bool datagram, int& bound) {
    FileDesc* f = FileDesc::socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (!f) return nullptr;
    int one = 1;
    setsockopt(f->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(f->fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (!datagram && listen(f->fd(), SOMAXCONN) != 0)) {
        int e = errno;
        delete f;
        errno = e;
        return nullptr;
    }
    socklen_t l = sizeof sa;
    getsockname(f->fd(), reinterpret_cast<sockaddr*>(&sa), &l);
    bound = ntohs(sa.sin_port);
    // Datagrams: the address each was sent to (a credential names it).
    if (datagram) setsockopt(f->fd(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    return f;
}

int NetProcess::startStreamConnectionThread() {
    stream_info_.port = netprocessStreamPort();
    return startStreamConnectionThread(&stream_info_);
}

int NetProcess::startDgramConnectionThread() {
    dgram_info_.port = netprocessDgramPort();
    dgram_info_.datagram = true;
    return startDgramConnectionThread(&dgram_info_);
}

int NetProcess::startUnixConnectionThread() {
    const char* p = netprocessUnixPath();
    unix_info_.path = p ? p : "";
    return startUnixConnectionThread(&unix_info_);
}

// Counts a listener as opening; each start calls opened() exactly once.
void NetProcess::begin_open() {
    std::lock_guard<std::mutex> g(lock_);
    opening_++;
}

// Runs a listener whose socket is open on a thread of its own.
int NetProcess::run_listener(ListenInfo* info, void (*loop)(void*), const char* name) {
    info->state = LISTEN_RUNNING;
    info->owner = this;
    info->thread_running = true;
    info->runtime = std::make_shared<ListenerRuntime>();
    // Joined when the listener goes (forgetListener, the destructor).
    ThreadAttrs attrs = Thread::default_attrs;
    attrs.joinable = true;
    std::unique_lock<std::mutex> g(lock_);
    int rc = Thread::start(attrs, loop, info, 1, name);
    if (rc < 0) {
        g.unlock();
        info->thread_running = false;
        info->owner = nullptr;
        opened(1);
        return -1;
    }
    info->thread_id = rc;
    listeners_.push_back(info);
    return 0;
}

int NetProcess::start_inet(InetListenInfo* info, bool datagram) {
    begin_open();
    info->datagram = datagram;
    delete info->socket;
    info->socket = open_inet(info->port, datagram, info->bound_port);
    // A port another socket holds may come free soon (a connection that
    // took it as its own end): tried a few times before giving up.
    for (int i = 1; !info->socket && errno == EADDRINUSE && i < LISTEN_ATTEMPTS && !stop_requested_.load(); i++) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s port %d: %s; trying again\n", net_program_name(),
                 datagram ? "datagram" : "stream", info->port, std::strerror(errno));
        std::this_thread::sleep_for(LISTEN_RETRY);
        info->socket = open_inet(info->port, datagram, info->bound_port);
    }
    if (!info->socket) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s port %d: %s\n", net_program_name(),
                 datagram ? "datagram" : "stream", info->port, std::strerror(errno));
        opened(1);
        return -1;
    }
    string name = string::format("%s listener port %d", datagram ? "Datagram" : "Stream", info->bound_port);
    return run_listener(info, datagram ? &NetProcess::dgram_listener : &NetProcess::stream_listener, name.c_str());
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info) { return start_inet(info, false); }

int NetProcess::startDgramConnectionThread(InetListenInfo* info) { return start_inet(info, true); }

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
    begin_open();
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (info->path.empty() || static_cast<size_t>(info->path.length()) >= sizeof sa.sun_path) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on Unix socket \"%s\": unusable path\n", net_program_name(),
                 info->path.c_str());
        opened(1);
        return -1;
    }
    std::strcpy(sa.sun_path, info->path.c_str());
    // A stale socket from an earlier run is removed; any other file is left alone.
    struct stat st;
    if (lstat(sa.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            dprintfx(D_ALWAYS, "%s: Cannot listen on Unix socket \"%s\": a file of another kind is there\n",
                     net_program_name(), sa.sun_path);
            opened(1);
            return -1;
        }
        unlink(sa.sun_path);
    }
    delete info->socket;
    info->socket = FileDesc::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!info->socket || bind(info->socket->fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        chmod(sa.sun_path, static_cast<mode_t>(netprocessUnixMode())) != 0 || listen(info->socket->fd(), SOMAXCONN) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on Unix socket \"%s\": %s\n", net_program_name(), sa.sun_path,
                 std::strerror(errno));
        delete info->socket;
        info->socket = nullptr;
        opened(1);
        return -1;
    }
    return run_listener(info, &NetProcess::unix_listener, "Unix listener");
}

void NetProcess::stream_listener(void* info) {
    auto* l = static_cast<ListenInfo*>(info);
    l->owner->listen_loop(l, NetRecordStream::TRANSPORT_TCP);
}
void NetProcess::unix_listener(void* info) {
    auto* l = static_cast<ListenInfo*>(info);
    l->owner->listen_loop(l, NetRecordStream::TRANSPORT_UNIX);
}
void NetProcess::dgram_listener(void* info) {
    auto* l = static_cast<ListenInfo*>(info);
    l->owner->listen_loop(l, NetRecordStream::TRANSPORT_DGRAM);
}

namespace {

using Clock = std::chrono::steady_clock;

int set_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    return fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

const char* transport_name(int transport) {
    return transport == NetRecordStream::TRANSPORT_UNIX ? "Unix-domain" : "TCP";
}

}  // namespace

void NetProcess::listen_loop(ListenInfo* info, int transport) {
    opened(0);
    if (transport == NetRecordStream::TRANSPORT_DGRAM) {
        dgram_loop(info);
        return;
    }
    std::shared_ptr<ListenerRuntime> rt = info->runtime;
    set_nonblocking(info->socket->fd(), true);  // accepts until none is left
    int ep = epoll_create1(EPOLL_CLOEXEC);
    rt->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    static char wake_mark;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, info->socket->fd(), &ev);
    ev.data.ptr = &wake_mark;
    epoll_ctl(ep, EPOLL_CTL_ADD, rt->wake_fd, &ev);
    std::multimap<Clock::time_point, Conn*> deadlines;
    NetSettings::Limits lim = NetSettings::limits();

    // A connection starts waiting for its next record (its descriptor is
    // non-blocking: accepted so, and served ones are handed back so).
    auto watch = [&](Conn* c) {
        c->due = deadlines.emplace(c->due_at, c);
        struct epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = c;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd->fd(), &e) != 0) {
            deadlines.erase(c->due);
            close_conn(c);
        }
    };
    auto deadline = [&] { return Clock::now() + std::chrono::seconds(lim.requestTimeout > 0 ? lim.requestTimeout : 1); };
    auto arm = [&](Conn* c) {
        c->reset();
        c->due_at = deadline();
        watch(c);
    };
    auto read_on = [&](Conn* c) {
        int64_t most = lim.maxRequestSize;
        if (c->max_record > 0 && c->max_record < most) most = c->max_record;
        return c->read_some(most, lim.maxUnauthenticatedRecord, lim.maxUnauthenticatedTotal);
    };
    auto unarm = [&](Conn* c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd->fd(), nullptr);
        deadlines.erase(c->due);
    };
    // A read that ended the record (or the connection): the request goes to
    // a transaction thread, or the connection is closed.
    auto finish = [&](Conn* c, Conn::Read r) {
        if (r == Conn::DONE || r == Conn::HELD) {
            // A whole record is served; a record held at the unauthenticated
            // cap has its header verified first, off this thread. Either is
            // in a thread's hands now: never closed to make room.
            budget_.settle(c->slot);
            c->uncharge();
            Work w;
            w.conn = c;
            w.verify = r == Conn::HELD;
            dispatch(w);
            return;
        }
        const char* who = c->identity.peerAddress.empty() ? "a local process" : c->identity.peerAddress.c_str();
        if (r == Conn::TOO_BIG) {
            counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
            int64_t most = lim.maxRequestSize;
            if (c->max_record > 0 && c->max_record < most) most = c->max_record;
            dprintf_limited(who, D_ALWAYS,
                            "%s: Closed a %s connection from %s: its request is larger than %lld bytes "
                            "(%s).\n",
                            net_program_name(), transport_name(transport), who, static_cast<long long>(most),
                            most < lim.maxRequestSize ? "the request's own limit" : "MAX_REQUEST_SIZE");
        }
        if (r == Conn::OVER_TOTAL) {
            counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
            dprintf_limited(nullptr, D_ALWAYS,
                            "%s: Closed a %s connection from %s: connections that have not authenticated hold "
                            "%lld bytes, the limit for all of them.\n",
                            net_program_name(), transport_name(transport), who,
                            static_cast<long long>(lim.maxUnauthenticatedTotal));
        }
        close_conn(c);
    };
    // The events of one wait. A connection closed while they are handled
    // (to make room for a new one) has its later events among them dropped.
    std::vector<struct epoll_event> evs(256);
    int ready = 0, handled = 0;
    char closed_mark = 0;
    auto forget_events = [&](Conn* v) {
        for (int k = handled + 1; k < ready; ++k)
            if (evs[k].data.ptr == v) evs[k].data.ptr = &closed_mark;
    };
    auto accept_some = [&] {
        ConnectionBudget::Caps caps = ConnectionBudget::caps(lim.maxConnections, lim.maxTransactionThreads);
        for (int k = 0; k < 256; k++) {
            // Connections shut down for room still hold their descriptors:
            // their listeners close them first.
            if (budget_.closing() >= ConnectionBudget::MAX_CLOSING) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            struct sockaddr_storage sa = {};
            socklen_t sl = sizeof sa;
            int fd = accept4(info->socket->fd(), reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: give running requests a moment to end.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
            auto* f = new FileDesc(fd);
            ZvPeerIdentity id;
            if (transport == NetRecordStream::TRANSPORT_UNIX) {
                if (Authenticator::identify_unix_peer(*f, id) != 0) {
                    counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
                    dprintf_limited("a local process", D_ALWAYS,
                                    "%s: Refused a Unix-domain connection: the peer's credentials are unknown.\n",
                                    net_program_name());
                    delete f;
                    continue;
                }
            } else {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                id.peerAddress = sockaddr_text(sa);
            }
            auto* c = new Conn;
            c->rt = rt;
            c->fd = f;
            c->transport = transport;
            c->identity = id;
            c->verified = transport == NetRecordStream::TRANSPORT_UNIX;
            c->unverified_total = &unverified_bytes_;
            c->due_at = deadline();
            c->slot.fd = fd;
            c->slot.local = transport == NetRecordStream::TRANSPORT_UNIX;
            c->slot.peer = c->slot.local ? "a local process" : id.peerAddress.str();
            c->slot.owner = rt.get();
            c->slot.user = c;
            ConnectionBudget::Dropped dropped;
            ConnectionBudget::Admit a = budget_.admit(c->slot, caps, dropped);
            if (a == ConnectionBudget::REFUSED) {
                counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
                dprintf_limited(c->slot.peer.c_str(), D_ALWAYS,
                                "%s: Closed a new %s connection from %s: %d connections are open, the limit "
                                "(MAX_CONNECTIONS, or what %lld descriptors allow), and each has sent a request.\n",
                                net_program_name(), transport_name(transport), c->slot.peer.c_str(),
                                c->slot.local ? caps.total : caps.inet, static_cast<long long>(caps.descriptors));
                delete c;
                delete f;
                continue;
            }
            if (a == ConnectionBudget::MADE_ROOM) {
                counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
                dprintf_limited(nullptr, D_ALWAYS,
                                "%s: Closed the oldest connection that has sent no request (from %s) for a new %s "
                                "connection: %d connections are open, the limit (MAX_CONNECTIONS, or what %lld "
                                "descriptors allow).\n",
                                net_program_name(), dropped.peer.c_str(), transport_name(transport),
                                c->slot.local ? caps.total : caps.inet, static_cast<long long>(caps.descriptors));
            }
            rt->open++;
            // A sender that is quicker than this loop has sent its request
            // by the time it is accepted: it is read at once.
            Conn::Read r = read_on(c);
            if (r == Conn::MORE) watch(c);
            else finish(c, r);
            if (a == ConnectionBudget::MADE_ROOM && dropped.mine) {
                auto* v = static_cast<Conn*>(dropped.mine->user);
                unarm(v);
                forget_events(v);
                close_conn(v);
            }
        }
    };

    while (!info->stopping() && !stop_requested_.load()) {
        lim = NetSettings::limits();
        int wait = 200;
        if (!deadlines.empty()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
            if (ms.count() < wait) wait = ms.count() < 0 ? 0 : static_cast<int>(ms.count()) + 1;
        }
        ready = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), wait);
        for (handled = 0; handled < ready; handled++) {
            void* p = evs[handled].data.ptr;
            if (p == &closed_mark) continue;
            if (!p) {
                accept_some();
            } else if (p == &wake_mark) {
                uint64_t v;
                while (read(rt->wake_fd, &v, sizeof v) > 0) {
                }
                std::vector<Conn*> back;
                {
                    std::lock_guard<std::mutex> g(rt->m);
                    back.swap(rt->returned);
                }
                for (Conn* c : back) {
                    if (!c->resume) {
                        arm(c);
                        // Carried bytes raise no event: read them now.
                        if (!c->carrying()) continue;
                        Conn::Read r = read_on(c);
                        if (r == Conn::MORE) continue;
                        unarm(c);
                        finish(c, r);
                        continue;
                    }
                    // Verified mid-record: it reads on under its deadline.
                    c->resume = false;
                    Conn::Read r = read_on(c);
                    if (r == Conn::MORE) watch(c);
                    else finish(c, r);
                }
            } else {
                auto* c = static_cast<Conn*>(p);
                Conn::Read r = read_on(c);
                if (r == Conn::MORE) continue;
                unarm(c);
                finish(c, r);
            }
        }
        // Connections that did not send a whole record in time.
        auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            Conn* c = deadlines.begin()->second;
            unarm(c);
            if (!c->rec.empty()) {
                counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
                const char* who = c->identity.peerAddress.empty() ? "a local process" : c->identity.peerAddress.c_str();
                dprintf_limited(who, D_ALWAYS,
                                "%s: Closed a %s connection from %s: no whole request within %d seconds "
                                "(REQUEST_TIMEOUT).\n",
                                net_program_name(), transport_name(transport), who, lim.requestTimeout);
            }
            close_conn(c);
        }
    }
    info->state = LISTEN_STOPPING;
    info->socket->close();
    if (auto* u = dynamic_cast<UnixListenInfo*>(info)) unlink(u->path.c_str());
    std::vector<Conn*> back;
    {
        std::lock_guard<std::mutex> g(rt->m);
        rt->closed = true;
        back.swap(rt->returned);
        ::close(rt->wake_fd);
        rt->wake_fd = -1;
    }
    for (Conn* c : back) close_conn(c);
    while (!deadlines.empty()) {
        Conn* c = deadlines.begin()->second;
        unarm(c);
        close_conn(c);
    }
    ::close(ep);
    info->thread_running = false;
}

void NetProcess::dgram_loop(ListenInfo* info) {
    std::vector<char> buf(65536);
    while (!info->stopping() && !stop_requested_.load()) {
        struct pollfd p = {info->socket->fd(), POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc <= 0) continue;
        struct sockaddr_storage sa = {};
        struct iovec iov = {buf.data(), buf.size()};
        alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct msghdr msg = {};
        msg.msg_name = &sa;
        msg.msg_namelen = sizeof sa;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(info->socket->fd(), &msg, 0);
        if (n <= 0) continue;
        counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
        {
            // Datagrams beyond what the transaction threads can take are dropped.
            NetSettings::Limits lim = NetSettings::limits();
            size_t most = static_cast<size_t>(lim.maxTransactionThreads > 0 ? lim.maxTransactionThreads : 1) * 8;
            std::lock_guard<std::mutex> g(serve_m_);
            if (ready_.size() >= most) {
                counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
                std::string who = sockaddr_text(sa).str();
                dprintf_limited(who.c_str(), D_ALWAYS,
                                "%s: Dropped a datagram from %s: %d requests wait for a transaction thread.\n",
                                net_program_name(), who.c_str(), static_cast<int>(ready_.size()));
                continue;
            }
        }
        auto* s = new NetRecordStream(buf.data(), static_cast<int>(n), XDR_DECODE, NetRecordStream::TRANSPORT_DGRAM);
        ZvPeerIdentity id;
        id.peerAddress = sockaddr_text(sa);
        s->setIdentity(id);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            struct in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr = pi.ipi_addr;
            to.sin_port = htons(static_cast<uint16_t>(static_cast<InetListenInfo*>(info)->bound_port));
            s->setEndpoints(FileDesc::address_text(&to, true), FileDesc::address_text(&sa, true));
        }
        Work w;
        w.dgram = s;
        dispatch(w);
    }
    info->state = LISTEN_STOPPING;
    info->socket->close();
    info->thread_running = false;
}

void NetProcess::dispatch(const Work& w) {
    int most = NetSettings::limits().maxTransactionThreads;
    if (most <= 0) most = 1;
    bool start = false;
    {
        std::lock_guard<std::mutex> g(serve_m_);
        ready_.push_back(w);
        // A waiting thread for every record queued: it takes this one.
        if (ready_.size() <= static_cast<size_t>(idle_workers_)) {
            work_cv_.notify_one();
            return;
        }
        if (workers_ < most) {
            workers_++;
            start = true;
        }
    }
    if (!start) return;
    // The limit is ours: the thread is started at once, never queued.
    int rc = Thread::start(Thread::default_attrs, &NetProcess::worker_thread, this, 1, "TransAction");
    if (rc < 0 && rc != Thread::QUEUED) {
        std::lock_guard<std::mutex> g(serve_m_);
        workers_--;
        serve_cv_.notify_all();
    }
}

void NetProcess::worker_thread(void* self) {
    auto* p = static_cast<NetProcess*>(self);
    for (;;) {
        Work w;
        bool stop;
        {
            std::unique_lock<std::mutex> g(p->serve_m_);
            if (p->ready_.empty() && !p->stop_requested_.load()) {
                p->idle_workers_++;
                p->work_cv_.wait_for(g, WORKER_LINGER,
                                     [p] { return !p->ready_.empty() || p->stop_requested_.load(); });
                p->idle_workers_--;
            }
            if (p->ready_.empty()) {
                // The last use of the object by this thread.
                p->workers_--;
                p->serve_cv_.notify_all();
                return;
            }
            w = p->ready_.front();
            p->ready_.pop_front();
            stop = p->stop_requested_.load();
            if (!stop && w.conn) p->busy_fds_.insert(w.conn->fd->fd());
        }
        if (stop) p->discard(w);
        else p->serve(w);
    }
}

void NetProcess::serve(Work& w) {
    if (w.dgram) {
        serveRequest(*w.dgram);
        delete w.dgram;
        w.dgram = nullptr;
        return;
    }
    Conn* c = w.conn;
    const int fd = c->fd->fd();
    bool keep;
    if (w.verify) {
        keep = verify_header(*c);
        {
            std::lock_guard<std::mutex> g(serve_m_);
            busy_fds_.erase(fd);
        }
        if (keep && !stop_requested_.load()) {
            std::lock_guard<std::mutex> g(c->rt->m);
            if (!c->rt->closed) {
                c->resume = true;
                c->rt->returned.push_back(c);
                uint64_t one = 1;
                if (write(c->rt->wake_fd, &one, sizeof one) < 0) {
                }
                return;
            }
        }
        close_conn(c);
        return;
    }
    set_nonblocking(fd, false);
    {
        NetRecordStream s(c->fd, c->transport);
        // The descriptor goes back to the connection however the request ends.
        struct Lend {
            NetRecordStream& s;
            Conn* c;
            ~Lend() { c->fd = s.release_filedesc(); }
        } lend{s, c};
        s.set_timeout(NetSettings::limits().requestTimeout);
        // Carried bytes follow the record: a request that reads on past its
        // own record reads them first.
        std::string after = c->carry.substr(c->carry_at);
        c->drop_carry();
        s.preload(std::move(c->rec), after);
        if (c->verified && !c->cred.empty()) s.trustCredential(c->cred, c->verified_id);
        c->reset();
        s.setIdentity(c->identity);
        keep = serveRequest(s) && s.connected();
        // Whatever the request's stream read past its records belongs to
        // the next ones: the listener reads it before the descriptor.
        if (keep) keep = s.take_unread_input(c->carry);
    }
    if (keep) keep = await_next(*c);
    {
        std::lock_guard<std::mutex> g(serve_m_);
        busy_fds_.erase(fd);
    }
    if (keep && !stop_requested_.load() && c->fd) {
        std::lock_guard<std::mutex> g(c->rt->m);
        if (!c->rt->closed) {
            c->rt->returned.push_back(c);
            uint64_t one = 1;
            if (write(c->rt->wake_fd, &one, sizeof one) < 0) {
            }
            return;
        }
    }
    close_conn(c);
}

// The header of a record held at the unauthenticated cap: authenticated
// from the bytes so far, which also name the request and so its limit.
bool NetProcess::verify_header(Conn& c) {
    NetRecordStream mem(c.rec.data(), static_cast<int>(c.rec.size()), XDR_DECODE, c.transport);
    mem.setIdentity(c.identity);
    string local, remote, why;
    if (c.fd->endpoints(local, remote) == 0) mem.setEndpoints(local, remote);
    int h = Protocol::read_request_header(mem, why);
    if (h != Protocol::HEADER_OK) {
        if (h == Protocol::HEADER_EOF) why = "truncated request header";
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(mem.peerKey(), D_ALWAYS, "%s: Refused a request from %s: %s.\n", net_program_name(),
                        peer_text(mem).c_str(), why.c_str());
        return false;
    }
    c.verified = true;
    c.cred = mem.credential();
    c.verified_id = mem.identity();
    const CommandTableEntry* e = table_ ? table_->get(mem.command()) : nullptr;
    c.max_record = e ? e->max_record : 0;
    return true;
}

// A served connection goes back to its listener unless its peer has
// closed it already (a sender of one request usually has): then it is
// closed here, sparing the listener a wake-up, a wait and a read for it.
bool NetProcess::await_next(Conn& c) {
    if (!c.fd) return false;
    const int fd = c.fd->fd();
    if (c.carrying()) return set_nonblocking(fd, true) == 0;
    char b;
    ssize_t n;
    do {
        n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    return set_nonblocking(fd, true) == 0;
}

void NetProcess::discard(Work& w) {
    delete w.dgram;
    w.dgram = nullptr;
    if (w.conn) close_conn(w.conn);
    w.conn = nullptr;
}

void NetProcess::close_conn(Conn* c) {
    c->uncharge();
    c->rt->open--;
    // Out of the budget before the descriptor goes (another listener may be
    // shutting it down to make room).
    budget_.release(c->slot);
    delete c->fd;
    delete c;
}

void NetProcess::serveConnection(NetRecordStream* s) {
    {
        std::lock_guard<std::mutex> g(serve_m_);
        serving_++;
    }
    while (!stop_requested_.load() && serveRequest(*s)) {
    }
    delete s;
    std::lock_guard<std::mutex> g(serve_m_);
    serving_--;
    serve_cv_.notify_all();
}

bool NetProcess::serveRequest(NetRecordStream& s) {
    string why;
    int h = Protocol::read_request_header(s, why);
    if (h == Protocol::HEADER_EOF) return false;
    if (h != Protocol::HEADER_OK) {
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Refused a request from %s: %s.\n", net_program_name(),
                        peer_text(s).c_str(), why.c_str());
        return false;
    }
    int number = s.command();
    if (number == 0) return false;  // end of transmission
    const CommandTableEntry* e = table_ ? table_->get(number) : nullptr;
    if (!e || !e->run) {
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Refused request %d from %s: no such request.\n",
                        net_program_name(), number, peer_text(s).c_str());
        return false;
    }
    if (e->max_record > 0 && static_cast<int64_t>(s.preloaded()) > e->max_record) {
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "%s: Refused request %d from %s: its record is larger than %lld bytes, the request's "
                        "limit.\n",
                        net_program_name(), number, peer_text(s).c_str(), static_cast<long long>(e->max_record));
        return false;
    }
    counter_.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    Machine* m = peerMachine(s);
    Thread* me = Thread::current();
    if (me) me->set_machine(m);
    // Only requests being run count as under way; a connection waiting for
    // its next request does not hold up a shutdown.
    active_++;
    in_transaction = true;
    int rc = e->run(s, m, e->arg);
    in_transaction = false;
    active_--;
    if (Thread::holdsControl()) Thread::loseControl();
    if (me) me->set_machine(nullptr);
    if (!rc) counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    return s.connected();
}
