// The order in which the planner tries its candidates: one sorter per
// limit that blocks the step (its user's or group's running steps, its
// schedd machine's scheduled steps, its user's or group's running tasks, a
// short floating resource) and two general ones, each ranking candidates by
// a weight against a needed amount (best fit), merged by drawing a sorter
// at random for every place. Every comparison is a strict weak order.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "cm/preemption/PreemptCandidates.h"
#include "zvapi/core/String.h"

class cmStep;
class ResourceUpdatingContainer;

// Best fit: a before b when a reaches the need and b does not; when both
// do, the smaller; when neither does, the larger.
bool greater_than_heuristic(int32_t need, int32_t a, int32_t b);
bool greater_than_heuristic(uint64_t need, uint64_t a, uint64_t b);
// Ties: fewer preemptions, then the earlier last preemption, then the
// identifier's byte order.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

class StepSorter {
public:
    StepSorter(cmStep* s, const std::vector<StepPosition*>& positions) : step(s), positions(positions) {}
    virtual ~StepSorter() = default;
    StepSorter(const StepSorter&) = delete;
    StepSorter& operator=(const StepSorter&) = delete;

    virtual void sort() = 0;
    virtual int size() { return (int)positions.size(); }
    std::vector<StepPosition*>::iterator begin() { return positions.begin(); }
    std::vector<StepPosition*>::iterator end() { return positions.end(); }
    virtual void analyze() {}
    virtual string sorterName() { return string("StepSorter"); }

    cmStep* step;
    std::vector<StepPosition*> positions;  // the sorter's own order; not owned
};

// A position's place in a sorter's order as one key: the key of p is below
// the key of q exactly when the sorter's comparison puts p before q.
struct SortKey {
    uint32_t head = 0;    // parts that come before the weight
    uint64_t weight = 0;  // the best-fit rank of the weight
    int32_t tie = 0;      // the tie-break rank
    bool operator<(const SortKey& o) const {
        if (head != o.head) return head < o.head;
        if (weight != o.weight) return weight < o.weight;
        return tie < o.tie;
    }
};

class StepSorterImpl : public StepSorter {
public:
    // With `initiators` the weights are the candidates' initiators.
    StepSorterImpl(cmStep* s, const std::vector<StepPosition*>& positions, int32_t need, bool initiators);

    void sort() override;
    // The order of sort(), made from the positions in tie-break order
    // (ranked): a stable sort of that list by the key's head and weight.
    virtual void sort_ranked(const std::vector<StepPosition*>& by_tie);
    // True when p comes before q.
    virtual bool operator()(StepPosition* p, StepPosition* q) = 0;
    // The key of p in that order (p ranked in the tie-break order).
    virtual SortKey sortKey(StepPosition* p) = 0;
    virtual string getWeightString(StepPosition* p);
    // Logs every position and every broken transitivity of the order.
    void analyze() override;
    string sorterName() override;

    int32_t need;
    std::vector<int32_t> weights;  // by place in P_s
};

class Global_initiators_Sorter : public StepSorterImpl {
public:
    using StepSorterImpl::StepSorterImpl;
    bool operator()(StepPosition* p, StepPosition* q) override;
    SortKey sortKey(StepPosition* p) override;
    string sorterName() override;
};

// Weight 1 when the candidate passes a yes/no test, else 0; need 1.
class Global_partition_Sorter : public Global_initiators_Sorter {
public:
    Global_partition_Sorter(cmStep* s, const std::vector<StepPosition*>& positions)
        : Global_initiators_Sorter(s, positions, 1, false) {}
    void sort() override;
    // A stable partition of the tie-break order by the test.
    void sort_ranked(const std::vector<StepPosition*>& by_tie) override;
    string getWeightString(StepPosition* p) override;
    virtual bool test(StepPosition* p) = 0;
    string sorterName() override;
    using Global_initiators_Sorter::operator();
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool test(StepPosition* p) override;
    string sorterName() override;
};
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool test(StepPosition* p) override;
    string sorterName() override;
};
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool test(StepPosition* p) override;
    string sorterName() override;
};
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool test(StepPosition* p) override;
    string sorterName() override;

private:
    // The answer for the steps of a class outside coschedule sets.
    std::vector<std::pair<const void*, bool>> by_class_;
};

// Candidates of the preemptor's user (group) first, each part best fit.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    UserRec_tasksRunning_Sorter(cmStep* s, const std::vector<StepPosition*>& positions, int32_t need)
        : Global_initiators_Sorter(s, positions, need, true) {}
    bool operator()(StepPosition* p, StepPosition* q) override;
    SortKey sortKey(StepPosition* p) override;
    string sorterName() override;
};
class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    GroupRec_tasksRunning_Sorter(cmStep* s, const std::vector<StepPosition*>& positions, int32_t need)
        : Global_initiators_Sorter(s, positions, need, true) {}
    bool operator()(StepPosition* p, StepPosition* q) override;
    SortKey sortKey(StepPosition* p) override;
    string sorterName() override;
};

// Weights: the candidates' machine counts; need: the step's node instances.
class NumberNodes_Sorter : public Global_initiators_Sorter {
public:
    NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& positions);
    // With the machine counts known, by place in P_s.
    NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& positions, const std::vector<int32_t>& machines);
    string sorterName() override;
};

class ZvResource_floating_Sorter : public StepSorterImpl {
public:
    ZvResource_floating_Sorter(cmStep* s, const std::vector<StepPosition*>& positions, int32_t need,
                               const string& resource, uint64_t deficit);
    bool operator()(StepPosition* p, StepPosition* q) override;
    SortKey sortKey(StepPosition* p) override;
    string getWeightString(StepPosition* p) override;
    string sorterName() override;

    string resource;
    uint64_t deficit;
    std::vector<uint64_t> resource_weights;  // by place in P_s
};

class JobSortHeuristic {
public:
    // Builds positions and sorters (none for fewer than 2 candidates);
    // with `facts` (by candidate), the positions are ranked in the
    // tie-break order and the machine counts known already.
    JobSortHeuristic(cmStep* s, std::vector<ResourceUpdatingContainer*>* candidates,
                     const std::vector<CandidateFacts>* facts = nullptr);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Rewrites the candidate vector in the merged order, the draws seeded
    // with the clock, or with `seed`.
    void sort();
    void sort(uint32_t seed);

    cmStep* step;
    std::vector<StepPosition*> positions;  // into `held`
    std::vector<StepSorter*> sorters;      // owned
    std::vector<ResourceUpdatingContainer*>* candidates;

private:
    std::vector<StepPosition> held;
    bool ranked = false;
};

// The places of the steps in the tie-break order (steps of equal
// tie-break keys in any order among them).
std::vector<int> tie_break_order(const std::vector<cmStep*>& steps);
// Over a step's nodes, the sum of their machine counts.
int32_t step_machine_count(cmStep* s);

// Initiators of a step: over its nodes, maximum instances times the node's
// initiators.
int32_t step_initiators(cmStep* s);
