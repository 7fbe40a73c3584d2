#include "zvdbapi/DBObj.h"

#include <cstdlib>

uint64_t column_selection(const ColumnSet& s) {
    uint64_t v = 0;
    for (int i = 0; i < 64; ++i)
        if (s.test(static_cast<size_t>(i))) v |= uint64_t{1} << i;
    return v;
}

namespace {
// "a, b" of the selected columns of a table's column names.
std::string selected(uint64_t columns, std::initializer_list<const char*> names) {
    std::string out;
    int i = 0;
    for (const char* n : names) {
        if (columns & (uint64_t{1} << i)) out += (out.empty() ? "" : ", ") + std::string(n);
        ++i;
    }
    return out.empty() ? std::string(*names.begin()) : out;
}
}  // namespace

const char* TZV_Cluster::createStatement() {
    return "CREATE TABLE IF NOT EXISTS TZV_Cluster (cluster_id INTEGER PRIMARY KEY, config_file TEXT, admin_file TEXT)";
}
std::string TZV_Cluster::getDeleteStatement(bool) const { return "DELETE FROM TZV_Cluster"; }
std::string TZV_Cluster::getInsertStatement() const {
    return "INSERT INTO TZV_Cluster (cluster_id, config_file, admin_file) VALUES (?, ?, ?)";
}
std::string TZV_Cluster::getSelectStatement(bool) const {
    return "SELECT " + selected(columns, {"cluster_id", "config_file", "admin_file"}) + " FROM TZV_Cluster";
}
std::vector<std::string> TZV_Cluster::insertValues() const {
    return {std::to_string(cluster_id), config_file, admin_file};
}
void TZV_Cluster::fromRow(const std::vector<std::string>& row) {
    if (!row.empty()) cluster_id = std::atoll(row[0].c_str());
}

const char* TZV_Keyword::createStatement() {
    return "CREATE TABLE IF NOT EXISTS TZV_Keyword (seq INTEGER, source TEXT, host TEXT, keyword TEXT, value TEXT)";
}
std::string TZV_Keyword::getDeleteStatement(bool) const { return "DELETE FROM TZV_Keyword"; }
std::string TZV_Keyword::getInsertStatement() const {
    return "INSERT INTO TZV_Keyword (seq, source, host, keyword, value) VALUES (?, ?, ?, ?, ?)";
}
std::string TZV_Keyword::getSelectStatement(bool) const {
    return "SELECT seq, source, host, keyword, value FROM TZV_Keyword ORDER BY seq";
}
std::vector<std::string> TZV_Keyword::insertValues() const {
    return {std::to_string(seq), source, host, keyword, value};
}

const char* TZV_Stanza::createStatement() {
    return "CREATE TABLE IF NOT EXISTS TZV_Stanza (seq INTEGER, label TEXT, type TEXT, sub TEXT, keyword TEXT, "
           "value TEXT)";
}
std::string TZV_Stanza::getDeleteStatement(bool) const { return "DELETE FROM TZV_Stanza"; }
std::string TZV_Stanza::getInsertStatement() const {
    return "INSERT INTO TZV_Stanza (seq, label, type, sub, keyword, value) VALUES (?, ?, ?, ?, ?, ?)";
}
std::string TZV_Stanza::getSelectStatement(bool) const {
    return "SELECT seq, label, type, sub, keyword, value FROM TZV_Stanza ORDER BY seq";
}
std::vector<std::string> TZV_Stanza::insertValues() const {
    return {std::to_string(seq), label, type, sub, keyword, value};
}

const char* TZV_ChangeTime::createStatement() {
    return "CREATE TABLE IF NOT EXISTS TZV_ChangeTime (table_name TEXT PRIMARY KEY, serial INTEGER, changed INTEGER)";
}
std::string TZV_ChangeTime::getSelectStatement(bool) const {
    return "SELECT table_name, serial, changed FROM TZV_ChangeTime ORDER BY table_name";
}
const char* TZV_ChangeTime::deleteOneStatement() { return "DELETE FROM TZV_ChangeTime WHERE table_name = ?"; }
std::string TZV_ChangeTime::getInsertStatement() const {
    return "INSERT INTO TZV_ChangeTime (table_name, serial, changed) VALUES (?, ?, ?)";
}
