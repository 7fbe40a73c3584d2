/*
 * Holds the state of a machine's network adapters: reported values, usage counts, the windows of
 * switch adapters and the switch adapters grouped under a manager. Field tables name the values
 * that are routed, and copy_values brings a newer report into an existing object without touching
 * its usage counts. Charges go through the virtual charge_usage, which on a switch adapter also
 * takes windows from its ZvWindowIds. A manager holds one reference on each managed adapter; a
 * report marks adapters current or not current, and scrubManaged later drops those that are not.
 */
#include "zvapi/model/machine/ZvAdapter.h"

#include "zvapi/net/ZvStream.h"

const FieldTable<ZvAdapter>& ZvAdapter::fields() {
    static const FieldTable<ZvAdapter> f = {
        {ZV_AdapterName, &ZvAdapter::name_},
        {ZV_AdapterNetworkType, &ZvAdapter::network_type_},
        {ZV_AdapterInterfaceName, &ZvAdapter::interface_name_},
        {ZV_AdapterInterfaceAddress, &ZvAdapter::interface_address_},
        {ZV_AdapterDeviceDriver, &ZvAdapter::device_driver_},
        {ZV_AdapterNetworkId, &ZvAdapter::network_id_},
        {ZV_AdapterLogicalId, &ZvAdapter::logical_id_},
        {ZV_AdapterPortState, &ZvAdapter::port_state_},
    };
    return f;
}

int ZvAdapter::matches(Element* k) {
    string v;
    return k && k->get_string(v) && v == name_;
}

bool ZvAdapter::matchesAdapter(const ZvAdapter* o) const {
    return o && o->name_ == name_ && o->network_type_ == network_type_;
}

void ZvAdapter::copy_values(const ZvAdapter& o) {
    name_ = o.name_;
    network_type_ = o.network_type_;
    interface_name_ = o.interface_name_;
    interface_address_ = o.interface_address_;
    device_driver_ = o.device_driver_;
    network_id_ = o.network_id_;
    logical_id_ = o.logical_id_;
    port_state_ = o.port_state_;
}

void ZvAdapter::add_usage(int64_t, int) { ++usages_; }

int ZvWindowIds::count() const { return count_.load(std::memory_order_relaxed); }

void ZvWindowIds::set_count(int n) {
    lock_.p();
    count_.store(n < 0 ? 0 : n, std::memory_order_relaxed);
    lock_.v();
}

// A count lowered below what is already taken gives 0, not a negative number: count 4 with 6 taken
// answers 0.
int ZvWindowIds::available() const {
    lock_.pr();
    int n = count_.load(std::memory_order_relaxed) - used_;
    lock_.v();
    return n < 0 ? 0 : n;
}

// All or nothing: with count 8 and 6 taken, a request for 3 changes nothing and returns false,
// while 2 succeeds. Test and charge share one exclusive hold, so two callers can't both take the
// last windows.
bool ZvWindowIds::take(int n) {
    lock_.p();
    bool ok = n >= 0 && used_ + n <= count_.load(std::memory_order_relaxed);
    if (ok) used_ += n;
    lock_.v();
    return ok;
}

void ZvWindowIds::give_back(int n) {
    lock_.p();
    used_ -= n;
    if (used_ < 0) used_ = 0;
    lock_.v();
}

void ZvWindowIds::setConsiderFlag(int f) {
    lock_.pr();
    consider_ = f;  // a plain store: readers take the same read hold
    lock_.v();
}

int ZvWindowIds::considerFlag() const {
    lock_.pr();
    int f = consider_;
    lock_.v();
    return f;
}

const FieldTable<ZvSwitchAdapter>& ZvSwitchAdapter::fields() {
    static const FieldTable<ZvSwitchAdapter> f = {
        {ZV_AdapterWindowConnectivity, &ZvSwitchAdapter::connectivity_},
        {ZV_WindowIdsCount, [](const ZvSwitchAdapter& a) { return a.windows.count(); },
         [](ZvSwitchAdapter& a, int n) { a.windows.set_count(n); }},
        {ZV_AdapterSwitchNode, &ZvSwitchAdapter::switch_node_},
    };
    return f;
}

uint64_t ZvSwitchAdapter::_use_fabric_global = 0;

void ZvSwitchAdapter::copy_values(const ZvAdapter& o) {
    ZvAdapter::copy_values(o);
    // The kind is tested before the downcast; from a source that is not a switch adapter only the
    // common fields are taken.
    if (!o.isType(KIND_SWITCH)) return;
    const auto& s = static_cast<const ZvSwitchAdapter&>(o);
    // Replaces only the total; windows already taken stay charged.
    windows.set_count(s.windowCount());
    connectivity_ = s.connectivity_;
    switch_node_ = s.switch_node_;
}

ZvAdapterManager::~ZvAdapterManager() { clear_managed(); }

// Sends the common fields first, then each managed adapter as a pair of field code and element,
// which do_insert takes in on the receiving side. The first failed route ends it with 0.
int ZvAdapterManager::encode(ZvStream& s) {
    if (!ZvAdapter::encode(s)) return 0;
    for (ZvSwitchAdapter* a : managed_) {
        int code = ZV_AdapterManagedAdapters;
        Element* e = a;
        if (!s.route(code) || !s.route(e)) return 0;
    }
    return 1;
}

int ZvAdapterManager::do_insert(ZV_Specification spec, Element* e) {
    if (spec != ZV_AdapterManagedAdapters) return ZvAdapter::do_insert(spec, e);
    // The kind must be proven here, because the cast below is unchecked.
    if (!e || e->type() != ELEM_CONTEXT || e->sub_type() != ZV_KIND_SWITCH_ADAPTER) return 0;
    if ((int)managed_.size() >= MAX_MANAGED) return 0;
    add_managed(static_cast<ZvSwitchAdapter*>(e));
    return 1;
}

void ZvAdapterManager::copy_values(const ZvAdapter& o) {
    ZvAdapter::copy_values(o);
    if (!o.isType(KIND_MANAGER)) return;
    const auto& m = static_cast<const ZvAdapterManager&>(o);
    std::vector<ZvSwitchAdapter*> next;
    for (ZvSwitchAdapter* in : m.managed_) {
        ZvSwitchAdapter* mine = nullptr;
        for (ZvSwitchAdapter* a : managed_)
            if (a->matchesAdapter(in)) mine = a;
        // An adapter already held is updated in place, so pointers to it and its usage stay valid.
        // An unknown one is not cloned: this manager then shares the source's object.
        ZvSwitchAdapter* keep = mine ? mine : in;
        if (mine) mine->copy_values(*in);
        keep->make_current();
        keep->get_ref("ZvAdapterManager::copy_values");
        next.push_back(keep);
    }
    // Managed adapters the copy does not carry stay, not current, until scrubbed.
    for (ZvSwitchAdapter* a : managed_) {
        bool kept = false;
        for (ZvSwitchAdapter* k : next) kept = kept || k == a;
        if (!kept) {
            a->make_not_current();
            a->get_ref("ZvAdapterManager::copy_values");
            next.push_back(a);
        }
    }
    // The old references go only after every adapter in next has its new one; in the reverse order
    // an adapter's last reference could be dropped while it is still needed.
    clear_managed();
    managed_.swap(next);
}

// One usage counts on the manager itself and once on each adapter it manages.
void ZvAdapterManager::add_usage(int64_t network_id, int mode) {
    ZvAdapter::add_usage(network_id, mode);
    for (ZvSwitchAdapter* a : managed_) a->add_usage(network_id, mode);
}

int ZvAdapterManager::traverse(AdapterFunctor& f) const {
    int n = 0;
    for (ZvSwitchAdapter* a : managed_) {
        // Counted before the call, so the adapter that answers 0 is included: stopping at the
        // second of five returns 2.
        ++n;
        if (!f(a)) break;
    }
    return n;
}

int ZvAdapterManager::managedAdaptersChanged() {
    int n = 0;
    for (ZvSwitchAdapter* a : managed_)
        if (!a->isCurrent()) ++n;
    return n;
}

int ZvAdapterManager::scrubManaged() {
    std::vector<ZvSwitchAdapter*> keep;
    int dropped = 0;
    for (ZvSwitchAdapter* a : managed_) {
        if (a->isCurrent()) {
            // The existing reference moves along with the pointer, so no count changes for
            // adapters that stay.
            keep.push_back(a);
        } else {
            a->rel_ref("ZvAdapterManager::scrubManaged");
            ++dropped;
        }
    }
    managed_.swap(keep);
    return dropped;
}

void ZvAdapterManager::add_managed(ZvSwitchAdapter* a) {
    if (!a) return;
    a->get_ref("ZvAdapterManager::add_managed");
    a->make_current();
    managed_.push_back(a);
}

void ZvAdapterManager::clear_managed() {
    // The list is emptied before any reference is released, so managed_ never holds a pointer
    // whose reference is gone.
    std::vector<ZvSwitchAdapter*> v;
    v.swap(managed_);
    for (ZvSwitchAdapter* a : v) a->rel_ref("ZvAdapterManager::clear_managed");
}

void ZvAdapter::charge_usage(int, int) { ++usages_; }
void ZvAdapter::release_usage(int, int) {
    if (usages_ > 0) --usages_;
}

void ZvSwitchAdapter::charge_usage(int windows_per_task, int tasks) {
    ZvAdapter::charge_usage(windows_per_task, tasks);
    if (windows_per_task > 0 && tasks > 0) windows.take(windows_per_task * tasks);
}

// Mirrors charge_usage: the same arguments give back the same product, so 2 windows per task for 3
// tasks returns 6.
void ZvSwitchAdapter::release_usage(int windows_per_task, int tasks) {
    ZvAdapter::release_usage(windows_per_task, tasks);
    if (windows_per_task > 0 && tasks > 0) windows.give_back(windows_per_task * tasks);
}

int ZvWindowIds::getUsingPreemptedWindowCount(const string& preemptor) const {
    lock_.pr();
    int n = 0;
    for (const PreemptedUse& u : preempted_use_)
        if (u.preemptor == preemptor) n += u.windows;
    lock_.v();
    return n;
}

// Sets the pair's number rather than adding to it, and creates the record when the pair is new.
void ZvWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& preempted, int n) {
    lock_.p();
    bool found = false;
    for (PreemptedUse& u : preempted_use_)
        if (u.preemptor == preemptor && u.preempted == preempted) {
            u.windows = n;
            found = true;
        }
    if (!found) preempted_use_.push_back({preemptor, preempted, n});
    lock_.v();
}

int ZvWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& preempted) const {
    lock_.pr();
    int n = 0;
    for (const PreemptedUse& u : preempted_use_)
        if (u.preemptor == preemptor && u.preempted == preempted) n += u.windows;
    lock_.v();
    return n;
}

void ZvWindowIds::removePreemptingStep(const string& preemptor) {
    lock_.p();
    std::erase_if(preempted_use_, [&](const PreemptedUse& u) { return u.preemptor == preemptor; });
    lock_.v();
}

void ZvWindowIds::removePreemptingWindowElement(const string& preemptor, const string& preempted) {
    lock_.p();
    std::erase_if(preempted_use_,
                  [&](const PreemptedUse& u) { return u.preemptor == preemptor && u.preempted == preempted; });
    lock_.v();
}

string ZvWindowIds::printInfo() const {
    lock_.pr();
    string text = string::format("free preempted windows %d", freePreemptedWindows);
    for (const PreemptedUse& u : preempted_use_)
        text += string::format("\n%s uses %d windows of %s", u.preemptor.c_str(), u.windows, u.preempted.c_str());
    lock_.v();
    return text;
}

// Moves use records in list order until n is spent. If the step preempted uses 3 windows of A and
// 4 of B, n = 5 moves 3 of A and 2 of B to preemptor, and 2 of B stay behind. When preempted holds
// fewer than n, what it has is moved.
void ZvWindowIds::transferPreemptingWindowList(const string& preemptor, const string& preempted, int n) {
    lock_.p();
    // Collected apart because appending to preempted_use_ inside the loop over it would invalidate
    // the iteration.
    std::vector<PreemptedUse> moved;
    for (PreemptedUse& u : preempted_use_) {
        if (n <= 0) break;
        if (u.preemptor != preempted) continue;
        int t = u.windows < n ? u.windows : n;
        u.windows -= t;
        n -= t;
        moved.push_back({preemptor, u.preempted, t});
    }
    // Fully drained records go before the merge; the pass also removes any other record without
    // windows.
    std::erase_if(preempted_use_, [](const PreemptedUse& u) { return u.windows <= 0; });
    for (PreemptedUse& m : moved) {
        bool merged = false;
        // Merging keeps one record per pair: a preemptor already using 1 window of A and handed 3
        // ends with a single record of 4.
        for (PreemptedUse& u : preempted_use_)
            if (u.preemptor == m.preemptor && u.preempted == m.preempted) {
                u.windows += m.windows;
                merged = true;
            }
        if (!merged) preempted_use_.push_back(m);
    }
    lock_.v();
}
