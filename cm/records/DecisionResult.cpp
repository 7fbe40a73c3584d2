/*
 * Keeps one decision's stored values as runs over machine numbers and answers queries by walking
 * them, the shared runs before its own. Texts live once in a process-wide table with a count of
 * holders: the constructor takes a hold on its texts and the destructor gives it back. A run or
 * global names its text by position in texts_, so that order must match the texts passed in.
 */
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
    // Every text of a result, under one hold of the lock.
    void acquire(const std::vector<std::string>& ts, std::vector<const std::string*>& out) {
        ZV_WRITE_GUARD(g, lock_);
        for (const std::string& t : ts) {
            // A new text starts at 0 and is counted at once; a text listed twice counts twice and
            // is released twice, as its pointer is then kept twice.
            auto it = texts_.try_emplace(t, 0).first;
            ++it->second;
            // The address of a map key survives rehashing and lasts until the entry is erased,
            // which the count prevents while a result holds it.
            out.push_back(&it->first);
        }
    }
    void release(const std::vector<const std::string*>& ts) {
        ZV_WRITE_GUARD(g, lock_);
        for (const std::string* t : ts) {
            auto it = texts_.find(*t);
            if (it != texts_.end() && --it->second == 0) texts_.erase(it);
        }
    }
    size_t count() {
        ZV_READ_GUARD(g, lock_);
        return texts_.size();
    }

private:
    Semaphore lock_{lockrank::ScheduleResultTexts};
    std::unordered_map<std::string, int> texts_;
};

// Never destroyed, so a result that goes during process exit can still release its texts.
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
    // An empty shared list is let go, as it would add nothing to a walk.
    if (shared_ && shared_->empty()) shared_.reset();
    runs_.shrink_to_fit();
    globals_.shrink_to_fit();
    if (texts.empty()) return;
    texts_.reserve(texts.size());
    shared_texts().acquire(texts, texts_);
}

DecisionResult::~DecisionResult() {
    if (!texts_.empty()) shared_texts().release(texts_);
}

std::optional<int> DecisionResult::tasksMet(int machine, int phase) const {
    std::optional<int> met;
    each_run([&](const Run& r) {
        // The last match wins, so the result's own run overrides a shared one: shared 0..9 with 4
        // and own 3..3 with 2 give 2 for machine 3.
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
    // A machine may lie in several runs of the phase, for instance one per text; unique removes
    // neighbours only, hence the sort first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

size_t DecisionResult::bytes() const {
    // Capacities are counted, not sizes, because that is what the vectors have allocated.
    return sizeof(*this) + runs_.capacity() * sizeof(Run) + globals_.capacity() * sizeof(Global) +
           texts_.capacity() * sizeof(const std::string*);
}

size_t DecisionResult::sharedTextCount() { return shared_texts().count(); }
