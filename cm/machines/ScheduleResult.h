// Why-not-running texts of the step under test on a machine. The scheduler
// installs the result of the step it is testing on its own thread; the
// machine's affinity managers store their numbered texts there.
#pragma once

#include "zvapi/core/String.h"

class StepScheduleResult {
public:
    virtual ~StepScheduleResult() = default;
    // One numbered text for the named machine.
    virtual void storeMachineResult(const string& machine, int number, const string& text) = 0;
    // The machine's entry is started (a machine map looks at it again).
    virtual void setupMachineScheduleResult(const string& machine) { (void)machine; }
    // The tasks of the step the machine can take.
    virtual void storeMachineTasksMet(const string& machine, int tasks) {
        (void)machine;
        (void)tasks;
    }
    // A step-wide numbered text (the whole cluster falls short).
    virtual void storeGlobalScheduleResult(int number, const string& text) {
        (void)number;
        (void)text;
    }

    // The result of the step under test on this thread (null: none, texts
    // are dropped).
    static StepScheduleResult* current();
    // Installs a result for this thread; answers the previous one.
    static StepScheduleResult* setCurrent(StepScheduleResult* r);
};

// Formats and stores a text in the current result, when there is one.
void store_schedule_message(const string& machine, int number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a step-wide text.
void store_global_schedule_message(int number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
