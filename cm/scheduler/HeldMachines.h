// The machines that a reservation holds now (reserved in V0) and that keep
// a free initiator of a class in every space: no step without a
// reservation may take one, yet the class counts them among its available
// machines. How
// many of them each class counts, so that the class's machine check
// refuses such a step as it would without them, instead of every machine
// refusing it in turn. Internal to the scheduler folder; dispatch thread.
#pragma once

class ClassRec;

namespace heldmachines {

// The held machines that class `c` counts as available in every space; 0 without a
// reservation in the daemon. Counted again when a held machine changed
// (HeldMachineChanges) or the pass began again (forget).
int idle_held(const ClassRec* c);
// What was counted is forgotten (a new pass: the server path may differ).
void forget();

}  // namespace heldmachines
