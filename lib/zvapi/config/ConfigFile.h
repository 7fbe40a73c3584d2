// The configuration file: "KEYWORD = value" lines.
//
//   # comment lines begin with '#'
//   LOG        = /var/zorv/log
//   NEGOTIATOR_LOG = $(LOG)/NegotiatorLog      (a '#' later in a line is text)
//   ZORV_ADMIN = alice \   (a trailing backslash continues the line)
//                bob
//   START_CLASS[small] = (small < 2)           (keywords may carry a [name])
//
// Keywords are not case sensitive (they are kept in upper case); a name in
// brackets keeps its case. A later definition replaces an earlier one.
// Macros $(NAME) are expanded when the values are resolved (ZvCluster), so
// a value may name a keyword defined further down or only by default.
#pragma once

#include <unordered_map>
#include <vector>

#include "zvapi/config/ConfigError.h"

class ConfigFile {
public:
    struct Entry {
        string keyword;    // upper case, without the subscript
        string subscript;  // the [name] part, empty when none
        string value;      // raw text, blanks stripped at both ends
        string file;
        int line = 0;
    };

    // Parses one file and adds its entries. False when the file cannot be
    // read or holds a malformed line (each fault appended to errs).
    bool parse_file(const string& path, ConfigErrors& errs);
    // The same for text in memory; `name` stands for the file in messages.
    bool parse_text(const std::string& text, const string& name, ConfigErrors& errs);

    // The entry of a keyword (any case) and subscript, or null.
    const Entry* find(const string& keyword, const string& subscript = string()) const;
    // Every entry in the order of first definition.
    const std::vector<Entry>& entries() const { return entries_; }
    // The entries of one subscripted keyword family, e.g. START_CLASS[*].
    std::vector<const Entry*> family(const string& keyword) const;

    // Splits "KEY[sub]" into its parts; false when the text is no keyword.
    static bool split_keyword(const std::string& text, string& keyword, string& subscript);

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // "KEY" or "KEY[sub]"
};
