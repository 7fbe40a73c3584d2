// Table objects of the configuration database. Each builds the statement
// texts of its table from fixed names only; every value travels as a
// bound parameter of a prepared statement.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

class Obj {
public:
    virtual ~Obj() {}
};

class DBObj : public Obj {
public:
    ~DBObj() override {}
    virtual const char* typeinfo() const { return "DBObj"; }
    // Statement texts ("" when the object builds none).
    virtual std::string getDeleteStatement(bool) const { return std::string(); }
    virtual std::string getInsertStatement() const { return std::string(); }
    virtual std::string getUpdateStatement(bool) const { return std::string(); }
    virtual std::string getSelectStatement(bool) const { return std::string(); }
    // The values bound to the insert statement's markers, in order.
    virtual std::vector<std::string> insertValues() const { return {}; }
    // Takes one row of the select statement.
    virtual void fromRow(const std::vector<std::string>&) {}

    // The columns a select reads (bit i: column i).
    uint64_t columns = ~uint64_t{0};
};

// A set of up to 1024 columns, of which a table object takes the first 64.
using ColumnSet = std::bitset<1024>;
uint64_t column_selection(const ColumnSet& s);

// The cluster: one row once the database holds a configuration.
class TZV_Cluster : public DBObj {
public:
    const char* typeinfo() const override { return "TZV_Cluster"; }
    std::string getDeleteStatement(bool) const override;
    std::string getInsertStatement() const override;
    std::string getSelectStatement(bool) const override;
    std::vector<std::string> insertValues() const override;
    void fromRow(const std::vector<std::string>& row) override;
    static const char* createStatement();

    long long cluster_id = 1;
    std::string config_file;
    std::string admin_file;
};

// One keyword value: of the configuration file (source "config", host
// "default") or of a machine stanza (source "machine", host the machine or
// "default" for the default stanza). seq keeps the files' order.
class TZV_Keyword : public DBObj {
public:
    const char* typeinfo() const override { return "TZV_Keyword"; }
    std::string getDeleteStatement(bool) const override;
    std::string getInsertStatement() const override;
    std::string getSelectStatement(bool) const override;
    std::vector<std::string> insertValues() const override;
    static const char* createStatement();

    long long seq = 0;
    std::string source, host, keyword, value;
};

// One keyword of another stanza (class, user, group, adapter, cluster) or
// of a class's user sub-stanza (sub: the user's name).
class TZV_Stanza : public DBObj {
public:
    const char* typeinfo() const override { return "TZV_Stanza"; }
    std::string getDeleteStatement(bool) const override;
    std::string getInsertStatement() const override;
    std::string getSelectStatement(bool) const override;
    std::vector<std::string> insertValues() const override;
    static const char* createStatement();

    long long seq = 0;
    std::string label, type, sub, keyword, value;
};

// The change stamp of one configuration table: every change that the
// configuration store makes to a table adds one to its serial and sets
// changed (microseconds since the epoch), in the change's transaction.
class TZV_ChangeTime : public DBObj {
public:
    const char* typeinfo() const override { return "TZV_ChangeTime"; }
    std::string getSelectStatement(bool) const override;
    static const char* createStatement();
    // The statements that set one table's stamp: the delete of its row
    // (table name), then the insert (table name, serial, changed).
    static const char* deleteOneStatement();
    std::string getInsertStatement() const override;
};
