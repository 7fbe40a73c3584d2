#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "commands/lib/Clusters.h"
#include "zvapi/config/ZvConfig.h"

namespace {

std::vector<std::string> names(const SimpleVector<string>& v) {
    std::vector<std::string> r;
    for (int i = 0; i < v.size(); ++i) r.push_back(v[i].c_str());
    return r;
}

}  // namespace

TEST(Clusters, EachNameOnceInOrder) {
    std::vector<char*> w = {const_cast<char*>(" east "), const_cast<char*>("west"), const_cast<char*>("east"),
                            const_cast<char*>("-l"), const_cast<char*>("north"), nullptr};
    char** cursor = w.data();
    SimpleVector<string> list(0, 5);
    GetClusters(&cursor, nullptr, list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"east", "west"}));
    EXPECT_EQ(cursor, w.data() + 3);

    // Outside a multicluster configuration "all" adds nothing.
    std::vector<char*> all = {const_cast<char*>("all"), const_cast<char*>("all"), const_cast<char*>("south"),
                              nullptr};
    cursor = all.data();
    GetClusters(&cursor, nullptr, list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"east", "west", "south"}));
}

TEST(Clusters, AnyEndsTheCommand) {
    std::vector<char*> w = {const_cast<char*>("east"), const_cast<char*>("any"), nullptr};
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
            char** cursor = w.data();
            SimpleVector<string> list(0, 5);
            GetClusters(&cursor, nullptr, list);
        },
        testing::ExitedWithCode(1), "The reserved word \"any\" is not a valid value for -X for this command.");
}

namespace {

// A configuration built from texts, not put in force.
ZvConfig* config_of(const std::string& admin) {
    ConfigSource src;
    src.config_text = "LOG = /tmp\n";
    src.admin_text = admin;
    ConfigErrors errs;
    ZvConfig* c = ZvConfig::build(src, errs);
    for (const auto& e : errs) ADD_FAILURE() << e.text().c_str();
    return c;
}

}  // namespace

TEST(Clusters, AllInAMulticluster) {
    ZvConfig* multi = config_of(
        "west: type = cluster\n    inbound_hosts = w1\n    outbound_hosts = w2\n"
        "east: type = cluster\n    local = true\n"
        "north: type = cluster\n    inbound_hosts = n1\n"
        "south: type = cluster\n    inbound_hosts = s1 s2\n    outbound_hosts = s3\n");
    ASSERT_NE(multi, nullptr);
    ASSERT_NE(LocalClusterStanza(multi), nullptr);
    EXPECT_EQ(std::string(LocalClusterStanza(multi)->name().c_str()), "east");

    // "all", "all" and the local cluster's name add each name once.
    std::vector<char*> w = {const_cast<char*>("all"), const_cast<char*>("all"), const_cast<char*>("east"),
                            const_cast<char*>("other"), nullptr};
    char** cursor = w.data();
    SimpleVector<string> list(0, 5);
    GetClusters(&cursor, multi, list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"east", "west", "south", "other"}));
    multi->rel_ref();

    // Cluster stanzas without a local one: no multicluster.
    ZvConfig* plain = config_of("west: type = cluster\n    inbound_hosts = w1\n    outbound_hosts = w2\n");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(LocalClusterStanza(plain), nullptr);
    std::vector<char*> a = {const_cast<char*>("all"), nullptr};
    cursor = a.data();
    SimpleVector<string> none(0, 5);
    GetClusters(&cursor, plain, none);
    EXPECT_EQ(none.size(), 0);
    plain->rel_ref();
}
