#include "cm/scheduler/SchedulingReasons.h"

#include <cstdarg>

#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"

SchedulingReasons SchedulingReasons::reasons;

bool SchedulingReasons::add(const string& text) {
    if (seen_.count(std::string_view(text.str()))) return false;
    list_.push_back(text);
    seen_.insert(std::string_view(list_.back().str()));
    return true;
}

void SchedulingReasons::clear() {
    seen_.clear();
    list_.clear();
}

string SchedulingReasons::joined() const {
    string out;
    for (const string& t : list_) out += t;
    return out;
}

namespace {

void add_formatted(cmStep* s, const char* fmt, va_list ap) {
    string text(zvlog::vformat(fmt, ap));
    if (s) dprintfx(D_SCHED, "Step %s: %s", s->id().c_str(), text.c_str());
    else dprintfx(D_SCHED, "%s", text.c_str());
    SchedulingReasons::reasons.add(text);
}

}  // namespace

void add_reason(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    add_formatted(nullptr, fmt, ap);
    va_end(ap);
}

void add_step_reason(cmStep* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    add_formatted(s, fmt, ap);
    va_end(ap);
}
