// A machine's consumable resource ("ConsumableCpus", "ConsumableMemory",
// floating resources ...) and the machine's list of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "util/ResourceAmount.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"

class ZvResource : public Routed<ZvResource> {
public:
    ZvResource() : used(AMOUNT_IN_USE) {}
    static const FieldTable<ZvResource>& fields();
    explicit ZvResource(const string& name, int64_t initial = 0) : ZvResource() {
        name_ = name;
        initial_ = initial;
    }

    int sub_type() const override { return ZV_KIND_RESOURCE; }
    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* k) override;
    static constexpr bool matchesByKey = true;

    const string& name() const { return name_; }
    int64_t initial_value() const { return initial_; }
    // Sets the amount the machine offers.
    void initial(int64_t v) { initial_ = v; }
    bool sized_by_all() const { return sized_by_all_ != 0; }
    void set_sized_by_all(bool b) { sized_by_all_ = b ? 1 : 0; }
    bool from_startd() const { return from_startd_ != 0; }

    // Set when the daemon changed the resource; the next report of it
    // clears it.
    bool changed() const { return changed_; }
    void mark_changed() { changed_ = true; }
    void clear_changed() { changed_ = false; }

    // The amount in use: the real use counted here (the central manager's
    // accounting, what it sends as ResourceUsed); for a resource read from
    // the wire, the use the record carried (a query's answer: the central
    // manager's).
    int64_t in_use() const { return use_from_wire_ ? used_reported_ : used.getReal(); }

    // The text a listing shows: "name(avail,total)", avail the total less
    // in_use(). Result bits: 1 the name is not among `schedule_by`, 2 the
    // total came from the startd.
    int display(string& out, const std::vector<string>& schedule_by, int mode) const;

    void copy_values(const ZvResource& o);

private:
    friend class ZvResourceList;  // its prefetch
    int64_t initial_ = 0;         // beside `used`: a check reads both

public:
    // Amount in use, real and per planning space.
    ResourceAmount<int64_t> used;

    // The resource's kind; a preemptable resource (PREEMPTABLE) is one that
    // preemption by suspension gives back.
    static constexpr int PREEMPTABLE = 2;
    int kind() const { return kind_; }
    void set_kind(int k) { kind_ = k; }

    // A step's use of the resource: consume adds the amount to the real use
    // (and every planning space up to the range's last) and records it under
    // the step's id; deleteUsage forgets the step's record (what was charged
    // stays charged until the step's release gives it back).
    void consume(int64_t amount, const string& step_id);
    void deleteUsage(const string& step_id);
    // The amount recorded for a step (0 when none).
    int64_t usage_of(const string& step_id) const;
    // The step records held by all resources of the process: while there is
    // none, forgetting a step's records reads no resource.
    static int64_t usage_records() { return records_.load(std::memory_order_relaxed); }

private:
    string name_;
    int64_t used_reported_ = 0;  // ResourceUsed as last received
    bool use_from_wire_ = false;  // ResourceUsed was received
    int sized_by_all_ = 0;
    int from_startd_ = 0;
    bool changed_ = false;
    int kind_ = 0;
    // A record is told by its id's hash first, its id then.
    struct StepUse {
        uint64_t hash;
        string step_id;
        int64_t amount;
    };
    static uint64_t id_hash(const string& id);
    std::vector<StepUse> step_uses_;
    static std::atomic<int64_t> records_;

public:
    ~ZvResource() override;
};

// The machine's resources in list order; owns them. An index by resource
// id (resource_ids) finds the first resource of a name without comparing
// names; a resource's name does not change while it is in a list.
class ZvResourceList : public Context {
public:
    ZvResourceList() = default;
    ~ZvResourceList() override { clear(); }
    ZvResourceList(const ZvResourceList&) = delete;
    ZvResourceList& operator=(const ZvResourceList&) = delete;

    int sub_type() const override { return ZV_KIND_RESOURCE_LIST; }
    // One ResourceListEntries attribute per resource (a context element);
    // a decoded list is a new object, filled as the entries arrive (at most
    // MAX_RESOURCES).
    static constexpr int MAX_RESOURCES = 4096;
    int encode(ZvStream& s) override;
    int do_insert(ZV_Specification spec, Element* e) override;

    // Cursor walk: getFirstResource starts it, getNextResource continues;
    // null after the last.
    ZvResource* getFirstResource(int& cursor) const;
    ZvResource* getNextResource(int& cursor) const;
    // By name (exact), or null.
    ZvResource* find(const char* name) const;
    // The same by the name's id (resource_ids::intern); a name without an
    // id (NONE) is looked up by `name`.
    ZvResource* find(int id, const char* name) const {
        if (id < 0) return find(name);
        const int n = first_ids_ < kFirst ? first_ids_ : kFirst;
        for (int i = 0; i < n; ++i)
            if (first_[i].id == id) return first_[i].resource;
        if (first_ids_ <= kFirst) return nullptr;
        return (size_t)id < by_id_.size() ? by_id_[(size_t)id] : nullptr;
    }
    // Asks the processor for the lines find and the amounts read of the
    // resources of the first ids (a walk, a few machines before it checks
    // them). Reads the list without its owner's lock: a stale entry costs a
    // wasted fetch.
    void prefetch_resources() const;
    // The same for the resources of the ids whose bits `ids` sets only
    // (ids below 64, among the first ones).
    void prefetch_resources(uint64_t ids) const;
    // Appends (taking a reference).
    void add(ZvResource* r);
    int count() const { return (int)items_.size(); }
    void clear();
    // Takes the values of equal names and appends new names; names that
    // `o` does not carry stay.
    void merge_from(const ZvResourceList& o);
    // The names of `o` only, keeping the objects of names already here.
    void replace_from(const ZvResourceList& o);
    // The planning requirements of the listed resources: whoever changes
    // one marks the list (a resource that joins marks it too), and the
    // reset zeroes every one of a marked list only; an unmarked list
    // carries none, and its resources are not read.
    void mark_requirements() { requirements_ = true; }
    void reset_requirements();

private:
    void index(ZvResource* r);
    // The first resource of each of the first kFirst ids met (the same as
    // by_id_'s), in the list itself: a list of a few names answers find
    // without its index; `first_ids_` counts every id met.
    static constexpr int kFirst = 4;
    struct First {
        int id;
        ZvResource* resource;
    };
    int first_ids_ = 0;
    bool requirements_ = false;  // a resource may carry a requirement
    First first_[kFirst] = {};
    std::vector<ZvResource*> items_;
    // The first resource of each id among items_ (null: none).
    std::vector<ZvResource*> by_id_;
};
