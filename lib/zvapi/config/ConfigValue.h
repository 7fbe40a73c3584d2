// Typed configuration values and the tables that describe keywords.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zvapi/config/Expr.h"

enum class CfgType {
    Int,     // 32-bit integer
    Int64,   // 64-bit integer; a size may end in K, M or G (powers of 1024)
    Float,   // real
    Bool,    // true/false, yes/no, on/off, 1/0 (any case)
    String,  // text as written (blanks stripped at both ends)
    List,    // words separated by blanks or commas
    Expr,    // an expression of the expression language
    Code,    // one of the names listed in the keyword's `codes`, or a number
    Port,    // 1 .. 65535
    Pair,    // "low, high": two sizes (64-bit, K/M/G allowed); -1 turns it off
    Debug,   // debug classes: names ("D_LOCK") or numbers, '-' removes
};

const char* cfg_type_name(CfgType t);

// One keyword of a table. `dflt` is the text used when the keyword is not
// given; it may use $(NAME) macros. `codes` lists "NAME=number" pairs for
// CfgType::Code, separated by blanks. `env`, when set, names an environment
// variable whose value overrides the files. A `secret` value (it may hold a
// password) is never written to a log.
struct KeywordDef {
    const char* keyword = nullptr;
    CfgType type = CfgType::Int;
    const char* dflt = nullptr;
    const char* doc = nullptr;
    const char* codes = nullptr;
    const char* env = nullptr;
    bool secret = false;
};

struct CfgValue {
    CfgType type = CfgType::String;
    int64_t i = 0;   // Int, Int64, Bool, Code, Port, Debug (the mask); Pair: low
    int64_t hi = 0;  // Pair: high
    double d = 0.0;  // Float
    string s;        // the resolved text, for every type
    std::vector<string> list;                // List
    std::shared_ptr<ExprStatement> expr;     // Expr: "KEYWORD = text"
    bool given = false;                      // set in a file (or the environment)
    string file;                             // where it was set
    int line = 0;
};

// A keyword table with a lookup by name (any case).
class KeywordTable {
public:
    explicit KeywordTable(std::vector<KeywordDef> defs);
    const std::vector<KeywordDef>& defs() const { return defs_; }
    size_t size() const { return defs_.size(); }
    const KeywordDef& operator[](size_t i) const { return defs_[i]; }
    // Index of a keyword, or -1.
    int find(const char* keyword) const;

private:
    // Case-blind hashing and comparison, so lookups need no copy.
    struct CiHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const;
    };
    struct CiEq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::vector<KeywordDef> defs_;
    std::unordered_map<std::string, int, CiHash, CiEq> index_;
};

// The resolved values of one keyword table with typed reads by keyword (any
// case). A keyword the table does not have is logged and read as `missing`
// (numbers) or empty.
class CfgValues {
public:
    virtual ~CfgValues() = default;
    // The resolved value; null for a keyword not in the table.
    const CfgValue* value(const char* keyword) const;
    int get_int(const char* keyword) const;
    int64_t get_int64(const char* keyword) const;
    double get_float(const char* keyword) const;
    bool get_bool(const char* keyword) const;
    const string& get_string(const char* keyword) const;
    const std::vector<string>& get_list(const char* keyword) const;
    const ExprStatement* get_expr(const char* keyword) const;

protected:
    CfgValues(const KeywordTable* defs, int missing) : defs_(defs), missing_(missing) {}
    CfgValues(const CfgValues&) = default;
    CfgValues& operator=(const CfgValues&) = default;
    // Logs a lookup of a keyword that the table does not have.
    virtual void no_such_keyword(const char* keyword) const = 0;

    const KeywordTable* defs_;
    std::vector<CfgValue> values_;  // parallel to *defs_
    int missing_;
};

// Parses `text` as a value of `def`'s type into `out`. False with a reason
// in `why` when the text is no such value.
bool parse_cfg_value(const KeywordDef& def, const string& text, CfgValue& out, string& why);

// Splits a list value at blanks and commas.
std::vector<string> split_words(const string& text);

// Case-insensitive text comparison helpers.
bool same_word(const char* a, const char* b);

// Text helpers of the file readers.
std::string cfg_trim(std::string_view s);  // blanks and tabs off both ends
std::string cfg_lower(std::string s);
std::string cfg_upper(std::string s);
// A name of a stanza label, a class, a resource or a [subscript]: letters,
// digits, '_', '-' and '.'; not empty.
bool is_cfg_name(std::string_view s);

// "name(amount)" words (amounts are sizes: K, M, G allowed) or bare names,
// each bare name counting 1; a name given twice adds up.
bool parse_name_amounts(const std::vector<string>& words, std::vector<std::pair<string, int64_t>>& out,
                        string& why);
