// The schedule result of one decision on a step: what the tests of the
// decision stored, by phase (0 eligibility and the machine map, 1 placement
// now, 3 and 4 preemption planning now and later), for machines (their
// tasks met and numbered texts) and for the step as a whole (numbered
// texts). The decision hands it to its step, which keeps it until it is
// decided again, starts running or ends; the job query reads it.
//
// It is small at scale: machines are kept by number, only machines with
// something stored appear, consecutive machines with the same value share
// one run, and every text is held once in the process (shared by all
// results that carry it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zvapi/core/RefCounted.h"

class DecisionResult : public RefCounted {
public:
    static constexpr int kPhases = 5;
    // The number of a run that holds tasks met (texts carry their own).
    static constexpr int32_t kTasksMet = -1;

    // Machines first..last (numbers) stored the same value in a phase:
    // their tasks met, or a numbered text (value: index into the texts).
    struct Run {
        int32_t first;
        int32_t last;
        int32_t number;
        int32_t value;
        int32_t phase;
    };
    struct Global {
        int32_t phase;
        int32_t number;
        uint32_t text;
    };

    // Runs that several results hold alike (the tasks of a machine map
    // shared by steps of one shape): read before the result's own runs.
    using SharedRuns = std::shared_ptr<const std::vector<Run>>;

    // The texts are interned here (each held until the result goes).
    DecisionResult(int phase, std::vector<Run> runs, std::vector<Global> globals,
                   const std::vector<std::string>& texts, SharedRuns shared = nullptr);
    ~DecisionResult() override;

    // The last phase the decision reached.
    int phase() const { return phase_; }
    // The machine's tasks met in the phase, when stored.
    std::optional<int> tasksMet(int machine, int phase) const;
    // The machine's numbered texts in the phase, in the order stored.
    std::vector<std::pair<int, std::string>> machineTexts(int machine, int phase) const;
    // The step-wide numbered texts of the phase.
    std::vector<std::pair<int, std::string>> globalTexts(int phase) const;
    // The machines with something stored in the phase, ascending.
    std::vector<int> machines(int phase) const;

    size_t runCount() const { return runs_.size() + (shared_ ? shared_->size() : 0); }
    // The memory the result holds (its texts counted where they are held,
    // the shared runs not counted).
    size_t bytes() const;

    // Texts held by the process's results (each distinct text once).
    static size_t sharedTextCount();

protected:
    const char* ref_kind() const override { return "DecisionResult"; }

private:
    // Every run, the shared ones first.
    template <typename F>
    void each_run(F&& f) const {
        if (shared_)
            for (const Run& r : *shared_) f(r);
        for (const Run& r : runs_) f(r);
    }

    int phase_;
    SharedRuns shared_;
    std::vector<Run> runs_;
    std::vector<Global> globals_;
    std::vector<const std::string*> texts_;
};
