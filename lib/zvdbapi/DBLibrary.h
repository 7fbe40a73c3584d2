// The ODBC driver manager, loaded at run time. init takes a library name
// ("libodbc.so") and loads it from the configured library directory by its
// full path (a path with a '/' is taken as it is), never through the
// loader's search path; the entry points the database layer calls are
// looked up once.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdarg>
#include <cstdint>
#include <string>

struct OdbcCalls {
    decltype(&::SQLAllocHandle) AllocHandle = nullptr;
    decltype(&::SQLFreeHandle) FreeHandle = nullptr;
    decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
    decltype(&::SQLSetConnectAttr) SetConnectAttr = nullptr;
    decltype(&::SQLDriverConnect) DriverConnect = nullptr;
    decltype(&::SQLDisconnect) Disconnect = nullptr;
    decltype(&::SQLPrepare) Prepare = nullptr;
    decltype(&::SQLBindParameter) BindParameter = nullptr;
    decltype(&::SQLExecute) Execute = nullptr;
    decltype(&::SQLNumResultCols) NumResultCols = nullptr;
    decltype(&::SQLFetch) Fetch = nullptr;
    decltype(&::SQLGetData) GetData = nullptr;
    decltype(&::SQLEndTran) EndTran = nullptr;
    decltype(&::SQLGetDiagRec) GetDiagRec = nullptr;
};

class DBLibrary {
public:
    // Loads the driver manager; false when it cannot be loaded or lacks an
    // entry point (the reason in error()).
    static bool init(const char* name);
    // Unloads it (no connection may be open).
    static void release();
    static bool loaded();
    // The entry points (valid while loaded).
    static const OdbcCalls& odbc();
    // The full path init loads for a name.
    static std::string full_path(const char* name);
    static const std::string& error();
};

// The database layer's trace: dbtrace_config(1) turns it on, and
// dbtrace_register names the function that prints it (the command's log).
using DBTraceFunction = void (*)(uint64_t flags, const char* fmt, va_list ap);
void dbtrace_config(int on);
void dbtrace_register(DBTraceFunction f);
void dbtrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
