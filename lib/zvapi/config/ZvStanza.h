// One stanza of the administration file, with every keyword of its type
// resolved: the stanza's own value, else the "default" stanza's of the same
// type, else the built-in default.
#pragma once

#include <unordered_map>
#include <vector>

#include "zvapi/config/ConfigValue.h"
#include "zvapi/core/RefCounted.h"

// Stanza types.
constexpr int STANZA_CLASS = 2;
constexpr int STANZA_GROUP = 5;
constexpr int STANZA_USER = 9;
constexpr int STANZA_MACHINE = 10;
constexpr int STANZA_ADAPTER = 11;
constexpr int STANZA_CLUSTER = 12;
constexpr int STANZA_CLASS_USER = 143;  // "user NAME { }" inside a class stanza

// "class", "user", ... (the word of "type ="), or null for another number.
const char* stanza_type_name(int type);
// The type of a "type =" word, or -1.
int stanza_type_code(const char* word);
// The keyword table of a type (null for an unknown type).
const KeywordTable* stanza_keywords(int type);

class ZvConfig;

// The typed getters (CfgValues) read -1 for a keyword the type does not have.
class ZvStanza : public CfgValues {
public:
    const string& name() const { return name_; }
    int type() const { return type_; }
    const string& file() const { return file_; }
    int line() const { return line_; }
    // True for the built-in stand-in of a missing "default" stanza.
    bool is_builtin() const { return builtin_; }

    // Whether the keyword was given in this stanza itself.
    bool has(const char* keyword) const;
    // A list of "name(amount)" words (class, resources, max_resources):
    // names with their amounts, a bare name counting 1.
    std::vector<std::pair<string, int64_t>> get_amounts(const char* keyword) const;

    // Limits of user, group, class and class-user stanzas (-1: no limit).
    int maxjobs() const { return get_int("maxjobs"); }
    int maxqueued() const { return get_int("maxqueued"); }
    int maxidle() const { return get_int("maxidle"); }
    int max_total_tasks() const { return get_int("max_total_tasks"); }
    int max_reservations() const { return get_int("max_reservations"); }
    int max_reservation_duration() const { return get_int("max_reservation_duration"); }
    int64_t max_reservation_expiration() const { return get_int64("max_reservation_expiration"); }
    int fair_shares() const { return get_int("fair_shares"); }
    int priority() const { return get_int("priority"); }
    // Class stanzas: the per-class top-dog limit and the node-selection switch.
    int max_top_dogs() const { return get_int("max_top_dogs"); }
    int node_selection_flag() const { return get_int("node_selection_flag"); }
    // Class stanzas: the fastpath-class and provision-job-class marks.
    bool fastpath_class() const { return get_int("fastpath_class") > 0; }
    bool provision_job_class() const { return get_int("provision_job_class") > 0; }

    // Class stanzas: the user sub-stanzas ("default" among them when given).
    const ZvStanza* substanza(const string& user) const;
    const std::vector<ZvStanza*>& substanzas() const { return subs_; }
    // For a sub-stanza, the class stanza that holds it.
    const ZvStanza* parent() const { return parent_; }

    // References pin the whole configuration the stanza belongs to, so a
    // stanza stays valid across a reread until it is released.
    int get_ref(const char* label = nullptr) const;
    int rel_ref(const char* label = nullptr) const;
    const ZvConfig* config() const { return config_; }

    ~ZvStanza() override;

private:
    friend class ConfigBuilder;
    ZvStanza() : CfgValues(nullptr, -1) {}
    ZvStanza(const ZvStanza&) = delete;
    ZvStanza& operator=(const ZvStanza&) = delete;
    void no_such_keyword(const char* keyword) const override;

    string name_;
    int type_ = 0;
    string file_;
    int line_ = 0;
    bool builtin_ = false;
    std::vector<bool> own_;         // given in this stanza itself
    std::vector<ZvStanza*> subs_;   // owned
    const ZvStanza* parent_ = nullptr;
    const ZvConfig* config_ = nullptr;
};

// A stanza held (its configuration pinned) until the handle lets go;
// StanzaRef::adopt takes over the reference a look-up handed out.
using StanzaRef = Ref<const ZvStanza>;
