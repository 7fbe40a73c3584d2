// The resource-requirement functor of the tracker: applied to each
// consumable requirement of a step's node or task, it raises (or lowers) the
// requirement of the resource that the requirement names by a count times
// its amount. Mode 2 looks the name up among the machine's consumables
// only, mode 4 among the cluster's floating resources only, mode 1 on the
// machine and then in the cluster. Without count-all only preemptable
// resources (kind 2) count.
#pragma once

#include <cstdint>

class cmMachine;
class ResourceReq;
class ZvResource;

class StepResources {
public:
    StepResources(bool count_all, int mode, cmMachine* machine, int count, bool positive)
        : count_all_(count_all), mode_(mode), machine_(machine), count_(count), positive_(positive) {}

    // Always true: the traversal goes on.
    bool operator()(ResourceReq* r);

private:
    void apply(ZvResource* resource, const ResourceReq* r) const;

    bool count_all_;
    int mode_;
    cmMachine* machine_;
    int count_;
    bool positive_;
};
