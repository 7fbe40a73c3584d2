// A configuration kept in the configuration database, and the master
// configuration file that names the database.
//
// The master configuration file ("/etc/Zorv.cfg"; $ZORV_MASTER_CONFIG
// names another, for tests) holds "keyword = value" lines: ZorvDB the
// database's data source (a DSN or an ODBC connection string; "none" is
// unset), ZorvConfig the configuration file.
//
// In the database the configuration file's keywords are rows of
// TZV_Keyword with source "config" and host "default"; each machine stanza
// is rows with source "machine" and the machine as host (a "type" row
// marks the stanza); the other stanzas are rows of TZV_Stanza. Reading
// gives the configuration and administration texts back in their order, so
// a process loads it as it loads files (ZvConfig::load), with ZORV_DB set
// to the data source.
//
// Every change the store makes (a load and a keyword's change) stamps the
// tables it wrote in TZV_ChangeTime, in the same transaction: one row per
// table with a serial that grows by one and the change's time. A process
// keeps the stamps it read with its configuration; differing stamps tell
// that the database changed since.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zvapi/config/ConfigError.h"
#include "zvapi/config/ZvConfig.h"

class TxObject;

// The master configuration file's path, and that path when the file
// exists (a heap text), else null.
string zorv_cfg_path();
char* get_zorv_cfg();
// The value of a keyword (any case) in a "keyword = value" file as a heap
// text, or null.
char* get_config_value(const char* file, const char* keyword, int flags);
// The database location file ($ZORV_CFGLOC, else /etc/zorv/Zorv_cfgloc),
// and the DSN it names: its first line that is no comment, either
// "ZorvDB = DSN" or the DSN alone (heap text), or null.
extern const char* defcfgloc;
char* get_dsn(const char* file);

// Line helpers of the configuration files: the next line without its line
// end (a buffer the reader keeps until the next call; null at the end),
// comment lines ('#' after blanks), blank lines, and lowering in place.
char* zv_getline(FILE* f);
int ckcommentln(const char* line);
int blankline(const char* line);
char* lower_case(char* text);

namespace ConfigDatabase {

// Results of the database operations.
enum Result {
    OK = 0,
    NO_LIBRARY = -10,   // the ODBC driver manager cannot be loaded
    NO_DSN = -11,       // no ZorvDB in the master configuration file
    NO_DATABASE = -2,   // no connection
    CONFIG_ERRORS = -3, // the configuration data has errors
    DB_FAILED = -4,     // a statement failed
    UNKNOWN_HOST = -6,  // a change names a machine the database does not hold
};

// The ZorvDB of the master configuration file ("" when unset or "none").
string master_dsn();

// Opens the process's pool on the data source (the ODBC driver manager
// loaded first): true with at least one connection.
bool open_pool(const string& dsn, int min, int max, string* why = nullptr);

// Replaces the database's configuration by the files (the first is the
// configuration file; later ones add or replace keywords; the
// administration file is the last ADMIN_FILE given), checked first as the
// configuration a process would read back. Errors are appended to errs.
Result store(TxObject& tx, const std::vector<string>& files, ConfigErrors& errs);
// The configuration as texts; false with `why` when it cannot be read or
// the database holds none.
bool read(TxObject& tx, const string& dsn, ConfigSource& src, string& why);
// The change stamps of the tables (TZV_ChangeTime), in table order; false
// when the database keeps none (a database stored before stamps were kept)
// or they cannot be read.
bool read_stamps(TxObject& tx, std::vector<ConfigTableStamp>& stamps);
// A master configuration file's modification time in microseconds, -1 when
// there is no such file.
int64_t file_mtime(const string& path);
// Display and change of one keyword for one host ("default": the default
// machine and the configuration file): the value, "NULL", or
// "#default#value" for a machine that takes the default's.
Result value_of(TxObject& tx, const string& host, const string& keyword, string& value);
// Sets the value; the new configuration is checked before it is kept.
Result change(TxObject& tx, const string& host, const string& keyword, const string& value, ConfigErrors& errs);

// The source of a reread: a configuration that came from the database is
// read from it again (true, `src` replaced; false with the fault in errs);
// one from files or texts is left as it is.
bool reread_source(const ZvConfig& current, ConfigSource& src, ConfigErrors* errs);
// Reads the configuration from the database and puts it in force.
bool load(const string& dsn, ConfigErrors* errs = nullptr);

}  // namespace ConfigDatabase
