// The inbound connections of all of a process's stream listeners together,
// under one cap below the process's descriptor limit.
//
// The cap is MAX_CONNECTIONS, but never more than the descriptor limit less
// a reserve for what is not an inbound connection (listeners, log and
// configuration files, MUNGE and outgoing orders). The last slots of the cap
// are for Unix-domain connections only, so that local daemons are heard
// while TCP peers hold the rest. A connection counts as fresh until a whole
// request arrived on it; when a new connection finds no room, the oldest
// fresh connection that gives room goes for it, and only when there is none
// is the new one refused. A connection of the new one's own listener is left
// to the caller to close at once; one of another listener is shut down, and
// that listener closes it when it sees the end. Such connections still hold
// their descriptors: a listener takes no new connection while MAX_CLOSING
// of them are not closed yet.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

class ConnectionBudget {
public:
    struct Caps {
        int total = 0;             // all connections
        int inet = 0;              // TCP connections (total less the Unix-domain share)
        int64_t descriptors = 0;   // the descriptor limit the caps were made for
    };
    // Descriptors kept for everything else: 64, two per transaction thread
    // and a sixteenth of the limit for outgoing orders.
    static int64_t reserve(int transaction_threads, int64_t descriptor_limit);
    // The caps for MAX_CONNECTIONS (0: no limit of its own), the transaction
    // threads and a descriptor limit (RLIMIT_NOFILE's soft limit when < 0).
    static Caps caps(int max_connections, int transaction_threads, int64_t descriptor_limit = -1);

    // One connection as the budget sees it; kept by its owner.
    struct Slot {
        int fd = -1;
        bool local = false;           // Unix-domain
        std::string peer;             // for the log
        const void* owner = nullptr;  // the listener that closes it
        void* user = nullptr;         // the owner's object of the connection
    private:
        friend class ConnectionBudget;
        bool counted = false;
        bool fresh = false;
        bool closing = false;  // shut down for another listener's connection
        std::list<Slot*>::iterator at;
    };

    static constexpr int MAX_CLOSING = 16;

    enum Admit { ADMITTED, MADE_ROOM, REFUSED };
    // The connection that made room: its peer, and the slot itself when it
    // has the new one's owner (who closes it now; else it was shut down).
    struct Dropped {
        std::string peer;
        Slot* mine = nullptr;
    };
    // Admits `s` (its fields set). MADE_ROOM: the oldest fresh connection
    // that gives room is no longer counted (`dropped`).
    Admit admit(Slot& s, const Caps& caps, Dropped& dropped);
    // A whole request arrived on the connection: it is no longer fresh.
    void settle(Slot& s);
    // Before its descriptor is closed.
    void release(Slot& s);

    int open() const;
    int open_inet() const;
    // Connections shut down to make room that their listeners have not
    // closed yet.
    int closing() const;

private:
    bool room(bool local, const Caps& c) const;
    mutable std::mutex m_;
    int open_ = 0;
    int open_inet_ = 0;
    int closing_ = 0;
    std::list<Slot*> fresh_;  // oldest first
};
