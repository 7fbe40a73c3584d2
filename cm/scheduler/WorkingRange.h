// The working range of the timeline kept for a scope and given back on
// every exit; the second form also sets it for the scope.
#pragma once

#include "util/VirtualSpaces.h"

class WorkingRange {
public:
    WorkingRange() : vs_(virtual_spaces()), first_(vs_.currentSpace()), last_(vs_.lastSpace()) {}
    WorkingRange(int first, int last) : WorkingRange() { vs_.setRange(first, last); }
    ~WorkingRange() { vs_.setRange(first_, last_); }
    WorkingRange(const WorkingRange&) = delete;
    WorkingRange& operator=(const WorkingRange&) = delete;

private:
    VirtualSpaces& vs_;
    int first_, last_;
};
