#include "cm/machines/StepsOnMachine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "cm/records/cmStep.h"

namespace {
// Room for 16 steps at first: a machine running a step often runs several
// (one a CPU), and each growth allocates, clears and re-files the table.
constexpr size_t kFirstSize = 32;
// The most a first table is made for (room for 512 steps).
constexpr size_t kMostFirstSize = 1024;
}  // namespace

uint64_t StepsOnMachine::hash_of(const char* id) { return std::hash<std::string_view>{}(std::string_view(id)); }

// Inlined: a filing on each machine of a start runs it.
[[gnu::always_inline]] inline size_t StepsOnMachine::probe(uint64_t h, const char* id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& x = slots_[i];
        if (!x.step || (x.hash == h && strcmp(x.step->id().c_str(), id) == 0)) return i;
    }
}

void StepsOnMachine::grow() {
    std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
    old.swap(slots_);
    // The ids are distinct: each member goes to the first free slot of its
    // run, by its kept hash, without reading its step.
    const size_t mask = slots_.size() - 1;
    for (const Slot& x : old) {
        if (!x.step) continue;
        size_t i = x.hash & mask;
        while (slots_[i].step) i = (i + 1) & mask;
        slots_[i] = x;
    }
}

void StepsOnMachine::make_first(int steps) {
    size_t n = kFirstSize;
    while (n < kMostFirstSize && n < (size_t)steps * 2) n *= 2;
    slots_.resize(n);
}

int StepsOnMachine::count() const {
    ReadGuard g(lock_);
    return count_;
}

int StepsOnMachine::enqueue(cmStep* s, const char* id) {
    WriteGuard g(lock_);
    return do_enqueue(s, id);
}

int StepsOnMachine::dequeue(const char* id) {
    cmStep* s;
    {
        WriteGuard g(lock_);
        s = take_out(id);
    }
    if (!s) return 0;
    s->rel_ref(nullptr);
    return 1;
}

int StepsOnMachine::do_enqueue(cmStep* s, const char* id) {
    if (!s) return 0;
    if (!id) id = s->id().c_str();
    return do_enqueue(s, id, hash_of(id));
}

int StepsOnMachine::do_enqueue(cmStep* s, const char* id, uint64_t h) {
    if (!s || !id) return 0;
    if ((size_t)(count_ + 1) * 2 > slots_.size()) grow();
    Slot& x = slots_[probe(h, id)];
    if (x.step) return 0;
    x.hash = h;
    x.step = s;
    ++count_;
    s->get_ref(nullptr);
    return 1;
}

int StepsOnMachine::do_dequeue(const char* id) {
    cmStep* s = take_out(id);
    if (!s) return 0;
    s->rel_ref(nullptr);
    return 1;
}

cmStep* StepsOnMachine::take_out(const char* id) {
    if (!id || count_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    size_t i = probe(hash_of(id), id);
    cmStep* s = slots_[i].step;
    if (!s) return nullptr;
    // Backward-shift deletion: every later member of the run that may move
    // into the freed slot (its home is not between the freed slot and it)
    // moves back, so no look-up meets a hole before its member.
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        Slot& y = slots_[j];
        if (!y.step) break;
        const size_t home = y.hash & mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slots_[i] = y;
        i = j;
    }
    slots_[i] = Slot{};
    --count_;
    return s;
}

cmStep* StepsOnMachine::do_find(const char* id) const {
    if (!id || count_ == 0) return nullptr;
    cmStep* s = slots_[probe(hash_of(id), id)].step;
    if (s) s->get_ref(nullptr);
    return s;
}

std::vector<cmStep*> StepsOnMachine::do_sorted() const {
    std::vector<cmStep*> out;
    out.reserve((size_t)count_);
    for (const Slot& x : slots_)
        if (x.step) out.push_back(x.step);
    std::sort(out.begin(), out.end(),
              [](cmStep* a, cmStep* b) { return strcmp(a->id().c_str(), b->id().c_str()) < 0; });
    return out;
}

std::vector<cmStep*> StepsOnMachine::sorted() const {
    ReadGuard g(lock_);
    return do_sorted();
}

void StepsOnMachine::do_destroy() {
    slots_.clear();
    count_ = 0;
}
