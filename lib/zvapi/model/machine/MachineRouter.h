// MachineRouter: what a machine query sends. It gathers machine groups
// (every machine of the index configured in one of them is sent, group by
// group) and single machines, and routes them:
//
//   int G; G times: the group's name (string), int M, M machines;
//   int H; H machines
//
// each machine a context element (type 17, kind 6) in its attribute form.
// A machine is read under its read lock into memory and the bytes are
// written to the stream after the lock is released, so that no machine
// stays locked while the peer reads.
#pragma once

#include <functional>
#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvMachineGroup.h"

class ZvStream;

class MachineRouter {
public:
    // Asked of each machine under its read lock: true sends it.
    using Filter = std::function<bool(const ZvMachine&)>;

    void addMachineGroup(ZvMachineGroup* g);
    void addHost(ZvMachine* m);
    // The mark that every machine group was added.
    bool all_groups = false;

    // The router's own test: a machine of the configuration in force, or
    // one set up for provisioning.
    static bool enableRoute(const ZvMachine& m);
    // Every machine group that a machine of the index is configured in, by
    // group name.
    static std::vector<Ref<ZvMachineGroup>> machine_groups(const char* caller);

    // Routes the groups and the machines (above) that `filter` lets
    // through (the router's own test when none is given); nonzero on
    // success. The record is not ended.
    int route_machines(ZvStream& s, const Filter& filter, const char* caller) const;

    // The reader's side: the machines of an answer in the form above, each
    // a new machine that is not filed, with the name of its group ("" for
    // the single machines). Counts from the wire are capped
    // (MOST_MACHINES); false when the form is broken.
    static constexpr int MOST_MACHINES = 1 << 20;
    struct Received {
        Ref<ZvMachine> machine;
        string group;
    };
    static bool read_machines(ZvStream& s, std::vector<Received>& out);

    const std::vector<Ref<ZvMachineGroup>>& groups() const { return groups_; }
    const std::vector<Ref<ZvMachine>>& hosts() const { return hosts_; }
    // Machines sent by the last route_machines.
    int routed() const { return routed_; }

private:
    std::vector<Ref<ZvMachineGroup>> groups_;
    std::vector<Ref<ZvMachine>> hosts_;
    mutable int routed_ = 0;
};
