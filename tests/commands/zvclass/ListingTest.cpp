// zvclass's listings of a class query's answer: the standard table, its
// widening with -W, the long listing, and the constrained-slot notes.
#include <climits>

#include "../lib/CmdTestUtil.h"
#include "commands/lib/CmdMessages.h"
#include "commands/zvclass/Zvclass.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/api/ZvQueryClasses.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

struct Row {
    const char* name;
    int max, free, constraints;
};

// An answer of the central manager in memory, read by the query.
void answer(ZvQueryClasses& q, const std::vector<Row>& rows) {
    NetRecordStream w(XDR_ENCODE);
    Vector<string> names(0, 5);
    Vector<int> max(0, 5), free(0, 5), constraints(0, 5);
    for (const Row& r : rows) {
        names.insert(r.name);
        max.insert(r.max);
        free.insert(r.free);
        constraints.insert(r.constraints);
    }
    int ending = 0;
    ASSERT_TRUE(names.route(w) && max.route(w) && free.route(w) && constraints.route(w) && w.route(ending));
    w.endofrecord(TRUE);
    std::string bytes = w.memory_bytes();
    NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()));
    r.skiprecord();
    ASSERT_EQ(q.readAnswer(r), 1);
}

}  // namespace

class ZvclassListing : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        MyName = "zvclass";
        Verbose = 0;
        W_option = 0;
        Selected_Classes = nullptr;
        classes_with_maxvalue_limited_by_max_starters = new Vector<string>(0, 5);
        classes_with_freevalue_limited_by_max_starters = new Vector<string>(0, 5);
        classes_with_freevalue_limited_by_max_jobs = new Vector<string>(0, 5);
        write("Zorv_config", "ADMIN_FILE = " + dir_ + "/Zorv_admin\n");
        write("Zorv_admin",
              "small: type = class\n    maxjobs = 4\n    max_total_tasks = 8\n    include_users = alice bob\n"
              "    max_resources = ConsumableCpus(2) ConsumableMemory(2048)\n"
              "    user alice {\n        maxjobs = 2\n        maxidle = 1\n    }\n");
        ASSERT_TRUE(ZvConfig::load(string((dir_ + "/Zorv_config").c_str())));
        queryObject = new ZvQueryClasses();
        init_default_disp_recs();
    }
    void TearDown() override {
        delete queryObject;
        queryObject = nullptr;
        delete classes_with_maxvalue_limited_by_max_starters;
        delete classes_with_freevalue_limited_by_max_starters;
        delete classes_with_freevalue_limited_by_max_jobs;
        TempDirTest::TearDown();
    }
    std::string list(const std::vector<Row>& rows) {
        answer(*queryObject, rows);
        int n = 0, err = 0;
        (void)n;
        (void)err;
        CaptureOutput out;
        ZvClassInfo* first = queryObject->count() ? queryObject->nextObj() : nullptr;
        ListClasses(first);
        return out.text();
    }
};

// Rows end with the blank before the (empty) restart column.
TEST_F(ZvclassListing, StandardTable) {
    std::string text = list({{"small", 4, 2, 0},
                             {"data_stage", 1, 0, 0},
                             {"fifteen_chars_x", 3, 3, 0},
                             {"sixteen_chars_xy", 20000, 10000, 0},
                             {"negative", 2, -3, 0}});
    const char* expected =
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n"
        "small                unlimited      unlimited     2     4                       \n"
        "*data_stage          unlimited      unlimited     0     1                       \n"
        "fifteen_chars_x      unlimited      unlimited     3     3                       \n"
        "sixteen_chars_-      unlimited      unlimited 9999+ 9999+                       \n"
        "negative             unlimited      unlimited     0     2                       \n";
    EXPECT_EQ(text, expected);
}

TEST_F(ZvclassListing, WideTableShowsValuesWhole) {
    W_option = 1;
    std::string text = list({{"small", 4, 2, 0}, {"sixteen_chars_xy", 20000, 10000, 0}});
    const char* expected =
        "Name                  MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                     d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "---------------- -------------- -------------- ----- ----- ---------------------\n"
        "small                 unlimited      unlimited     2     4                       \n"
        "sixteen_chars_xy      unlimited      unlimited 10000 20000                       \n";
    EXPECT_EQ(text, expected);
}

TEST_F(ZvclassListing, LongListingOfAClass) {
    Verbose = 1;
    std::string text = list({{"small", 4, -1, 0}});
    for (const char* line : {"=============== Class small ===============\n",
                             "                    Name: small\n",
                             "           Include_Users: alice bob \n",
                             "                 Maxjobs: 4\n",
                             "           Max Resources: ConsumableCpus(2) ConsumableMemory(2.000 kb) \n",
                             "        Wall_clock_limit: unlimited, unlimited\n",
                             "              Free_slots: -1\n",
                             "           Maximum_slots: 4\n",
                             "         Max_total_tasks: 8\n",
                             "              User alice: maxidle(1) maxqueued(-1) maxjobs(2) max_total_tasks(-1)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // No table header, and no scale-across line where it is switched off.
    EXPECT_EQ(text.find("Slots"), std::string::npos);
    EXPECT_EQ(text.find("Allow_Scale_Across"), std::string::npos);
}

TEST_F(ZvclassListing, ConstrainedSlotNotes) {
    const std::string sep = std::string(80, '-') + "\n";
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::vector<const char*> selected;
        std::string notes;
    };
    const Case cases[] = {
        {"one class held by MAX_STARTERS: both notes, singular",
         {{"small", 2, 2, 3}},
         {},
         sep + "\"Maximum Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"
               "\"Free Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"},
        {"two classes at MAXJOBS: plural, in answer order",
         {{"b", 1, 0, 4}, {"a", 1, 0, 4}},
         {},
         sep + "\"Free Slots\" values of the classes \"b\", \"a\" are constrained by the MAXJOBS limit(s).\n"},
        {"no flags: nothing", {{"small", 2, 2, 0}}, {}, ""},
        {"a class list: its order, repeats counted",
         {{"a", 1, 0, 4}, {"b", 1, 0, 4}},
         {"b", "a", "b", "c"},
         sep + "\"Free Slots\" values of the classes \"b\", \"a\", \"b\" are constrained by the MAXJOBS limit(s).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char*> sel;
        for (const char* s : c.selected) sel.push_back(const_cast<char*>(s));
        sel.push_back(nullptr);
        Selected_Classes = c.selected.empty() ? nullptr : sel.data();
        Verbose = 1;  // the notes follow either listing
        std::string text = list(c.rows);
        size_t at = text.find(sep);
        std::string notes = at == std::string::npos ? std::string() : text.substr(at);
        EXPECT_EQ(notes, c.notes);
        Selected_Classes = nullptr;
    }
}

TEST(ZvclassTexts, SmallHelpers) {
    EXPECT_STREQ(RemoveQuotes("\"quoted comment\""), "quoted comment");
    EXPECT_STREQ(RemoveQuotes("\""), "");
    EXPECT_STREQ(RemoveQuotes("plain"), "plain");
    EXPECT_STREQ(RemoveQuotes(nullptr), "");
    char* l = pad_class_user_name("alice", 24);
    EXPECT_STREQ(l, "              User alice");
    free(l);
    l = pad_class_user_name("a_user_name_that_is_long_enough", 24);
    EXPECT_STREQ(l, "User a_user_name_that_is");
    free(l);
    EXPECT_EQ(AbbreviatedTimeFormat(90061), string("1+01:01:01"));
    char* words[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
    EXPECT_STREQ(strings_to_string(words), "a b ");
    EXPECT_STREQ(strings_to_string(nullptr), "");
}
