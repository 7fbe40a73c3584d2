// Machine selection for a reservation's window: the gathering of the
// machines available to a requester into RESserverpath (the daemon's
// RESmachinepath) and the selections by count and by host list.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class cmMachine;
class cmReservation;

namespace ressel {
// The machines of the server path (or of `candidates` when given) whose
// level for [begin, end) is at least `who_can_reserve`, filed in
// RESserverpath; answers their number. A machine another reservation holds
// somewhere in the window counts as taken.
int gatherMachinesAvailableForReservation(int64_t begin, int64_t end, cmReservation* existing, int who_can_reserve,
                                          const std::vector<cmMachine*>* candidates, const string& machine_type);
// The first `count` machines of RESserverpath; false (none chosen) when
// fewer are there.
bool selectMachinesForReservation(int count, std::vector<cmMachine*>& out);
// The machines of a host list ("all" or "free" alone: every available
// machine); rc gets -11, -12 or -13 for a name that fails. False when more
// names than `allowed_missing` are missing or unavailable.
bool selectMachinesForReservation(const std::vector<string>& hosts, int& rc, int64_t begin, int64_t end,
                                  cmReservation* existing, int who_can_reserve, int allowed_missing,
                                  const std::vector<cmMachine*>* candidates, const string& machine_type,
                                  std::vector<cmMachine*>& out);
// The members of RESserverpath in order.
std::vector<cmMachine*> gathered();
}  // namespace ressel
