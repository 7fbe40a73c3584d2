#include "zvapi/config/ConfigDatabase.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "zvapi/config/AdminFile.h"
#include "zvapi/config/ConfigFile.h"
#include "zvapi/core/Log.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/DBObj.h"
#include "zvdbapi/TxObject.h"

const char* defcfgloc = std::getenv("ZORV_CFGLOC") && *std::getenv("ZORV_CFGLOC") ? std::getenv("ZORV_CFGLOC")
                                                                                  : "/etc/zorv/Zorv_cfgloc";

string zorv_cfg_path() {
    const char* e = std::getenv("ZORV_MASTER_CONFIG");
    return e && *e ? string(e) : string("/etc/Zorv.cfg");
}

char* get_zorv_cfg() {
    string p = zorv_cfg_path();
    return access(p.c_str(), F_OK) == 0 ? strdupx(p.c_str()) : nullptr;
}

char* get_config_value(const char* file, const char* keyword, int) {
    if (!file || !keyword) return nullptr;
    std::ifstream in(file);
    std::string line;
    char* found = nullptr;
    while (std::getline(in, line)) {
        if (ckcommentln(line.c_str())) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        string kw(line.substr(0, eq)), val(line.substr(eq + 1));
        kw.strip();
        val.strip();
        if (stricmp(kw.c_str(), keyword) != 0) continue;
        std::free(found);
        found = strdupx(val.c_str());
    }
    return found;
}

char* get_dsn(const char* file) {
    if (!file) return nullptr;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (ckcommentln(line.c_str()) || blankline(line.c_str())) continue;
        size_t eq = line.find('=');
        string val(eq == std::string::npos ? line : line.substr(eq + 1));
        if (eq != std::string::npos) {
            string kw(line.substr(0, eq));
            kw.strip();
            // A connection string is taken whole.
            if (stricmp(kw.c_str(), "ZorvDB") != 0 && stricmp(kw.c_str(), "DSN") != 0) val = line.c_str();
        }
        val.strip();
        return val.empty() ? nullptr : strdupx(val.c_str());
    }
    return nullptr;
}

char* zv_getline(FILE* f) {
    static thread_local std::string buf;
    if (!f) return nullptr;
    buf.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        buf.push_back(static_cast<char>(c));
    }
    if (!any) return nullptr;
    return buf.data();
}

int ckcommentln(const char* line) {
    if (!line) return 0;
    while (*line == ' ' || *line == '\t') ++line;
    return *line == '#' ? 1 : 0;
}

int blankline(const char* line) {
    if (!line) return 1;
    for (; *line; ++line)
        if (!std::isspace(static_cast<unsigned char>(*line))) return 0;
    return 1;
}

char* lower_case(char* text) { return text ? strlower(text) : text; }

namespace ConfigDatabase {

namespace {

struct KeywordRow {
    long long seq;
    std::string source, host, keyword, value;
};
struct StanzaRow {
    long long seq;
    std::string label, type, sub, keyword, value;
};

bool create_tables(TxObject& tx) {
    return tx.execute(TZV_Cluster::createStatement(), {}) == 0 && tx.execute(TZV_Keyword::createStatement(), {}) == 0 &&
           tx.execute(TZV_Stanza::createStatement(), {}) == 0 && tx.execute(TZV_ChangeTime::createStatement(), {}) == 0;
}

int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Stamps the tables a change wrote, in its transaction (before its commit).
bool stamp(TxObject& tx, std::initializer_list<const char*> tables) {
    if (tx.execute(TZV_ChangeTime::createStatement(), {}) != 0) return false;
    std::vector<ConfigTableStamp> old;
    read_stamps(tx, old);
    const int64_t now = now_us();
    for (const char* t : tables) {
        int64_t serial = 0, changed = 0;
        bool had = false;
        for (const ConfigTableStamp& o : old)
            if (o.table == t) serial = o.serial, changed = o.changed, had = true;
        // Two changes within one clock step still differ in their time.
        changed = std::max(now, changed + 1);
        if ((had && tx.execute(TZV_ChangeTime::deleteOneStatement(), {t}) != 0) ||
            tx.execute(TZV_ChangeTime().getInsertStatement(), {t, std::to_string(serial + 1), std::to_string(changed)}) != 0)
            return false;
    }
    return true;
}

bool read_rows(TxObject& tx, std::vector<KeywordRow>& keys, std::vector<StanzaRow>& stanzas) {
    std::vector<TxObject::Row> rows;
    if (tx.execute(TZV_Keyword().getSelectStatement(false), {}, &rows) != 0) return false;
    for (auto& r : rows)
        if (r.size() == 5) keys.push_back({std::atoll(r[0].c_str()), r[1], r[2], r[3], r[4]});
    rows.clear();
    if (tx.execute(TZV_Stanza().getSelectStatement(false), {}, &rows) != 0) return false;
    for (auto& r : rows)
        if (r.size() == 6) stanzas.push_back({std::atoll(r[0].c_str()), r[1], r[2], r[3], r[4], r[5]});
    return true;
}

// The texts of the rows.
void compose(const std::vector<KeywordRow>& keys, const std::vector<StanzaRow>& stanzas, ConfigSource& src) {
    src.config_text.clear();
    src.admin_text.clear();
    std::vector<std::string> machines;
    std::map<std::string, std::vector<const KeywordRow*>> by_machine;
    for (const KeywordRow& k : keys) {
        if (k.source == "config") {
            src.config_text += k.keyword + " = " + k.value + "\n";
        } else if (k.source == "machine") {
            if (!by_machine.count(k.host)) machines.push_back(k.host);
            by_machine[k.host].push_back(&k);
        }
    }
    for (const std::string& m : machines) {
        src.admin_text += m + ": type = machine\n";
        for (const KeywordRow* k : by_machine[m])
            if (k->keyword != "type") src.admin_text += "    " + k->keyword + " = " + k->value + "\n";
    }
    std::string label, sub;
    bool open_sub = false;
    for (const StanzaRow& s : stanzas) {
        if (s.label != label) {
            if (open_sub) src.admin_text += "    }\n";
            open_sub = false;
            label = s.label;
            sub.clear();
            src.admin_text += s.label + ": type = " + s.type + "\n";
        }
        if (s.sub != sub) {
            if (open_sub) src.admin_text += "    }\n";
            open_sub = !s.sub.empty();
            sub = s.sub;
            if (open_sub) src.admin_text += "    user " + s.sub + " {\n";
        }
        if (!s.keyword.empty()) src.admin_text += (open_sub ? "        " : "    ") + s.keyword + " = " + s.value + "\n";
    }
    if (open_sub) src.admin_text += "    }\n";
}

bool check(const ConfigSource& src, ConfigErrors& errs) {
    ZvConfig* c = ZvConfig::build(src, errs);
    if (!c) return false;
    c->rel_ref("ConfigDatabase::check");
    return true;
}

bool insert_all(TxObject& tx, const std::vector<KeywordRow>& keys, const std::vector<StanzaRow>& stanzas,
                const TZV_Cluster& cluster) {
    if (tx.execute(TZV_Keyword().getDeleteStatement(false), {}) != 0 ||
        tx.execute(TZV_Stanza().getDeleteStatement(false), {}) != 0 ||
        tx.execute(TZV_Cluster().getDeleteStatement(false), {}) != 0)
        return false;
    for (const KeywordRow& k : keys) {
        TZV_Keyword o;
        o.seq = k.seq;
        o.source = k.source;
        o.host = k.host;
        o.keyword = k.keyword;
        o.value = k.value;
        if (tx.insert(o) != 0) return false;
    }
    for (const StanzaRow& s : stanzas) {
        TZV_Stanza o;
        o.seq = s.seq;
        o.label = s.label;
        o.type = s.type;
        o.sub = s.sub;
        o.keyword = s.keyword;
        o.value = s.value;
        if (tx.insert(o) != 0) return false;
    }
    return tx.insert(cluster) == 0;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

bool read_stamps(TxObject& tx, std::vector<ConfigTableStamp>& stamps) {
    std::vector<TxObject::Row> rows;
    stamps.clear();
    if (tx.execute(TZV_ChangeTime().getSelectStatement(false), {}, &rows) != 0) return false;
    for (auto& r : rows)
        if (r.size() == 3) stamps.push_back({r[0], std::atoll(r[1].c_str()), std::atoll(r[2].c_str())});
    return !stamps.empty();
}

int64_t file_mtime(const string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

string master_dsn() {
    char* cfg = get_zorv_cfg();
    char* v = cfg ? get_config_value(cfg, "ZorvDB", 0) : nullptr;
    string dsn = v && stricmp(v, "none") != 0 ? string(v) : string();
    std::free(v);
    std::free(cfg);
    return dsn;
}

bool open_pool(const string& dsn, int min, int max, string* why) {
    if (!DBLibrary::init("libodbc.so")) {
        if (why) *why = DBLibrary::error().c_str();
        return false;
    }
    DBConnectionPool* p = DBConnectionPool::Instance();
    if (p && p->dsn() == dsn.str() && p->availableCount() > 0) return true;
    DBConnectionPool::terminate();
    int n = DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, min, max, nullptr, nullptr);
    if (n < 1 && why) *why = DBConnectionPool::Instance()->error().c_str();
    return n >= 1;
}

Result store(TxObject& tx, const std::vector<string>& files, ConfigErrors& errs) {
    if (files.empty()) {
        errs.push_back({string("configuration"), 0, string("no configuration file was given")});
        return CONFIG_ERRORS;
    }
    ConfigFile cf;
    string admin;
    std::vector<string> paths;
    for (const string& f : files) {
        char* real = ::realpath(f.c_str(), nullptr);
        paths.push_back(real ? string(real) : f);
        std::free(real);
    }
    for (const string& f : paths) {
        if (!cf.parse_file(f, errs)) return CONFIG_ERRORS;
        // The administration file as the file that names it resolves it.
        ConfigFile one;
        ConfigErrors ignore;
        if (one.parse_file(f, ignore) && one.find("ADMIN_FILE")) {
            ConfigSource s;
            s.config_file = f;
            ZvConfig* c = ZvConfig::build(s, errs);
            if (!c) return CONFIG_ERRORS;
            admin = c->admin_file();
            c->rel_ref("ConfigDatabase::store");
        }
    }
    std::vector<KeywordRow> keys;
    std::vector<StanzaRow> stanzas;
    long long seq = 0;
    for (const ConfigFile::Entry& e : cf.entries()) {
        if (e.keyword == "ADMIN_FILE" && e.subscript.empty()) continue;
        std::string kw = e.keyword.str() + (e.subscript.empty() ? "" : "[" + e.subscript.str() + "]");
        keys.push_back({++seq, "config", "default", kw, e.value.str()});
    }
    if (!admin.empty()) {
        AdminFile af;
        if (!af.parse_file(admin, errs)) return CONFIG_ERRORS;
        for (const RawStanza& s : af.stanzas()) {
            if (s.type == "machine") {
                keys.push_back({++seq, "machine", s.label.str(), "type", "machine"});
                for (const RawStanzaEntry& e : s.entries)
                    keys.push_back({++seq, "machine", s.label.str(), e.keyword.str(), e.value.str()});
                continue;
            }
            stanzas.push_back({++seq, s.label.str(), s.type.str(), "", "", ""});
            for (const RawStanzaEntry& e : s.entries)
                stanzas.push_back({++seq, s.label.str(), s.type.str(), "", e.keyword.str(), e.value.str()});
            for (const RawStanza::Sub& sub : s.subs) {
                stanzas.push_back({++seq, s.label.str(), s.type.str(), sub.name.str(), "", ""});
                for (const RawStanzaEntry& e : sub.entries)
                    stanzas.push_back({++seq, s.label.str(), s.type.str(), sub.name.str(), e.keyword.str(), e.value.str()});
            }
        }
    }
    // What a process would read back must be a valid configuration.
    ConfigSource src;
    compose(keys, stanzas, src);
    if (!check(src, errs)) return CONFIG_ERRORS;
    TZV_Cluster cluster;
    cluster.config_file = paths.front().str();
    cluster.admin_file = admin.str();
    if (!create_tables(tx) || !insert_all(tx, keys, stanzas, cluster) ||
        !stamp(tx, {"TZV_Cluster", "TZV_Keyword", "TZV_Stanza"}) || tx.commit() != 0) {
        dprintfx(D_ALWAYS, "The configuration database could not be written: %s\n", tx.error().c_str());
        tx.rollback();
        return DB_FAILED;
    }
    return OK;
}

bool read(TxObject& tx, const string& dsn, ConfigSource& src, string& why) {
    TZV_Cluster probe;
    probe.columns = column_selection(ColumnSet().set(0));
    if (tx.query(probe, nullptr, false) != 0) {
        why = "the configuration database holds no configuration";
        return false;
    }
    std::vector<KeywordRow> keys;
    std::vector<StanzaRow> stanzas;
    if (!read_rows(tx, keys, stanzas)) {
        why = tx.error().c_str();
        return false;
    }
    src = ConfigSource();
    compose(keys, stanzas, src);
    src.config_text += "ZORV_DB = " + dsn.str() + "\n";
    src.db_stamped = read_stamps(tx, src.db_stamps);
    src.master_file = zorv_cfg_path();
    src.master_file_mtime = file_mtime(src.master_file);
    return true;
}

Result value_of(TxObject& tx, const string& host, const string& keyword, string& value) {
    std::vector<KeywordRow> keys;
    std::vector<StanzaRow> stanzas;
    if (!read_rows(tx, keys, stanzas)) return DB_FAILED;
    const std::string h = host.str(), k = keyword.str();
    const bool is_default = same(h, "default");
    const KeywordRow *own = nullptr, *dflt = nullptr;
    for (const KeywordRow& r : keys) {
        if (!same(r.keyword, k)) continue;
        if (!is_default && r.source == "machine" && r.host == h) own = &r;
        if (r.host == "default" && (!dflt || r.source == "config")) dflt = &r;
    }
    if (is_default) value = dflt ? string(dflt->value.c_str()) : string("NULL");
    else if (own) value = own->value.c_str();
    else if (dflt) value = ("#default#" + dflt->value).c_str();
    else value = "NULL";
    return OK;
}

Result change(TxObject& tx, const string& host, const string& keyword, const string& value, ConfigErrors& errs) {
    std::vector<KeywordRow> keys;
    std::vector<StanzaRow> stanzas;
    if (!read_rows(tx, keys, stanzas)) return DB_FAILED;
    const std::string h = host.str(), k = keyword.str();
    const bool is_default = same(h, "default");
    KeywordRow* target = nullptr;
    bool known = is_default;
    long long last = 0;
    for (KeywordRow& r : keys) {
        last = std::max(last, r.seq);
        if (r.host == h && r.source == "machine") known = true;
        if (!same(r.keyword, k)) continue;
        if (is_default && r.host == "default" && (!target || r.source == "config")) target = &r;
        if (!is_default && r.host == h && r.source == "machine") target = &r;
    }
    if (!known) return UNKNOWN_HOST;
    if (target) {
        target->value = value.str();
    } else {
        std::string kw = k;
        if (is_default)
            for (char& c : kw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        keys.push_back({last + 1, is_default ? "config" : "machine", h, kw, value.str()});
    }
    ConfigSource src;
    compose(keys, stanzas, src);
    if (!check(src, errs)) return CONFIG_ERRORS;
    int rc = target ? tx.execute("UPDATE TZV_Keyword SET value = ? WHERE seq = ?", {value.str(), std::to_string(target->seq)})
                    : tx.execute(TZV_Keyword().getInsertStatement(),
                                 {std::to_string(keys.back().seq), keys.back().source, keys.back().host,
                                  keys.back().keyword, keys.back().value});
    if (rc != 0 || !stamp(tx, {"TZV_Keyword"}) || tx.commit() != 0) {
        tx.rollback();
        return DB_FAILED;
    }
    return OK;
}

bool reread_source(const ZvConfig& current, ConfigSource& src, ConfigErrors* errs) {
    const string dsn = current.cluster().get_string("ZORV_DB");
    if (dsn.empty() || !current.config_file().empty()) return true;
    string why;
    bool ok = open_pool(dsn, 1, 1, &why);
    if (ok) {
        TxObject tx(DBConnectionPool::Instance());
        ok = tx.connection() && read(tx, dsn, src, why);
        if (ok) return true;
        if (why.empty()) why = "no connection";
    }
    if (errs) errs->push_back({dsn, 0, string("the configuration database cannot be read: ") + why});
    return false;
}

bool load(const string& dsn, ConfigErrors* errs) {
    string why;
    if (!open_pool(dsn, 1, 1, &why)) {
        if (errs) errs->push_back({dsn, 0, string("the configuration database cannot be opened: ") + why});
        return false;
    }
    ConfigSource src;
    {
        TxObject tx(DBConnectionPool::Instance());
        if (!tx.connection() || !read(tx, dsn, src, why)) {
            if (errs) errs->push_back({dsn, 0, why});
            return false;
        }
    }
    return ZvConfig::load(src, errs);
}

}  // namespace ConfigDatabase

bool ZvConfig::initDBConnectionPool(const string& dsn, int min, int max) {
    string why;
    bool ok = ConfigDatabase::open_pool(dsn, min, max, &why);
    if (!ok) dprintfx(D_ALWAYS, "The configuration database %s cannot be opened: %s\n", dsn.c_str(), why.c_str());
    return ok;
}

bool ZvConfig::load_default(ConfigErrors* errs) {
    // A configuration file named in the environment is read as it is.
    const char* named = std::getenv("ZORV_CONFIG");
    string dsn = named && *named ? string() : ConfigDatabase::master_dsn();
    if (!dsn.empty()) return ConfigDatabase::load(dsn, errs);
    return load(default_config_file(), errs);
}
