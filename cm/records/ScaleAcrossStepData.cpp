/*
 * Tracks which clusters have answered an exchange about a step, and holds a reference on each
 * cluster it names. An entry marked SENT keeps its exchange pending until its state changes, and
 * timeout() turns those left over into TIMEOUT. The distribution and start exchanges of a step
 * share one lock, one event and one timer.
 */
#include "cm/records/ScaleAcrossStepData.h"

#include "cm/records/StepSubsystems.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "zvapi/core/Log.h"

const char* ScaleAcross::arrivalStateName(int s) {
    static const char* const names[] = {"NOT_SENT", "SENT", "RECEIVED", "TIMEOUT", "NOT_FOUND"};
    // The names are indexed by the enum value, so both must keep the same order: 4 gives
    // NOT_FOUND, 5 or -1 gives UNKNOWN.
    return s >= 0 && s <= NOT_FOUND ? names[s] : "UNKNOWN";
}

void ClusterList::replace(const std::vector<ZvMCluster*>& clusters) {
    StepSubsystems& svc = step_subsystems();
    // New references are taken before old ones are dropped. Replacing {A, B} by {B, C} thus never
    // leaves B without this list's reference.
    for (ZvMCluster* c : clusters) svc.cluster_ref(c, true);
    std::vector<ZvMCluster*> old;
    old.swap(clusters_);
    clusters_ = clusters;
    for (ZvMCluster* c : old) svc.cluster_ref(c, false);
}

StepCluster::StepCluster(ZvMCluster* c, int st) : cluster(c), state(st) {
    if (cluster) step_subsystems().cluster_ref(cluster, true);
}

StepCluster::~StepCluster() {
    if (cluster) step_subsystems().cluster_ref(cluster, false);
    cluster = nullptr;
}

ScaleAcrossClusterStates::ScaleAcrossClusterStates(const string& n, Semaphore* l, SynchronizationEvent* ev, Timer* t)
    : name(n), lock(l), event(ev), timer(t) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() { clear(); }

void ScaleAcrossClusterStates::clear() {
    for (StepCluster* c : clusters) delete c;
    clusters.clear();
}

// Takes no lock itself, unlike isPending().
StepCluster* ScaleAcrossClusterStates::find(ZvMCluster* c) const {
    for (StepCluster* e : clusters)
        if (e->cluster == c) return e;
    return nullptr;
}

bool ScaleAcrossClusterStates::isPending() {
    ReadGuard g(*lock, __PRETTY_FUNCTION__);
    for (StepCluster* e : clusters)
        if (e->state == ScaleAcross::SENT) return true;
    return false;
}

void ScaleAcrossClusterStates::wait() {
    dprintfx(D_FULLDEBUG, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n", name.c_str(),
             timer->get_remaining_time());
    event->wait();
    event->reset();
    dprintfx(D_FULLDEBUG, "SA: wait(), woke up %s\n", name.c_str());
}

void ScaleAcrossClusterStates::setState(StepCluster* c, int st, bool log) {
    if (log)
        dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name.c_str(),
                 step_subsystems().cluster_name(c->cluster).c_str(), ScaleAcross::arrivalStateName(c->state),
                 ScaleAcross::arrivalStateName(st));
    c->state = st;
}

void ScaleAcrossClusterStates::timeout() {
    // Clusters are collected under the write lock and handled after it is released, so the down
    // handling does not run with the step's scale-across lock held.
    std::vector<ZvMCluster*> down;
    {
        WriteGuard g(*lock, __PRETTY_FUNCTION__);
        for (StepCluster* e : clusters)
            if (e->state == ScaleAcross::SENT) {
                setState(e, ScaleAcross::TIMEOUT);
                down.push_back(e->cluster);
            }
    }
    for (ZvMCluster* c : down) service<ScaleAcrossService>().cluster_timed_out(c);
}

ScaleAcrossStepData::ScaleAcrossStepData(const string& step_id, Semaphore* lock)
    : distribution(step_id, lock, &event, &timer), start(step_id, lock, &event, &timer) {}

// Cancelled here because the event and both exchanges are still alive in the destructor's body.
ScaleAcrossStepData::~ScaleAcrossStepData() { timer.cancel(); }
