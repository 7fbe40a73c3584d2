/*
 * Gathers refusal texts into a list without duplicates and puts off the formatting until somebody
 * reads it. A deferred reason is a pair of offsets into shared buffers of formats, arguments and
 * text blocks, queued in order of arrival. Reading the list, or adding a finished text, first runs
 * settle, which writes out the queue and empties the buffers, so the order of arrival holds. The
 * free functions at the end feed the process-wide list, formatting at once only when the
 * scheduling log needs the text.
 */
#include "cm/scheduler/SchedulingReasons.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdarg>

#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"

SchedulingReasons SchedulingReasons::reasons;

namespace {

enum Kind : char { INT = 'd', LONG_LONG = 'L', TEXT = 's' };
// Must not exceed the 16 entries of Seen::kinds, into which the kinds are copied without a further
// check.
constexpr int kMostArgs = 16;

// The conversions of a format, when each is a plain %d, %lld or %s (and
// %% aside); false for any other.
bool plain_conversions(const char* fmt, Kind* kinds, int& n) {
    // "%s has %d%%" gives TEXT and INT with n = 2. "%5d", "%ld", a lone percent sign at the end or
    // a seventeenth argument gives false.
    n = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (n == kMostArgs) return false;
        if (*p == 'd') kinds[n++] = INT;
        else if (*p == 's') kinds[n++] = TEXT;
        else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
            kinds[n++] = LONG_LONG;
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

void append_number(std::string& out, long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

bool SchedulingReasons::has(std::string_view text) const {
    if (list_.size() > kInPlace) return seen_.count(text) != 0;
    for (const string& t : list_)
        if (std::string_view(t.str()) == text) return true;
    return false;
}

bool SchedulingReasons::insert(std::string_view text) const {
    if (has(text)) return false;
    // The text goes into the list first, because the set must view the list's own copy and not the
    // caller's buffer.
    list_.emplace_back(text);
    if (list_.size() > kInPlace) {
        // The ninth text fills the set with all nine; from the tenth on only the new one is added.
        if (seen_.empty()) {
            for (const string& t : list_) seen_.insert(std::string_view(t.str()));
        } else {
            seen_.insert(std::string_view(list_.back().str()));
        }
    }
    return true;
}

bool SchedulingReasons::add(const string& text) {
    // Deferred reasons came earlier, so they must enter the list before this text.
    settle();
    return insert(std::string_view(text.str()));
}

void SchedulingReasons::add_format(const char* fmt, va_list ap) {
    if (!fmt) {
        add(string(zvlog::vformat(fmt, ap)));
        return;
    }
    // A format met again (the same refusal of machine after machine) is
    // kept once: the last ones are found by the caller's pointer and
    // checked by content, so a caller's format need not outlive the call.
    Seen& seen = seen_formats_[(reinterpret_cast<uintptr_t>(fmt) >> 3) % kSeen];
    // settle and clear empty texts_ but leave these slots, so an offset may be stale. The size
    // test must precede strcmp to keep the read inside the buffer.
    if (seen.fmt != fmt || seen.at >= texts_.size() || strcmp(texts_.c_str() + seen.at, fmt) != 0) {
        Kind kinds[kMostArgs];
        int n = 0;
        // Only the format has been read so far, so the argument list is still at its start for
        // vformat.
        if (!plain_conversions(fmt, kinds, n)) {
            add(string(zvlog::vformat(fmt, ap)));
            return;
        }
        seen.fmt = fmt;
        seen.at = texts_.size();
        seen.n = n;
        for (int i = 0; i < n; ++i) seen.kinds[i] = kinds[i];
        texts_ += fmt;
        texts_ += '\0';
    }
    // Offsets are kept instead of pointers, since both buffers may move as they grow. The argument
    // offset is taken before the loop appends.
    pending_.push_back(Pending{seen.at, args_.size()});
    for (int i = 0; i < seen.n; ++i) {
        Arg a{0, 0};
        if (seen.kinds[i] == INT) {
            a.number = va_arg(ap, int);
        } else if (seen.kinds[i] == LONG_LONG) {
            a.number = va_arg(ap, long long);
        } else {
            const char* t = va_arg(ap, const char*);
            a.text = texts_.size();
            // The characters are copied because the caller's string may be gone when the reason is
            // written out.
            texts_ += t ? t : "(null)";
            texts_ += '\0';
        }
        args_.push_back(a);
    }
}

void SchedulingReasons::settle() const {
    if (pending_.empty()) return;
    std::string out;
    for (const Pending& p : pending_) {
        if (p.fmt == kTexts) {
            for (const string& t : *blocks_[p.first]) insert(std::string_view(t.str()));
            continue;
        }
        out.clear();
        size_t arg = p.first;
        for (const char* c = texts_.c_str() + p.fmt; *c; ++c) {
            if (*c != '%') {
                out += *c;
                continue;
            }
            ++c;
            if (*c == '%') {
                out += '%';
            } else if (*c == 's') {
                out += texts_.c_str() + args_[arg++].text;
            } else {
                // Only plain conversions are queued, so what remains is %d or %lld; the skip lands
                // on the final d.
                if (*c == 'l') c += 2;  // %lld
                append_number(out, args_[arg++].number);
            }
        }
        insert(out);
    }
    // The buffers are emptied only after the loop, as every queued entry refers into them.
    pending_.clear();
    args_.clear();
    texts_.clear();
    blocks_.clear();
}

void SchedulingReasons::add_texts(std::shared_ptr<const std::vector<string>> texts) {
    if (!texts || texts->empty()) return;
    // Queued like a formatted reason, so the block keeps its place among them.
    pending_.push_back(Pending{kTexts, blocks_.size()});
    blocks_.push_back(std::move(texts));
}

void SchedulingReasons::clear() {
    // Each decision clears the list it found empty.
    if (list_.empty() && pending_.empty() && texts_.empty() && args_.empty() && seen_.empty()) return;
    pending_.clear();
    args_.clear();
    texts_.clear();
    blocks_.clear();
    // The set goes before the list because its views point into the list's strings.
    if (!seen_.empty()) seen_.clear();
    list_.clear();
}

string SchedulingReasons::joined(const char* prefix) const {
    settle();
    const size_t before = prefix ? strlen(prefix) : 0;
    size_t length = before;
    for (const string& t : list_) length += t.str().size();
    std::string out;
    out.reserve(length);
    out.append(prefix ? prefix : "", before);
    for (const string& t : list_) out += t.str();
    return string(std::move(out));
}

namespace {

void add_formatted(cmStep* s, const char* fmt, va_list ap) {
    if (!dprintf_flag_is_set(D_SCHED)) {
        SchedulingReasons::reasons.add_format(fmt, ap);
        return;
    }
    // Formatted once for both uses, as the argument list can be walked only once. A repeated
    // reason is logged each time but listed once.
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

void defer_reason(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    SchedulingReasons::reasons.add_format(fmt, ap);
    va_end(ap);
}
