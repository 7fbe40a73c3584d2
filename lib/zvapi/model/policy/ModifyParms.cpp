/*
 * Holds modify values as three parallel vectors (kind, number, text) and maps the members of both
 * parameter classes to specification codes. Values are appended through add() and read back
 * through typed getters, which all rely on value_count() for their bounds. register_modify_parms()
 * ties each kind number to a create function, and sub_type() returns that same number.
 */
#include "zvapi/model/policy/ModifyParms.h"

#include <cstdint>
#include <mutex>

#include "zvapi/net/ContextFactory.h"

int ZvModifyParms::sub_type() const { return ZV_KIND_MODIFY_PARMS; }

const FieldTable<ZvModifyParms>& ZvModifyParms::fields() {
    typedef ZvModifyParms P;
    static const FieldTable<ZvModifyParms> t = {
        {ZV_ModifyTypeWords, &P::type_words},
        {ZV_ModifyValueKinds, &P::value_kinds},
        {ZV_ModifyValueInts, &P::value_ints},
        {ZV_ModifyValueTexts, &P::value_texts},
        string_list_field(ZV_ModifyStepList, &P::steplist),
    };
    return t;
}

int ZvModifyParms::value_count() const {
    // A value counts only when its number and text are both there.
    size_t n = value_kinds.size();
    if (value_ints.size() < n) n = value_ints.size();
    if (value_texts.size() < n) n = value_texts.size();
    return static_cast<int>(n);
}

// Leaves v untouched on failure. A 64-bit value is accepted when it fits: 5 stored as VALUE_INT64
// is returned, 3000000000 is refused here but to_int64() gives it.
bool ZvModifyParms::to_int(int i, int& v) const {
    int64_t x;
    if (!value_is(i, VALUE_INT) && !value_is(i, VALUE_INT64)) return false;
    x = value_ints[size_t(i)];
    if (x < INT32_MIN || x > INT32_MAX) return false;
    v = static_cast<int>(x);
    return true;
}

bool ZvModifyParms::to_int64(int i, int64_t& v) const {
    if (!value_is(i, VALUE_INT) && !value_is(i, VALUE_INT64)) return false;
    v = value_ints[size_t(i)];
    return true;
}

bool ZvModifyParms::to_string(int i, string& v) const {
    if (!value_is(i, VALUE_TEXT)) return false;
    v = value_texts[size_t(i)];
    return true;
}

// Trims all three vectors to the common length first, so the new value gets one index in each.
// With 3 kinds, 2 numbers and 3 texts the count is 2; the surplus kind and text are dropped and
// the new value becomes index 2.
void ZvModifyParms::add(ValueKind k, int64_t n, const string& s) {
    int c = value_count();
    value_kinds.resize(size_t(c));
    value_ints.resize(size_t(c));
    value_texts.resize(size_t(c));
    value_kinds.push_back(k);
    value_ints.push_back(n);
    value_texts.push_back(s);
}

// An index out of range is ignored. The text is cleared so that a former text value leaves nothing
// behind its number.
void ZvModifyParms::replace_number(int i, ValueKind k, int64_t v) {
    if (i < 0 || i >= value_count()) return;
    value_kinds[size_t(i)] = k;
    value_ints[size_t(i)] = v;
    value_texts[size_t(i)] = string();
}

int ZvStartParms::sub_type() const { return ZV_KIND_START_PARMS; }

const FieldTable<ZvStartParms>& ZvStartParms::fields() {
    typedef ZvStartParms P;
    static const FieldTable<ZvStartParms> t = {
        {ZV_StartStepId, &P::step_id},
        {ZV_StartMachines, &P::machines},
        {ZV_StartProtocols, &P::protocols},
        {ZV_StartSubsystems, &P::subsystems},
        {ZV_StartAdapters, &P::adapters},
        {ZV_StartNetworkIds, &P::network_ids},
        {ZV_StartNetworkTypes, &P::network_types},
        {ZV_StartWindowsPerInstance, &P::windows_per_instance},
        {ZV_StartInstancesPerTask, &P::instances_per_task},
        {ZV_StartExclusive, &P::exclusive},
    };
    return t;
}

void register_modify_parms() {
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        f.add_context_allocator(ZV_KIND_MODIFY_PARMS, []() -> Context* { return new ZvModifyParms(); });
        f.add_context_allocator(ZV_KIND_START_PARMS, []() -> Context* { return new ZvStartParms(); });
    });
}
