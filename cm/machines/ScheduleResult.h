// Why-not-running texts of the step under test on a machine. The scheduler
// installs the result of the step it is testing on its own thread; the
// machine's affinity managers store their numbered texts there.
//
// A decision of the backfill pass starts a fresh result for its step
// (setupScheduleResult, phase 0), sets the phase as it goes (1 placement
// now, 3 and 4 preemption planning now and later) and at its end hands the
// result to the step (transferScheduleResult), which keeps it as a
// DecisionResult for the job query.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "zvapi/core/String.h"

class BitVector;
class cmMachine;
class cmStep;

class StepScheduleResult {
public:
    virtual ~StepScheduleResult() = default;
    // One numbered text for the named machine.
    virtual void storeMachineResult(const string& machine, int number, const string& text) = 0;
    // The machine's entry is started (a machine map looks at it again).
    virtual void setupMachineScheduleResult(const string& machine) { (void)machine; }
    // The same for each of `machines`, whose numbers `member` marks.
    virtual void setupMachineScheduleResults(const std::vector<cmMachine*>& machines, const BitVector& member);
    // The tasks of the step the machine can take.
    virtual void storeMachineTasksMet(const string& machine, int tasks) {
        (void)machine;
        (void)tasks;
    }
    // A machine map taken whole from another step of the same shape: the
    // map's tasks (`any`: some machine has tasks) are the step's own, as a
    // walk storing every machine would leave them; false when this result
    // does not take them so (the caller walks the machines instead).
    virtual bool storeMapTasksTaken(bool any) {
        (void)any;
        return false;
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

    // Starts a fresh result of a decision on the step on this thread, in
    // phase 0, and makes it current (what an earlier decision on this
    // thread did not hand over is dropped).
    static void setupScheduleResult(cmStep* s);
    // Hands this thread's result of a decision on the step to the step
    // (its previous one is released) and installs what was current before
    // the decision. Nothing when no decision on the step started one. The
    // caller holds the step's lock for write.
    static void transferScheduleResult(cmStep* s);
    // The phase the stores of this thread are filed under.
    static int currentSchedulePhase();
    static void currentSchedulePhase(int phase);
};

// Formats and stores a text in the current result, when there is one.
void store_schedule_message(const string& machine, int number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a step-wide text.
void store_global_schedule_message(int number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of a format, as printf writes it; one whose conversions are
// all plain %d, %lld and %s (and %%) is written without printf.
string plain_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vplain_format(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
