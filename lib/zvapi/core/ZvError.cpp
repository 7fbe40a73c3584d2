/*
 * An error object collects formatted texts in order and joins them when explained. Messages
 * flagged with D_CATALOG are formatted by the default printer; the others, or all of them when
 * there is no default printer, use the caller's format directly.
 */
#include "zvapi/core/ZvError.h"

#include <cstdarg>

#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

namespace {

string format_message(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    if (!(flags & D_CATALOG)) return string(zvlog::vformat(fmt, ap));
    auto p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (!p) return string(zvlog::vformat(fmt, ap));
    return string(p->vformat(flags, set, number, fmt, ap));
}

}  // namespace

ZvError::ZvError(const char* text) { add(text); }

ZvError::ZvError(uint64_t flags, int set, int number, const char* fmt, ...) : set_(set), number_(number) {
    va_list ap;
    va_start(ap, fmt);
    texts_.push_back(format_message(flags, set, number, fmt, ap));
    va_end(ap);
}

void ZvError::add(const char* text) {
    if (text) texts_.emplace_back(text);
}

void ZvError::add(uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    texts_.push_back(format_message(flags, set, number, fmt, ap));
    va_end(ap);
    // The first nonzero identity stays: adding set 1 number 5 and then set 2 number 9 leaves 1 and
    // 5.
    if (set_ == 0 && number_ == 0) {
        set_ = set;
        number_ = number;
    }
}

string ZvError::explain(int print) const {
    string all;
    for (const auto& t : texts_) all += t;
    // The joined text goes in as an argument, so a percent sign inside it is not taken as a
    // format.
    if ((print & 1) && !all.empty()) dprintfx(D_ALWAYS, "%s", all.c_str());
    return all;
}

string ZvError::explain(int severity, int print) const {
    (void)severity;
    return explain(print);
}
