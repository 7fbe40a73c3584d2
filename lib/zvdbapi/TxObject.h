// One transaction on a connection taken from the pool. Statements are
// prepared and their values bound as parameters; nothing of a value is
// ever put into a statement text. The connection goes back when the object
// ends, rolled back when it was not committed.
#pragma once

#include <string>
#include <vector>

class DBConnectionPool;
class DBObj;

class TxObject {
public:
    using Row = std::vector<std::string>;

    explicit TxObject(DBConnectionPool* pool);
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    // Null when no connection could be taken.
    void* connection() const { return dbc_; }
    int setAutoCommit(bool on);
    // Reads the object's table (its select statement; no condition text is
    // taken): 0 when a row was read into it, 1 when there is none, -1 on an
    // error (a missing table among them).
    int query(DBObj& obj, const char* condition, bool lock);
    // Inserts the object: 0, or -1.
    int insert(const DBObj& obj);
    // Runs one statement with its parameters; a statement with results
    // fills `rows` (null columns as "NULL"). 0, or -1 (error()).
    int execute(const std::string& sql, const std::vector<std::string>& params, std::vector<Row>* rows = nullptr);
    int commit();
    int rollback();
    const std::string& error() const { return error_; }

private:
    DBConnectionPool* pool_;
    void* dbc_ = nullptr;
    bool autocommit_ = true;
    bool pending_ = false;
    bool broken_ = false;
    std::string error_;
};
