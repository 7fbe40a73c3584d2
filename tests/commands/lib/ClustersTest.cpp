#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "commands/lib/Clusters.h"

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
