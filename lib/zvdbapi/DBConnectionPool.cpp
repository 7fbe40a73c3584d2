/*
 * Lends ODBC connections from one pool per process. init creates the pool and opens the first
 * connections, take lends an idle one or opens another, and release puts it back or closes it.
 * pool_lock guards the pool pointer, and the pool's lock_ guards its lists, counts and error text;
 * init needs both and takes pool_lock first.
 */
#include "zvdbapi/DBConnectionPool.h"

#include "zvdbapi/DBLibrary.h"

namespace {
DBConnectionPool* the_pool = nullptr;
std::mutex pool_lock;

// SQL_SUCCESS_WITH_INFO is a success that carries a warning.
bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// A connection string of the data source: a string with '=' is one already.
std::string connection_string(const std::string& dsn, const std::string& user, const std::string& password) {
    // "pay" with user "u" becomes "DSN=pay;UID=u"; a string such as "DRIVER=x" is kept and still
    // gets the user and password appended.
    std::string s = dsn.find('=') != std::string::npos ? dsn : "DSN=" + dsn;
    if (!user.empty()) s += ";UID=" + user;
    if (!password.empty()) s += ";PWD=" + password;
    return s;
}
}  // namespace

std::string odbc_diagnostic(short type, void* handle) {
    if (!DBLibrary::loaded() || !handle) return "no database handle";
    SQLCHAR state[6] = {0}, text[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    // Asks for record 1 only, so further diagnostics on the handle are not reported.
    if (ok(DBLibrary::odbc().GetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len)))
        return std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
    return "unknown database error";
}

int DBConnectionPool::init(const char* dsn, const char* user, const char* password, const char*, int min, int max,
                           const char*, const char*) {
    std::lock_guard<std::mutex> g(pool_lock);
    if (!the_pool) the_pool = new DBConnectionPool();
    DBConnectionPool& p = *the_pool;
    std::lock_guard<std::mutex> pg(p.lock_);
    p.error_.clear();
    if (!DBLibrary::loaded()) {
        p.error_ = "the ODBC driver manager is not loaded";
        return 0;
    }
    const OdbcCalls& o = DBLibrary::odbc();
    // A repeated call keeps the environment and only replaces the settings.
    if (!p.env_) {
        SQLHENV env = nullptr;
        if (!ok(o.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
            p.error_ = "cannot allocate an ODBC environment";
            return 0;
        }
        // ODBC requires the version to be set before a connection handle is allocated on the
        // environment.
        o.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        p.env_ = env;
    }
    p.dsn_ = dsn ? dsn : "";
    p.user_ = user ? user : "";
    p.password_ = password ? password : "";
    p.max_ = max > 0 ? max : 1;
    // Brings min into 1..max_: min 5 with max 3 opens 3, and min 0 opens 1.
    if (min < 1) min = 1;
    if (min > p.max_) min = p.max_;
    // Lent connections count towards min. A failed open ends the loop, and the answer is then the
    // number of idle connections so far.
    while (static_cast<int>(p.free_.size()) + p.out_ < min) {
        void* c = p.open_one();
        if (!c) break;
        p.free_.push_back(c);
    }
    return static_cast<int>(p.free_.size());
}

// The caller holds lock_ and must record the result in free_ or out_, as it is not counted here.
void* DBConnectionPool::open_one() {
    const OdbcCalls& o = DBLibrary::odbc();
    SQLHDBC dbc = nullptr;
    if (!ok(o.AllocHandle(SQL_HANDLE_DBC, env_, &dbc))) {
        error_ = "cannot allocate an ODBC connection";
        return nullptr;
    }
    std::string cs = connection_string(dsn_, user_, password_);
    SQLCHAR out[1024];
    SQLSMALLINT outlen = 0;
    SQLRETURN r = o.DriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, out, sizeof out,
                                  &outlen, SQL_DRIVER_NOPROMPT);
    if (!ok(r)) {
        // Read before the handle is freed, since its diagnostic records go with it.
        error_ = odbc_diagnostic(SQL_HANDLE_DBC, dbc);
        dbtrace("DBConnectionPool: cannot connect to %s: %s\n", dsn_.c_str(), error_.c_str());
        o.FreeHandle(SQL_HANDLE_DBC, dbc);
        return nullptr;
    }
    return dbc;
}

DBConnectionPool* DBConnectionPool::Instance() {
    std::lock_guard<std::mutex> g(pool_lock);
    return the_pool;
}

void DBConnectionPool::terminate() {
    std::lock_guard<std::mutex> g(pool_lock);
    if (!the_pool) return;
    DBConnectionPool* p = the_pool;
    the_pool = nullptr;
    if (DBLibrary::loaded()) {
        const OdbcCalls& o = DBLibrary::odbc();
        // Connections go before the environment, which ODBC does not free while connections are
        // allocated on it.
        for (void* c : p->free_) {
            o.Disconnect(c);
            o.FreeHandle(SQL_HANDLE_DBC, c);
        }
        if (p->env_) o.FreeHandle(SQL_HANDLE_ENV, p->env_);
    }
    delete p;
}

int DBConnectionPool::availableCount() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(free_.size());
}

void* DBConnectionPool::take() {
    std::lock_guard<std::mutex> g(lock_);
    void* c = nullptr;
    if (!free_.empty()) {
        // The connection returned last is lent first.
        c = free_.back();
        free_.pop_back();
    } else if (out_ < max_ && env_) {
        c = open_one();
    }
    if (c) ++out_;
    return c;
}

void DBConnectionPool::release(void* dbc, bool broken) {
    if (!dbc) return;
    std::lock_guard<std::mutex> g(lock_);
    // Broken connections leave the count as well, so take may open a replacement.
    --out_;
    if (broken || !DBLibrary::loaded()) {
        if (DBLibrary::loaded()) {
            DBLibrary::odbc().Disconnect(dbc);
            DBLibrary::odbc().FreeHandle(SQL_HANDLE_DBC, dbc);
        }
        return;
    }
    free_.push_back(dbc);
}
