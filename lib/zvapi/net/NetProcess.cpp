#include "zvapi/net/NetProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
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

struct ConnArg {
    NetProcess* proc;
    NetRecordStream* stream;
};

string peer_text(const NetRecordStream& s) {
    const ZvPeerIdentity& id = s.identity();
    string who = id.userName.empty() ? string("unknown") : id.userName;
    if (!id.peerAddress.empty()) who += string("@") + id.peerAddress;
    return who;
}

// Whom the refusal lines are limited by: the peer's address, or "local".
const char* peer_key(const NetRecordStream& s) {
    return s.identity().peerAddress.empty() ? "local" : s.identity().peerAddress.c_str();
}

string sockaddr_text(const struct sockaddr_storage& sa) { return FileDesc::address_text(&sa, false); }
}  // namespace

ListenInfo::~ListenInfo() {
    stop();
    for (int i = 0; i < 250 && thread_running.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (owner) owner->forgetListener(this);
    delete socket;
    std::free(service);
}

void NetProcess::forgetListener(ListenInfo* info) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = listeners_.begin(); it != listeners_.end();)
        it = *it == info ? listeners_.erase(it) : it + 1;
}

NetProcess::NetProcess(int kind) : kind_(kind) { theNetProcess = this; }

NetProcess::~NetProcess() {
    {
        std::lock_guard<std::mutex> g(lock_);
        for (ListenInfo* l : listeners_) {
            l->stop();
            l->owner = nullptr;
        }
    }
    signal_thread_done_ = true;
    if (signal_thread_.joinable()) {
        if (signal_thread_.get_id() == std::this_thread::get_id()) signal_thread_.detach();
        else signal_thread_.join();
    }
    // Listener and transaction threads use this object until they end.
    for (int i = 0; i < 200 && (listen_threads_.load() > 0 || serving_.load() > 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (theNetProcess == this) theNetProcess = nullptr;
    if (CommandTable::installed() == table_.get()) CommandTable::install(nullptr);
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
    {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return stop_requested_.load(); });
    }
    signal_thread_done_ = true;
    if (signal_thread_.joinable() && signal_thread_.get_id() != std::this_thread::get_id()) signal_thread_.join();
    return exit_code_;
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
    if (signal_thread_.joinable()) return;
    signal_thread_ = std::thread([this] { signal_thread(this); });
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
        (!datagram && listen(f->fd(), 128) != 0)) {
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
    {
        std::lock_guard<std::mutex> g(lock_);
        listeners_.push_back(info);
    }
    int rc = Thread::start(Thread::default_attrs, loop, info, 1, name);
    if (rc < 0 && rc != Thread::QUEUED) {
        info->thread_running = false;
        opened(1);
        return -1;
    }
    info->thread_id = rc;
    return 0;
}

int NetProcess::start_inet(InetListenInfo* info, bool datagram) {
    begin_open();
    info->datagram = datagram;
    delete info->socket;
    info->socket = open_inet(info->port, datagram, info->bound_port);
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
        chmod(sa.sun_path, static_cast<mode_t>(netprocessUnixMode())) != 0 || listen(info->socket->fd(), 128) != 0) {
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

void NetProcess::listen_loop(ListenInfo* info, int transport) {
    listen_threads_++;
    opened(0);
    std::vector<char> buf(transport == NetRecordStream::TRANSPORT_DGRAM ? 65536 : 0);
    while (!info->stopping() && !stop_requested_.load()) {
        struct pollfd p = {info->socket->fd(), POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc <= 0) continue;
        struct sockaddr_storage sa = {};
        socklen_t sl = sizeof sa;
        if (transport == NetRecordStream::TRANSPORT_DGRAM) {
            struct iovec iov = {buf.data(), buf.size()};
            alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(struct in_pktinfo))];
            struct msghdr msg = {};
            msg.msg_name = &sa;
            msg.msg_namelen = sl;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = ctl;
            msg.msg_controllen = sizeof ctl;
            ssize_t n = recvmsg(info->socket->fd(), &msg, 0);
            if (n <= 0) continue;
            counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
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
            auto* arg = new ConnArg{this, s};
            int t = Thread::start(Thread::default_attrs, &NetProcess::datagram_thread, arg, 0, "Datagram TransAction");
            if (t < 0 && t != Thread::QUEUED) {
                delete s;
                delete arg;
            }
            continue;
        }
        int fd = accept4(info->socket->fd(), reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: give running requests a moment to end.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        counter_.incrData(TransActionCounter::TOTAL_CONNECTIONS);
        auto* f = new FileDesc(fd);
        auto* s = new NetRecordStream(f, transport);
        ZvPeerIdentity id;
        if (transport == NetRecordStream::TRANSPORT_UNIX) {
            if (Authenticator::identify_unix_peer(*f, id) != 0) {
                counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
                dprintfx(D_ALWAYS, "%s: Refused a Unix-domain connection: the peer's credentials are unknown.\n",
                         net_program_name());
                delete s;
                continue;
            }
        } else {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            id.peerAddress = sockaddr_text(sa);
        }
        s->setIdentity(id);
        auto* arg = new ConnArg{this, s};
        string name = string::format("TransAction fd %d", fd);
        int t = Thread::start(Thread::default_attrs, &NetProcess::connection_thread, arg, 0, name.c_str());
        if (t < 0 && t != Thread::QUEUED) {
            counter_.incrData(TransActionCounter::FAILED_CONNECTIONS);
            delete s;
            delete arg;
        }
    }
    info->state = LISTEN_STOPPING;
    info->socket->close();
    if (auto* u = dynamic_cast<UnixListenInfo*>(info)) unlink(u->path.c_str());
    listen_threads_--;
    info->thread_running = false;
}

void NetProcess::connection_thread(void* a) {
    auto* arg = static_cast<ConnArg*>(a);
    NetProcess* p = arg->proc;
    NetRecordStream* s = arg->stream;
    delete arg;
    p->serveConnection(s);
}

void NetProcess::datagram_thread(void* a) {
    auto* arg = static_cast<ConnArg*>(a);
    NetProcess* p = arg->proc;
    NetRecordStream* s = arg->stream;
    delete arg;
    p->serving_++;
    p->serveRequest(*s);
    delete s;
    p->serving_--;
}

void NetProcess::serveConnection(NetRecordStream* s) {
    serving_++;
    while (!stop_requested_.load() && serveRequest(*s)) {
    }
    delete s;
    serving_--;
}

bool NetProcess::serveRequest(NetRecordStream& s) {
    string why;
    int h = Protocol::read_request_header(s, why);
    if (h == Protocol::HEADER_EOF) return false;
    if (h != Protocol::HEADER_OK) {
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(peer_key(s), D_ALWAYS, "%s: Refused a request from %s: %s.\n", net_program_name(),
                        peer_text(s).c_str(), why.c_str());
        return false;
    }
    int number = s.command();
    if (number == 0) return false;  // end of transmission
    const CommandTableEntry* e = table_ ? table_->get(number) : nullptr;
    if (!e || !e->run) {
        counter_.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        dprintf_limited(peer_key(s), D_ALWAYS, "%s: Refused request %d from %s: no such request.\n",
                        net_program_name(), number, peer_text(s).c_str());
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
