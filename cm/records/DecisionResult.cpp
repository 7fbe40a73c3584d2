#include "cm/records/DecisionResult.h"

#include <algorithm>
#include <unordered_map>

#include "cm/records/LockRanks.h"
#include "zvapi/core/Semaphore.h"

namespace {

// The process's schedule-result texts: each distinct text once, with the
// number of results that hold it.
class SharedTexts {
public:
    const std::string* acquire(const std::string& t) {
        ZV_WRITE_GUARD(g, lock_);
        auto it = texts_.try_emplace(t, 0).first;
        ++it->second;
        return &it->first;
    }
    void release(const std::string* t) {
        ZV_WRITE_GUARD(g, lock_);
        auto it = texts_.find(*t);
        if (it != texts_.end() && --it->second == 0) texts_.erase(it);
    }
    size_t count() {
        ZV_READ_GUARD(g, lock_);
        return texts_.size();
    }

private:
    Semaphore lock_{lockrank::ScheduleResultTexts};
    std::unordered_map<std::string, int> texts_;
};

SharedTexts& shared_texts() {
    static auto* t = new SharedTexts;
    return *t;
}

bool covers(const DecisionResult::Run& r, int machine, int phase) {
    return r.phase == phase && r.first <= machine && machine <= r.last;
}

}  // namespace

DecisionResult::DecisionResult(int phase, std::vector<Run> runs, std::vector<Global> globals,
                               const std::vector<std::string>& texts, SharedRuns shared)
    : phase_(phase), shared_(std::move(shared)), runs_(std::move(runs)), globals_(std::move(globals)) {
    if (shared_ && shared_->empty()) shared_.reset();
    runs_.shrink_to_fit();
    globals_.shrink_to_fit();
    texts_.reserve(texts.size());
    for (const std::string& t : texts) texts_.push_back(shared_texts().acquire(t));
}

DecisionResult::~DecisionResult() {
    for (const std::string* t : texts_) shared_texts().release(t);
}

std::optional<int> DecisionResult::tasksMet(int machine, int phase) const {
    std::optional<int> met;
    each_run([&](const Run& r) {
        if (r.number == kTasksMet && covers(r, machine, phase)) met = r.value;
    });
    return met;
}

std::vector<std::pair<int, std::string>> DecisionResult::machineTexts(int machine, int phase) const {
    std::vector<std::pair<int, std::string>> out;
    each_run([&](const Run& r) {
        if (r.number != kTasksMet && covers(r, machine, phase)) out.emplace_back(r.number, *texts_[(size_t)r.value]);
    });
    return out;
}

std::vector<std::pair<int, std::string>> DecisionResult::globalTexts(int phase) const {
    std::vector<std::pair<int, std::string>> out;
    for (const Global& g : globals_)
        if (g.phase == phase) out.emplace_back(g.number, *texts_[g.text]);
    return out;
}

std::vector<int> DecisionResult::machines(int phase) const {
    std::vector<int> out;
    each_run([&](const Run& r) {
        if (r.phase == phase)
            for (int m = r.first; m <= r.last; ++m) out.push_back(m);
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

size_t DecisionResult::bytes() const {
    return sizeof(*this) + runs_.capacity() * sizeof(Run) + globals_.capacity() * sizeof(Global) +
           texts_.capacity() * sizeof(const std::string*);
}

size_t DecisionResult::sharedTextCount() { return shared_texts().count(); }
