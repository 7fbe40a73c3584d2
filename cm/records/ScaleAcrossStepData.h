// A step's scale-across data: the per-cluster arrival states of its
// distribution to the local clusters (the distribution exchange) and the
// totals of its local allocations. The scale-across folder builds its
// orders and allocations on it.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/Event.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"
#include "zvapi/core/Timer.h"

class ZvMCluster;

namespace ScaleAcross {
enum ArrivalState { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
const char* arrivalStateName(int s);
}  // namespace ScaleAcross

// One cluster's state in an exchange; holds a reference on the cluster.
class StepCluster {
public:
    StepCluster(ZvMCluster* c, int state);
    virtual ~StepCluster();
    StepCluster(const StepCluster&) = delete;
    StepCluster& operator=(const StepCluster&) = delete;

    ZvMCluster* cluster = nullptr;
    int state = 0;
};

// Clusters held with one reference each (released when replaced or when
// the list goes).
class ClusterList {
public:
    ClusterList() = default;
    ~ClusterList() { replace({}); }
    ClusterList(const ClusterList&) = delete;
    ClusterList& operator=(const ClusterList&) = delete;
    void replace(const std::vector<ZvMCluster*>& clusters);
    const std::vector<ZvMCluster*>& get() const { return clusters_; }

private:
    std::vector<ZvMCluster*> clusters_;
};

// The states of one exchange, guarded by the step's scale-across lock.
class ScaleAcrossClusterStates {
public:
    ScaleAcrossClusterStates(const string& name, Semaphore* lock, SynchronizationEvent* ev, Timer* timer);
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    // Any entry SENT (read under the lock).
    bool isPending();
    // Waits for the event, then resets it.
    void wait();
    // Every SENT entry becomes TIMEOUT (under the write lock) and its
    // cluster's down handling starts.
    void timeout();
    // Changes an entry's state, logging "SA: ScaleAcrossStepCluster::state".
    void setState(StepCluster* c, int state, bool log = true);
    // The entry of a cluster, or null.
    StepCluster* find(ZvMCluster* c) const;
    void clear();

    string name;
    Semaphore* lock = nullptr;
    SynchronizationEvent* event = nullptr;
    Timer* timer = nullptr;
    std::vector<StepCluster*> clusters;  // owned
};

class ScaleAcrossStepData {
public:
    ScaleAcrossStepData(const string& step_id, Semaphore* lock);
    virtual ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    SynchronizationEvent event;
    Timer timer;
    // Where the step was sent and which clusters answered that it arrived.
    ScaleAcrossClusterStates distribution;
    // The clusters' answers to the start of the step.
    ScaleAcrossClusterStates start;
    // Nodes and tasks of the step over the local clusters' allocations.
    int totalNodes = 0;
    int totalTasks = 0;
    // The start time the main cluster asked for (0 none) and the clusters
    // the step runs on, by name (under the step's scale-across lock).
    int64_t requestedStartTime = 0;
    std::vector<string> runClusters;
    // The step's start no longer waits on any cluster (under the step's
    // scale-across lock).
    int independent = 0;
};
