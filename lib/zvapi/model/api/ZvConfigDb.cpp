#include "zvapi/model/api/ZvConfigDb.h"

#include <cstdlib>
#include <vector>

#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/TxObject.h"

namespace {

int fail(ZvError** err, int rc, const string& text) {
    ZvError* e = new ZvError(text.c_str());
    if (err) *err = e;
    else delete e;
    return rc;
}

string errors_text(const ConfigErrors& errs) {
    string t;
    for (const ConfigError& e : errs) t += e.text() + "\n";
    return t;
}

}  // namespace

int zv_config(int version, int mode, char** list, char*** result, char** hosts, ZvError** err) {
    if (err) *err = nullptr;
    if (result) *result = nullptr;
    if (version != ZV_API_VERSION || mode < ZV_CONFIG_INIT || mode > ZV_CONFIG_DISPLAY || !list || !*list)
        return fail(err, -1, "The configuration request is not valid.\n");
    if (mode != ZV_CONFIG_INIT && (!hosts || !*hosts)) return fail(err, -1, "No machine was named.\n");
    const string dsn = ConfigDatabase::master_dsn();
    if (dsn.empty()) return fail(err, ConfigDatabase::NO_DSN, "The master configuration file names no ZorvDB.\n");
    string why;
    if (!ConfigDatabase::open_pool(dsn, 1, 1, &why)) {
        return fail(err, DBLibrary::loaded() ? ConfigDatabase::NO_DATABASE : ConfigDatabase::NO_LIBRARY,
                    string::format("The configuration database %s cannot be opened: %s\n", dsn.c_str(), why.c_str()));
    }
    int rc = 0;
    std::vector<string> out;
    {
        TxObject tx(DBConnectionPool::Instance());
        if (!tx.connection() || tx.setAutoCommit(false) != 0) {
            DBConnectionPool::terminate();
            return fail(err, ConfigDatabase::NO_DATABASE, "No connection to the configuration database.\n");
        }
        ConfigErrors errs;
        if (mode == ZV_CONFIG_INIT) {
            std::vector<string> files;
            for (char** f = list; *f; ++f) files.push_back(string(*f));
            rc = ConfigDatabase::store(tx, files, errs);
        } else if (mode == ZV_CONFIG_CHANGE) {
            for (char** h = hosts; *h && rc == 0; ++h)
                for (char** item = list; *item && rc == 0; ++item) {
                    string it(*item);
                    int eq = it.find('=');
                    string kw = eq >= 0 ? it.substr(0, eq) : it, val = eq >= 0 ? it.substr(eq + 1) : string();
                    kw.strip();
                    val.strip();
                    rc = kw.empty() ? -1 : ConfigDatabase::change(tx, string(*h), kw, val, errs);
                    if (rc == ConfigDatabase::UNKNOWN_HOST) why = string::format("The database holds no machine %s.\n", *h);
                }
        } else {
            for (char** k = list; *k && rc == 0; ++k)
                for (char** h = hosts; *h && rc == 0; ++h) {
                    string v;
                    rc = ConfigDatabase::value_of(tx, string(*h), string(*k), v);
                    out.push_back(string(*h) + ":" + *k + "=" + v);
                }
        }
        if (rc == ConfigDatabase::CONFIG_ERRORS) why = errors_text(errs);
        else if (rc == ConfigDatabase::DB_FAILED) why = string::format("A statement failed: %s\n", tx.error().c_str());
    }
    DBConnectionPool::terminate();
    if (rc != 0) return fail(err, rc, why.empty() ? string::format("The configuration request failed (%d).\n", rc) : why);
    if (mode == ZV_CONFIG_DISPLAY && result) {
        char** r = static_cast<char**>(std::calloc(out.size() + 1, sizeof(char*)));
        if (!r) return fail(err, -1, "Unable to allocate memory.\n");
        for (size_t i = 0; i < out.size(); ++i) r[i] = strdupx(out[i].c_str());
        *result = r;
    }
    return 0;
}
