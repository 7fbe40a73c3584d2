/*
 * Turns configuration text into a ZvConfig and keeps track of the one in force. ConfigBuilder
 * reads the configuration file and its local companion, resolves the cluster's values through
 * Resolver, reads the administration file named by them and builds the stanzas; a single fault
 * makes the build return null. load() and reread() lead to load_one(), which builds and then calls
 * install() to swap g_current and pass settings to the wire layer. Readers take a counted
 * reference from current(), so a configuration outlives its replacement while someone uses it.
 * g_loading is taken before g_lock, not the other way round.
 */
#include "zvapi/config/ZvConfig.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unordered_map>

#include "zvapi/config/AdminFile.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/config/ConfigFile.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/ZvNetProcess.h"

// ------------------------------------------------------------------ refs

int ConfigCount::get() const {
    // The count is copied while the lock is held, because the lock has to be given back before the
    // return.
    lock_.pr(__PRETTY_FUNCTION__);
    int n = count_;
    lock_.v(__PRETTY_FUNCTION__);
    return n;
}

void ConfigCount::set(int n) {
    lock_.p(__PRETTY_FUNCTION__, "config_count_lock");
    count_ = n;
    lock_.v(__PRETTY_FUNCTION__, "config_count_lock");
}

// stanzas_ and builtin_ own their stanzas; by_name_ and machine_aliases_ merely point at the ones
// in stanzas_. Stanza pointers obtained from the lookups therefore end with the configuration.
ZvConfig::~ZvConfig() {
    for (ZvStanza* s : stanzas_) delete s;
    for (ZvStanza* s : builtin_) delete s;
}

// ------------------------------------------------------------------ builder

namespace {

// "/etc/zorv/Zorv_config" gives "/etc/zorv", "/Zorv_config" gives "/", and a bare "Zorv_config"
// gives ".", so the result can be used as a directory in each case.
std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// An empty p stays empty instead of turning into the directory itself. read_admin() depends on
// this to see that ADMIN_FILE names no file.
std::string join_path(const std::string& dir, const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    return dir + "/" + p;
}

// Tests only that the path exists, not that it can be read; a file without read permission passes
// and is left to the parser.
bool file_exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

std::string host_name() {
    // The buffer is zeroed and its last byte is kept from gethostname(), so the name is terminated
    // even when it had to be cut.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// Without a dot find() returns npos, and substr() then gives the whole name.
std::string short_name(const std::string& h) { return h.substr(0, h.find('.')); }

// Macro expansion over the entries of the configuration files, the
// keywords' defaults and a few built-in names.
class Resolver {
public:
    // Keeps a reference to the parsed entries, so cf must outlive the Resolver.
    Resolver(const ConfigFile& cf, std::string config_dir) : cf_(cf), config_dir_(std::move(config_dir)) {}

    // The raw text of a keyword and where it came from.
    bool raw(const std::string& name, std::string& text, string& file, int& line, bool& given) const {
        // The order is environment variable, then file entry, then table default. Only the last
        // leaves given false, and that flag is what ZvCluster::is_set() reports later. A name
        // found in none of them returns false, which lookup() turns into an "is not defined"
        // fault.
        const KeywordTable& t = cluster_keywords();
        int i = t.find(name.c_str());
        if (i >= 0 && t[static_cast<size_t>(i)].env) {
            const char* e = std::getenv(t[static_cast<size_t>(i)].env);
            // An environment variable that is set but empty counts as unset, so it cannot blank
            // out a value from a file.
            if (e && *e) {
                text = e;
                file = string::format("environment %s", t[static_cast<size_t>(i)].env);
                line = 0;
                given = true;
                return true;
            }
        }
        // Names outside the keyword table are found here as well, which is how an entry of the
        // administrator's own choosing can serve as a macro.
        if (const ConfigFile::Entry* e = cf_.find(string(name))) {
            text = e->value.str();
            file = e->file;
            line = e->line;
            given = true;
            return true;
        }
        if (i >= 0) {
            text = t[static_cast<size_t>(i)].dflt;
            file = "(default)";
            line = 0;
            given = false;
            return true;
        }
        return false;
    }

    // Expands $(NAME) in text; false with a reason on an undefined name or
    // a loop.
    bool expand(const std::string& text, std::string& out, string& why, int depth = 0) {
        // The text passed in has depth 0 and each macro inside a macro adds 1, so a chain of 16
        // nested macros passes and the 17th fails. Loops are normally caught earlier, through
        // active_ in lookup(); this bounds the recursion for long chains.
        if (depth > 16) {
            why = "macros nested too deeply (a macro that names itself?)";
            return false;
        }
        out.clear();
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c != '$') {
                out += c;
                continue;
            }
            // "$$" stands for one '$' and both characters are consumed, so "$$(LOG)" comes out as
            // the literal "$(LOG)".
            if (i + 1 < text.size() && text[i + 1] == '$') {
                out += '$';
                ++i;
                continue;
            }
            // A '$' that starts no macro is ordinary text, so "a$b" stays as it is.
            if (i + 1 >= text.size() || text[i + 1] != '(') {
                out += c;
                continue;
            }
            size_t close = text.find(')', i + 2);
            if (close == std::string::npos) {
                why = "a \"$(\" without its ')'";
                return false;
            }
            std::string name = text.substr(i + 2, close - i - 2);
            // Names are looked up in upper case, so $(bin) and $(BIN) are the same macro and share
            // one entry in memo_.
            std::string up = cfg_upper(name);
            std::string val;
            if (!lookup(up, val, why, depth)) return false;
            // The value arrives fully expanded and is not scanned again. With the defaults,
            // "$(BIN)/Zorv_master" needs BIN, which is "$(RELEASEDIR)/bin"; the inner call yields
            // "/opt/zorv/bin" and the result is "/opt/zorv/bin/Zorv_master".
            out += val;
            i = close;
        }
        return true;
    }

private:
    bool lookup(const std::string& up, std::string& val, string& why, int depth) {
        // The built-in names are tested before anything else, so an entry called HOST, FULL_HOST
        // or CONFIG_DIR in a file has no effect on $(...).
        if (up == "HOST") {
            val = short_name(host_name());
            return true;
        }
        if (up == "FULL_HOST") {
            val = host_name();
            return true;
        }
        if (up == "CONFIG_DIR") {
            val = config_dir_;
            return true;
        }
        auto memo = memo_.find(up);
        if (memo != memo_.end()) {
            val = memo->second;
            return true;
        }
        // The name is still being expanded further up the call chain. With A = $(B) and B = $(A),
        // expanding A reaches B, which asks for A again and stops here.
        if (active_.count(up)) {
            why = string::format("macro $(%s) names itself", up.c_str());
            return false;
        }
        std::string text;
        string file;
        int line;
        bool given;
        if (!raw(up, text, file, line, given)) {
            why = string::format("$(%s) is not defined", up.c_str());
            return false;
        }
        active_.insert(up);
        bool ok = expand(text, val, why, depth + 1);
        // Removed on failure too; otherwise a later use of the same macro would be reported as a
        // loop instead of with its real reason.
        active_.erase(up);
        // Only successes are remembered, so each later use of a faulty macro works out its reason
        // afresh.
        if (ok) memo_[up] = val;
        return ok;
    }

    const ConfigFile& cf_;
    std::string config_dir_;
    // Expanded values by upper-case name. They hold only as long as the entries behind cf_ do not
    // change, so a file parsed later calls for a new Resolver.
    std::unordered_map<std::string, std::string> memo_;
    // The macros being expanded at this moment, from the outermost to the innermost; empty between
    // calls from outside.
    std::set<std::string> active_;
};

}  // namespace

// Carries the state of one build: the parsed files, the fault position and the cache of built-in
// values. build() adds to that state without clearing it, so each build gets a builder of its own,
// as ZvConfig::build() does.
class ConfigBuilder {
public:
    ConfigBuilder(const ConfigSource& src, ConfigErrors& errs) : src_(src), errs_(errs) {}

    ZvConfig* build() {
        // The caller gets the new configuration with one reference.
        Ref<ZvConfig> c(new ZvConfig, "ZvConfig::build");
        // The source stays with the configuration so that reread() can start from it later.
        c->src_ = src_;
        // The caller's list may already hold faults from elsewhere. Only growth beyond this size
        // counts against this build, and only the new part is sorted.
        size_t before = errs_.size();
        first_fault_ = before;
        bool from_file = !src_.config_file.empty();
        std::string dir = from_file ? dirname_of(src_.config_file.str()) : ".";
        if (from_file) cf_.parse_file(src_.config_file, errs_);
        else cf_.parse_text(src_.config_text, "config", errs_);

        Resolver res(cf_, dir);
        read_local_config(res, dir, from_file);
        // The local file may have changed values that macros use.
        Resolver final_res(cf_, dir);
        // The order matters: the path of the administration file is itself a cluster value, and
        // stanza values may use macros from the configuration file, so the cluster comes first and
        // the stanzas last.
        resolve_cluster(*c, final_res);
        read_admin(*c, final_res, dir, from_file);
        build_stanzas(*c, final_res);
        // All steps run even after a fault, so one attempt reports as much as possible. On this
        // return the Ref drops the half-built configuration.
        if (errs_.size() != before) {
            sort_faults(before);
            return nullptr;
        }
        return c.release();
    }

private:
    const ConfigSource& src_;
    ConfigErrors& errs_;
    size_t first_fault_ = 0;  // errs_ before this build
    ConfigFile cf_;
    AdminFile af_;

    void fault(const string& file, int line, const string& msg) { errs_.push_back({file, line, msg}); }

    // Puts the faults found from `from` on in the order of the files (as
    // first named) and of the lines within each file.
    void sort_faults(size_t from) {
        // Faults at a:9, b:2 and a:3 give the file order a, b and come out as a:3, a:9, b:2. The
        // sort is stable, so several faults of one line keep the order in which they were found.
        std::vector<std::string> files;
        auto rank = [&](const ConfigError& e) {
            auto it = std::find(files.begin(), files.end(), e.file.str());
            return static_cast<size_t>(it - files.begin());
        };
        for (size_t i = from; i < errs_.size(); ++i)
            if (std::find(files.begin(), files.end(), errs_[i].file.str()) == files.end())
                files.push_back(errs_[i].file.str());
        std::stable_sort(errs_.begin() + static_cast<std::ptrdiff_t>(from), errs_.end(),
                         [&](const ConfigError& a, const ConfigError& b) {
                             size_t ra = rank(a), rb = rank(b);
                             return ra != rb ? ra < rb : a.line < b.line;
                         });
    }

    void read_local_config(Resolver& res, const std::string& dir, bool from_file) {
        // Asks the parsed file rather than the table, and does so once: a LOCAL_CONFIG inside the
        // local file is not followed.
        const ConfigFile::Entry* e = cf_.find("LOCAL_CONFIG");
        if (!e || e->value.empty()) return;
        std::string path;
        string why;
        if (!res.expand(e->value.str(), path, why)) {
            fault(e->file, e->line, string::format("LOCAL_CONFIG: %s", why.c_str()));
            return;
        }
        // A configuration given as text has no directory of its own, so a relative path has
        // nothing to refer to and is ignored.
        if (!from_file && path[0] != '/') return;
        path = join_path(dir, path);
        if (!file_exists(path)) {
            dprintfx(D_CONFIG, "Local configuration file %s does not exist; skipped.\n", path.c_str());
            return;
        }
        // Adds to the same cf_ that the main file filled, so the local entries take part in
        // everything resolved from here on.
        cf_.parse_file(string(path), errs_);
    }

    void resolve_cluster(ZvConfig& c, Resolver& res) {
        const KeywordTable& t = cluster_keywords();
        ZvCluster& cl = c.cluster_;
        // Sized once, with the same index as the keyword table. The pointers kept further down,
        // such as admins_, lead into these values, so the vector must not be resized afterwards.
        cl.values_.resize(t.size());
        // The values given first, then the defaults: a default fails only
        // through a faulty value it names, which is reported already.
        for (bool given_pass : {true, false}) {
            for (size_t i = 0; i < t.size(); ++i) {
                const KeywordDef& def = t[i];
                std::string raw, text;
                string file, why;
                int line = 0;
                bool given = false;
                res.raw(def.keyword, raw, file, line, given);
                // raw() decides whether a keyword is given, so each keyword is handled in exactly
                // one of the two passes.
                if (given != given_pass) continue;
                CfgValue& v = cl.values_[i];
                // Take LOG = $(NOPE) in a file. The first pass reports LOG; in the second the
                // default "$(LOG)/MasterLog" of MASTER_LOG fails for the same reason and is passed
                // over, because errs_ has grown beyond first_fault_. A default that fails while
                // there is no other fault is still reported.
                if (!res.expand(raw, text, why) || !parse_cfg_value(def, string(text), v, why)) {
                    if (given || errs_.size() == first_fault_)
                        fault(file, line, string::format("%s: %s", def.keyword, why.c_str()));
                    continue;
                }
                v.given = given;
                v.file = file;
                v.line = line;
            }
        }
        // Keywords of no table are kept as macros only.
        for (const ConfigFile::Entry& e : cf_.entries()) {
            // Entries written with [name] are left to resolve_class_rules().
            if (!e.subscript.empty()) continue;
            if (t.find(e.keyword.c_str()) < 0)
                dprintfx(D_CONFIG, "%s:%d: %s is not a configuration keyword; it serves as a macro only.\n",
                         e.file.c_str(), e.line, e.keyword.c_str());
        }
        // Copies for the inline getters of ZvCluster, taken after both passes so that they see the
        // resolved values. A new cached member needs its line here, or it keeps its initializer
        // from the header, which for max_top_dogs_ is 0 and not the table's 1.
        cl.scheduler_type_ = cl.get_int("SCHEDULER_TYPE");
        cl.negotiator_interval_ = cl.get_int("NEGOTIATOR_INTERVAL");
        cl.negotiator_cycle_delay_ = cl.get_int("NEGOTIATOR_CYCLE_DELAY");
        cl.max_top_dogs_ = cl.get_int("MAX_TOP_DOGS");
        cl.preemption_support_ = cl.get_int("PREEMPTION_SUPPORT");
        cl.loadavg_increment_ = cl.get_float("NEGOTIATOR_LOADAVG_INCREMENT");
        cl.scale_across_scheduling_ = cl.get_bool("SCALE_ACROSS_SCHEDULING");
        cl.sysprio_threshold_ = cl.get_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP");
        cl.machprio_ = cl.get_expr("MACHPRIO");
        cl.sysprio_ = cl.get_expr("SYSPRIO");
        cl.start_ = cl.get_expr("START");
        // Points into values_ rather than copying, so the cluster's values must stay where they
        // are while administrators() is in use.
        cl.admins_ = &cl.get_list("ZORV_ADMIN");
        resolve_class_rules(cl, res);
    }

    void resolve_class_rules(ZvCluster& cl, Resolver& res) {
        // Read here because the class rules come after the plain values; a group in PREEMPT_CLASS
        // without a method of its own takes this one.
        int default_method = cl.get_int("DEFAULT_PREEMPT_METHOD");
        // Set aside until all entries have been seen, so START_CLASS_EXCLUDE[x] may stand in front
        // of START_CLASS[x]. The pointers stay valid because nothing is parsed into cf_ any more.
        std::vector<const ConfigFile::Entry*> excludes;
        for (const ConfigFile::Entry& e : cf_.entries()) {
            if (e.subscript.empty()) continue;
            std::string text;
            string why;
            // Expands every bracketed entry, the excludes included, so a bad macro in one of those
            // is reported here and the second loop need not do it again.
            if (!res.expand(e.value.str(), text, why)) {
                fault(e.file, e.line, string::format("%s[%s]: %s", e.keyword.c_str(), e.subscript.c_str(), why.c_str()));
                continue;
            }
            if (e.keyword == "PREEMPT_CLASS") {
                PreemptClassRule r;
                if (parse_preempt_class(string(text), default_method, r, why)) cl.preempt_.emplace_back(e.subscript, r);
                else fault(e.file, e.line, string::format("PREEMPT_CLASS[%s]: %s", e.subscript.c_str(), why.c_str()));
            } else if (e.keyword == "START_CLASS") {
                StartClassRule r;
                if (parse_start_class(string(text), r, why)) cl.start_class_.emplace_back(e.subscript, r);
                else fault(e.file, e.line, string::format("START_CLASS[%s]: %s", e.subscript.c_str(), why.c_str()));
            } else if (e.keyword == "START_CLASS_EXCLUDE") {
                excludes.push_back(&e);
            } else {
                fault(e.file, e.line, string::format("%s takes no [name]", e.keyword.c_str()));
            }
        }
        // Attaches each exclude list to its rule. An exclude without a rule is a fault, since
        // there is nothing it could apply to.
        for (const ConfigFile::Entry* e : excludes) {
            StartClassRule* rule = nullptr;
            for (auto& p : cl.start_class_)
                if (p.first == e->subscript) rule = &p.second;
            if (!rule) {
                fault(e->file, e->line,
                      string::format("START_CLASS_EXCLUDE[%s] without START_CLASS[%s]", e->subscript.c_str(),
                                     e->subscript.c_str()));
                continue;
            }
            std::string text;
            string why;
            if (res.expand(e->value.str(), text, why)) rule->excluded = split_words(string(text));
        }
    }

    void read_admin(ZvConfig& c, Resolver&, const std::string& dir, bool from_file) {
        // A path in the source wins over ADMIN_FILE and is used as it stands. ADMIN_FILE is taken
        // relative to the configuration file: for "/etc/zorv/Zorv_config" the default becomes
        // "/etc/zorv/Zorv_admin". A configuration given as text uses admin_text unless the source
        // names a file.
        string path = src_.admin_file;
        if (path.empty() && from_file) path = string(join_path(dir, c.cluster_.get_string("ADMIN_FILE").str()));
        c.admin_file_ = path;
        if (!path.empty()) af_.parse_file(path, errs_);
        else if (!from_file) af_.parse_text(src_.admin_text, "admin", errs_);
    }

    // The built-in default of a stanza keyword (macros against the
    // configuration file); cached per table.
    const CfgValue& builtin_value(const KeywordTable* t, size_t i, Resolver& res) {
        // The first request for a table parses all its defaults, and an empty vector marks a table
        // not yet done. The returned reference stays valid while other tables are added, because
        // an unordered_map does not move its elements when it grows.
        auto& cache = builtin_cache_[t];
        if (cache.empty()) {
            cache.resize(t->size());
            for (size_t k = 0; k < t->size(); ++k) {
                std::string text;
                string why;
                // A stanza default fails only through a faulty cluster value it
                // names (MAX_STARTERS, START, ...), which is reported already.
                if ((!res.expand((*t)[k].dflt, text, why) || !parse_cfg_value((*t)[k], string(text), cache[k], why)) &&
                    errs_.size() == first_fault_)
                    fault("(default)", 0, string::format("%s: %s", (*t)[k].keyword, why.c_str()));
            }
        }
        return cache[i];
    }
    std::unordered_map<const KeywordTable*, std::vector<CfgValue>> builtin_cache_;

    // Parses a stanza's own entries into values/own flags.
    void own_values(ZvStanza& s, const std::vector<RawStanzaEntry>& entries, Resolver& res) {
        const KeywordTable* t = s.defs_;
        // Both vectors take the size of the stanza type's table, so one index serves keyword,
        // value and flag. A false flag tells fill() that the value is still to be supplied.
        s.values_.assign(t->size(), CfgValue());
        s.own_.assign(t->size(), false);
        for (const RawStanzaEntry& e : entries) {
            int i = t->find(e.keyword.c_str());
            if (i < 0) {
                fault(s.file_, e.line,
                      string::format("\"%s\" is not a keyword of %s stanzas", e.keyword.c_str(), stanza_type_name(s.type_)));
                continue;
            }
            auto k = static_cast<size_t>(i);
            // The flag is set only once an entry has parsed, so the first good value stays and a
            // further entry for the same keyword is reported.
            if (s.own_[k]) {
                fault(s.file_, e.line, string::format("\"%s\" is given twice in stanza %s", e.keyword.c_str(), s.name_.c_str()));
                continue;
            }
            std::string text;
            string why;
            // Parsed into a local first, so a value that fails halfway does not end up in the
            // stanza.
            CfgValue v;
            if (!res.expand(e.value.str(), text, why) || !parse_cfg_value((*t)[k], string(text), v, why)) {
                fault(s.file_, e.line, string::format("%s: %s", e.keyword.c_str(), why.c_str()));
                continue;
            }
            v.given = true;
            v.file = s.file_;
            v.line = e.line;
            s.values_[k] = std::move(v);
            s.own_[k] = true;
        }
    }

    // Fills what the stanza does not give: from the first of `fallbacks`
    // (the "default" stanzas behind it) that gives it, else the built-in
    // default.
    void fill(ZvStanza& s, const std::vector<const ZvStanza*>& fallbacks, Resolver& res) {
        // Only what a fall-back gives itself is taken, not what it was filled with, so the order
        // in which stanzas are filled makes no difference. If class small lacks a keyword, the
        // value comes from the "default" class stanza when that one gives it, else from the table.
        // The test against &s lets a "default" stanza appear in its own list.
        for (size_t k = 0; k < s.values_.size(); ++k) {
            if (s.own_[k]) continue;
            const ZvStanza* from = nullptr;
            for (const ZvStanza* f : fallbacks)
                if (f && f != &s && f->own_[k]) {
                    from = f;
                    break;
                }
            s.values_[k] = from ? from->values_[k] : builtin_value(s.defs_, k, res);
        }
    }

    // The caller must hand the result to stanzas_, builtin_ or a parent's subs_ at once, as
    // nothing else owns it. values_ and own_ are still unsized, so own_values() or new_builtin()
    // has to follow before a value is read.
    static ZvStanza* new_stanza(const ZvConfig& c, const string& name, int type, const string& file, int line) {
        auto* s = new ZvStanza;
        s->name_ = name;
        s->type_ = type;
        s->file_ = file;
        s->line_ = line;
        s->defs_ = stanza_keywords(type);
        s->config_ = &c;
        return s;
    }

    // With no flag set and no fall-backs, fill() takes every value from the table defaults. These
    // stanzas serve the *_or_default lookups when the files have no "default" stanza of the type.
    ZvStanza* new_builtin(ZvConfig& c, int type, Resolver& res) {
        ZvStanza* b = new_stanza(c, string("default"), type, string(), 0);
        b->builtin_ = true;
        b->values_.assign(b->defs_->size(), CfgValue());
        b->own_.assign(b->defs_->size(), false);
        fill(*b, {}, res);
        return b;
    }

    void build_stanzas(ZvConfig& c, Resolver& res) {
        std::set<std::pair<int, std::string>> seen;
        for (const RawStanza& r : af_.stanzas()) {
            int type = stanza_type_code(r.type.c_str());
            if (type < 0) {
                if (!r.type.empty())
                    fault(r.file, r.type_line ? r.type_line : r.line,
                          string::format("\"%s\" is not a stanza type (machine, class, user, group, adapter, cluster)",
                                         r.type.c_str()));
                continue;
            }
            // The key is type and label together, so a machine and a class may share a name. A
            // repeated stanza is reported and dropped, and the first one stays.
            if (!seen.insert({type, r.label.str()}).second) {
                fault(r.file, r.line, string::format("%s stanza %s is given twice", r.type.c_str(), r.label.c_str()));
                continue;
            }
            ZvStanza* s = new_stanza(c, r.label, type, r.file, r.line);
            // Filed before its entries are parsed, so the configuration owns the stanza even if
            // the build fails later.
            c.stanzas_.push_back(s);
            c.by_name_.emplace(std::pair<int, std::string>(type, r.label.str()), s);
            own_values(*s, r.entries, res);
            if (!r.subs.empty() && type != STANZA_CLASS)
                fault(r.file, r.subs[0].line, "user sub-stanzas belong in class stanzas only");
            std::set<std::string> sub_seen;
            for (const RawStanza::Sub& rs : r.subs) {
                // Outside a class stanza the sub-stanzas were reported once, at the first of them,
                // and none is built.
                if (type != STANZA_CLASS) break;
                if (!sub_seen.insert(rs.name.str()).second) {
                    fault(r.file, rs.line, string::format("user sub-stanza %s is given twice in class %s",
                                                          rs.name.c_str(), r.label.c_str()));
                    continue;
                }
                ZvStanza* sub = new_stanza(c, rs.name, STANZA_CLASS_USER, r.file, rs.line);
                // Sub-stanzas hang on their class only. They are not entered in by_name_, because
                // the same user may have one in several classes.
                sub->parent_ = s;
                s->subs_.push_back(sub);
                own_values(*sub, rs.entries, res);
            }
        }
        // Fall-backs: "default" stanzas first (they fall back on the
        // built-in values only), then the rest.
        for (ZvStanza* s : c.stanzas_) {
            // A second loop is needed because a "default" stanza may stand at the end of the file:
            // the own values of all stanzas, and the by_name_ entries used to find them, must be
            // complete before the first fill.
            fill(*s, {c.stanza(string("default"), s->type_)}, res);
            for (ZvStanza* sub : s->subs_) fill(*sub, c.substanza_chain(s, sub->name_), res);
        }
        for (int type : {STANZA_CLASS, STANZA_GROUP, STANZA_USER, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER,
                         STANZA_CLASS_USER})
            c.builtin_.push_back(new_builtin(c, type, res));
        // Filed after the fill, so that each machine's final alias list is used.
        for (const ZvStanza* m : c.stanzas(STANZA_MACHINE))
            for (const string& a : m->get_list("alias")) c.machine_aliases_.emplace(a.str(), m);
        // From here on machine() uses the map; before this point it searches the alias lists.
        c.aliases_filed_ = true;
        check_machines(c);
        check_clusters(c);
        check_amount_lists(c);
    }

    // Lists of "name(amount)" in class stanzas and FLOATING_RESOURCES.
    void check_amount_lists(ZvConfig& c) {
        // Scratch space: only the outcome of the parse matters here, and the stanza keeps its list
        // as written.
        std::vector<std::pair<string, int64_t>> parsed;
        string why;
        const CfgValue* fl = c.cluster_.value("FLOATING_RESOURCES");
        if (fl && !parse_name_amounts(fl->list, parsed, why)) fault(fl->file, fl->line, "FLOATING_RESOURCES: " + why);
        for (const ZvStanza* cls : c.stanzas(STANZA_CLASS))
            for (const char* kw : {"max_resources", "max_node_resources"})
                if (cls->has(kw) && !parse_name_amounts(cls->get_list(kw), parsed, why))
                    fault(cls->file(), cls->value(kw)->line,
                          string::format("class %s: %s: %s", cls->name().c_str(), kw, why.c_str()));
    }

    void check_clusters(ZvConfig& c) {
        int local = 0, main = 0;
        for (const ZvStanza* s : c.stanzas(STANZA_CLUSTER)) {
            if (s->name() == "default") continue;
            // Counting to exactly 2 reports the second such cluster and stays silent about a
            // third, so the mistake gives one message. The "default" stanza is skipped because it
            // describes no cluster of its own.
            if (s->get_bool("local") && ++local == 2)
                fault(s->file(), s->line(), string::format("cluster %s is a second local cluster", s->name().c_str()));
            if (s->get_bool("main_scale_across_cluster") && ++main == 2)
                fault(s->file(), s->line(),
                      string::format("cluster %s is a second main scale-across cluster", s->name().c_str()));
        }
    }

    void check_machines(ZvConfig& c) {
        const ZvStanza* primary = nullptr;
        for (const ZvStanza* m : c.stanzas(STANZA_MACHINE)) {
            if (m->is_builtin()) continue;
            // The first machine with the value 1 becomes the primary, and each later one is a
            // fault that names it. With 1 on machines a and b, in that order, b is reported. The
            // "default" stanza counts neither way.
            if (m->get_int("central_manager") == 1) {
                if (primary && m->name() != "default")
                    fault(m->file(), m->line(),
                          string::format("machine %s is a second primary central manager (%s is one)", m->name().c_str(),
                                         primary->name().c_str()));
                else if (m->name() != "default") primary = m;
            }
            for (const string& a : m->get_list("adapter_stanzas"))
                if (!c.stanza(a, STANZA_ADAPTER))
                    fault(m->file(), m->line(),
                          string::format("machine %s names adapter stanza %s, which does not exist", m->name().c_str(),
                                         a.c_str()));
            for (const char* kw : {"class", "resources"}) {
                std::vector<std::pair<string, int64_t>> parsed;
                string why;
                if (m->has(kw) && !parse_name_amounts(m->get_list(kw), parsed, why))
                    fault(m->file(), m->value(kw)->line,
                          string::format("machine %s: %s: %s", m->name().c_str(), kw, why.c_str()));
            }
        }
    }
};

// ------------------------------------------------------------------ lookups

const ZvStanza* ZvConfig::stanza(const string& name, int type) const {
    // Names of user sub-stanzas are unique only within their class, so they have no entry to find;
    // use substanza_or_default() for them.
    if (type == STANZA_CLASS_USER) return nullptr;
    auto it = by_name_.find(std::pair<int, std::string>(type, name.str()));
    return it == by_name_.end() ? nullptr : it->second;
}

// Falls from the named stanza to the "default" stanza of the type and then to the built-in one.
// While stanzas are still being built builtin_ is empty, and the last step gives null.
const ZvStanza* ZvConfig::stanza_or_default(const string& name, int type) const {
    if (const ZvStanza* s = stanza(name, type)) return s;
    if (const ZvStanza* s = stanza(string("default"), type)) return s;
    for (const ZvStanza* b : builtin_)
        if (b->type() == type) return b;
    return nullptr;
}

// For user bob in class small the order is bob in small, "default" in small, bob in the "default"
// class, "default" in the "default" class, leaving out those that do not exist. The specific class
// thus wins over the specific user. Duplicates are dropped, which matters when cls is itself the
// "default" class; a null cls leaves only the last two.
std::vector<const ZvStanza*> ZvConfig::substanza_chain(const ZvStanza* cls, const string& user) const {
    std::vector<const ZvStanza*> out;
    auto add = [&](const ZvStanza* s) {
        if (s && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    const ZvStanza* dflt = stanza(string("default"), STANZA_CLASS);
    for (const ZvStanza* c : {cls, dflt}) {
        if (!c) continue;
        add(c->substanza(user));
        add(c->substanza(string("default")));
    }
    return out;
}

const ZvStanza* ZvConfig::substanza_or_default(const ZvStanza* parent, const string& name) const {
    // The front of the chain is the closest match. Its values were filled from the rest of the
    // chain during the build, so the caller need not go further.
    std::vector<const ZvStanza*> chain = substanza_chain(parent, name);
    if (!chain.empty()) return chain.front();
    for (const ZvStanza* b : builtin_)
        if (b->type() == STANZA_CLASS_USER) return b;
    return nullptr;
}

// Gives the stanzas in the order of the file, including a "default" stanza; callers that want real
// machines or clusters have to skip that name themselves.
std::vector<const ZvStanza*> ZvConfig::stanzas(int type) const {
    std::vector<const ZvStanza*> out;
    for (const ZvStanza* s : stanzas_)
        if (s->type() == type) out.push_back(s);
    return out;
}

// Tries the exact stanza name, then the aliases, then the part before the first dot. Host
// "node1.example" thus finds a stanza "node1", and the other way round; if several stanzas share a
// short name, the first in the file is taken.
const ZvStanza* ZvConfig::machine(const string& host) const {
    if (const ZvStanza* m = stanza(host, STANZA_MACHINE)) return m;
    if (aliases_filed_) {
        auto it = machine_aliases_.find(host.str());
        if (it != machine_aliases_.end()) return it->second;
    } else {
        for (const ZvStanza* m : stanzas(STANZA_MACHINE))
            for (const string& a : m->get_list("alias"))
                if (a == host) return m;
    }
    // An address names a machine only as its stanza's name or alias: its
    // first number is no short name.
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) return nullptr;
    std::string sh = short_name(host.str());
    for (const ZvStanza* m : stanzas(STANZA_MACHINE))
        if (m->name() != "default" && short_name(m->name().str()) == sh) return m;
    return nullptr;
}

std::vector<string> ZvConfig::machine_list() const {
    std::vector<string> out;
    for (const ZvStanza* m : stanzas(STANZA_MACHINE))
        if (m->name() != "default") out.push_back(m->name());
    return out;
}

// config_ is null for a cluster that belongs to no configuration; such a cluster reports no
// multicluster setting and no cluster stanzas.
bool ZvCluster::multicluster() const { return config_ && config_->multicluster(); }
const ZvStanza* ZvCluster::local_cluster() const { return config_ ? config_->local_cluster() : nullptr; }
const ZvStanza* ZvCluster::main_scale_across_cluster() const {
    return config_ ? config_->main_scale_across_cluster() : nullptr;
}

// The outer loop puts the machines with 1 in front of those with 2, whatever their order in the
// file. apply_net_settings() depends on this when it takes the front as the negotiator's host.
std::vector<const ZvStanza*> ZvConfig::central_managers() const {
    std::vector<const ZvStanza*> out;
    for (int want : {1, 2})
        for (const ZvStanza* m : stanzas(STANZA_MACHINE))
            if (m->name() != "default" && m->get_int("central_manager") == want) out.push_back(m);
    return out;
}

// The first match is the only one in a built configuration, because check_clusters() refuses a
// second local cluster.
const ZvStanza* ZvConfig::local_cluster() const {
    for (const ZvStanza* s : stanzas(STANZA_CLUSTER))
        if (s->name() != "default" && s->get_bool("local")) return s;
    return nullptr;
}

const ZvStanza* ZvConfig::main_scale_across_cluster() const {
    for (const ZvStanza* s : stanzas(STANZA_CLUSTER))
        if (s->name() != "default" && s->get_bool("main_scale_across_cluster")) return s;
    return nullptr;
}

void ZvConfig::print_btree_info(const char* label) const {
    // Leaves early so that the loops below cost nothing while D_CONFIG is off.
    if (!dprintf_flag_is_set(D_CONFIG)) return;
    dprintfx(D_CONFIG, "%s: configuration %d from %s and %s\n", label, generation_, src_.config_file.c_str(),
             admin_file_.c_str());
    cluster_.print(label);
    for (const ZvStanza* s : stanzas_)
        dprintfx(D_CONFIG, "%s: %s stanza %s (%s:%d), %d user sub-stanzas\n", label, stanza_type_name(s->type()),
                 s->name().c_str(), s->file().c_str(), s->line(), static_cast<int>(s->substanzas().size()));
}

// ------------------------------------------------------------------ the current configuration

namespace {

Semaphore g_lock{lockrank::ConfigInForce};  // guards g_current and g_loaded; held only briefly
Semaphore g_loading{lockrank::ConfigLoad};  // one load at a time, so a slow older build never replaces a newer one
// Holds one counted reference to the installed configuration; null until the first install().
ZvConfig* g_current = nullptr;
bool g_loaded = false;

ZvConfig* builtin_config() {
    // Built by the first caller, while others wait, and kept for the life of the process. It is
    // not installed, so loaded() stays false while it serves.
    static ZvConfig* b = [] {
        ConfigErrors errs;
        ConfigSource src;
        ZvConfig* c = ZvConfig::build(src, errs);
        for (const ConfigError& e : errs) dprintfx(D_ALWAYS, "Built-in configuration: %s\n", e.text().c_str());
        return c;
    }();
    return b;
}

}  // namespace

ClusterHandle ZvConfig::this_cluster;
std::atomic<int> ZvConfig::global_config_count{0};
std::atomic<int> ZvConfig::configurator_startup{0};
std::atomic<int> ZvConfig::configurator_force_parse{0};
std::atomic<int> ZvConfig::categories[4] = {};

ZvConfig* ZvConfig::build(const ConfigSource& src, ConfigErrors& errs) { return ConfigBuilder(src, errs).build(); }

ConfigRef ZvConfig::current() {
    {
        // The reference is taken while the lock is held. Otherwise an install() could drop the
        // last reference between the reading of the pointer and the counting.
        ReadGuard g(g_lock);
        if (g_current) return ConfigRef(g_current);
    }
    // The built-in configuration serves only while none is installed: it
    // is built then, outside the lock.
    ZvConfig* fallback = builtin_config();
    // Looks again, as a configuration may have been installed while the built-in one was being
    // made.
    ReadGuard g(g_lock);
    return ConfigRef(g_current ? g_current : fallback);
}

bool ZvConfig::loaded() {
    ReadGuard g(g_lock);
    return g_loaded;
}

// The wire layer's settings from an installed configuration.
static void apply_net_settings(const ZvConfig& c) {
    const ZvCluster& cl = c.cluster();
    // Starts from the settings in use, so fields not assigned below keep their values.
    NetSettings s = NetSettings::get();
    s.administrators = cl.administrators();
    s.communicationDirectory = cl.get_string("COMM");
    s.logDirectory = cl.get_string("LOG");
    // Unset: $ZORV_MUNGE_SOCKET, else munge's own default.
    s.mungeSocket = cl.is_set("MUNGE_SOCKET") ? cl.munge_socket() : string();
    s.daemonUsers = {cl.get_string("ZORV_USERID")};
    s.mailProgram = cl.get_string("MAIL");
    auto cms = c.central_managers();
    // Without a central manager in the stanzas the host already in the settings stays.
    if (!cms.empty()) s.negotiatorHost = cms.front()->name();
    s.negotiatorPort = cl.get_int("NEGOTIATOR_STREAM_PORT");
    s.collectorPort = cl.get_int("NEGOTIATOR_COLLECTOR_PORT");
    s.masterPort = cl.get_int("MASTER_STREAM_PORT");
    s.masterDgramPort = cl.get_int("MASTER_DGRAM_PORT");
    s.scheddPort = cl.get_int("SCHEDD_STREAM_PORT");
    s.startdPort = cl.get_int("STARTD_STREAM_PORT");
    // The primary resource manager until a master names another.
    s.resourceManagerHost = string();
    for (const ZvStanza* m : c.stanzas(STANZA_MACHINE))
        if (m->name() != "default" && m->get_int("resource_manager") == 1) {
            s.resourceManagerHost = m->name();
            break;
        }
    s.resourceManagerPort = cl.get_int("RESOURCE_MGR_STREAM_PORT");
    s.regionalManagerPort = cl.get_int("REGION_MGR_STREAM_PORT");
    s.maxConnections = cl.get_int("MAX_CONNECTIONS");
    s.maxTransactionThreads = cl.get_int("MAX_TRANSACTION_THREADS");
    s.requestTimeout = cl.get_int("REQUEST_TIMEOUT");
    s.maxRequestSize = cl.get_int64("MAX_REQUEST_SIZE");
    NetSettings::set(s);
}

// Takes over the caller's reference to c, which must not be null.
bool ZvConfig::install(ZvConfig* c) {
    ZvConfig* old;
    {
        WriteGuard g(g_lock);
        // The number is read, used and stored under the write lock, so two installs cannot end up
        // with the same generation.
        c->generation_ = global_config_count.load() + 1;
        old = g_current;
        g_current = c;
        g_loaded = true;
        global_config_count.store(c->generation_);
        // Under the lock, so the settings follow the installs in order.
        apply_net_settings(*c);
    }
    // Done after the lock is released: this may be the last reference, and deleting a whole
    // configuration would keep readers waiting.
    if (old) old->rel_ref("ZvConfig::install");
    return true;
}

bool ZvConfig::load(const ConfigSource& src, ConfigErrors* errs) {
    WriteGuard g(g_loading);
    return load_one(src, errs);
}

// Expects g_loading to be held by the caller. The new configuration is built and put to accept
// before anything is swapped, so a failure leaves the one in force as it was.
bool ZvConfig::load_one(const ConfigSource& src, ConfigErrors* errs, const Acceptor* accept) {
    ConfigErrors local;
    ConfigErrors& e = errs ? *errs : local;
    size_t before = e.size();
    ZvConfig* c = build(src, e);
    // Both the pointer and the function it leads to may be empty; either way the configuration
    // goes in without a question.
    if (c && accept && *accept && !(*accept)(*c, e)) {
        c->rel_ref("ZvConfig::load_one");
        c = nullptr;
        // A refusal without a reason still has to leave an error, so that the caller's list and
        // the count in the log are not empty.
        if (e.size() == before) e.push_back({src.config_file, 0, string("the configuration was not accepted")});
    }
    if (!c) {
        const char* what = src.config_file.empty() ? "the configuration" : src.config_file.c_str();
        // Logs only what this load added, not the errors the caller's list held before.
        for (size_t i = before; i < e.size(); ++i) dprintfx(D_ALWAYS, "%s\n", e[i].text().c_str());
        dprintfx(D_ALWAYS, "%s has %d error(s); %s\n", what, static_cast<int>(e.size() - before),
                 loaded() ? "the configuration in force is kept." : "no configuration is in force.");
        return false;
    }
    // The reference now belongs to g_current. c can still be used in the message below because
    // g_loading keeps another load from replacing it.
    install(c);
    dprintfx(D_CONFIG, "Configuration %d is in force (%s, %s).\n", c->generation(), c->config_file().c_str(),
             c->admin_file().c_str());
    return true;
}

bool ZvConfig::load(const string& config_file, ConfigErrors* errs) {
    ConfigSource src;
    src.config_file = config_file;
    return load(src, errs);
}

// Works only after a configuration was installed; the built-in one has no source worth reading
// again.
bool ZvConfig::reread(ConfigErrors* errs) {
    if (!loaded()) {
        if (errs) errs->push_back({string("configuration"), 0, string("no configuration was read before")});
        return false;
    }
    ConfigRef cur = current();
    // A copy, because reread_source() may alter it while cur stays as it is in force.
    ConfigSource src = cur->source();
    if (!ConfigDatabase::reread_source(*cur, src, errs)) return false;
    return load(src, errs);
}

bool ZvConfig::reread(ConfigErrors* errs, const Acceptor& accept) {
    if (!loaded()) {
        if (errs) errs->push_back({string("configuration"), 0, string("no configuration was read before")});
        return false;
    }
    ConfigRef cur = current();
    ConfigSource src = cur->source();
    if (!ConfigDatabase::reread_source(*cur, src, errs)) return false;
    // Takes g_loading itself and calls load_one() directly, as load() has no way to pass accept
    // on.
    WriteGuard g(g_loading);
    return load_one(src, errs, &accept);
}

// Tries $ZORV_CONFIG, then the ZorvConfig entry of /etc/Zorv.cfg, then the fixed path. If the file
// cannot be opened, the first getline() fails and the fixed path is returned.
string ZvConfig::default_config_file() {
    if (const char* e = std::getenv("ZORV_CONFIG"); e && *e) return e;
    std::ifstream in("/etc/Zorv.cfg");
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain further ones: "ZorvConfig = /a/b=c"
        // gives "/a/b=c". Lines without '=' are skipped.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        string kw(line.substr(0, eq)), val(line.substr(eq + 1));
        kw.strip();
        val.strip();
        if (stricmp(kw.c_str(), "ZorvConfig") == 0 && !val.empty()) return val;
    }
    return "/etc/zorv/Zorv_config";
}

// The pointer leads into the configuration that ref_ holds, so it is good only while the pin
// lives. Code that needs several values from one configuration should keep one pin instead of
// calling get() for each.
const ZvCluster* ClusterPin::operator->() const { return &ref_->cluster(); }

ClusterPin ClusterHandle::get() const { return ClusterPin(ZvConfig::current()); }

// c keeps the configuration alive until the stanza's own reference is taken; in the reverse order
// an install() in between could delete it. The reference goes to the caller, and a null result
// carries none.
const ZvStanza* ZvConfig::find_stanza(const string& name, int type) {
    ConfigRef c = current();
    const ZvStanza* s = c->stanza(name, type);
    if (s) s->get_ref("ZvConfig::find_stanza");
    return s;
}

// As find_stanza(), but falls back on the "default" stanza and the built-in one.
const ZvStanza* ZvConfig::get_stanza(const string& name, int type) {
    ConfigRef c = current();
    const ZvStanza* s = c->stanza_or_default(name, type);
    if (s) s->get_ref("ZvConfig::get_stanza");
    return s;
}

// Looks only at the parent itself, without the "default" sub-stanza or class. The caller's hold on
// parent is what keeps the result alive until it is counted.
const ZvStanza* ZvConfig::find_substanza(const ZvStanza* parent, const string& name, int) {
    if (!parent) return nullptr;
    const ZvStanza* s = parent->substanza(name);
    if (s) s->get_ref("ZvConfig::find_substanza");
    return s;
}

const ZvStanza* ZvConfig::get_substanza(const ZvStanza* parent, const string& name, int) {
    // Uses the configuration the parent belongs to, which may no longer be the one in force, so
    // that parent and sub-stanza come from the same files. Without a parent the current one is
    // used, and cur holds it until the result is counted.
    const ZvConfig* c = parent ? parent->config() : nullptr;
    ConfigRef cur;
    if (!c) {
        cur = current();
        c = cur.get();
    }
    const ZvStanza* s = c->substanza_or_default(parent, name);
    if (s) s->get_ref("ZvConfig::get_substanza");
    return s;
}

// The process's configuration handle (declared by the wire layer's process
// base; defined here, after the configuration's own statics, so it goes first
// at exit).
ConfigRef ZvNetProcess::theConfig;

namespace {
// theConfig holds the object a process's allocateConfig made.
const bool config_adopter_installed = (ZvNetProcess::adoptConfig = [](ZvConfig* c) {
    // Runs when the wire layer calls adoptConfig. The comma expression around the lambda stores it
    // there during static initialization, and the constant exists only to make that happen.
    ZvNetProcess::theConfig = ConfigRef(c, "ZvNetProcess::theConfig");
}, true);
}  // namespace
