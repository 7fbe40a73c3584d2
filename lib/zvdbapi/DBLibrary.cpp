#include "zvdbapi/DBLibrary.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#ifndef ZORV_ODBC_LIBDIR
#define ZORV_ODBC_LIBDIR "/usr/lib/x86_64-linux-gnu"
#endif

namespace {
std::mutex lib_lock;
void* handle = nullptr;
OdbcCalls calls;
std::string last_error;
int trace_on = 0;
DBTraceFunction trace_fn = nullptr;

template <class F>
bool lookup(void* h, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(h, name));
    if (!f) last_error = std::string("missing entry point ") + name;
    return f != nullptr;
}
}  // namespace

std::string DBLibrary::full_path(const char* name) {
    std::string n = name ? name : "";
    if (n.find('/') != std::string::npos) return n;
    // The development link libodbc.so may be absent; the run-time library
    // is libodbc.so.2.
    std::string dir = ZORV_ODBC_LIBDIR;
    return dir + "/" + (n == "libodbc.so" ? std::string("libodbc.so.2") : n);
}

bool DBLibrary::init(const char* name) {
    std::lock_guard<std::mutex> g(lib_lock);
    if (handle) return true;
    std::string path = full_path(name);
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        last_error = e ? e : "cannot load " + path;
        return false;
    }
    OdbcCalls c;
    bool ok = lookup(h, "SQLAllocHandle", c.AllocHandle) && lookup(h, "SQLFreeHandle", c.FreeHandle) &&
              lookup(h, "SQLSetEnvAttr", c.SetEnvAttr) && lookup(h, "SQLSetConnectAttr", c.SetConnectAttr) &&
              lookup(h, "SQLDriverConnect", c.DriverConnect) && lookup(h, "SQLDisconnect", c.Disconnect) &&
              lookup(h, "SQLPrepare", c.Prepare) && lookup(h, "SQLBindParameter", c.BindParameter) &&
              lookup(h, "SQLExecute", c.Execute) && lookup(h, "SQLNumResultCols", c.NumResultCols) &&
              lookup(h, "SQLFetch", c.Fetch) && lookup(h, "SQLGetData", c.GetData) &&
              lookup(h, "SQLEndTran", c.EndTran) && lookup(h, "SQLGetDiagRec", c.GetDiagRec);
    if (!ok) {
        dlclose(h);
        return false;
    }
    calls = c;
    handle = h;
    dbtrace("DBLibrary: loaded %s\n", path.c_str());
    return true;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> g(lib_lock);
    if (!handle) return;
    dlclose(handle);
    handle = nullptr;
    calls = OdbcCalls();
}

bool DBLibrary::loaded() {
    std::lock_guard<std::mutex> g(lib_lock);
    return handle != nullptr;
}

const OdbcCalls& DBLibrary::odbc() { return calls; }
const std::string& DBLibrary::error() { return last_error; }

void dbtrace_config(int on) { trace_on = on; }
void dbtrace_register(DBTraceFunction f) { trace_fn = f; }

void dbtrace(const char* fmt, ...) {
    if (!trace_on || !trace_fn) return;
    va_list ap;
    va_start(ap, fmt);
    trace_fn(0x1000000, fmt, ap);
    va_end(ap);
}
