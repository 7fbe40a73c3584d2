// The administration file: stanzas of machines, classes, users, groups,
// adapters and clusters.
//
//   small: type = class            a label line opens a stanza
//       maxjobs  = 20              keyword lines belong to it
//       user alice {               a user sub-stanza (class stanzas only)
//           maxjobs = 2
//       }
//
//   alice:                         the type may also come on its own line
//       type = user
//
// Comments and continuation lines are as in the configuration file. A
// label line is a line whose first ':' comes before any '='.
#pragma once

#include <vector>

#include "zvapi/config/ConfigError.h"

struct RawStanzaEntry {
    string keyword;  // lower case
    string value;
    int line = 0;
};

struct RawStanza {
    string label;
    string type;  // lower case, as written after "type ="
    string file;
    int line = 0;       // line of the label
    int type_line = 0;  // line of the type keyword
    std::vector<RawStanzaEntry> entries;
    // Sub-stanzas: "user NAME { ... }" inside a class stanza.
    struct Sub {
        string kind;  // "user"
        string name;
        int line = 0;
        std::vector<RawStanzaEntry> entries;
    };
    std::vector<Sub> subs;
};

class AdminFile {
public:
    bool parse_file(const string& path, ConfigErrors& errs);
    bool parse_text(const std::string& text, const string& name, ConfigErrors& errs);
    const std::vector<RawStanza>& stanzas() const { return stanzas_; }

private:
    std::vector<RawStanza> stanzas_;
};
