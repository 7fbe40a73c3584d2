#include "zvdbapi/TxObject.h"

#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/DBObj.h"

namespace {
bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }
}  // namespace

TxObject::TxObject(DBConnectionPool* pool) : pool_(pool) {
    if (pool_ && DBLibrary::loaded()) dbc_ = pool_->take();
}

TxObject::~TxObject() {
    if (!dbc_) return;
    if (pending_ && !autocommit_) rollback();
    if (!autocommit_) setAutoCommit(true);
    pool_->release(dbc_, broken_);
}

int TxObject::setAutoCommit(bool on) {
    if (!dbc_) return -1;
    SQLRETURN r = DBLibrary::odbc().SetConnectAttr(
        dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (!ok(r)) {
        error_ = odbc_diagnostic(SQL_HANDLE_DBC, dbc_);
        return -1;
    }
    autocommit_ = on;
    return 0;
}

int TxObject::execute(const std::string& sql, const std::vector<std::string>& params, std::vector<Row>* rows) {
    if (!dbc_) {
        error_ = "no database connection";
        return -1;
    }
    const OdbcCalls& o = DBLibrary::odbc();
    SQLHSTMT st = nullptr;
    if (!ok(o.AllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
        error_ = odbc_diagnostic(SQL_HANDLE_DBC, dbc_);
        broken_ = true;
        return -1;
    }
    struct Free {
        const OdbcCalls& o;
        SQLHSTMT st;
        ~Free() { o.FreeHandle(SQL_HANDLE_STMT, st); }
    } free_stmt{o, st};
    std::string text = sql;
    if (!ok(o.Prepare(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
        error_ = odbc_diagnostic(SQL_HANDLE_STMT, st);
        dbtrace("TxObject: cannot prepare \"%s\": %s\n", sql.c_str(), error_.c_str());
        return -1;
    }
    // The bound buffers live until the statement ran.
    std::vector<std::string> values = params;
    std::vector<SQLLEN> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(values[i].size());
        SQLULEN column = values[i].size() ? values[i].size() : 1;
        if (!ok(o.BindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column,
                                0, values[i].data(), lengths[i], &lengths[i]))) {
            error_ = odbc_diagnostic(SQL_HANDLE_STMT, st);
            return -1;
        }
    }
    SQLRETURN r = o.Execute(st);
    if (!ok(r) && r != SQL_NO_DATA) {
        error_ = odbc_diagnostic(SQL_HANDLE_STMT, st);
        dbtrace("TxObject: \"%s\" failed: %s\n", sql.c_str(), error_.c_str());
        return -1;
    }
    pending_ = true;
    if (!rows) return 0;
    SQLSMALLINT ncols = 0;
    if (!ok(o.NumResultCols(st, &ncols))) ncols = 0;
    while (ncols > 0) {
        r = o.Fetch(st);
        if (r == SQL_NO_DATA) break;
        if (!ok(r)) {
            error_ = odbc_diagnostic(SQL_HANDLE_STMT, st);
            return -1;
        }
        Row row;
        for (SQLSMALLINT c = 1; c <= ncols; ++c) {
            std::string v;
            char buf[1024];
            SQLLEN ind = 0;
            bool null = false;
            for (;;) {
                r = o.GetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
                if (r == SQL_NO_DATA) break;
                if (!ok(r)) {
                    error_ = odbc_diagnostic(SQL_HANDLE_STMT, st);
                    return -1;
                }
                if (ind == SQL_NULL_DATA) {
                    null = true;
                    break;
                }
                size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1
                                                                                            : static_cast<size_t>(ind);
                v.append(buf, got);
                if (r == SQL_SUCCESS) break;
            }
            row.push_back(null ? std::string("NULL") : v);
        }
        rows->push_back(std::move(row));
    }
    return 0;
}

int TxObject::query(DBObj& obj, const char*, bool) {
    std::vector<Row> rows;
    if (execute(obj.getSelectStatement(false), {}, &rows) != 0) return -1;
    if (rows.empty()) return 1;
    obj.fromRow(rows.front());
    return 0;
}

int TxObject::insert(const DBObj& obj) { return execute(obj.getInsertStatement(), obj.insertValues()); }

int TxObject::commit() {
    if (!dbc_) return -1;
    if (!ok(DBLibrary::odbc().EndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT))) {
        error_ = odbc_diagnostic(SQL_HANDLE_DBC, dbc_);
        return -1;
    }
    pending_ = false;
    return 0;
}

int TxObject::rollback() {
    if (!dbc_) return -1;
    pending_ = false;
    return ok(DBLibrary::odbc().EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK)) ? 0 : -1;
}
