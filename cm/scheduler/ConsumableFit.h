// How many instances of a node the consumable resources can hold: the
// machine's consumables, or the cluster's floating resources when no
// machine is given. Each resource a task of the node asks for counts its
// amount times the task's count per instance; a resource the node does not
// ask for, or that the scope does not have, imposes nothing.
#pragma once

class cmMachine;
class Node;

namespace consumables {

enum Question {
    FREE_NOW = 0,   // what is free over the planning range
    CAPACITY = 1,   // what the resources hold when nothing is used
};

constexpr int UNLIMITED = 2147483647;

// Instances that fit (UNLIMITED when nothing constrains the node).
int instances_that_fit(Node* n, Question q, cmMachine* m);
// The smaller of the two answers for the cluster's floating resources and
// for the machine, from one reading of the node's requests.
int instances_that_fit_here_and_cluster(Node* n, Question q, cmMachine* m);

}  // namespace consumables
