// Threads of the process and the process-wide control lock.
//
//   int rc = Thread::start(Thread::default_attrs, fn, arg, 0, "name");
//   rc >= 0: the new thread's id; rc == -99: no thread free, the work waits
//   in the start queue and runs when a thread is free; other rc < 0: -errno,
//   already logged.
//
// The control lock serialises the request handlers that keep it: a thread
// takes it with gainControl and gives it up with loseControl; each thread
// knows whether it holds it.
#pragma once

#include <atomic>
#include <cstddef>

#include "zvapi/core/String.h"

class Machine;
class TransAction;

struct ThreadAttrs {
    size_t stack_size = 0;  // 0: the system default
    bool joinable = false;  // the thread's id can be given to Thread::join
};

class Thread {
public:
    // Result of start when the work was queued instead of started.
    static constexpr int QUEUED = -99;

    static ThreadAttrs default_attrs;
    // The record of the process's first thread.
    static Thread* origin_thread;

    // Runs fn(arg) on a new thread named `name`. With flag 0 the work may wait
    // in the start queue when the thread limit is reached (result -99); any
    // other flag always starts a thread of its own.
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const string& name) {
        return start(attrs, fn, arg, flag, name.c_str());
    }
    // Waits for a thread started with joinable attributes; 0, or -1 when the
    // id is unknown, not joinable or the caller's own.
    static int join(int id);

    // Threads started by start() that are running now.
    static int active_thread_count();
    // Limit for starts with flag 0 (0: none, the default).
    static void set_thread_limit(int n);
    static int thread_limit();

    // The calling thread's record (threads not started here get one too).
    static Thread* current();

    // Control lock. gainControl answers 1 when it took the lock now, 0 when
    // the caller held it already; loseControl 1 when it released it, 0 when
    // the caller did not hold it.
    static int gainControl();
    static int loseControl();
    // gainControl that gives up (answers -1) once *give_up turns true, e.g.
    // a timer being stopped.
    static int gainControlUnless(const std::atomic<bool>* give_up);
    static bool holdsControl();
    // Lets the threads waiting for the control lock run: a holder gives it up
    // and takes it again.
    static void synchronize();

    int id() const { return id_; }
    const string& name() const { return name_; }
    void set_name(const char* name);
    bool has_control() const { return has_control_; }

    // The machine at the other end of the request this thread serves, or null.
    Machine* machine() const { return machine_; }
    void set_machine(Machine* m) { machine_ = m; }
    // The request this thread is running now, or null.
    TransAction* transaction() const { return transaction_; }
    void set_transaction(TransAction* t) { transaction_ = t; }

    // Ignores a signal in the whole process (e.g. SIGPIPE); 0 or -1.
    int ignore_signal(int sig);

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    Thread(int id, const char* name) : id_(id), name_(name ? name : "") {}
    ~Thread() = default;

    friend struct ThreadRuntime;

    int id_;
    string name_;
    bool has_control_ = false;
    Machine* machine_ = nullptr;
    TransAction* transaction_ = nullptr;
};

// Holds the control lock for a scope: takes it unless the thread holds it
// already, and at the end gives it back only when it took it here.
class ControlGuard {
public:
    ControlGuard() : took_(Thread::gainControl() == 1) {}
    ~ControlGuard() { release(); }
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;
    // Gives the lock back early (when taken here).
    void release() {
        if (took_) {
            took_ = false;
            Thread::loseControl();
        }
    }
    bool took() const { return took_; }

private:
    bool took_;
};

// Gives the control lock up for a scope (a wait on the network or on another
// daemon) and takes it again at the end when the thread held it.
class ControlRelease {
public:
    ControlRelease() : had_(Thread::loseControl() == 1) {}
    ~ControlRelease() {
        if (had_) Thread::gainControl();
    }
    ControlRelease(const ControlRelease&) = delete;
    ControlRelease& operator=(const ControlRelease&) = delete;

private:
    bool had_;
};

// Leaves the control lock at the end of a scope as the thread had it at the
// start: gives it back when something inside took it (a request run on the
// calling thread), however the scope is left.
class ControlRestore {
public:
    ControlRestore() : had_(Thread::holdsControl()) {}
    ~ControlRestore() {
        if (!had_ && Thread::holdsControl()) Thread::loseControl();
    }
    ControlRestore(const ControlRestore&) = delete;
    ControlRestore& operator=(const ControlRestore&) = delete;

private:
    bool had_;
};
