// The message catalogue ("zorv.cat") read through catopen/catgets.
//
// Every message has a built-in default text; it is used when no catalogue is
// installed, when the message is missing, and when the catalogue's text does
// not take the same arguments as the default (a broken catalogue must not
// make a printf read the wrong arguments).
#pragma once

#include <nl_types.h>

#include <memory>

#include "zvapi/core/String.h"

class Catalog {
public:
    // Opens `name` (a file name looked up along NLSPATH, or a path) with
    // NL_CAT_LOCALE. A catalogue that cannot be opened leaves the defaults.
    explicit Catalog(const char* name);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    bool isOpen() const { return catd_ != reinterpret_cast<nl_catd>(-1); }
    const char* name() const { return name_.c_str(); }
    // The handle for catgets; (nl_catd)-1 when not open (catgets then gives
    // the default).
    nl_catd handle() const { return catd_; }

    // The text of (set, number), or `dflt`. The result stays valid while the
    // catalogue is open.
    const char* message(int set, int number, const char* dflt) const;
    // As message(), but the catalogue text is taken only when its printf
    // conversions match those of `dflt`.
    const char* format(int set, int number, const char* dflt) const;

    // Shared catalogues by name: printers bound to the same file share one.
    static std::shared_ptr<Catalog> get(const char* name);

private:
    string name_;
    nl_catd catd_;
};

// True when two printf formats take the same arguments (same count, order and
// kinds, positional forms resolved). A format with a %n conversion never
// matches.
bool same_printf_arguments(const char* a, const char* b);

// catgets that accepts a closed handle and null texts.
const char* zv_catgets(nl_catd catd, int set, int number, const char* dflt);
