// What the records, the machine model and the daemon core ask of the
// multi-cluster scale-across subsystem. Held in the registry's scale-across
// slot; without it no step is distributed to other clusters, no remote
// cluster answers and a job's mapping buffers cannot be read.
#pragma once

#include <vector>

#include "zvapi/core/String.h"

class cmJob;
class cmStep;
class ZvMCluster;
class ZvStream;

class ScaleAcrossService {
public:
    static constexpr const char* service_name = "Scale-across";
    static constexpr const char* owner_name = "scale-across";
    virtual ~ScaleAcrossService() = default;

    // ---- a scale-across step on the main cluster
    // The cluster takes part in scale-across and is the main cluster of
    // the step.
    virtual bool main_cluster(cmStep* s) {
        (void)s;
        return false;
    }
    // The cluster takes part in scale-across as a local (not the main)
    // cluster.
    virtual bool local_cluster() { return false; }
    // Sends a job's steps to the clusters they run on.
    virtual void distribute_job(cmJob* j) { (void)j; }
    // A cluster's flags word (under its "cluster_cm_lock").
    virtual int cluster_flags(ZvMCluster* c) {
        (void)c;
        return 0;
    }
    // The clusters of the central managers' synchronisation exchange that
    // answered, in its order; and the cluster-down handling of one whose
    // answer timed out.
    virtual std::vector<ZvMCluster*> synchronized_clusters() { return {}; }
    virtual void cluster_timed_out(ZvMCluster* c) { (void)c; }
    // Deletes the allocations held in a step's scale-across data and
    // empties that list.
    virtual void release_allocations(cmStep* s) { (void)s; }

    // On a local cluster, the job map of a distributed step's job (order
    // 108, the job's map buffer under route flag 0x3a000069 and this
    // cluster's name) queued to the step's schedd in place of a step
    // order; false when none could be queued.
    virtual bool queue_job_map(cmStep* s) {
        (void)s;
        return false;
    }
    // A distributed step is back in this local cluster's queue: the main
    // cluster is told.
    virtual void distributed_step_arrived(const string& step_id) { (void)step_id; }
    // A report or reset relayed from the main cluster arrived, a sign of
    // its life: the main cluster is marked up (on its up thread) when it is
    // not.
    virtual void main_cluster_alive() {}
    // The names of this cluster's active scale-across clusters (under the
    // cluster's lock), asked for when a schedd's jobs are refetched.
    virtual std::vector<string> active_clusters() { return {}; }

    // ---- job intake
    // Reads a scale-across job's mapping buffers (request 181); false on
    // failure (without the subsystem nothing can be read).
    virtual bool receive_job_maps(ZvStream& s, cmJob* j) {
        (void)s;
        (void)j;
        return false;
    }
    // A newly filed step, and a held step that a schedd sent again.
    virtual void process_new_step(cmStep* s) { (void)s; }
    virtual void process_duplicate_step(cmStep* held, cmStep* sent) {
        (void)held;
        (void)sent;
    }

    // ---- reconfiguration
    // Asks the remote central managers for contact, and tells the main
    // cluster that this one joined (185) or left (186) the setup.
    virtual void request_remote_cm_contacts() {}
    virtual void notify_main_cluster(int request, const string& cluster) {
        (void)request;
        (void)cluster;
    }
};
