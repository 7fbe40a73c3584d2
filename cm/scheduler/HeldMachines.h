// The machines that a reservation holds now (reserved in V0) and that keep
// a free initiator of a class in every space: no step without a
// reservation may take one, yet the class counts them among its available
// machines. How
// many of them each class counts, so that the class's machine check
// refuses such a step as it would without them, instead of every machine
// refusing it in turn. Internal to the scheduler folder; dispatch thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvapi/core/BitVector.h"
#include "zvapi/core/String.h"

class ClassRec;
class cmMachine;

namespace heldmachines {

// The held machines that class `c` counts as available in every space; 0 without a
// reservation in the daemon. Counted again when a held machine changed
// (HeldMachineChanges) or the pass began again (forget).
int idle_held(const ClassRec* c);
// What was counted is forgotten (a new pass: the server path may differ).
void forget();

// The machines at the head of the server path that a reservation holds in
// space `k`, in path order, with the reason each gives a step tried from
// space k ("... would overlap with reservation ..."), as node selection
// would record them one by one.
struct HeldHead {
    std::vector<cmMachine*> machines;
    std::vector<string> holders;  // the reservation holding each machine in space k
    std::shared_ptr<const std::vector<string>> reasons;
    BitVector member;  // by machine number
    uint64_t stamp = 0;        // the server path's when last found at its head
    bool contains(const cmMachine* m) const;
};
// Null when the path does not begin with such a machine. Checked against
// the path at every call; made again when a hold changed
// (HeldMachineChanges) or the timeline's layout did.
const HeldHead* held_head(int k);

}  // namespace heldmachines
