/*
 * Moves a machine's run policy and its run classes to and from a stream and keeps the START
 * expression parsed beside its text. Plain values go through the field tables, while run classes
 * follow as separate elements. Mode and START are decoded through their setters, so exclusive_ and
 * start_ always follow the received text.
 */
#include "zvapi/model/machine/ZvRunpolicy.h"

#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/MachineLimits.h"
#include "zvapi/net/ZvStream.h"

const FieldTable<ZvRunclass>& ZvRunclass::fields() {
    static const FieldTable<ZvRunclass> f = {
        {ZV_RunclassName, &ZvRunclass::name_},
        {ZV_RunclassMaxStarters, &ZvRunclass::max_starters_},
        {ZV_RunclassFlags, &ZvRunclass::flags_},
        {ZV_RunclassStartersInUse, &ZvRunclass::in_use_},
        {ZV_RunclassStepNames, &ZvRunclass::steps_},
    };
    return f;
}

int ZvRunclass::verify_content() {
    // The upper bound itself is accepted; the other values of the class are not checked here.
    if (in_use_ >= 0 && in_use_ <= machine_limits::kMaxStarters) return 1;
    dprintf_limited(nullptr, D_ALWAYS, "%s: run class %s was refused: %d starters in use is out of range.\n",
                    "int ZvRunclass::verify_content()", name_.c_str(), in_use_);
    return 0;
}

const FieldTable<ZvRunpolicy>& ZvRunpolicy::fields() {
    static const FieldTable<ZvRunpolicy> f = {
        {ZV_RunpolicyMaxStarters, &ZvRunpolicy::max_starters_},
        {ZV_RunpolicyMaxDstgStarters, &ZvRunpolicy::max_dstg_starters_},
        {ZV_RunpolicyPrestartedStarters, &ZvRunpolicy::prestarted_},
        {ZV_RunpolicyMachineMode, [](const ZvRunpolicy& p) { return p.mode_; },
         [](ZvRunpolicy& p, string m) { p.set_machine_mode(m); }},
        // A text that does not parse leaves no expression: START is then not
        // evaluable, and the machine does not serve.
        {ZV_RunpolicyStart, [](const ZvRunpolicy& p) { return p.start_text_; },
         [](ZvRunpolicy& p, string t) { p.set_start(t); }},
        {ZV_RunpolicySuspend, &ZvRunpolicy::suspend_text_},
        {ZV_RunpolicyContinue, &ZvRunpolicy::continue_text_},
        {ZV_RunpolicyVacate, &ZvRunpolicy::vacate_text_},
        {ZV_RunpolicyKill, &ZvRunpolicy::kill_text_},
    };
    return f;
}

ZvRunpolicy::~ZvRunpolicy() {
    free_expr(start_);
    // Gives back the reference that add_runclass took for each class.
    for (ZvRunclass* c : classes_) c->rel_ref("ZvRunpolicy::~ZvRunpolicy");
}

int ZvRunpolicy::encode(ZvStream& s) {
    // The base class writes the table's fields first; a failure there or at any class ends the
    // encoding with 0.
    if (!Routed::encode(s)) return 0;
    for (ZvRunclass* c : classes_) {
        int code = ZV_RunpolicyRunclasses;
        Element* e = c;
        if (!s.route(code) || !s.route(e)) return 0;
    }
    return 1;
}

int ZvRunpolicy::do_insert(ZV_Specification spec, Element* e) {
    if (spec == ZV_RunpolicyRunclasses) {
        // The kind is checked before the cast, so only a run class gets into classes_.
        if (!e || e->type() != ELEM_CONTEXT || e->sub_type() != ZV_KIND_RUNCLASS) return 0;
        if ((int)classes_.size() >= MAX_RUNCLASSES) return 0;
        add_runclass(static_cast<ZvRunclass*>(e));
        return 1;
    }
    return Routed::do_insert(spec, e);
}

bool ZvRunpolicy::set_start(const string& text) {
    start_text_ = text;
    free_expr(start_);
    // Cleared before the empty-text return, so that path does not leave start_ pointing at the
    // freed expression. A pointer obtained earlier from start_expr() is no longer valid after this
    // call.
    start_ = nullptr;
    if (text.empty()) return false;
    start_ = scan_user_expr("START", text.c_str());
    return start_ != nullptr;
}

const string& ZvRunpolicy::expression_text(int which) const {
    switch (which) {
    case ZV_RunpolicySuspend: return suspend_text_;
    case ZV_RunpolicyContinue: return continue_text_;
    case ZV_RunpolicyVacate: return vacate_text_;
    case ZV_RunpolicyKill: return kill_text_;
    // Any other value, not just the START one, yields the START text.
    default: return start_text_;
    }
}

ZvRunclass* ZvRunpolicy::runclass(const char* name) const {
    // Names are not checked for duplicates when added, so the earliest class of a name is the one
    // found.
    for (ZvRunclass* c : classes_)
        if (strcmpx(c->name(), name) == 0) return c;
    return nullptr;
}

void ZvRunpolicy::add_runclass(ZvRunclass* rc) {
    if (!rc) return;
    rc->get_ref("ZvRunpolicy::add_runclass");
    classes_.push_back(rc);
}
