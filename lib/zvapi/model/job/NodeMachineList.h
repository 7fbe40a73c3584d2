// A node's machine list, for code where the machine class is complete:
//
//   install_node_machine_list<ZvMachine>();          // where the machine model registers
//   auto* l = node_machines<ZvMachine>(node, true);  // the list, made on first use
//   l->insert_last(machine, usage);
//   l->insert_last_new(machine)->attribute->count = 2;  // a new usage, one block with its entry
//
// Node itself only names the list (Node::machineList), so the job family
// never includes the machine family.
#pragma once

#include "util/AttributedList.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"

template <class M>
using NodeMachineList = AttributedList<M, NodeMachineUsage>;

// Makes every node's machine list an AttributedList<M, NodeMachineUsage>.
template <class M>
void install_node_machine_list() {
    Node::_machineListAllocFcn = []() -> Context* { return new NodeMachineList<M>; };
}

// The node's machine list (made on first use with `create`), or null.
template <class M>
NodeMachineList<M>* node_machines(Node* n, bool create = false) {
    return n ? static_cast<NodeMachineList<M>*>(n->machineList(create)) : nullptr;
}
