/*
 * Turns "KEYWORD = value" text into entries and answers lookups on them. parse_file reads a file
 * and hands its text to parse_text, which cuts a logical line at its first '=', checks the left
 * side with split_keyword and stores the entry. entries_ keeps the order of first definition while
 * index_ maps a key to a position in it, so the two have to change together. Values stay raw text
 * here.
 */
#include "zvapi/config/ConfigFile.h"

#include "zvapi/config/ConfigValue.h"

#include <cctype>

namespace {

std::string index_key(const string& kw, const string& sub) {
    std::string k = kw.str();
    if (!sub.empty()) {
        k += '[';
        k += sub.str();
        k += ']';
    }
    return k;
}

}  // namespace

// Both outputs are written only on success: " log " gives LOG without a subscript, while "A[]" and
// "A[b]c" fail.
bool ConfigFile::split_keyword(const std::string& text, string& keyword, string& subscript) {
    std::string t = cfg_trim(text);
    if (t.empty()) return false;
    size_t i = 0;
    auto c0 = static_cast<unsigned char>(t[0]);
    if (!(std::isalpha(c0) || c0 == '_')) return false;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    std::string kw = t.substr(0, i);
    std::string sub;
    if (i < t.size()) {
        if (t[i] != '[' || t.back() != ']') return false;
        sub = cfg_trim(t.substr(i + 1, t.size() - i - 2));
        if (!is_cfg_name(sub)) return false;
    }
    keyword = string(cfg_upper(kw));
    subscript = string(sub);
    return true;
}

bool ConfigFile::parse_file(const string& path, ConfigErrors& errs) {
    std::string text;
    if (!read_text_file(path, text, errs)) return false;
    return parse_text(text, path, errs);
}

bool ConfigFile::parse_text(const std::string& text, const string& name, ConfigErrors& errs) {
    size_t before = errs.size();
    for (const LogicalLine& ll : split_logical_lines(text)) {
        const std::string& s = ll.text.str();
        // The first '=' ends the keyword, so "START_CLASS[a] = (x == 1)" keeps "(x == 1)" whole as
        // its value.
        size_t eq = s.find('=');
        if (eq == std::string::npos) {
            errs.push_back({name, ll.line, string::format("expected \"KEYWORD = value\": %s", cfg_trim(s).c_str())});
            continue;
        }
        Entry e;
        if (!split_keyword(s.substr(0, eq), e.keyword, e.subscript)) {
            errs.push_back({name, ll.line,
                            string::format("\"%s\" is not a valid keyword", cfg_trim(s.substr(0, eq)).c_str())});
            continue;
        }
        e.value = string(cfg_trim(s.substr(eq + 1)));
        e.file = name;
        e.line = ll.line;
        std::string key = index_key(e.keyword, e.subscript);
        auto it = index_.find(key);
        if (it != index_.end()) {
            // A redefinition takes over the old slot, so the positions held in index_ stay right.
            entries_[it->second] = std::move(e);
        } else {
            index_.emplace(key, entries_.size());
            entries_.push_back(std::move(e));
        }
    }
    // Counts the faults added by this call, since errs may already hold some from earlier files.
    return errs.size() == before;
}

// The result points into entries_, so parsing more text can leave it dangling.
const ConfigFile::Entry* ConfigFile::find(const string& keyword, const string& subscript) const {
    auto it = index_.find(index_key(string(cfg_upper(keyword.str())), subscript));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<const ConfigFile::Entry*> ConfigFile::family(const string& keyword) const {
    std::vector<const Entry*> out;
    std::string kw = cfg_upper(keyword.str());
    for (const Entry& e : entries_)
        if (!e.subscript.empty() && e.keyword.str() == kw) out.push_back(&e);
    return out;
}
