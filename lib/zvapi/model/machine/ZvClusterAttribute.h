// A cluster's part in a scale-across step: the cluster's machines that the
// step uses, each with its status there (object kind 76). A command makes
// one through createNew when a step's cluster attributes arrive; the machine
// set then looks each machine up among the known ones (locate 1).
//
// Status: a machine's status in a step, the attribute of such machine sets.
#pragma once

#include "util/AttributedList.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/net/FieldTable.h"

// Codes of the cluster attribute (31000s) and of the status (31100s).
ZV_SPECIFICATION(ClusterAttributeMachines, 31001);
ZV_SPECIFICATION(StatusState, 31101);

constexpr int ZV_KIND_CLUSTER_ATTRIBUTE = 76;
constexpr int ZV_KIND_STATUS = 77;

class Status : public Routed<Status> {
public:
    int sub_type() const override { return ZV_KIND_STATUS; }
    static const FieldTable<Status>& fields();
    // The state of the step on the machine (a step state number).
    int state = 0;
};

class ZvClusterAttribute : public Routed<ZvClusterAttribute> {
public:
    int sub_type() const override { return ZV_KIND_CLUSTER_ATTRIBUTE; }
    static const FieldTable<ZvClusterAttribute>& fields();
    // A new cluster attribute: its machine set has locate 1 and no machines.
    static Context* createNew();

    AttributedSet<ZvMachine, Status> machines;
};
