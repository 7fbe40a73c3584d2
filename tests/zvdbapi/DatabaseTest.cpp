// The database layer on a fresh SQLite database through the ODBC driver
// manager: connections, prepared statements with bound values, commit and
// rollback, and the driver manager loaded by its full path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/DBObj.h"
#include "zvdbapi/TxObject.h"

namespace {

class Database : public testing::Test {
protected:
    void SetUp() override {
        if (!DBLibrary::init("libodbc.so")) GTEST_SKIP() << "no ODBC driver manager: " << DBLibrary::error();
        dsn_ = "DRIVER=SQLite3;Database=" + dir_.path() + "/config.db";
        ASSERT_EQ(DBConnectionPool::init(dsn_.c_str(), nullptr, nullptr, nullptr, 1, 2, nullptr, nullptr), 1)
            << DBConnectionPool::Instance()->error();
    }
    void TearDown() override { DBConnectionPool::terminate(); }
    coretest::ScratchDir dir_{"zvdbapi"};
    std::string dsn_;
};

TEST_F(Database, ValuesTravelAsParametersAndCommitOrRollBack) {
    TxObject tx(DBConnectionPool::Instance());
    ASSERT_NE(tx.connection(), nullptr);
    // No table yet: no configuration data.
    TZV_Cluster probe;
    probe.columns = column_selection(ColumnSet().set(0));
    EXPECT_EQ(probe.getSelectStatement(false), "SELECT cluster_id FROM TZV_Cluster");
    EXPECT_EQ(tx.query(probe, nullptr, false), -1);
    ASSERT_EQ(tx.execute(TZV_Keyword::createStatement(), {}), 0) << tx.error();
    ASSERT_EQ(tx.execute(TZV_Cluster::createStatement(), {}), 0) << tx.error();
    EXPECT_EQ(tx.query(probe, nullptr, false), 1);

    ASSERT_EQ(tx.setAutoCommit(false), 0);
    TZV_Keyword k;
    k.seq = 1;
    k.source = "config";
    k.host = "default";
    k.keyword = "LOG";
    // A value that would end a statement text is only a value.
    k.value = "x'); DROP TABLE TZV_Keyword; --";
    ASSERT_EQ(tx.insert(k), 0) << tx.error();
    TZV_Cluster c;
    c.config_file = "/etc/zorv/Zorv_config";
    ASSERT_EQ(tx.insert(c), 0) << tx.error();
    ASSERT_EQ(tx.commit(), 0);

    std::vector<TxObject::Row> rows;
    ASSERT_EQ(tx.execute("SELECT keyword, value FROM TZV_Keyword WHERE host = ?", {"default"}, &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], k.value);
    EXPECT_EQ(tx.query(probe, nullptr, false), 0);

    // Not committed: gone.
    k.keyword = "SPOOL";
    ASSERT_EQ(tx.insert(k), 0);
    ASSERT_EQ(tx.rollback(), 0);
    rows.clear();
    ASSERT_EQ(tx.execute("SELECT keyword FROM TZV_Keyword WHERE keyword = ?", {"SPOOL"}, &rows), 0);
    EXPECT_TRUE(rows.empty());
    rows.clear();
    ASSERT_EQ(tx.execute("SELECT value FROM TZV_Keyword WHERE keyword = ?", {"NOPE"}, &rows), 0);
    EXPECT_TRUE(rows.empty());
    // A broken statement is an error, not an empty answer.
    EXPECT_EQ(tx.execute("SELECT nothing FROM nowhere", {}, &rows), -1);
    EXPECT_FALSE(tx.error().empty());
}

TEST_F(Database, PoolHandsOutItsConnections) {
    DBConnectionPool* p = DBConnectionPool::Instance();
    EXPECT_EQ(p->availableCount(), 1);
    {
        TxObject a(p), b(p);
        EXPECT_NE(a.connection(), nullptr);
        EXPECT_NE(b.connection(), nullptr);  // opened up to the pool's most
        TxObject c(p);
        EXPECT_EQ(c.connection(), nullptr);
        EXPECT_EQ(c.execute("SELECT 1", {}), -1);
    }
    EXPECT_EQ(p->availableCount(), 2);
}

TEST(DatabaseLibrary, LoadsByFullPathOnly) {
    EXPECT_EQ(DBLibrary::full_path("libodbc.so").front(), '/');
    EXPECT_EQ(DBLibrary::full_path("/opt/odbc/libodbc.so.2"), "/opt/odbc/libodbc.so.2");
    // A name is never looked up in the loader's path: a library that is
    // only in the current directory is not found.
    DBLibrary::release();
    EXPECT_FALSE(DBLibrary::init("libnot-an-odbc.so"));
    EXPECT_FALSE(DBLibrary::loaded());
    // No pool without the driver manager.
    EXPECT_EQ(DBConnectionPool::init("DRIVER=SQLite3;Database=/nonexistent/x.db", nullptr, nullptr, nullptr, 1, 1,
                                     nullptr, nullptr),
              0);
    DBConnectionPool::terminate();
}

TEST_F(Database, UnreachableDatabaseGivesNoConnection) {
    DBConnectionPool::terminate();
    EXPECT_EQ(DBConnectionPool::init("DRIVER=SQLite3;Database=/nonexistent/dir/x.db", nullptr, nullptr, nullptr, 1, 1,
                                     nullptr, nullptr),
              0);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 0);
}

}  // namespace
