// How many instances of a node the consumable resources can hold: the
// machine's consumables, or the cluster's floating resources when no
// machine is given. Each resource a task of the node asks for counts its
// amount times the task's count per instance; a resource the node does not
// ask for, or that the scope does not have, imposes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class cmMachine;
class Node;
class string;

namespace consumables {

enum Question {
    FREE_NOW = 0,   // what is free over the planning range
    CAPACITY = 1,   // what the resources hold when nothing is used
};

constexpr int UNLIMITED = 2147483647;

// Per instance of a node: the amount of each resource its tasks ask for (a
// node asks for a few resources: a short list serves).
struct Need {
    const string* name;
    int id;  // of the name (resource_ids)
    int64_t amount;
};
struct Needs {
    Need first[16];
    std::vector<Need> more;
    int count = 0;
    const Need& operator[](int i) const { return i < 16 ? first[i] : more[(size_t)(i - 16)]; }
    Need& operator[](int i) { return i < 16 ? first[i] : more[(size_t)(i - 16)]; }
    // The node's requests, read once.
    void read(Node* n);
};

// Instances that fit (UNLIMITED when nothing constrains the node). The
// node's needs are those a walk's check facts read (CheckFacts), else read
// from its requests.
int instances_that_fit(Node* n, Question q, cmMachine* m);
// The smaller of the two answers for the cluster's floating resources and
// for the machine, from one reading of the node's requests.
int instances_that_fit_here_and_cluster(Node* n, Question q, cmMachine* m);

// Whether one instance of every node fits the cluster's floating resources
// together: each resource's amounts summed over the nodes.
bool nodes_fit_floating(const std::vector<Node*>& nodes, Question q);

}  // namespace consumables
