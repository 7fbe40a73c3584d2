/*
 * Counts the use of a machine's resources and keeps the list that carries them over a stream.
 * Consuming raises the real use and keeps a record per step; forgetting a step drops the record
 * and leaves the total alone. The list holds a reference on its entries and keeps three views in
 * step: items_ in list order, by_id_ by name id, and the small first_ array in the list object
 * itself. A name must be set before its resource is added, because the index is built from it at
 * that moment.
 */
#include "zvapi/model/machine/ZvResource.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "zvapi/net/ZvStream.h"

const FieldTable<ZvResource>& ZvResource::fields() {
    static const FieldTable<ZvResource> f = {
        {ZV_ResourceName, &ZvResource::name_},
        {ZV_ResourceInitial, &ZvResource::initial_},
        // Sent: the sender's real use (the central manager's accounting);
        // received: kept as carried.
        {ZV_ResourceUsed, [](ZvResource& r) { return r.used.getReal(); },
         [](ZvResource& r, int64_t v) {
             r.used_reported_ = v;
             // From here on in_use() answers with the carried value, even if it is 0, and no
             // longer with the use counted here.
             r.use_from_wire_ = true;
         }},
        {ZV_ResourceSizedByAll, &ZvResource::sized_by_all_},
        {ZV_ResourceFromStartd, &ZvResource::from_startd_},
    };
    return f;
}

int ZvResource::matches(Element* k) {
    string v;
    return k && k->get_string(v) && v == name_;
}

// The real use, the step records and use_from_wire_ are left as they are, so a resource that
// counts its own use goes on doing so after a merge.
void ZvResource::copy_values(const ZvResource& o) {
    name_ = o.name_;
    initial_ = o.initial_;
    used_reported_ = o.used_reported_;
    sized_by_all_ = o.sized_by_all_;
    from_startd_ = o.from_startd_;
}

std::atomic<int64_t> ZvResource::records_{0};

ZvResource::~ZvResource() {
    // Records that go with the resource must leave the process-wide count too, or usage_records()
    // would not fall back to 0.
    if (!step_uses_.empty()) records_.fetch_sub((int64_t)step_uses_.size(), std::memory_order_relaxed);
}

uint64_t ZvResource::id_hash(const string& id) {
    return std::hash<std::string_view>()(std::string_view(id.c_str(), (size_t)id.length()));
}

// A step that consumes again adds to its record: 2 and then 3 under one id leave a single record
// of 5, and records_ rises by one only.
void ZvResource::consume(int64_t amount, const string& step_id) {
    used.increaseReal(amount);
    const uint64_t h = id_hash(step_id);
    for (StepUse& u : step_uses_) {
        if (u.hash == h && u.step_id == step_id) {
            u.amount += amount;
            return;
        }
    }
    step_uses_.push_back({h, step_id, amount});
    records_.fetch_add(1, std::memory_order_relaxed);
}

void ZvResource::deleteUsage(const string& step_id) {
    if (step_uses_.empty()) return;
    // A step has one record; the one charged last (a start taking back its
    // planned use) is found first from the end.
    const uint64_t h = id_hash(step_id);
    for (auto it = step_uses_.rbegin(); it != step_uses_.rend(); ++it) {
        if (it->hash == h && it->step_id == step_id) {
            // A reverse iterator's base() points one element further on, so the iterator is
            // advanced first to name the matching element. For the last record, it.base() is end()
            // and next(it).base() is the record itself.
            step_uses_.erase(std::next(it).base());
            records_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

int64_t ZvResource::usage_of(const string& step_id) const {
    if (step_uses_.empty()) return 0;
    const uint64_t h = id_hash(step_id);
    for (const StepUse& u : step_uses_)
        if (u.hash == h && u.step_id == step_id) return u.amount;
    return 0;
}

int ZvResource::display(string& out, const std::vector<string>& schedule_by, int mode) const {
    int bits = 0;
    if (std::find(schedule_by.begin(), schedule_by.end(), name_) == schedule_by.end()) bits |= 1;
    if (from_startd_) bits |= 2;
    // With 10 offered and 4 in use, a nonzero mode shows "(6,10)" and mode 0 shows "(10)". With 12
    // in use the available amount is held at 0 and not shown as -2.
    int64_t avail = initial_ - in_use();
    if (avail < 0) avail = 0;
    out = name_;
    if (mode) out += string::format("(%lld,%lld)", (long long)avail, (long long)initial_);
    else out += string::format("(%lld)", (long long)initial_);
    return bits;
}

int ZvResourceList::encode(ZvStream& s) {
    for (ZvResource* r : items_) {
        int code = ZV_ResourceListEntries;
        Element* e = r;
        if (!s.route(code) || !s.route(e)) return 0;
    }
    return 1;
}

int ZvResourceList::do_insert(ZV_Specification spec, Element* e) {
    // An attribute the list does not know is skipped and reported as success, so it does not fail
    // the decode.
    if (spec != ZV_ResourceListEntries) return 1;
    // The kind is checked before the cast below; a null or foreign element is refused.
    if (!e || e->type() != ELEM_CONTEXT || e->sub_type() != ZV_KIND_RESOURCE) return 0;
    if ((int)items_.size() >= MAX_RESOURCES) return 0;
    add(static_cast<ZvResource*>(e));
    return 1;
}

ZvResource* ZvResourceList::getFirstResource(int& cursor) const {
    cursor = 0;
    return items_.empty() ? nullptr : items_[0];
}

ZvResource* ZvResourceList::getNextResource(int& cursor) const {
    // The cursor moves only when there is a next entry, so repeated calls at the end keep
    // returning null.
    if (cursor < 0 || cursor + 1 >= (int)items_.size()) return nullptr;
    return items_[(size_t)++cursor];
}

ZvResource* ZvResourceList::find(const char* name) const {
    for (ZvResource* r : items_)
        if (strcmpx(r->name(), name) == 0) return r;
    return nullptr;
}

void ZvResourceList::add(ZvResource* r) {
    if (!r) return;
    r->get_ref("ZvResourceList::add");
    items_.push_back(r);
    index(r);
}

void ZvResourceList::reset_requirements() {
    if (!requirements_) return;
    for (ZvResource* r : items_) r->used.resetRequirement();
    requirements_ = false;
}

void ZvResourceList::index(ZvResource* r) {
    // Marked before the early returns, so a resource whose name has no id, or repeats an earlier
    // name, is also covered by reset_requirements.
    requirements_ = true;
    int id = resource_ids::intern(r->name());
    if (id < 0) return;
    if ((size_t)id >= by_id_.size()) by_id_.resize((size_t)id + 1, nullptr);
    // The first resource of a name keeps the slot, which matches what the search by name returns.
    if (by_id_[(size_t)id]) return;
    by_id_[(size_t)id] = r;
    if (first_ids_ < kFirst) first_[first_ids_] = {id, r};
    // Counts past kFirst on purpose: with a fifth id the count is 5, which tells find that first_
    // is not complete and by_id_ has to be read.
    ++first_ids_;
}

namespace {
__attribute__((no_sanitize("address", "thread", "undefined"))) inline void fetch_amounts(const char* from,
                                                                                      const char* to) {
    for (; from < to; from += 64) __builtin_prefetch(from, 0, 3);
    // The stride starts at an unaligned address and can miss the last line. For 100 bytes starting
    // 40 into a 64-byte line, the loop touches offsets 40 and 104, and this fetch adds offset 139
    // on the third line.
    __builtin_prefetch(to - 1, 0, 3);
}
}  // namespace

__attribute__((no_sanitize("address", "thread", "undefined"))) void ZvResourceList::prefetch_resources() const {
    const int n = first_ids_ < kFirst ? first_ids_ : kFirst;
    for (int i = 0; i < n; ++i) {
        const ZvResource* r = first_[i].resource;
        if (!r) continue;
        // Only addresses are formed from r; none of its fields is loaded here, which matters
        // because the entry may be stale.
        fetch_amounts(reinterpret_cast<const char*>(&r->initial_), reinterpret_cast<const char*>(&r->used + 1));
    }
}

__attribute__((no_sanitize("address", "thread", "undefined"))) void ZvResourceList::prefetch_resources(
    uint64_t ids) const {
    // No id asked: the list itself is not read (a step that asks for no
    // resource never reads it either, and its line may not be here yet).
    if (ids == 0) return;
    const int n = first_ids_ < kFirst ? first_ids_ : kFirst;
    for (int i = 0; i < n; ++i) {
        const ZvResource* r = first_[i].resource;
        const int id = first_[i].id;
        // The range test comes before the shift, as shifting a 64-bit value by 64 or more is
        // undefined. An ids value of 5 selects ids 0 and 2.
        if (!r || id < 0 || id >= 64 || ((ids >> id) & 1) == 0) continue;
        fetch_amounts(reinterpret_cast<const char*>(&r->initial_), reinterpret_cast<const char*>(&r->used + 1));
    }
}

void ZvResourceList::clear() {
    std::vector<ZvResource*> v;
    v.swap(items_);
    by_id_.clear();
    first_ids_ = 0;
    for (ZvResource* r : v) r->rel_ref("ZvResourceList::clear");
}

void ZvResourceList::merge_from(const ZvResourceList& o) {
    for (ZvResource* in : o.items_) {
        // A new name is shared and not copied: the same object then sits in both lists, each with
        // its own reference.
        if (ZvResource* mine = find(in->name())) mine->copy_values(*in);
        else add(in);
    }
}

void ZvResourceList::replace_from(const ZvResourceList& o) {
    std::vector<ZvResource*> next;
    for (ZvResource* in : o.items_) {
        ZvResource* keep = find(in->name());
        if (keep) keep->copy_values(*in);
        else keep = in;
        // The new reference is taken before clear() gives up the old one, so a kept resource
        // survives with its real use and step records. The index is rebuilt last because clear()
        // empties it.
        keep->get_ref("ZvResourceList::replace_from");
        next.push_back(keep);
    }
    clear();
    items_.swap(next);
    for (ZvResource* r : items_) index(r);
}
