#include "zvapi/config/AdminFile.h"

#include "zvapi/config/ConfigValue.h"

#include <cctype>

namespace {

bool is_keyword(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// "keyword = value" into e; false with a message when malformed.
bool keyword_line(const std::string& s, int line, RawStanzaEntry& e, string& why) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
        why = string::format("expected \"keyword = value\": %s", cfg_trim(s).c_str());
        return false;
    }
    std::string kw = cfg_trim(s.substr(0, eq));
    if (!is_keyword(kw)) {
        why = string::format("\"%s\" is not a valid keyword", kw.c_str());
        return false;
    }
    e.keyword = string(cfg_lower(kw));
    e.value = string(cfg_trim(s.substr(eq + 1)));
    e.line = line;
    return true;
}

}  // namespace

bool AdminFile::parse_file(const string& path, ConfigErrors& errs) {
    std::string text;
    if (!read_text_file(path, text, errs)) return false;
    return parse_text(text, path, errs);
}

bool AdminFile::parse_text(const std::string& text, const string& name, ConfigErrors& errs) {
    size_t before = errs.size();
    RawStanza* cur = nullptr;
    RawStanza::Sub* sub = nullptr;
    auto fault = [&](int line, const string& msg) { errs.push_back({name, line, msg}); };

    for (const LogicalLine& ll : split_logical_lines(text)) {
        std::string s = cfg_trim(ll.text.str());
        if (sub) {
            if (s == "}") {
                sub = nullptr;
                continue;
            }
            if (s.find('{') != std::string::npos) {
                fault(ll.line, "sub-stanzas do not nest");
                continue;
            }
            RawStanzaEntry e;
            string why;
            if (keyword_line(s, ll.line, e, why)) sub->entries.push_back(e);
            else fault(ll.line, why);
            continue;
        }
        if (s == "}") {
            fault(ll.line, "'}' without an open sub-stanza");
            continue;
        }
        if (!s.empty() && s.back() == '{') {
            // "user NAME {"
            std::string head = cfg_trim(s.substr(0, s.size() - 1));
            size_t sp = head.find_first_of(" \t");
            std::string kind = cfg_lower(sp == std::string::npos ? head : head.substr(0, sp));
            std::string nm = sp == std::string::npos ? std::string() : cfg_trim(head.substr(sp));
            if (!cur) {
                fault(ll.line, "sub-stanza outside a stanza");
                continue;
            }
            if (kind != "user" || !is_cfg_name(nm)) {
                fault(ll.line, string::format("expected \"user NAME {\": %s", s.c_str()));
                continue;
            }
            cur->subs.push_back({string(kind), string(nm), ll.line, {}});
            sub = &cur->subs.back();
            continue;
        }
        size_t colon = s.find(':');
        size_t eq = s.find('=');
        if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
            std::string label = cfg_trim(s.substr(0, colon));
            std::string rest = cfg_trim(s.substr(colon + 1));
            if (!is_cfg_name(label)) {
                fault(ll.line, string::format("\"%s\" is not a valid stanza label", label.c_str()));
                cur = nullptr;
                continue;
            }
            stanzas_.push_back({});
            cur = &stanzas_.back();
            cur->label = string(label);
            cur->file = name;
            cur->line = ll.line;
            if (!rest.empty()) {
                RawStanzaEntry e;
                string why;
                if (!keyword_line(rest, ll.line, e, why)) fault(ll.line, why);
                else if (e.keyword != "type") cur->entries.push_back(e);
                else {
                    cur->type = string(cfg_lower(e.value.str()));
                    cur->type_line = ll.line;
                }
            }
            continue;
        }
        if (!cur) {
            fault(ll.line, "keyword line before the first stanza label");
            continue;
        }
        RawStanzaEntry e;
        string why;
        if (!keyword_line(s, ll.line, e, why)) {
            fault(ll.line, why);
            continue;
        }
        if (e.keyword == "type") {
            if (!cur->type.empty()) fault(ll.line, "the stanza's type is given twice");
            cur->type = string(cfg_lower(e.value.str()));
            cur->type_line = ll.line;
        } else {
            cur->entries.push_back(e);
        }
    }
    if (sub) fault(sub->line, string::format("sub-stanza \"%s\" is not closed with '}'", sub->name.c_str()));
    for (const RawStanza& st : stanzas_)
        if (st.file == name && st.type.empty())
            fault(st.line, string::format("stanza \"%s\" has no type", st.label.c_str()));
    return errs.size() == before;
}
