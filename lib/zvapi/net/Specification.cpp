#include "zvapi/net/Specification.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex spec_lock;
std::map<int, std::string>& names() {
    static std::map<int, std::string> m;
    return m;
}
std::vector<std::string>& conflicts() {
    static std::vector<std::string> v;
    return v;
}
// Declarations wait here, in their order, until a name is first wanted: a
// program that names none (a command) builds no map at its start.
struct Declared {
    int spec;
    const char* name;
};
std::vector<Declared>& pending() {
    static std::vector<Declared> v;
    return v;
}
// Files the waiting declarations; spec_lock is held.
void file_pending() {
    std::vector<Declared>& p = pending();
    for (const Declared& d : p) {
        std::string n = d.name ? d.name : "";
        auto [it, added] = names().emplace(d.spec, n);
        if (!added && it->second != n) conflicts().push_back(std::to_string(d.spec) + ": " + it->second + " / " + n);
    }
    p.clear();
}
}  // namespace

void declare_specification_name(int spec, const char* name) {
    std::lock_guard<std::mutex> g(spec_lock);
    pending().push_back({spec, name});
}

std::vector<std::string> specification_conflicts() {
    std::lock_guard<std::mutex> g(spec_lock);
    file_pending();
    return conflicts();
}

const char* specification_name(int spec) {
    {
        std::lock_guard<std::mutex> g(spec_lock);
        file_pending();
        auto& m = names();
        auto it = m.find(spec);
        if (it != m.end()) return it->second.c_str();  // map nodes never move
    }
    // Codes from the wire are not kept, so that no input can grow the map.
    thread_local char ring[8][32];
    thread_local unsigned next = 0;
    char* buf = ring[next++ % 8];
    std::snprintf(buf, sizeof ring[0], "Specification %d", spec);
    return buf;
}

void register_specification_name(int spec, const char* name) {
    std::lock_guard<std::mutex> g(spec_lock);
    file_pending();
    names()[spec] = name ? name : "";
}
