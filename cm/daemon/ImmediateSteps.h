// The steps that ask to start at once or not at all (IMMEDIATE) and passed
// the new-step checks ("immediate_steps_list"): each held by a reference
// until it ends. Filing adds a step, its completion or termination takes it
// off; the dispatch thread reads the count without "Update Queues".
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "cm/records/LockRanks.h"
#include "zvapi/core/Semaphore.h"

class cmStep;

class ImmediateSteps {
public:
    // Lists the step once; false when it is listed already.
    bool add(cmStep* s);
    // Takes the step off (nothing when it is not listed).
    void remove(cmStep* s);
    bool contains(cmStep* s);
    int size();
    // The listed steps, each with a reference of its own.
    std::vector<Ref<cmStep>> steps();

private:
    Semaphore lock_{lockrank::ImmediateSteps, "immediate_steps_list"};
    std::vector<Ref<cmStep>> steps_;
};
