// A machine's run policy: its run classes with their starters, the
// machine's maximum starters, its START, SUSPEND, CONTINUE, VACATE and KILL
// expressions and its mode ("exclusive" for machines that run one step at
// a time).
#pragma once

#include <vector>

#include "zvapi/config/Expr.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"

// One class of a run policy.
class ZvRunclass : public Routed<ZvRunclass> {
public:
    // Flags: drained by the drain-class request, and the two states that
    // come with the policy.
    static constexpr int FLAG_DRAINED = 0x2;
    static constexpr int FLAG_CLOSED = 0x4;
    static constexpr int FLAG_DRAINING = 0x8;

    ZvRunclass() = default;
    ZvRunclass(const string& name, int max_starters) : name_(name), max_starters_(max_starters) {}

    int sub_type() const override { return ZV_KIND_RUNCLASS; }
    static const FieldTable<ZvRunclass>& fields();
    // Starters in use within 0 .. machine_limits::kMaxStarters.
    int verify_content() override;

    const string& name() const { return name_; }
    int max_starters() const { return max_starters_; }
    int flags() const { return flags_; }
    void set_flags(int f) { flags_ = f; }
    int starters_in_use() const { return in_use_; }
    void set_starters_in_use(int n) { in_use_ = n; }
    const std::vector<string>& step_names() const { return steps_; }
    void set_step_names(std::vector<string> v) { steps_ = std::move(v); }

private:
    string name_;
    int max_starters_ = 0;
    int flags_ = 0;
    int in_use_ = 0;
    std::vector<string> steps_;
};

class ZvRunpolicy : public Routed<ZvRunpolicy> {
public:
    static constexpr int MAX_RUNCLASSES = 4096;

    ZvRunpolicy() = default;
    ~ZvRunpolicy() override;
    ZvRunpolicy(const ZvRunpolicy&) = delete;
    ZvRunpolicy& operator=(const ZvRunpolicy&) = delete;

    int sub_type() const override { return ZV_KIND_RUNPOLICY; }
    static const FieldTable<ZvRunpolicy>& fields();
    // The run classes follow the fields, one RunpolicyRunclasses each.
    int encode(ZvStream& s) override;
    int do_insert(ZV_Specification spec, Element* e) override;

    int max_starters() const { return max_starters_; }
    int max_dstg_starters() const { return max_dstg_starters_; }
    int prestarted_starters() const { return prestarted_; }
    void set_max_starters(int n) { max_starters_ = n; }
    void set_max_dstg_starters(int n) { max_dstg_starters_ = n; }
    const string& machine_mode() const { return mode_; }
    void set_machine_mode(const string& m) {
        mode_ = m;
        exclusive_ = mode_ == "exclusive";
    }
    // The machine mode is "exclusive" (kept with the mode).
    bool exclusive_mode() const { return exclusive_; }

    // The expressions as texts and parsed (null when absent or not
    // parsable). set_start parses the text; false when it does not parse
    // (the text is kept, the expression is null).
    const string& start_text() const { return start_text_; }
    const ExprStatement* start_expr() const { return start_; }
    // The first and the last byte of what the machine check reads (the
    // mode flag and START), for a prefetch.
    const void* check_first() const { return &exclusive_; }
    const void* check_last() const { return reinterpret_cast<const char*>(&start_ + 1) - 1; }
    bool set_start(const string& text);
    const string& expression_text(int which) const;  // RunpolicySuspend .. RunpolicyKill

    // Run classes in policy order; the policy owns them.
    const std::vector<ZvRunclass*>& runclasses() const { return classes_; }
    ZvRunclass* runclass(const char* name) const;
    void add_runclass(ZvRunclass* rc);

private:
    int max_starters_ = -1;
    int max_dstg_starters_ = -1;
    int prestarted_ = 0;
    string mode_ = "general";
    // The two the machine check reads, side by side (check_lines).
    bool exclusive_ = false;
    ExprStatement* start_ = nullptr;
    string start_text_;
    string suspend_text_, continue_text_, vacate_text_, kill_text_;
    std::vector<ZvRunclass*> classes_;
};
