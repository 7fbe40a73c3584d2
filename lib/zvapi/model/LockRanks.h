// The ranks of the object model's locks in the process's one lock order
// (zvapi/core/LockOrder.h; the whole order is in docs/locking.md). The
// levels leave room for the central manager's locks between them.
#pragma once

#include "zvapi/core/LockOrder.h"

namespace lockrank {
// A step's lock; a thread may hold several.
inline constexpr LockRank Step{60, "step lock", LockRank::Nesting::Any};
// Machine::MachineSync: the index of machines by name.
inline constexpr LockRank MachineSync{70, "MachineSync"};
// A machine's lock; several are taken in rising machine number (the key).
inline constexpr LockRank Machine{80, "machine lock", LockRank::Nesting::ByKey};
// A job's lock (its counts), and the lock of its step list.
inline constexpr LockRank Job{90, "job lock", LockRank::Nesting::Any};
inline constexpr LockRank JobStepList{91, "Step list lock"};
// A machine group of the configuration, one of its instances, and the
// instance's member list.
inline constexpr LockRank ZvMachineGroup{102, "machine group (configuration)"};
inline constexpr LockRank ZvMachineGroupInstance{104, "machine group instance", LockRank::Nesting::Any};
inline constexpr LockRank MemberMachines{106, "memberMachinesLock"};
// The fair-share table, one of its records, and a merged record's table of
// the schedds' contributions.
inline constexpr LockRank FairShareTable{120, "fair-share table lock"};
inline constexpr LockRank FairShareData{121, "fair-share record lock"};
inline constexpr LockRank FairShareContributions{122, "fair-share contributions lock"};
// A switch adapter's window list.
inline constexpr LockRank AdapterWindows{180, "Adapter Window List"};
// A step's messages.
inline constexpr LockRank StepMessages{190, "messages lock"};
// A machine's peer versions.
inline constexpr LockRank MachineProtocol{lockorder::INNERMOST, "protocol lock"};
}  // namespace lockrank
