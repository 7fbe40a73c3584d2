// Network adapters of a machine: the plain adapter, the switch adapter
// with its window list, and the adapter manager that holds switch
// adapters (an aggregate adapter). The type test isType answers by kind:
// 60 every adapter, 67 a switch adapter, 93 and 95 an adapter manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "util/Hashtable.h"
#include "util/ResourceAmount.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"

class ZvSwitchAdapter;

class ZvAdapter : public Routed<ZvAdapter> {
protected:
    // What the machine check reads of every adapter, beside the front of
    // the object and planned_use.
    int64_t network_id_ = 0;
    int port_state_ = 0;
    int usages_ = 0;

public:
    static constexpr int KIND_ANY = ZV_KIND_ADAPTER;
    static constexpr int KIND_SWITCH = ZV_KIND_SWITCH_ADAPTER;
    static constexpr int KIND_MANAGER = ZV_KIND_ADAPTER_MANAGER;
    static constexpr int KIND_AGGREGATE = 95;

    ZvAdapter() = default;
    explicit ZvAdapter(const string& name, const string& network_type = "ethernet")
        : name_(name), network_type_(network_type) {}

    int sub_type() const override { return ZV_KIND_ADAPTER; }
    static const FieldTable<ZvAdapter>& fields();
    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* k) override;
    static constexpr bool matchesByKey = true;

    // Kind test by code.
    virtual bool isType(int code) const { return code == KIND_ANY; }
    // Two adapters are the same adapter: same name and network type.
    virtual bool matchesAdapter(const ZvAdapter* o) const;
    // Copies the reported values of an adapter of the same kind.
    virtual void copy_values(const ZvAdapter& o);
    // A network usage of a step (network id, mode) counted on the adapter.
    virtual void add_usage(int64_t network_id, int mode);
    int usage_count() const { return usages_; }
    // A step's usage charged on the adapter for a number of tasks, and
    // given back (windows and the usage count).
    virtual void charge_usage(int windows_per_task, int tasks);
    virtual void release_usage(int windows_per_task, int tasks);
    // Ready for use: its port is up (state 1).
    bool isReady() const { return port_state_ == 1; }

    // Planning: the use the steps being planned ask of the adapter (its
    // requirement) and its use now and in every virtual space, counted by
    // planned_amount.
    ResourceAmount<int> planned_use{AMOUNT_IN_USE};
    // The use of one network usage of `tasks` tasks: the tasks themselves
    // on a plain adapter.
    virtual int planned_amount(int windows_per_task, int tasks) const {
        (void)windows_per_task;
        return tasks;
    }

    const string& adapterName() const { return name_; }
    const string& networkType() const { return network_type_; }
    int64_t networkId() const { return network_id_; }
    void set_network_id(int64_t id) { network_id_ = id; }
    int portState() const { return port_state_; }
    void set_port_state(int s) { port_state_ = s; }

    // Current while its count equals ZvConfig::global_config_count.
    ConfigCount config_count;
    bool isCurrent() const { return ZvConfig::isCurrent(config_count); }
    void make_current() { config_count.set(ZvConfig::global_config_count.load()); }
    void make_not_current() { config_count.set(ZvConfig::global_config_count.load() - 1); }

protected:
    string name_;
    string network_type_ = "ethernet";
    string interface_name_;
    string interface_address_;
    string device_driver_;
    int logical_id_ = -1;
};

// The windows of a switch adapter, under the list's lock
// "Adapter Window List".
class ZvWindowIds {
public:
    ZvWindowIds() : lock_(lockrank::AdapterWindows, "Adapter Window List") {}
    int count() const;
    void set_count(int n);
    int available() const;
    // Windows taken and given back by steps.
    bool take(int n);
    void give_back(int n);
    void setConsiderFlag(int f);
    int considerFlag() const;

    // Preempted windows: the free count (windows given up by preempted
    // steps, available to preemptors; read and changed directly by the
    // central manager) and which preemptor uses how many windows of which
    // preempted step.
    int freePreemptedWindows = 0;
    void preemptedStepStart(int n) { freePreemptedWindows -= n; }
    int getUsingPreemptedWindowCount(const string& preemptor) const;
    void setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& preempted, int n);
    int getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& preempted) const;
    void removePreemptingStep(const string& preemptor);
    void removePreemptingWindowElement(const string& preemptor, const string& preempted);
    // Hands up to n of the windows `preempted` uses of its own victims over
    // to `preemptor`.
    void transferPreemptingWindowList(const string& preemptor, const string& preempted, int n);
    // The table for the log: the free-preempted count and each preemptor's
    // use of each preempted step's windows, one per line.
    string printInfo() const;

private:
    struct PreemptedUse {
        string preemptor;
        string preempted;
        int windows = 0;
    };
    // Written under the lock; read alone without it (one word). First: a
    // switch adapter's window count follows the adapter's own fields.
    std::atomic<int> count_{0};
    std::vector<PreemptedUse> preempted_use_;
    mutable Semaphore lock_;
    int used_ = 0;
    int consider_ = 0;
};

class ZvSwitchAdapter : public Routed<ZvSwitchAdapter, ZvAdapter> {
public:
    ZvSwitchAdapter() = default;
    explicit ZvSwitchAdapter(const string& name, const string& network_type = "switch") {
        name_ = name;
        network_type_ = network_type;
    }

    int sub_type() const override { return ZV_KIND_SWITCH_ADAPTER; }
    static const FieldTable<ZvSwitchAdapter>& fields();
    bool isType(int code) const override { return code == KIND_SWITCH || ZvAdapter::isType(code); }
    void copy_values(const ZvAdapter& o) override;
    void charge_usage(int windows_per_task, int tasks) override;
    void release_usage(int windows_per_task, int tasks) override;
    // A switch adapter's planned use is counted in windows.
    int planned_amount(int windows_per_task, int tasks) const override { return windows_per_task * tasks; }

    // The network fabric of the node-selection attempt in progress (0: any
    // fabric); read by the adapter checks of that attempt's thread.
    static uint64_t _use_fabric_global;

    int windowCount() const { return windows.count(); }
    double windowConnectivity() const { return connectivity_; }
    void set_window_connectivity(double c) { connectivity_ = c; }

    ZvWindowIds windows;
    // Where the window count of a switch adapter lies, from its adapter
    // address (for a prefetch only: nothing is read there, and a plain
    // adapter wastes it).
    static const void* window_count_at(const ZvAdapter* a) {
        return reinterpret_cast<const char*>(a) + sizeof(ZvAdapter);
    }

private:
    double connectivity_ = 0.0;
    int switch_node_ = -1;
};

// Visitor of the switch adapters an adapter manager holds; its answer is
// 1 to go on, 0 to stop.
class AdapterFunctor {
public:
    virtual ~AdapterFunctor() = default;
    virtual int operator()(ZvSwitchAdapter* a) = 0;
};

class ZvAdapterManager : public ZvAdapter {
public:
    static constexpr int MAX_MANAGED = 1024;

    ZvAdapterManager() = default;
    explicit ZvAdapterManager(const string& name) {
        name_ = name;
        network_type_ = "aggregate";
    }
    ~ZvAdapterManager() override;

    int sub_type() const override { return ZV_KIND_ADAPTER_MANAGER; }
    int encode(ZvStream& s) override;
    int do_insert(ZV_Specification spec, Element* e) override;
    bool isType(int code) const override {
        return code == KIND_MANAGER || code == KIND_AGGREGATE || ZvAdapter::isType(code);
    }
    void copy_values(const ZvAdapter& o) override;
    void add_usage(int64_t network_id, int mode) override;

    // Calls f for every managed adapter until it answers 0; the number of
    // adapters visited.
    int traverse(AdapterFunctor& f) const;
    // Follow-up after the managed adapters were marked not current: the
    // number of them that are not current now.
    virtual int managedAdaptersChanged();
    // Drops the managed adapters that are not current; how many.
    int scrubManaged();
    void add_managed(ZvSwitchAdapter* a);
    const std::vector<ZvSwitchAdapter*>& managed() const { return managed_; }

private:
    void clear_managed();
    std::vector<ZvSwitchAdapter*> managed_;
};

// Adapters hash by name (two adapters of one name share a bucket and stay
// two keys: equality is by pointer).
template <>
struct hashfunction<ZvAdapter*> {
    uint64_t operator()(const ZvAdapter* a) const { return zvhash::hash_text(a ? a->adapterName().c_str() : ""); }
};
