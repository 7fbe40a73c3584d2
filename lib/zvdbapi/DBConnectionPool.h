// The configuration database's connections: opened when the pool starts,
// handed out one at a time (TxObject) and taken back.
//
// The data source is a DSN name ("zorvdb") or an ODBC connection string
// ("DRIVER=SQLite3;Database=/var/zorv/config.db"), as the master
// configuration file's ZorvDB gives it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class DBConnectionPool {
public:
    // Opens `min` connections (at most `max` are kept); user and password
    // may be null. Answers the number opened; the pool is the process's one.
    // The other arguments are kept for callers that pass them.
    static int init(const char* dsn, const char* user, const char* password, const char* options, int min, int max,
                    const char* schema, const char* trace);
    static DBConnectionPool* Instance();
    // Closes every connection and frees the environment.
    static void terminate();

    int availableCount();
    // A connection handle (SQLHDBC) or null; give it back with release.
    void* take();
    void release(void* dbc, bool broken);
    const std::string& dsn() const { return dsn_; }
    const std::string& error() const { return error_; }

private:
    DBConnectionPool() = default;
    void* open_one();

    std::mutex lock_;
    void* env_ = nullptr;
    std::string dsn_, user_, password_;
    int max_ = 1;
    std::vector<void*> free_;
    int out_ = 0;
    std::string error_;
};

// The diagnostic text of an ODBC handle.
std::string odbc_diagnostic(short type, void* handle);
