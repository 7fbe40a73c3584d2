// The process framework: the hooks a daemon or command answers, the main
// loop, the listeners with their transaction threads and the request
// table, and signal routing to ordinary threads.
//
// NetProcess::main calls, in this order: initialize, config, init_printer,
// set_sigs, startThreads; then it waits until the process is stopped and
// returns the exit status. Registered signals are delivered on a signal
// thread to handleSigint, handleSigterm, handleSighup, ...; never in
// signal context.
//
// Admission: each stream listener waits for the first record of every
// connection itself (no thread per connection) and closes a connection that
// has not sent a whole record within the request time-out, or whose record
// is larger than allowed. A complete record goes to a transaction thread,
// which authenticates its header and runs the request with the record in
// memory, so no request waits on the network for its first record (under the
// control lock or not). Before its header is authenticated a TCP record
// holds at most maxUnauthenticatedRecord bytes, and all such records
// together maxUnauthenticatedTotal (beyond, the connection is closed): a
// larger record has its header verified on a transaction thread first and
// is then read on, at most to its request's max_record. After the request the connection goes back to its
// listener for the next one. The stream listeners together hold at most the
// connections ConnectionBudget allows (maxConnections, below the descriptor
// limit); beyond, the oldest connection that has sent no request is closed
// for a new one, or the new one when there is none (each with a
// rate-limited log line). At most maxTransactionThreads threads run
// requests, the other complete records wait for one (NetSettings).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/ConnectionBudget.h"
#include "zvapi/net/ListenInfo.h"
#include "zvapi/net/TransActionCounter.h"

class Machine;
class NetRecordStream;
class ZvStream;

class NetProcess {
public:
    explicit NetProcess(int kind = 0);
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The process's one framework object (the last one constructed).
    static NetProcess* theNetProcess;

    virtual int main(int argc, char** argv);

    // Start-up hooks.
    virtual int initialize(int argc, char** argv);
    virtual int config() { return 0; }
    // Sets up the log printer from the log hooks below when form_logfilename
    // names a file (a name without '/' goes into the settings' log
    // directory); 0, or -1 when the file cannot be opened.
    virtual int init_printer();
    virtual void set_sigs() {}
    virtual void startThreads() {}

    // Identity hooks.
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName() { return "ZvNetProcess"; }
    virtual const char* myDebugName() { return "zvnetprocess_debug"; }
    virtual int transactionOrigin() { return 0; }
    // Log hooks.
    virtual void form_logfilename(string& name) { name.clear(); }
    // The process's debug flags (the log classes its log file enables).
    virtual string get_debugflags() { return debug_flags_; }
    void set_debugflags(const string& flags) { debug_flags_ = flags; }
    virtual int64_t get_max_log_size() { return 65536; }
    virtual int64_t get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    // Mode of the Unix-domain socket file.
    virtual int netprocessUnixMode() { return 0600; }
    // Called once by each listener after it tried to open (failed nonzero).
    virtual void handleOpenReturn(int failed) { (void)failed; }
    // The machine object of a request's peer, given to the run function.
    virtual Machine* peerMachine(ZvStream& s) { (void)s; return nullptr; }

    // Listeners. Each runs on a thread of its own and starts a transaction
    // thread per accepted connection (per datagram). 0 when the thread
    // started, -1 when not (handleOpenReturn is called in every case). A TCP
    // or datagram port in use is tried LISTEN_ATTEMPTS times, LISTEN_RETRY
    // apart, before the start fails.
    static constexpr int LISTEN_ATTEMPTS = 10;
    static constexpr std::chrono::milliseconds LISTEN_RETRY{300};
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* info);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo* info);
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo* info);
    // Ports actually bound by the listeners this object made (0: none yet).
    int streamPort() const { return stream_info_.bound_port; }
    int dgramPort() const { return dgram_info_.bound_port; }
    // Waits until the listeners started so far have tried to open.
    void waitListenersOpen();
    // Drops a listen record that goes away (its thread is joined first).
    void forgetListener(ListenInfo* info);

    // Connections open on the process's listeners, and threads running
    // requests, now.
    int openConnections() const;
    int transactionThreads() const;
    // Bytes held now of TCP records whose header is not authenticated yet.
    int64_t unverifiedBytes() const { return unverified_bytes_.load(); }

    // The request table (made by initialize or initCommandTable).
    void initCommandTable(int size);
    CommandTable* commandTable() const { return table_.get(); }

    // Runs the requests of one connection on the calling thread until its
    // end (takes the stream); counted as a serving thread.
    void serveConnection(NetRecordStream* s);
    // Reads and runs one request; false when the connection ends.
    bool serveRequest(NetRecordStream& s);

    // Signals: a registered signal goes to its handler on the signal thread.
    void registerSignal(int sig);
    // The base leaves SIGINT and SIGTERM alone; daemons override them.
    virtual void handleSigint() {}
    virtual void handleSigterm() {}
    virtual void handleSighup() {}
    virtual void handleSigquit() { shutdown(); }
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigtstp() {}
    virtual void handleSigpipe() {}

    // Stops the listeners and joins their threads, waits a while for running
    // requests and ends the main loop (main then returns `exit_code`). The destructor waits for
    // every thread that uses the object: listeners are joined, and requests
    // still running have their connections shut down and are waited for.
    virtual void shutdown();
    void requestStop(int exit_code = 0);
    bool stopping() const { return stop_requested_.load(); }

    // Connections and requests of the whole process.
    TransActionCounter& counter() { return counter_; }
    // Requests running now.
    int activeTransactions() const { return active_.load(); }

    int argc() const { return argc_; }
    char** argv() const { return argv_; }

    struct Conn;  // one connection (NetProcess.cpp)

protected:
    int kind_;
    int argc_ = 0;
    char** argv_ = nullptr;
    string program_path_;
    string program_name_;
    string debug_flags_;

private:
    // A complete record to serve: a connection's, or a datagram's stream.
    struct Work {
        Conn* conn = nullptr;
        NetRecordStream* dgram = nullptr;
        bool verify = false;  // the connection's record waits for its header's check
    };
    static void stream_listener(void* info);
    static void dgram_listener(void* info);
    static void unix_listener(void* info);
    static void worker_thread(void* self);
    static void signal_thread(void* self);
    void listen_loop(ListenInfo* info, int transport);
    void dgram_loop(ListenInfo* info);
    void dispatch(const Work& w);
    void serve(Work& w);
    bool await_next(Conn& c);
    bool verify_header(Conn& c);
    void discard(Work& w);
    void close_conn(Conn* c);
    void join_listener(ListenInfo* info);
    void stop_serving();
    void begin_open();
    int run_listener(ListenInfo* info, void (*loop)(void*), const char* name);
    int start_inet(InetListenInfo* info, bool datagram);
    void opened(int failed);
    void dispatch_signal(int sig);
    void start_signal_thread();

    std::unique_ptr<CommandTable> table_;
    InetListenInfo stream_info_;
    InetListenInfo dgram_info_;
    UnixListenInfo unix_info_;
    std::vector<ListenInfo*> listeners_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    int opening_ = 0;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> signal_thread_done_{false};
    int signal_thread_ = -1;  // the signal thread's id (joinable)
    int exit_code_ = 0;
    std::atomic<int> active_{0};  // requests being run
    // Threads serving requests, the records waiting for one, and the
    // descriptors being served (shut down when the object goes).
    mutable std::mutex serve_m_;
    std::condition_variable serve_cv_;
    // A thread without a record waits this long for the next before it ends
    // (so a steady flow of requests does not start a thread for each).
    static constexpr std::chrono::milliseconds WORKER_LINGER{1000};
    std::condition_variable work_cv_;
    int idle_workers_ = 0;  // threads waiting for a record
    int workers_ = 0;
    int serving_ = 0;  // serveConnection callers
    std::deque<Work> ready_;
    std::set<int> busy_fds_;
    std::atomic<unsigned long long> registered_signals_{0};
    TransActionCounter counter_;
    ConnectionBudget budget_;
    // Bytes that TCP connections hold of records whose header is not
    // authenticated yet.
    std::atomic<int64_t> unverified_bytes_{0};
};
