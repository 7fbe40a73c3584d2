// A configuration kept in the configuration database (a fresh SQLite
// database per test): stored from the sample files, read back and put in
// force as a process starts and rereads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvConfigStats.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/TxObject.h"

#ifndef ZORV_SOURCE_DIR
#define ZORV_SOURCE_DIR "."
#endif

namespace {

// Long enough for a file's modification time to differ.
void sleep_for_mtime() { usleep(20000); }

class ConfigInDatabase : public testing::Test {
protected:
    void SetUp() override {
        if (!DBLibrary::init("libodbc.so")) GTEST_SKIP() << "no ODBC driver manager";
        dsn_ = "DRIVER=SQLite3;Database=" + dir_.path() + "/config.db";
        master_ = dir_.path() + "/Zorv.cfg";
        std::ofstream(master_) << "ZorvUserid = zorv\nZorvDB = " << dsn_ << "\n";
        setenv("ZORV_MASTER_CONFIG", master_.c_str(), 1);
        unsetenv("ZORV_CONFIG");
        ASSERT_TRUE(ConfigDatabase::open_pool(string(dsn_.c_str()), 1, 1));
    }
    void TearDown() override {
        DBConnectionPool::terminate();
        unsetenv("ZORV_MASTER_CONFIG");
    }
    ConfigDatabase::Result store(const std::string& file) {
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors errs;
        auto rc = ConfigDatabase::store(tx, {string(file.c_str())}, errs);
        for (const ConfigError& e : errs) errors_ += e.text().str() + "\n";
        return rc;
    }
    coretest::ScratchDir dir_{"configdb"};
    std::string dsn_, master_, errors_;
};

TEST_F(ConfigInDatabase, StoredSampleLoadsAsTheFilesDo) {
    ASSERT_EQ(store(std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config"), ConfigDatabase::OK) << errors_;
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load_default(&errs)) << (errs.empty() ? "" : errs.front().text().c_str());
    ConfigRef c = ZvConfig::current();
    EXPECT_EQ(ZvConfig::source_flags() & 0x1, 0x1);
    EXPECT_EQ(c->cluster().get_string("ZORV_DB"), string(dsn_.c_str()));
    EXPECT_EQ(c->cluster().get_int("MAX_TOP_DOGS"), 2);
    EXPECT_EQ(c->cluster().get_string("SCHEDULER_TYPE"), "BACKFILL");
    std::vector<string> machines = c->machine_list();
    EXPECT_EQ(machines, (std::vector<string>{"cm1", "node1", "node2", "node3", "node4"}));
    const ZvStanza* node4 = c->stanza("node4", STANZA_MACHINE);
    ASSERT_NE(node4, nullptr);
    EXPECT_EQ(node4->get_int("max_starters"), 8);
    EXPECT_EQ(c->stanza("node1", STANZA_MACHINE)->get_int("max_starters"), 4);  // the default stanza's
    EXPECT_NE(c->stanza("urgent", STANZA_CLASS), nullptr);
    EXPECT_NE(c->stanza("node1-eth0", STANZA_ADAPTER), nullptr);

    // A change in the database is seen by the next reread.
    {
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors e;
        ASSERT_EQ(ConfigDatabase::change(tx, "node4", "max_starters", "3", e), ConfigDatabase::OK);
        ASSERT_EQ(ConfigDatabase::change(tx, "default", "max_top_dogs", "7", e), ConfigDatabase::OK);
        string v;
        ASSERT_EQ(ConfigDatabase::value_of(tx, "node2", "feature", v), ConfigDatabase::OK);
        EXPECT_EQ(v, "fast");
        ASSERT_EQ(ConfigDatabase::value_of(tx, "node2", "max_starters", v), ConfigDatabase::OK);
        EXPECT_EQ(v, "#default#4");
    }
    ASSERT_TRUE(ZvConfig::reread());
    c = ZvConfig::current();
    EXPECT_EQ(c->stanza("node4", STANZA_MACHINE)->get_int("max_starters"), 3);
    EXPECT_EQ(c->cluster().get_int("MAX_TOP_DOGS"), 7);
}

TEST_F(ConfigInDatabase, NothingStoredOrBrokenFilesAreRefused) {
    ConfigErrors errs;
    // An empty database: no configuration, the one in force stays.
    EXPECT_FALSE(ConfigDatabase::load(string(dsn_.c_str()), &errs));
    std::ofstream(dir_.path() + "/bad") << "MAX_TOP_DOGS = many\n";
    EXPECT_EQ(store(dir_.path() + "/bad"), ConfigDatabase::CONFIG_ERRORS);
    EXPECT_NE(errors_.find("MAX_TOP_DOGS"), std::string::npos) << errors_;
    // ZorvDB none: the files.
    std::ofstream(master_) << "ZorvDB = none\n";
    EXPECT_EQ(ConfigDatabase::master_dsn(), "");
    setenv("ZORV_CONFIG", (std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config").c_str(), 1);
    EXPECT_TRUE(ZvConfig::load_default(&errs));
    unsetenv("ZORV_CONFIG");
    EXPECT_EQ(ZvConfig::source_flags() & 0x1, 0);
}

// Every change of the store stamps what it wrote; the statistics kept from
// a load compare equal to the database until it changes, and a changed or
// replaced master configuration file is seen too.
TEST_F(ConfigInDatabase, ChangeStampsTellTheStatisticsThatTheDatabaseChanged) {
    ASSERT_EQ(store(std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config"), ConfigDatabase::OK) << errors_;
    ASSERT_TRUE(ZvConfig::load_default());
    Ref<ZvConfigDBTimes> loaded(ZvConfig::getDBTimes(), "test");
    ASSERT_TRUE(loaded);
    std::vector<std::string> names;
    for (const ConfigTableStamp& t : loaded->tables) {
        names.push_back(t.table);
        EXPECT_EQ(t.serial, 1) << t.table;
        EXPECT_GT(t.changed, 0) << t.table;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"TZV_Cluster", "TZV_Keyword", "TZV_Stanza"}));
    ZvConfigStats* stats = ZvConfig::configStats();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->display_ref(), 1);
    EXPECT_EQ(stats->changedSince(*loaded), 0);
    EXPECT_EQ(stats->isMasterFileChanged(), 0);
    EXPECT_EQ(stats->generation, ZvConfig::current()->generation());

    auto change = [&](const char* host, const char* key, const char* value) {
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors e;
        return ConfigDatabase::change(tx, host, key, value, e);
    };
    // Two changes at once: each its own serial; a refused change stamps
    // nothing.
    ASSERT_EQ(change("default", "max_top_dogs", "7"), ConfigDatabase::OK);
    ASSERT_EQ(change("node4", "max_starters", "3"), ConfigDatabase::OK);
    EXPECT_NE(change("default", "max_top_dogs", "many"), ConfigDatabase::OK);
    Ref<ZvConfigDBTimes> now(ZvConfig::getDBTimes(), "test");
    ASSERT_TRUE(now);
    ASSERT_EQ(now->tables.size(), 3u);
    EXPECT_EQ(now->tables[1].serial, 3);
    EXPECT_GT(now->tables[1].changed, loaded->tables[1].changed);
    EXPECT_EQ(now->tables[0], loaded->tables[0]);
    EXPECT_NE(stats->changedSince(*now), 0);

    // A stamp missing, or one more: changed as well.
    ZvConfigDBTimes fewer({loaded->tables[0], loaded->tables[1]});
    EXPECT_NE(stats->changedSince(fewer), 0);

    // The reread keeps the new stamps.
    ASSERT_TRUE(ZvConfig::reread());
    ZvConfigStats* fresh = ZvConfig::configStats();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->changedSince(*now), 0);
    ZvConfigDBTimes more({now->tables[0], now->tables[1], now->tables[2], {"TZV_Other", 1, 1}});
    EXPECT_NE(fresh->changedSince(more), 0);
    EXPECT_GT(fresh->generation, stats->generation);

    // The master configuration file rewritten later, or removed.
    sleep_for_mtime();
    std::ofstream(master_) << "ZorvUserid = zorv\nZorvDB = " << dsn_ << "\n# touched\n";
    EXPECT_NE(fresh->isMasterFileChanged(), 0);
    std::remove(master_.c_str());
    EXPECT_NE(fresh->isMasterFileChanged(), 0);
    stats->rel_ref("ZvConfigStats* ZvConfig::configStats()");
    fresh->rel_ref("ZvConfigStats* ZvConfig::configStats()");
}

// A database stored before stamps were kept, or a configuration from files:
// no change-time object, no statistics.
TEST_F(ConfigInDatabase, NoStampsNoStatistics) {
    ASSERT_EQ(store(std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config"), ConfigDatabase::OK) << errors_;
    {
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_EQ(tx.execute("DROP TABLE TZV_ChangeTime", {}), 0) << tx.error();
    }
    ASSERT_TRUE(ZvConfig::load_default());
    EXPECT_EQ(ZvConfig::getDBTimes(), nullptr);
    EXPECT_EQ(ZvConfig::configStats(), nullptr);
    // The next change stamps it again.
    {
        TxObject tx(DBConnectionPool::Instance());
        tx.setAutoCommit(false);
        ConfigErrors e;
        ASSERT_EQ(ConfigDatabase::change(tx, "default", "max_top_dogs", "5", e), ConfigDatabase::OK);
    }
    Ref<ZvConfigDBTimes> t(ZvConfig::getDBTimes(), "test");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->tables.size(), 1u);
    EXPECT_EQ(t->tables[0].table, "TZV_Keyword");
    EXPECT_EQ(t->tables[0].serial, 1);

    setenv("ZORV_CONFIG", (std::string(ZORV_SOURCE_DIR) + "/etc/Zorv_config").c_str(), 1);
    ASSERT_TRUE(ZvConfig::load_default());
    unsetenv("ZORV_CONFIG");
    EXPECT_EQ(ZvConfig::getDBTimes(), nullptr);
    EXPECT_EQ(ZvConfig::configStats(), nullptr);
}

}  // namespace
