#include "zvapi/model/machine/ResourceIds.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace resource_ids {

namespace {

struct Table {
    std::mutex lock;  // a leaf: nothing else is taken while it is held
    std::unordered_map<std::string, const Numbered*> ids;
    // Each id's entry, published after it is written; never freed.
    std::atomic<const Numbered*> entries[MAX] = {};
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

}  // namespace

const Numbered* intern_entry(const string& name) {
    const std::string& key = name.str();
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.ids.find(key);
    if (it != t.ids.end()) return it->second;
    int id = (int)t.ids.size();
    if (id >= MAX) return nullptr;
    const Numbered* e = new Numbered{id, key};
    t.ids.emplace(key, e);
    t.entries[id].store(e, std::memory_order_release);
    return e;
}

int intern(const string& name) {
    const Numbered* e = intern_entry(name);
    return e ? e->id : NONE;
}

bool names(int id, const string& name) {
    if (id < 0 || id >= MAX) return false;
    const Numbered* e = table().entries[id].load(std::memory_order_acquire);
    return e && e->names(name);
}

}  // namespace resource_ids
