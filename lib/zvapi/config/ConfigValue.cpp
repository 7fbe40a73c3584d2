/*
 * Converts the text of configuration values into typed ones and looks up keywords and their values
 * without regard to case. parse_cfg_value picks a parser by the type in the KeywordDef and fills
 * one CfgValue, or gives a reason for refusing the text. KeywordTable maps a keyword to its
 * position in the table, and CfgValues uses that same position in values_, so both must keep one
 * order. The typed getters all go through CfgValues::value, which reports a failed lookup before
 * they fall back to a default.
 */
#include "zvapi/config/ConfigValue.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "zvapi/core/DebugClasses.h"

const char* cfg_type_name(CfgType t) {
    switch (t) {
    case CfgType::Int: return "integer";
    case CfgType::Int64: return "size";
    case CfgType::Float: return "real";
    case CfgType::Bool: return "boolean";
    case CfgType::String: return "text";
    case CfgType::List: return "list";
    case CfgType::Expr: return "expression";
    case CfgType::Code: return "name";
    case CfgType::Port: return "port";
    case CfgType::Pair: return "size pair";
    case CfgType::Debug: return "debug classes";
    }
    return "?";
}

bool same_word(const char* a, const char* b) { return stricmp(a, b) == 0; }

// Strips blanks and tabs and no other white space; text made up of these alone gives an empty
// string.
std::string cfg_trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

std::string cfg_lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string cfg_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_cfg_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

namespace {
// Keywords are ASCII: their case is folded without the locale.
inline unsigned char ascii_lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

// Has to fold case with the same function as CiEq: two keywords that compare equal must hash
// alike, or a lookup would search the wrong bucket.
size_t KeywordTable::CiHash::operator()(std::string_view s) const {
    size_t h = 1469598103934665603ULL;
    for (char c : s) h = (h ^ ascii_lower(c)) * 1099511628211ULL;
    return h;
}

bool KeywordTable::CiEq::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// emplace keeps an existing key, so if a keyword occurs twice in the table, even in different
// case, the first definition is the one found.
KeywordTable::KeywordTable(std::vector<KeywordDef> defs) : defs_(std::move(defs)) {
    for (size_t i = 0; i < defs_.size(); ++i) index_.emplace(defs_[i].keyword, static_cast<int>(i));
}

int KeywordTable::find(const char* keyword) const {
    auto it = index_.find(std::string_view(keyword ? keyword : ""));
    return it == index_.end() ? -1 : it->second;
}

namespace {
// A static object, because get_string and get_list return references that must outlive the call
// when the lookup fails.
const CfgValue& empty_value() {
    static const CfgValue v;
    return v;
}
}  // namespace

const CfgValue* CfgValues::value(const char* keyword) const {
    int i = defs_ ? defs_->find(keyword) : -1;
    // The size check also covers a table whose values have not been filled in yet; such a keyword
    // is reported like an unknown one. The pointer returned below leads into values_ and lasts
    // only as long as that vector is left unchanged.
    if (i < 0 || static_cast<size_t>(i) >= values_.size()) {
        no_such_keyword(keyword ? keyword : "");
        return nullptr;
    }
    return &values_[static_cast<size_t>(i)];
}

int CfgValues::get_int(const char* keyword) const {
    const CfgValue* v = value(keyword);
    // The cast loses nothing for Int, Port and Code values read from a number, as parse_cfg_value
    // has already held those to the range of int.
    return v ? static_cast<int>(v->i) : missing_;
}

int64_t CfgValues::get_int64(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? v->i : missing_;
}

double CfgValues::get_float(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? v->d : 0.0;
}

bool CfgValues::get_bool(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v && v->i != 0;
}

const string& CfgValues::get_string(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? v->s : empty_value().s;
}

const std::vector<string>& CfgValues::get_list(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? v->list : empty_value().list;
}

const ExprStatement* CfgValues::get_expr(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? v->expr.get() : nullptr;
}

// Separators in a row count as one, so "a, b,,c" gives a, b and c, and no empty word is ever
// returned.
std::vector<string> split_words(const string& text) {
    std::vector<string> out;
    std::string cur;
    for (char c : text.str()) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) out.emplace_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.emplace_back(cur);
    return out;
}

namespace {

bool parse_int64(const std::string& t, int64_t& v) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. Because end must reach
    // the terminator, "12x" is refused, and errno is cleared first since strtoll sets it only on
    // failure.
    long long x = std::strtoll(t.c_str(), &end, 0);
    if (errno == ERANGE || end == t.c_str() || *end != '\0') return false;
    v = x;
    return true;
}

// A size: an integer with an optional K, M or G (KB, MB, GB) suffix.
bool parse_size(const std::string& text, int64_t& v) {
    std::string t = text;
    int64_t mult = 1;
    if (!t.empty()) {
        std::string u = cfg_upper(t);
        // Cuts a suffix off both t and its upper-case copy u, which must stay the same length. A
        // suffix needs something in front of it, so a bare "K" is left alone and then fails as a
        // number.
        auto strip = [&](const char* suf, int64_t m) {
            size_t n = std::char_traits<char>::length(suf);
            if (u.size() > n && u.compare(u.size() - n, n, suf) == 0) {
                t.resize(t.size() - n);
                u.resize(u.size() - n);
                mult = m;
                return true;
            }
            return false;
        };
        // The chain stops at the first suffix that matches, so only one is ever removed: "1MK"
        // becomes "1M" and is refused. "64 KB" leaves "64 ", loses the blank below and gives 64 *
        // 1024 = 65536.
        strip("KB", 1024) || strip("MB", 1024 * 1024) || strip("GB", 1024LL * 1024 * 1024) || strip("K", 1024) ||
            strip("M", 1024 * 1024) || strip("G", 1024LL * 1024 * 1024);
        while (!t.empty() && t.back() == ' ') t.pop_back();
    }
    int64_t x;
    if (!parse_int64(t, x)) return false;
    // A product beyond 64 bits is refused instead of wrapping: 9000000000G parses as a number but
    // fails here.
    if (__builtin_mul_overflow(x, mult, &v)) return false;
    return true;
}

bool parse_bool(const std::string& t, bool& b) {
    for (const char* y : {"true", "yes", "on", "1", "t", "y"})
        if (same_word(t.c_str(), y)) return b = true, true;
    for (const char* n : {"false", "no", "off", "0", "f", "n"})
        if (same_word(t.c_str(), n)) return b = false, true;
    return false;
}

}  // namespace

// With "disk(2K) tape disk" the result is disk 2049 and tape 1. On failure out may still hold the
// words handled before the bad one, so it is of use only after true.
bool parse_name_amounts(const std::vector<string>& words, std::vector<std::pair<string, int64_t>>& out,
                        string& why) {
    out.clear();
    for (const string& w : words) {
        const std::string& t = w.str();
        size_t open = t.find('(');
        std::string name = open == std::string::npos ? t : t.substr(0, open);
        int64_t amount = 1;
        if (open != std::string::npos) {
            // Refuses "(3)" for its missing name, "a(3" for the open bracket and "a()" because
            // parse_size takes no empty text. An amount of 0 passes; a negative one does not.
            if (open == 0 || t.back() != ')' || !parse_size(t.substr(open + 1, t.size() - open - 2), amount) ||
                amount < 0) {
                why = string::format("\"%s\" is not a name or \"name(amount)\"", t.c_str());
                return false;
            }
        }
        if (!is_cfg_name(name)) {
            why = string::format("\"%s\" is not a name or \"name(amount)\"", t.c_str());
            return false;
        }
        bool merged = false;
        for (auto& p : out)
            if (p.first == name) {
                p.second += amount;
                merged = true;
            }
        if (!merged) out.emplace_back(string(name), amount);
    }
    return true;
}

// The type and the text are stored before parsing, so out is partly filled even when the result is
// false.
bool parse_cfg_value(const KeywordDef& def, const string& text, CfgValue& out, string& why) {
    out.type = def.type;
    out.s = text;
    const std::string& t = text.str();
    switch (def.type) {
    case CfgType::Int: {
        int64_t v;
        if (!parse_int64(t, v) || v < INT_MIN || v > INT_MAX) {
            why = string::format("\"%s\" is not an integer", t.c_str());
            return false;
        }
        out.i = v;
        return true;
    }
    case CfgType::Int64:
        if (!parse_size(t, out.i)) {
            why = string::format("\"%s\" is not a number", t.c_str());
            return false;
        }
        return true;
    case CfgType::Port: {
        int64_t v;
        if (!parse_int64(t, v) || v < 1 || v > 65535) {
            why = string::format("\"%s\" is not a port number (1 to 65535)", t.c_str());
            return false;
        }
        out.i = v;
        return true;
    }
    case CfgType::Float: {
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        // The check for empty text is needed because strtod then stops at the terminator, as it
        // does after a good number. isfinite turns away "inf" and "nan", which strtod accepts.
        if (t.empty() || errno == ERANGE || *end != '\0' || !std::isfinite(d)) {
            why = string::format("\"%s\" is not a number", t.c_str());
            return false;
        }
        out.d = d;
        return true;
    }
    case CfgType::Bool: {
        bool b;
        if (!parse_bool(t, b)) {
            why = string::format("\"%s\" is not true or false", t.c_str());
            return false;
        }
        out.i = b;
        return true;
    }
    case CfgType::String: return true;
    case CfgType::List: out.list = split_words(text); return true;
    case CfgType::Expr: {
        ExprError err;
        std::unique_ptr<ExprStatement> s(scan_user_expr(def.keyword, t.c_str(), &err));
        if (!s) {
            why = string::format("expression \"%s\": %s", t.c_str(), err.text().c_str());
            return false;
        }
        // Parsed on its own like a user's text; shown as written.
        s->source = string::format("%s = %s", def.keyword, t.c_str());
        out.expr.reset(s.release());
        return true;
    }
    case CfgType::Code: {
        int64_t v;
        // Names are tried first, then numbers. With the codes "LOW=1 HIGH=2", "high" and "2" both
        // give 2, while "3" matches neither pass and the message lists LOW, HIGH.
        for (const string& pair : split_words(def.codes ? def.codes : "")) {
            int eq = pair.find('=');
            if (eq < 0) continue;
            if (same_word(pair.substr(0, eq).c_str(), t.c_str())) {
                out.i = atoix(pair.substr(eq + 1).c_str());
                return true;
            }
        }
        if (parse_int64(t, v) && v >= INT_MIN && v <= INT_MAX) {
            // A number must be one of the listed codes.
            for (const string& pair : split_words(def.codes ? def.codes : "")) {
                int eq = pair.find('=');
                if (eq >= 0 && atoix(pair.substr(eq + 1).c_str()) == v) {
                    out.i = v;
                    return true;
                }
            }
        }
        std::string names;
        for (const string& pair : split_words(def.codes ? def.codes : "")) {
            int eq = pair.find('=');
            if (!names.empty()) names += ", ";
            names += pair.substr(0, eq).str();
        }
        why = string::format("\"%s\" is not one of %s", t.c_str(), names.c_str());
        return false;
    }
    case CfgType::Pair: {
        std::vector<string> w = split_words(text);
        int64_t lo, hi;
        if (w.size() != 2 || !parse_size(w[0].str(), lo) || !parse_size(w[1].str(), hi)) {
            why = string::format("\"%s\" is not two sizes \"low, high\"", t.c_str());
            return false;
        }
        // The order is checked only when neither mark is negative, so "100, -1" passes with the
        // high mark turned off, while "2K, 1K" is refused.
        if (lo >= 0 && hi >= 0 && lo > hi) {
            why = string::format("\"%s\": the low mark is above the high mark", t.c_str());
            return false;
        }
        out.i = lo;
        out.hi = hi;
        return true;
    }
    case CfgType::Debug: {
        string unknown;
        out.i = static_cast<int64_t>(parse_debug_classes(t.c_str(), &unknown));
        if (!unknown.empty()) {
            why = string::format("unknown debug class \"%s\"", unknown.c_str());
            return false;
        }
        return true;
    }
    }
    return false;
}
