#include "cm/machines/ScheduleResult.h"

#include <cstdarg>

#include "zvapi/core/Log.h"

namespace {
thread_local StepScheduleResult* current_result = nullptr;
}

StepScheduleResult* StepScheduleResult::current() { return current_result; }

StepScheduleResult* StepScheduleResult::setCurrent(StepScheduleResult* r) {
    StepScheduleResult* old = current_result;
    current_result = r;
    return old;
}

void store_schedule_message(const string& machine, int number, const char* fmt, ...) {
    StepScheduleResult* r = current_result;
    if (!r) return;
    va_list ap;
    va_start(ap, fmt);
    string text(zvlog::vformat(fmt, ap));
    va_end(ap);
    r->storeMachineResult(machine, number, text);
}

void store_global_schedule_message(int number, const char* fmt, ...) {
    if (!current_result) return;
    va_list ap;
    va_start(ap, fmt);
    string text(zvlog::vformat(fmt, ap));
    va_end(ap);
    current_result->storeGlobalScheduleResult(number, text);
}
