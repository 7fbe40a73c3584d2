// Listen records of the process's listeners.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>

#include "zvapi/core/String.h"
#include "zvapi/net/FileDesc.h"

// States of a listener.
enum ListenState { LISTEN_RUNNING = 0, LISTEN_NOT_STARTED = 1, LISTEN_STOPPING = 2 };

// What the listener's connections share with the threads serving them
// (NetProcess.cpp); it outlives the record while a connection is served.
struct ListenerRuntime;

struct ListenInfo {
    ListenInfo() = default;
    // Stops the listener and joins its thread; then closes the socket and
    // frees the service name.
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Moves the state from `from` to `to`; true when it was `from`.
    bool compare_and_swap(int from, int to) { return state.compare_exchange_strong(from, to); }
    // Asks the listener to stop; it closes its socket and its connections
    // waiting for a request, and its thread ends.
    void stop() {
        int s = state.load();
        while (s != LISTEN_STOPPING && !state.compare_exchange_weak(s, LISTEN_STOPPING)) {
        }
    }
    bool stopping() const { return state.load() == LISTEN_STOPPING; }

    FileDesc* socket = nullptr;
    char* service = nullptr;  // malloc'd copy of the service name, or null
    std::atomic<int> state{LISTEN_NOT_STARTED};
    int thread_id = -1;                 // the listener's (joinable) thread
    class NetProcess* owner = nullptr;  // the process whose listener it is
    std::atomic<bool> thread_running{false};
    std::shared_ptr<ListenerRuntime> runtime;
};

// A TCP stream or datagram port.
struct InetListenInfo : ListenInfo {
    int port = 0;
    int bound_port = 0;  // the port actually bound (port 0 asks for any)
    bool datagram = false;
};

// A Unix-domain stream socket.
struct UnixListenInfo : ListenInfo {
    string path;
};
