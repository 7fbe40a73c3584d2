#include "zvapi/core/Thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

#include "zvapi/core/LockOrder.h"
#include "zvapi/core/Log.h"

namespace {

struct Work {
    void (*fn)(void*);
    void* arg;
    string name;
};

struct Entry {
    pthread_t handle;
    bool joinable;
    bool joining = false;
};

}  // namespace

struct ThreadRuntime {
    std::mutex m;
    std::map<int, Entry> threads;  // started threads not yet joined or ended
    std::deque<Work> queue;        // starts waiting for a free thread
    int next_id = 1;
    int running = 0;
    int limit = 0;
    // The process-wide control lock: a ticket lock, so waiters get it in
    // the order they asked.
    std::mutex control_m;
    std::condition_variable control_cv;
    unsigned long next_ticket = 0;
    unsigned long serving = 0;
    std::set<unsigned long> abandoned;  // tickets of waits that gave up

    static ThreadRuntime& get() {
        // Never destroyed: detached threads may still use it at exit.
        static ThreadRuntime* rt = new ThreadRuntime;
        return *rt;
    }

    static Thread* make(int id, const char* name) { return new Thread(id, name); }
    static void destroy(Thread* t) { delete t; }
    static void set_control(Thread* t, bool held) { t->has_control_ = held; }

    struct Start {
        Thread* self = nullptr;
        Work work;
    };
    static void* trampoline(void* p);
};

namespace {

thread_local Thread* tl_self = nullptr;

// Records of threads that were not started by Thread::start.
struct ForeignRecord {
    Thread* t = nullptr;
    ~ForeignRecord() {
        if (t) {
            if (t->has_control()) Thread::loseControl();
            ThreadRuntime::destroy(t);
            tl_self = nullptr;
        }
    }
};
thread_local ForeignRecord tl_foreign;

void set_os_name(const char* name) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), buf);
}

Thread* make_origin() {
    Thread* t = ThreadRuntime::make(0, "origin");
    tl_self = t;
    return t;
}

}  // namespace

ThreadAttrs Thread::default_attrs;
Thread* Thread::origin_thread = make_origin();

void* ThreadRuntime::trampoline(void* p) {
    std::unique_ptr<Start> s(static_cast<Start*>(p));
    Thread* self = s->self;
    tl_self = self;
    ThreadRuntime& rt = get();
    Work w = std::move(s->work);
    s.reset();
    for (;;) {
        set_os_name(w.name.c_str());
        w.fn(w.arg);
        // A thread never ends holding the control lock.
        if (self->has_control()) Thread::loseControl();
        std::lock_guard<std::mutex> g(rt.m);
        if (!rt.queue.empty()) {
            w = std::move(rt.queue.front());
            rt.queue.pop_front();
            self->name_ = w.name;
            continue;
        }
        rt.running--;
        auto it = rt.threads.find(self->id_);
        if (it != rt.threads.end() && !it->second.joinable) rt.threads.erase(it);
        break;
    }
    tl_self = nullptr;
    delete self;
    return nullptr;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    static const char* const me = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
    ThreadRuntime& rt = ThreadRuntime::get();
    int err = 0;
    int count = 0;
    {
        std::unique_lock<std::mutex> g(rt.m);
        if (!fn) {
            err = EINVAL;
            count = rt.running;
        } else if (flag == 0 && rt.limit > 0 && rt.running >= rt.limit && !attrs.joinable) {
            rt.queue.push_back(Work{fn, arg, string(name)});
            return QUEUED;
        } else {
            // The thread is counted and filed before it is created, outside
            // the lock (a creation takes long, and every start and end of a
            // thread waits for this lock); a thread that ends before its
            // handle is filed finds its entry and takes it away.
            int id = rt.next_id++;
            rt.running++;
            rt.threads.emplace(id, Entry{pthread_t{}, attrs.joinable});
            g.unlock();
            Thread* t = ThreadRuntime::make(id, name);
            auto* s = new ThreadRuntime::Start{t, Work{fn, arg, string(name)}};
            pthread_attr_t pa;
            pthread_attr_init(&pa);
            if (attrs.stack_size > 0) {
                int rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
                if (rc != 0) err = rc;
            }
            pthread_t h{};
            if (err == 0) {
                pthread_attr_setdetachstate(&pa, attrs.joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
                err = pthread_create(&h, &pa, &ThreadRuntime::trampoline, s);
            }
            pthread_attr_destroy(&pa);
            g.lock();
            auto it = rt.threads.find(id);
            if (err == 0) {
                if (it != rt.threads.end()) it->second.handle = h;
                return id;
            }
            if (it != rt.threads.end()) rt.threads.erase(it);
            rt.running--;
            count = rt.running;
            g.unlock();
            delete s;
            ThreadRuntime::destroy(t);
        }
    }
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", me, count,
             std::strerror(err));
    return -err;
}

int Thread::join(int id) {
    ThreadRuntime& rt = ThreadRuntime::get();
    pthread_t h;
    {
        std::unique_lock<std::mutex> g(rt.m);
        auto it = rt.threads.find(id);
        if (it == rt.threads.end() || !it->second.joinable || it->second.joining) return -1;
        if (pthread_equal(it->second.handle, pthread_self())) return -1;
        it->second.joining = true;
        h = it->second.handle;
    }
    pthread_join(h, nullptr);
    std::lock_guard<std::mutex> g(rt.m);
    rt.threads.erase(id);
    return 0;
}

int Thread::active_thread_count() {
    ThreadRuntime& rt = ThreadRuntime::get();
    std::lock_guard<std::mutex> g(rt.m);
    return rt.running;
}

void Thread::set_thread_limit(int n) {
    ThreadRuntime& rt = ThreadRuntime::get();
    std::lock_guard<std::mutex> g(rt.m);
    rt.limit = n < 0 ? 0 : n;
}

int Thread::thread_limit() {
    ThreadRuntime& rt = ThreadRuntime::get();
    std::lock_guard<std::mutex> g(rt.m);
    return rt.limit;
}

Thread* Thread::current() {
    if (!tl_self) {
        tl_foreign.t = ThreadRuntime::make(-1, "");
        tl_self = tl_foreign.t;
    }
    return tl_self;
}

namespace {
// Names the control lock in the lock order's records.
const char control_order_id = 0;
}  // namespace

int Thread::gainControl() { return gainControlUnless(nullptr); }

int Thread::gainControlUnless(const std::atomic<bool>* give_up) {
    Thread* self = current();
    if (self->has_control_) return 0;
    lockorder::acquire(&control_order_id, lockrank::Control, 0, nullptr, "Thread::gainControl");
    ThreadRuntime& rt = ThreadRuntime::get();
    std::unique_lock<std::mutex> g(rt.control_m);
    unsigned long ticket = rt.next_ticket++;
    if (!give_up) {
        rt.control_cv.wait(g, [&] { return rt.serving == ticket; });
    } else {
        while (rt.serving != ticket) {
            if (give_up->load()) {
                // The holder skips this ticket when it releases.
                rt.abandoned.insert(ticket);
                lockorder::release(&control_order_id);
                return -1;
            }
            rt.control_cv.wait_for(g, std::chrono::milliseconds(10));
        }
    }
    self->has_control_ = true;
    return 1;
}

int Thread::loseControl() {
    Thread* self = current();
    if (!self->has_control_) return 0;
    self->has_control_ = false;
    lockorder::release(&control_order_id);
    ThreadRuntime& rt = ThreadRuntime::get();
    std::lock_guard<std::mutex> g(rt.control_m);
    rt.serving++;
    while (!rt.abandoned.empty() && *rt.abandoned.begin() == rt.serving) {
        rt.abandoned.erase(rt.abandoned.begin());
        rt.serving++;
    }
    rt.control_cv.notify_all();
    return 1;
}

bool Thread::holdsControl() { return current()->has_control_; }

void Thread::synchronize() {
    // A new ticket queues behind every thread already waiting.
    if (loseControl()) gainControl();
}

void Thread::set_name(const char* name) {
    name_ = name ? name : "";
    if (this == tl_self) set_os_name(name_.c_str());
}

int Thread::ignore_signal(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}
