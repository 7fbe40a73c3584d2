// The parameter objects of job modification (35) and of the external start
// (84). Each travels as one context element in the attribute form, the
// CmdParms part first; docs/protocol.md lists the codes.
#pragma once

#include <cstdint>
#include <vector>

#include "util/Vector.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/net/Specification.h"

ZV_SPECIFICATION(ModifyTypeWords, 109901);
ZV_SPECIFICATION(ModifyValueKinds, 109902);
ZV_SPECIFICATION(ModifyValueInts, 109903);
ZV_SPECIFICATION(ModifyValueTexts, 109904);
ZV_SPECIFICATION(ModifyStepList, 109905);

ZV_SPECIFICATION(StartStepId, 109911);
ZV_SPECIFICATION(StartMachines, 109912);
ZV_SPECIFICATION(StartProtocols, 109913);
ZV_SPECIFICATION(StartSubsystems, 109914);
ZV_SPECIFICATION(StartAdapters, 109915);
ZV_SPECIFICATION(StartNetworkIds, 109916);
ZV_SPECIFICATION(StartNetworkTypes, 109917);
ZV_SPECIFICATION(StartWindowsPerInstance, 109918);
ZV_SPECIFICATION(StartInstancesPerTask, 109919);
ZV_SPECIFICATION(StartExclusive, 109920);

constexpr int ZV_KIND_MODIFY_PARMS = 190;
constexpr int ZV_KIND_START_PARMS = 191;

// Modify (35): one attribute of one step. Word 0 of `type_words` is the
// modify type (1 to 21); the central manager ORs flag bits into the words
// before it passes the object on to the step's schedd.
class ZvModifyParms : public Routed<ZvModifyParms, CmdParms> {
public:
    enum ValueKind { VALUE_INT = 0, VALUE_INT64 = 1, VALUE_TEXT = 2 };

    explicit ZvModifyParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvModifyParms>& fields();

    int modify_type() const { return type_words.empty() ? 0 : type_words[0]; }
    // The values: each one's kind, and its number or text at the same index.
    int value_count() const;
    bool value_is(int i, ValueKind k) const { return i >= 0 && i < value_count() && value_kinds[size_t(i)] == k; }
    bool to_int(int i, int& v) const;
    bool to_int64(int i, int64_t& v) const;
    bool to_string(int i, string& v) const;
    void add_int(int v) { add(VALUE_INT, v, string()); }
    void add_int64(int64_t v) { add(VALUE_INT64, v, string()); }
    void add_string(const string& v) { add(VALUE_TEXT, 0, v); }
    // Replaces value i (of any kind) by a number of kind k.
    void replace_number(int i, ValueKind k, int64_t v);

    std::vector<int> type_words;
    std::vector<int> value_kinds;
    std::vector<int64_t> value_ints;
    std::vector<string> value_texts;
    Vector<string> steplist;

private:
    void add(ValueKind k, int64_t n, const string& s);
};

// Start (84): an external scheduler starts one step on the machines it
// names, one entry per task.
class ZvStartParms : public Routed<ZvStartParms, CmdParms> {
public:
    explicit ZvStartParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvStartParms>& fields();

    string step_id;
    std::vector<string> machines;
    // Per window of every task.
    std::vector<string> protocols;
    std::vector<string> subsystems;
    std::vector<string> adapters;
    // The network-usage records, one per index of network_ids.
    std::vector<int64_t> network_ids;
    std::vector<string> network_types;
    std::vector<int> windows_per_instance;
    std::vector<int> instances_per_task;
    std::vector<int> exclusive;
};

// Registers the create functions of these kinds (once per process).
void register_modify_parms();
