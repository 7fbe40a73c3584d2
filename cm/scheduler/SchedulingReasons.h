// Why the step being decided cannot run: an ordered list of distinct texts
// gathered by every test that refuses the step or a machine. The per-step
// decision empties it and turns it into the step's query message. Only the
// dispatch thread (or a request thread holding the control lock) touches it.
// A hash set beside the list keeps appending linear in the number of texts.
#pragma once

#include <deque>
#include <string_view>
#include <unordered_set>

#include "zvapi/core/String.h"

class cmStep;

class SchedulingReasons {
public:
    // The process-wide list.
    static SchedulingReasons reasons;

    // Appends the text unless an equal one is there; true when appended.
    bool add(const string& text);
    bool contains(const string& text) const { return seen_.count(std::string_view(text.str())) != 0; }
    void clear();
    int count() const { return (int)list_.size(); }
    const string& operator[](int i) const { return list_[(size_t)i]; }
    // Every text in order, concatenated.
    string joined() const;

private:
    // The set looks at the texts of the list, whose elements never move.
    std::deque<string> list_;
    std::unordered_set<std::string_view> seen_;
};

// Formats a reason, logs it under the scheduling class ("%s") and appends
// it to SchedulingReasons::reasons unless it is there.
void add_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, logged as "Step %s: %s" with the step's id.
void add_step_reason(cmStep* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
