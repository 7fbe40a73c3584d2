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
}  // namespace

void declare_specification_name(int spec, const char* name) {
    std::lock_guard<std::mutex> g(spec_lock);
    std::string n = name ? name : "";
    auto [it, added] = names().emplace(spec, n);
    if (!added && it->second != n) conflicts().push_back(std::to_string(spec) + ": " + it->second + " / " + n);
}

std::vector<std::string> specification_conflicts() {
    std::lock_guard<std::mutex> g(spec_lock);
    return conflicts();
}

const char* specification_name(int spec) {
    {
        std::lock_guard<std::mutex> g(spec_lock);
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
    names()[spec] = name ? name : "";
}
