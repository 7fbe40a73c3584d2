// Why the step being decided cannot run: an ordered list of distinct texts
// gathered by every test that refuses the step or a machine. The per-step
// decision empties it and turns it into the step's query message. Only the
// dispatch thread (or a request thread holding the control lock) touches it.
// A list of a few texts is searched in place; a longer one keeps a hash
// set beside it, so that appending stays linear in the number of texts.
//
// Node selection refuses thousands of machines for a step that may still be
// placed, and then nobody reads the texts: a formatted reason is therefore
// kept as its format and arguments and written out only when the list is
// read (or added to with a finished text), in the order the reasons came.
#pragma once

#include <cstdarg>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zvapi/core/String.h"

class cmStep;

class SchedulingReasons {
public:
    // The process-wide list.
    static SchedulingReasons reasons;

    // Appends the text unless an equal one is there; true when appended.
    bool add(const string& text);
    // Appends the formatted text unless an equal one is there, writing it
    // out when the list is next read. Formats of conversions other than
    // plain %s, %d and %lld are written out at once.
    void add_format(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    // Appends each text in order unless an equal one is there, written into
    // the list only when it is read; the texts are shared, never changed.
    void add_texts(std::shared_ptr<const std::vector<string>> texts);
    bool contains(const string& text) const {
        settle();
        return has(std::string_view(text.str()));
    }
    void clear();
    int count() const {
        settle();
        return (int)list_.size();
    }
    const string& operator[](int i) const {
        settle();
        return list_[(size_t)i];
    }
    // Every text in order, concatenated (after `prefix`, when given).
    string joined(const char* prefix = nullptr) const;

private:
    // A reason not yet written out: its format, at `fmt` in texts_, and
    // its arguments, from `first` in args_; or, with `fmt` kTexts, the
    // texts at `first` in blocks_.
    static constexpr size_t kTexts = ~(size_t)0;
    struct Pending {
        size_t fmt;
        size_t first;
    };
    // A captured argument: a number, or a text at `text` in texts_.
    struct Arg {
        long long number;
        size_t text;
    };
    bool insert(std::string_view text) const;
    bool has(std::string_view text) const;
    // Up to this many texts the list is searched without the set.
    static constexpr size_t kInPlace = 8;
    void settle() const;
    // The kept format equal to `fmt` (its offset in texts_ and its
    // conversions), looked up by the caller's pointer among the last ones
    // kept and checked by content; false when it is not kept.
    struct Seen {
        const char* fmt = nullptr;
        size_t at = 0;
        int n = 0;
        char kinds[16];
    };
    static constexpr int kSeen = 8;
    mutable Seen seen_formats_[kSeen];

    // The set looks at the texts of the list, whose elements never move;
    // it holds every text once the list is longer than kInPlace, else none.
    mutable std::deque<string> list_;
    mutable std::unordered_set<std::string_view> seen_;
    mutable std::vector<Pending> pending_;
    mutable std::vector<Arg> args_;
    mutable std::string texts_;  // the formats and %s texts kept, each ended by a NUL
    mutable std::vector<std::shared_ptr<const std::vector<string>>> blocks_;
};

// Formats a reason, logs it under the scheduling class ("%s") and appends
// it to SchedulingReasons::reasons unless it is there.
void add_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, logged as "Step %s: %s" with the step's id.
void add_step_reason(cmStep* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends the formatted reason unless it is there, not logged: it is
// written out only when the list is read (for a caller that logs it its
// own way when the log class is on).
void defer_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
