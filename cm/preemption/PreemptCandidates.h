// The candidates of one preemption planning run: the top dogs, starting
// steps and running steps that the step's class may preempt and that are
// in a state to be preempted (P_s), as containers of an availability
// space that releases them in place; the sorters' view of one candidate;
// and the start-deferral marks of the preempted steps.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "util/Hashtable.h"
#include "zvapi/core/String.h"

class ClassRec;
class cmStep;
class JobStartPreemptCollection;
class Hard;
class ResourceUpdatingContainer;

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace(cmStep* s, int index, Hard* scheduler);
    // Releases the best Accumulator and deletes every container of P_s.
    ~ClusterAvailabilityPreemptSpace() override;

    // Fills P_s in the order top dogs, starting steps, running steps. The
    // caller holds the step's promotable read lock and the collection's
    // lock, and holds them again on return.
    void retrieveResourceContainers() override;
    // The line of every candidate (D_SCHED), in P_s order.
    void printResourceContainers();
    // Counts the node selections it runs, and adds their time to
    // *selection_ms (when set) in milliseconds.
    int solutionExistsAtCurrentIndex() override;
    // Appends a candidate; `entry` is its step's place in the pass's lists
    // (-1 when not known).
    void append(ResourceUpdatingContainer* c, int32_t entry = -1);

    int selections = 0;
    double* selection_ms = nullptr;
    // By candidate: its step's place in the pass's lists, or -1.
    std::vector<int32_t> entry_of;
};

// What a pass knows of a candidate's step: its place in the tie-break order
// of all the pass's steps, and its machine count.
struct CandidateFacts {
    int32_t tie;
    int32_t machines;
};

// The running-step part of the gathering for one step s: each group of the
// global step path (a step alone, or a coscheduled job's steps in
// coschedule order) is looked at in the path's order.
class RunningCandidates {
public:
    RunningCandidates(ClusterAvailabilityPreemptSpace* space, cmStep* s, JobStartPreemptCollection& collection,
                      int64_t now);
    // Appends the group's candidates to P_s; returns the place of the
    // member that made the group ineligible (the group's size when none).
    size_t operator()(const std::vector<cmStep*>& group, bool cosched);
    // s's rule for a step (one look for all steps of a class outside
    // coschedule sets).
    bool rule_for(cmStep* m, bool cosched, int& rule, int& method);
    cmStep* step() const { return s_; }

private:
    struct Rule {
        ClassRec* cls;
        bool has;
        int rule = 0, method = 0;
    };
    friend class PassCandidates;
    ClusterAvailabilityPreemptSpace* space_;
    cmStep* s_;
    int32_t entry_ = -1;  // the pass's entry of the step looked at
    JobStartPreemptCollection& collection_;
    int64_t now_;
    std::vector<Rule> rules_;
};

// The coscheduled steps of one walk, each set looked at once.
class CoscheduledWalk {
public:
    explicit CoscheduledWalk(RunningCandidates& add) : add_(add), seen_(19) {}
    void operator()(cmStep* x);

private:
    RunningCandidates& add_;
    Hashtable<string, int> seen_;
};

// Every step of the global step path, in its order.
void walk_step_path(cmStep* s, RunningCandidates& add);

// The steps of the global step path whose state lets them hold resources,
// kept for one pass: listed at the pass's first planning run, by class (the
// coscheduled steps, whose rule is their sets', all in a list of their
// own), in the path's order. A step whose state changes (or that is
// preempted) joins its list again at the next run; one found in a state
// that holds nothing leaves it. A run walks the lists of the classes the
// step may preempt, so it gives the candidates of the whole walk. A step
// that leaves the path makes the lists again.
class PassCandidates {
public:
    static PassCandidates& instance();
    // At the start of a pass; drop at its end.
    void arm();
    void drop();
    bool armed() const { return armed_; }
    // The pass's walk; false when not in a pass.
    bool walk(RunningCandidates& add);
    // The facts of every candidate of a space the pass's walk filled; false
    // when a candidate's step is not among the pass's steps.
    bool facts(ClusterAvailabilityPreemptSpace& space, std::vector<CandidateFacts>& out);

private:
    struct Entry {
        cmStep* step;
        ClassRec* cls;
        bool cosched;
        bool listed;  // in its class's list
        // The tie-break's inputs when ranked, the rank, and the machine
        // count (-1 until asked after a change).
        int32_t count = 0;
        int64_t time = 0;
        int32_t rank = -1;
        int32_t machines = -1;
    };
    void rank_all();
    void rerank(std::vector<int>& moved);
    static void noted(cmStep* s);
    void build();
    // Empties every list and entry.
    void forget();
    bool refresh();
    // Armed for this daemon's step path, its lists brought up to date.
    bool current();
    std::vector<int>& list_of(ClassRec* cls);

    // The pass's daemon and step path; the path holds each step listed
    // while its count is the one listed, since steps leave it only under
    // "Update Queues", which the pass holds.
    const void* daemon_ = nullptr;
    const void* path_ = nullptr;
    bool armed_ = false;
    bool stale_ = true;
    int path_count_ = -1;
    std::vector<Entry> entries_;                   // in the path's order
    std::unordered_map<cmStep*, int> where_;       // a step's entry
    std::vector<std::pair<ClassRec*, std::vector<int>>> lists_;
    std::vector<int> cosched_;                     // every coscheduled step
    std::vector<int> by_tie_;                      // the entries in tie-break order
    std::vector<int> reranked_;                    // entries whose tie-break inputs changed
    std::vector<cmStep*> changed_;                 // states changed since the last run
};

// One candidate as the sorters see it.
class StepPosition {
public:
    enum Kind { NONE = 0, RUNNING = 1, STARTING = 2, TOP_DOG = 3 };

    StepPosition(ResourceUpdatingContainer* c, int position);

    ResourceUpdatingContainer* container;
    cmStep* step = nullptr;
    int32_t kind = NONE;
    int32_t position;
    bool taken = false;
    // The place of the step in the tie-break order, set by the heuristic
    // before its sorters sort (equal steps share one); -1 until then.
    int32_t tie = -1;
};

// The victim step of a candidate: the running step, the starting step, the
// top dog's step, a list's first member's step (null for others).
cmStep* candidate_step(ResourceUpdatingContainer* c);
// The steps of a candidate (every member of a list).
std::vector<cmStep*> candidate_steps(ResourceUpdatingContainer* c);

// Sets the start-deferral mark of every step of the preempted queues: a
// preempted step waits while a step queued behind it may preempt its class.
void initializeStepPreemptDependencies();
