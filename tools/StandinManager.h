// The central manager a stand-in talks to: 127.0.0.1 until the master of
// its machine names the active one (67, the manager's host name), as the
// master does after a failover.
#pragma once

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include "StandinRecord.h"
#include "zvapi/net/ZvStream.h"

class Machine;

namespace standin {

inline std::mutex& manager_lock() {
    static std::mutex m;
    return m;
}
inline std::string& manager_ref() {
    static std::string h = "127.0.0.1";
    return h;
}
inline std::string manager_host() {
    std::lock_guard<std::mutex> g(manager_lock());
    return manager_ref();
}

// Request 67 from the local master: recorded as "67 <host>"; the host is
// the one to send to from then on.
inline int follow_manager(ZvStream& s, Machine*, void*) {
    s.decode();
    string name;
    const bool ok = s.route_name(name) && !name.empty();
    s.skiprecord();
    append_line(std::string("67 ") + (ok ? name.str() : std::string("?")) + "\n");
    if (!ok) return 0;
    std::lock_guard<std::mutex> g(manager_lock());
    manager_ref() = name.str();
    return 1;
}

// The address a stand-in named by an address sends from ("" otherwise).
inline std::string source_of(const std::string& name) {
    struct in_addr a;
    return inet_pton(AF_INET, name.c_str(), &a) == 1 ? name : std::string();
}

}  // namespace standin
