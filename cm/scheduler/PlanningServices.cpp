/*
 * Keeps one atomic pointer per interface type and answers a default object of the interface itself
 * while that pointer is null.
 */
#include "cm/scheduler/PlanningServices.h"

#include <atomic>

namespace {
template <class I>
std::atomic<I*>& installed() {
    static std::atomic<I*> p{nullptr};
    return p;
}
}  // namespace

template <class I>
I& planning_service() {
    if (I* p = installed<I>().load(std::memory_order_acquire)) return *p;
    static I fallback;
    return fallback;
}

template <class I>
void install_planning_service(I* impl) {
    // The release store pairs with the acquire load in the lookup, so a thread that sees the
    // pointer also sees the object as built before installation.
    installed<I>().store(impl, std::memory_order_release);
}

template StartCollectionPlanning& planning_service<StartCollectionPlanning>();
template TorusPlanning& planning_service<TorusPlanning>();
template ReservationPlanning& planning_service<ReservationPlanning>();
template void install_planning_service<StartCollectionPlanning>(StartCollectionPlanning*);
template void install_planning_service<TorusPlanning>(TorusPlanning*);
template void install_planning_service<ReservationPlanning>(ReservationPlanning*);
