#include "zvapi/model/machine/ResourceIds.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace resource_ids {

namespace {

struct Table {
    std::mutex lock;  // a leaf: nothing else is taken while it is held
    std::unordered_map<std::string, int> ids;
    // The name of each id, published after it is written; never freed.
    std::atomic<const std::string*> names[MAX] = {};
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

}  // namespace

int intern(const string& name) {
    const std::string key(name.c_str(), (size_t)name.length());
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.ids.find(key);
    if (it != t.ids.end()) return it->second;
    int id = (int)t.ids.size();
    if (id >= MAX) return NONE;
    auto ins = t.ids.emplace(key, id).first;
    t.names[id].store(&ins->first, std::memory_order_release);
    return id;
}

bool names(int id, const string& name) {
    if (id < 0 || id >= MAX) return false;
    const std::string* n = table().names[id].load(std::memory_order_acquire);
    return n && (size_t)name.length() == n->size() && std::memcmp(n->data(), name.c_str(), n->size()) == 0;
}

}  // namespace resource_ids
