// ZvMCluster: one cluster of a multicluster setup as this process sees it
// (its name, its central manager and the queue of orders to it, whether it
// is up, local or the scale-across main cluster). ZvRegion: a region of
// machines watched by one region manager. The local cluster's
// configuration values are ZvCluster (configuration layer).
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"

#include "zvapi/net/MachineQueue.h"
class OutboundTransAction;

class ZvMCluster : public Routed<ZvMCluster> {
public:
    enum State { CLUSTER_DOWN = 0, CLUSTER_UP = 1, CLUSTER_RESET = 2 };

    ZvMCluster() = default;
    explicit ZvMCluster(const string& name) : name_(name) {}
    ZvMCluster(const ZvMCluster&) = delete;
    ZvMCluster& operator=(const ZvMCluster&) = delete;

    int sub_type() const override { return ZV_KIND_MCLUSTER; }
    static const FieldTable<ZvMCluster>& fields();
    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* k) override;

    const string& name() const { return name_; }
    const string& central_manager() const { return cm_; }
    void set_central_manager(const string& cm) { cm_ = cm; }
    int state() const { return state_; }
    void set_state(int s) { state_ = s; }
    bool is_local() const { return local_ != 0; }
    void set_local(bool b) { local_ = b ? 1 : 0; }
    bool isScaleAcrossMain() const { return main_ != 0; }
    void set_scale_across_main(bool b) { main_ = b ? 1 : 0; }

    // The queue of orders to the cluster's central manager (a reference is
    // held); an order without a queue is cancelled and released (answer 0).
    void setCMQueue(MachineQueue* q);
    int queueCM(OutboundTransAction* t);

private:
    string name_;
    string cm_;
    int state_ = CLUSTER_DOWN;
    int local_ = 0;
    int main_ = 0;
    Ref<MachineQueue> queue_;
};

class ZvRegion : public Routed<ZvRegion> {
public:
    ZvRegion() = default;
    explicit ZvRegion(const string& name) : name_(name) {}

    int sub_type() const override { return ZV_KIND_REGION; }
    static const FieldTable<ZvRegion>& fields();

    const string& name() const { return name_; }
    const string& manager() const { return manager_; }
    void set_manager(const string& m) { manager_ = m; }
    const std::vector<string>& machines() const { return machines_; }
    void set_machines(std::vector<string> m) { machines_ = std::move(m); }
    bool has_machine(const string& m) const;

private:
    string name_;
    string manager_;
    std::vector<string> machines_;
};
