/*
 * Gives clusters and regions their field tables, matches a cluster's key by its exact name and
 * passes orders to the queue of a cluster's central manager. The queue has to be set with
 * setCMQueue before queueCM can enqueue an order.
 */
#include "zvapi/model/machine/ZvMCluster.h"

#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/TransAction.h"

const FieldTable<ZvMCluster>& ZvMCluster::fields() {
    static const FieldTable<ZvMCluster> f = {
        {ZV_MClusterName, &ZvMCluster::name_},
        {ZV_MClusterCentralManager, &ZvMCluster::cm_},
        {ZV_MClusterState, &ZvMCluster::state_},
        {ZV_MClusterLocal, &ZvMCluster::local_},
        {ZV_MClusterScaleAcrossMain, &ZvMCluster::main_},
    };
    return f;
}

int ZvMCluster::matches(Element* k) {
    string v;
    return k && k->get_string(v) && v == name_;
}

void ZvMCluster::setCMQueue(MachineQueue* q) { queue_ = Ref<MachineQueue>(q, "ZvMCluster::queueCM"); }

int ZvMCluster::queueCM(OutboundTransAction* t) {
    if (!t) return 0;
    if (queue_) return queue_->enqueue(t, nullptr);
    // The order is cancelled before its reference is dropped, because the release may destroy it.
    t->cancel();
    t->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

const FieldTable<ZvRegion>& ZvRegion::fields() {
    static const FieldTable<ZvRegion> f = {
        {ZV_RegionName, &ZvRegion::name_},
        {ZV_RegionManager, &ZvRegion::manager_},
        {ZV_RegionMachines, &ZvRegion::machines_},
    };
    return f;
}

bool ZvRegion::has_machine(const string& m) const {
    for (const string& x : machines_)
        if (x == m) return true;
    return false;
}
