#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"

namespace {

// A null-terminated argument array over modifiable copies of the words.
class Args {
public:
    Args(std::vector<std::string> words) : store_(std::move(words)) {
        for (auto& w : store_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
        cursor = ptrs_.data();
    }
    char** at(int i) { return ptrs_.data() + i; }
    char** cursor;

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

std::vector<std::string> texts(char** list) {
    std::vector<std::string> v;
    for (char** p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

}  // namespace

TEST(TextLists, StopAtOptionAndCount) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
        int consumed;
    };
    const Case cases[] = {
        {{"-u", "x"}, {}, 0},
        {{"a", "b", "-c", "d"}, {"a", "b"}, 2},
        {{"a"}, {"a"}, 1},
    };
    for (const Case& c : cases) {
        Args a(c.words);
        int count = -1;
        char** l = GetStrings2(&a.cursor, &count);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(texts(l), c.expected);
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
        EXPECT_EQ(a.cursor, a.at(c.consumed));
        FreeTextList(l);
    }
    Args empty({});
    int count = -1;
    EXPECT_EQ(GetStrings2(&empty.cursor, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetHosts(&empty.cursor, 1), nullptr);
}

TEST(TextLists, HostAdjustment) {
    Args a({" Node1.Example.COM. ", "Other"});
    char** cursor = a.cursor;
    char** adjusted = GetHosts(&cursor, 1);
    EXPECT_EQ(texts(adjusted), (std::vector<std::string>{"node1.example.com", "other"}));
    cursor = a.cursor;
    char** typed = GetHosts(&cursor, 0);
    EXPECT_EQ(texts(typed), (std::vector<std::string>{" Node1.Example.COM. ", "Other"}));
    cursor = a.cursor;
    char** flag2 = GetHosts(&cursor, 2);   // only 1 adjusts
    EXPECT_EQ(texts(flag2)[1], "Other");
    cursor = a.cursor;
    int n = 0;
    char** two = GetHosts2(&cursor, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(texts(two)[0], "node1.example.com");
    FreeTextList(adjusted);
    FreeTextList(typed);
    FreeTextList(flag2);
    FreeTextList(two);
}

TEST(TextLists, GrowthBy32) {
    for (int n : {128, 129, 160, 161, 200}) {
        std::vector<std::string> words;
        for (int i = 0; i < n; ++i) words.push_back("host" + std::to_string(i));
        Args a(words);
        int count = 0;
        char** l = GetHosts2(&a.cursor, &count);
        ASSERT_EQ(count, n);
        int capacity = 128;
        while (capacity < n) capacity += 32;
        // Every slot up to the capacity exists; those past the entries are null.
        EXPECT_GE(malloc_usable_size(l), sizeof(char*) * (capacity + 1)) << n;
        for (int i = n; i <= capacity; ++i) EXPECT_EQ(l[i], nullptr) << n << " slot " << i;
        EXPECT_EQ(std::string(l[n - 1]), "host" + std::to_string(n - 1));
        FreeTextList(l);
    }
}

TEST(ProcIds, ConvertForms) {
    struct Case {
        const char* text;
        bool ok;
        int job, step;
        const char* host;   // null: the local host
    };
    const Case cases[] = {
        {"h.12.3", true, 12, 3, "h"},
        {"h.12", true, 12, -1, "h"},
        {"node.example.com.7.0", true, 7, 0, "node.example.com"},
        {"12.3", true, 12, 3, nullptr},
        {"12", true, 12, -1, nullptr},
        {"h.0", false, 0, 0, nullptr},
        {"h.12.x", false, 0, 0, nullptr},
        {"h.-1", false, 0, 0, nullptr},
        {"h.99999999999", false, 0, 0, nullptr},
        {".12.0", false, 0, 0, nullptr},
        {"", false, 0, 0, nullptr},
        {"abc", false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        PROC_ID* id = ConvertToProcId(c.text);
        ASSERT_EQ(id != nullptr, c.ok) << c.text;
        if (!id) continue;
        EXPECT_EQ(id->job, c.job) << c.text;
        EXPECT_EQ(id->step, c.step) << c.text;
        EXPECT_STREQ(id->host, c.host ? c.host : zv_local_hostname()) << c.text;
        std::free(id->host);
    }
    std::string long_host(256, 'a');
    EXPECT_EQ(ConvertToProcId((long_host + ".1.0").c_str()), nullptr);
}

TEST(ProcIds, GetProcs2CutsAtSignAndStopsAtOption) {
    CaptureOutput out;
    Args a({"host.12.0@x", "h.3", "-u", "me"});
    PROC_ID* ids = nullptr;
    int count = -1;
    ASSERT_EQ(GetProcs2(&a.cursor, &ids, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(a.cursor, a.at(2));
    EXPECT_EQ(ids[0].job, 12);
    EXPECT_EQ(ids[0].step, 0);
    EXPECT_STREQ(ids[0].host, "host");
    EXPECT_EQ(ids[1].step, -1);
    EXPECT_EQ(ids[2].job, 0);
    FreeProcIds(ids);

    Args opt({"-u"});
    ASSERT_EQ(GetProcs2(&opt.cursor, &ids, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ids[0].job, 0);
    FreeProcIds(ids);
    EXPECT_EQ(out.text(), "");
}

TEST(ProcIds, InvalidWordIsRefused) {
    MyName = "zvq";
    CaptureOutput out;
    Args a({"h.1", "bogus@x", "h.2"});
    PROC_ID* ids = reinterpret_cast<PROC_ID*>(0x1);
    int count = -1;
    EXPECT_EQ(GetProcs2(&a.cursor, &ids, &count), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(out.text(),
              "zvq: 2512-232 The format of character string specified \"bogus\" is not valid for a "
              "Zorvane job or job step.\n");

    // GetProcs takes every remaining word, options included.
    Args b({"h.1", "-u"});
    EXPECT_EQ(GetProcs(&b.cursor, &ids), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_NE(out.text().find("\"-u\""), std::string::npos);
}

TEST(ProcIds, ArrayGrowsPast128) {
    std::vector<std::string> words;
    for (int i = 1; i <= 300; ++i) words.push_back("h." + std::to_string(i) + "." + std::to_string(i % 3));
    Args a(words);
    PROC_ID* ids = nullptr;
    ASSERT_EQ(GetProcs(&a.cursor, &ids), 1);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ids[i].job, i + 1);
    EXPECT_EQ(ids[300].job, 0);

    char **steps = nullptr, **jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(ns, 300);
    EXPECT_EQ(nj, 0);
    EXPECT_EQ(steps[300], nullptr);
    EXPECT_STREQ(steps[299], "h.300.0");
    EXPECT_EQ(jobs[0], nullptr);
    FreeTextList(steps);
    FreeTextList(jobs);
    FreeProcIds(ids);

    // Both lists grow on their own: 175 jobs (odd numbers) and 175 steps
    // (even numbers), interleaved.
    char h[] = "h";
    std::vector<PROC_ID> mixed;
    for (int i = 1; i <= 350; ++i) mixed.push_back({i, i % 2 ? -1 : i % 5, h});
    mixed.push_back({0, 0, nullptr});
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, mixed.data(), &ns, &nj), 1);
    EXPECT_EQ(nj, 175);
    EXPECT_EQ(ns, 175);
    EXPECT_EQ(TextListCount(jobs), nj);
    EXPECT_EQ(TextListCount(steps), ns);
    EXPECT_STREQ(jobs[0], "h.1");
    EXPECT_STREQ(steps[ns - 1], "h.350.0");
    FreeTextList(steps);
    FreeTextList(jobs);
}

TEST(ProcIds, StepAndJobLists) {
    std::string h256(256, 'x'), h255(255, 'y');
    char h[] = "h";
    PROC_ID ids[] = {
        {12, -1, h}, {12, 3, h}, {5, -2, h}, {-4, 0, h}, {7, 0, nullptr},
        {8, 1, h256.data()}, {9, -1, h255.data()}, {0, 0, nullptr},
    };
    char **steps = nullptr, **jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(texts(steps), (std::vector<std::string>{"h.12.3"}));
    EXPECT_EQ(texts(jobs), (std::vector<std::string>{"h.12", h255 + ".9"}));
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(nj, 2);
    FreeTextList(steps);
    FreeTextList(jobs);

    PROC_ID empty[] = {{0, 0, nullptr}};
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
}

TEST(AsciiCheck, FirstNonAsciiArgument) {
    char prog[] = "zvq", a[] = "-u", b[] = "caf\xc3\xa9", c[] = "x";
    char* argv1[] = {prog, a, c, nullptr};
    char* argv2[] = {prog, a, b, c, nullptr};
    EXPECT_EQ(NLS_CommandLineCheck(3, argv1, "zvq"), 0);
    EXPECT_NE(NLS_CommandLineCheck(4, argv2, "zvq"), 0);
    EXPECT_EQ(NLS_CommandLineCheck(1, argv1, "zvq"), 0);
    EXPECT_EQ(NLS_CommandLineCheck(0, nullptr, "zvq"), 0);
}
