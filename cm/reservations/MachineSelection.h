// Machine selection for a reservation's window: the gathering of the
// machines available to a requester into RESserverpath (the daemon's
// RESmachinepath) and the selections by count and by host list.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/model/reservation/RecurringSchedule.h"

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
// The members of RESserverpath in order; and RESserverpath emptied (each
// judgement of a machine changes the level it is ordered by, so nothing
// judges a machine while it is a member).
std::vector<cmMachine*> gathered();
void clear_gathered();

// A recurring request: every start of its schedule up to the expiration
// (-1 none) and the search end, each holding [start - setup, start +
// duration). While a scope is open the gathering and the host-list
// selection count a machine as taken when another reservation holds it at
// any of these occurrences.
struct RecurringRequest {
    RecurringSchedule schedule;
    int64_t expiration = -1;
    int64_t duration = 0;
    int64_t setup = 0;
    int64_t search_end = 0;
};
class RecurringScope {
public:
    explicit RecurringScope(const RecurringRequest* r);
    ~RecurringScope();
    RecurringScope(const RecurringScope&) = delete;
    RecurringScope& operator=(const RecurringScope&) = delete;
};
// Reservation r (one-time, or recurring from its current occurrence on)
// holds the named machine at a time that meets [begin, end), or with a
// request given, one of the request's occurrences. A recurring reservation
// holds its own machines at every occurrence without an alternate host
// list, and the machines of an alternate list at that occurrence.
bool holds_within(const cmReservation* r, const string& machine, int64_t begin, int64_t end,
                  const RecurringRequest* request);
// The machine's level for [begin, end) reaches `who_can_reserve` (another
// reservation holding it then counts as taken). Empties RESserverpath
// first.
bool available_for(cmMachine* m, int64_t begin, int64_t end, int who_can_reserve, cmReservation* existing = nullptr);

// The alternates of a recurring request whose `chosen` machines (those of
// its first occurrence, at `first`) are not free at every occurrence: each
// later occurrence whose setup begins before `search_end` and at which one
// of them is taken gets the machines `pick` finds for its window [begin,
// end); cancelled occurrences (numbered from `first_index` at `first`) are
// passed over. 0, or -13 (logged for `caller`, `out` emptied) when pick
// finds none.
using AlternatePick = std::function<bool(int64_t begin, int64_t end, std::vector<cmMachine*>& out)>;
struct AlternateWalk {
    RecurringSchedule schedule;
    int64_t first = 0;
    int first_index = 0;
    std::vector<int> cancelled;
    int64_t setup = 0;
    int64_t duration = 0;
    int64_t search_end = 0;
};
int alternate_occurrences(const AlternateWalk& walk, cmReservation* existing, int who_can_reserve,
                          const std::vector<cmMachine*>& chosen, const AlternatePick& pick, const char* caller,
                          std::vector<std::pair<int64_t, std::vector<string>>>& out);
}  // namespace ressel
