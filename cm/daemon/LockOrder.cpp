/*
 * Checks that each thread takes its locks in rising rank and reports a breach through zvexcept.
 * The guards register the rank before they wait for the semaphore and remove it after they let go,
 * so a wrong order shows up before it can block. With NDEBUG nothing is recorded and the guards
 * only lock.
 */
#include "cm/daemon/LockOrder.h"

#include <vector>

#include "zvapi/core/zvexcept.h"

const char* lock_rank_name(LockRank r) {
    switch (r) {
    case LockRank::Control: return "control lock";
    case LockRank::Configuration: return "Configuration";
    case LockRank::CloudServerPath: return "Cloudserverpath";
    case LockRank::ServerPath: return "serverpath";
    case LockRank::UpdateQueues: return "Update Queues";
    case LockRank::StartPreempt: return "JobStartPreemptCollection";
    case LockRank::Step: return "step lock";
    case LockRank::MachineSync: return "MachineSync";
    case LockRank::Machine: return "machine lock";
    case LockRank::GlobalMachineGroup: return "globalMachineGroup_lock";
    case LockRank::MachineGroup: return "machine group lock";
    case LockRank::ScheddStepPath: return "schedd_steppath";
    case LockRank::Innermost: return "innermost lock";
    }
    return "lock";
}

namespace lockorder {
namespace {
thread_local std::vector<LockRank> held;

// These ranks cover many separate locks, so a thread may hold several of one rank; the order among
// those is not checked.
bool many_instances(LockRank r) {
    return r == LockRank::Step || r == LockRank::Machine || r == LockRank::MachineGroup;
}
}  // namespace

bool checking() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

void acquire(LockRank r, const char* what, const char* caller) {
    if (!checking()) return;
    if (!held.empty()) {
        LockRank top = held.back();
        // Compares the numeric values of LockRank, so their order is the lock order. The last
        // entry is the highest held, since each new one is at least as high.
        bool ok = static_cast<int>(r) > static_cast<int>(top) || (r == top && many_instances(r));
        if (!ok)
            zvexcept("Lock order violated: %s (%s) requested by %s while %s is held.", what ? what : "",
                     lock_rank_name(r), caller ? caller : "", lock_rank_name(top));
    }
    held.push_back(r);
}

void release(LockRank r) {
    if (!checking()) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (*it == r) {
            // Turns the reverse iterator into a forward one at the same entry. Releasing Step from
            // Step, Step, Machine removes the second Step, so locks may be released in any order.
            held.erase(std::next(it).base());
            return;
        }
}

int held_count() { return static_cast<int>(held.size()); }

bool holds(LockRank r) {
    for (LockRank h : held)
        if (h == r) return true;
    return false;
}
}  // namespace lockorder

CmWriteLock::CmWriteLock(Semaphore& s, LockRank r, const char* caller) : s_(s), r_(r), caller_(caller) {
    lockorder::acquire(r, s.name().c_str(), caller);
    s_.p(caller_);
}

CmWriteLock::~CmWriteLock() {
    s_.v(caller_);
    lockorder::release(r_);
}

CmReadLock::CmReadLock(Semaphore& s, LockRank r, const char* caller) : s_(s), r_(r), caller_(caller) {
    lockorder::acquire(r, s.name().c_str(), caller);
    s_.pr(caller_);
}

CmReadLock::~CmReadLock() {
    s_.v(caller_);
    lockorder::release(r_);
}
