// Resource ids: one id per name, the requests' ids follow their names, and
// a resource list finds by id what it finds by name.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/model/machine/ZvResource.h"

namespace {

TEST(ResourceIds, OneIdPerNameAndEachIdNamesItsName) {
    int mem = resource_ids::intern("IdTestMemory");
    int lic = resource_ids::intern("IdTestLicence");
    ASSERT_NE(mem, resource_ids::NONE);
    ASSERT_NE(lic, resource_ids::NONE);
    EXPECT_NE(mem, lic);
    EXPECT_EQ(resource_ids::intern("IdTestMemory"), mem);
    EXPECT_TRUE(resource_ids::names(mem, string("IdTestMemory")));
    EXPECT_FALSE(resource_ids::names(mem, string("IdTestLicence")));
    EXPECT_FALSE(resource_ids::names(mem, string("IdTestMemor"))) << "a prefix is another name";
    EXPECT_FALSE(resource_ids::names(resource_ids::NONE, string("IdTestMemory")));
}

TEST(ResourceIds, ARequestsIdFollowsItsName) {
    ResourceReq r(string("IdTestCpus"), 2);
    const int cpus = r.resource_id();
    EXPECT_EQ(cpus, resource_ids::intern("IdTestCpus"));
    r.name = "IdTestDisk";
    EXPECT_EQ(r.resource_id(), resource_ids::intern("IdTestDisk")) << "the id of the old name is not kept";
    EXPECT_NE(r.resource_id(), cpus);
}

// A request renamed to names of the same length that differ in one byte
// only (the first, one inside a word, one in the last word, the last) gets
// each name's own id every time.
TEST(ResourceIds, ARequestTellsNamesApartByEveryByte) {
    const std::vector<std::string> names = {
        // shorter than half a word, than a word
        "Id1", "Id2", "Jd2", "IdByteA", "IdByteB", "JdByteB",
        // a word and a tail
        "IdByteWordA1", "IdByteWordB1", "IdByteWordB2",
        // two words
        "IdByteTwoWords16", "IdByteTwoWords17", "IdBxteTwoWords17",
        // two words and a tail; empty
        "IdByteTwoWordsTail", "IdByteTwoWordsTaiL", "",
    };
    ResourceReq r(string(names[0].c_str()), 1);
    for (int round = 0; round < 2; ++round)
        for (const std::string& n : names) {
            r.name = n.c_str();
            EXPECT_EQ(r.resource_id(), resource_ids::intern(string(n.c_str()))) << n;
            EXPECT_TRUE(resource_ids::names(r.resource_id(), string(n.c_str()))) << n;
        }
    for (size_t i = 0; i + 1 < names.size(); ++i)
        EXPECT_NE(resource_ids::intern(string(names[i].c_str())), resource_ids::intern(string(names[i + 1].c_str())));
}

// Each step of a list's life: the resource found by id is the one found by
// name (the first of that name), for every name asked.
TEST(ZvResourceListIndex, FindsByIdWhatItFindsByName) {
    const char* names[] = {"IdListA", "IdListB", "IdListC", "IdListMissing"};
    auto same_answers = [&](const ZvResourceList& l, const char* when) {
        for (const char* n : names)
            EXPECT_EQ(l.find(resource_ids::intern(n), n), l.find(n)) << n << " " << when;
    };
    ZvResourceList list;
    ZvResource* a = new ZvResource(string("IdListA"), 1);
    ZvResource* a2 = new ZvResource(string("IdListA"), 2);
    list.add(a);
    list.add(new ZvResource(string("IdListB"), 3));
    list.add(a2);
    same_answers(list, "after add");
    EXPECT_EQ(list.find(resource_ids::intern("IdListA"), "IdListA"), a) << "the first of a name";

    ZvResourceList report;
    report.add(new ZvResource(string("IdListC"), 7));
    report.add(new ZvResource(string("IdListA"), 9));
    list.replace_from(report);
    same_answers(list, "after replace_from");
    EXPECT_EQ(list.find(resource_ids::intern("IdListB"), "IdListB"), nullptr) << "a name the report lost";
    EXPECT_EQ(list.find(resource_ids::intern("IdListA"), "IdListA")->initial_value(), 9);

    ZvResourceList more;
    more.add(new ZvResource(string("IdListB"), 4));
    list.merge_from(more);
    same_answers(list, "after merge_from");

    list.clear();
    same_answers(list, "after clear");
    EXPECT_EQ(list.find(resource_ids::intern("IdListC"), "IdListC"), nullptr);
}

// Lists of one to eight names, some twice, grown one resource at a time
// and then replaced by a shorter report: by id the list answers as by name
// at every length (a few names are answered from the list itself, more from
// its index).
TEST(ZvResourceListIndex, FindsByIdAtEveryLength) {
    const char* names[] = {"IdLenA", "IdLenB", "IdLenC", "IdLenD", "IdLenE", "IdLenF", "IdLenG", "IdLenH", "IdLenMissing"};
    auto same_answers = [&](const ZvResourceList& l, const std::string& when) {
        for (const char* n : names)
            EXPECT_EQ(l.find(resource_ids::intern(n), n), l.find(n)) << n << " " << when;
    };
    ZvResourceList list;
    for (int i = 0; i < 8; ++i) {
        list.add(new ZvResource(string(names[i]), i));
        same_answers(list, "after adding " + std::to_string(i + 1));
        if (i % 3 == 1) {
            list.add(new ZvResource(string(names[i - 1]), 100 + i));  // a second of a name met before
            same_answers(list, "after a second " + std::string(names[i - 1]));
            EXPECT_EQ(list.find(resource_ids::intern(names[i - 1]), names[i - 1])->initial_value(), i - 1)
                << "the first of a name";
        }
    }
    ZvResourceList report;
    report.add(new ZvResource(string("IdLenG"), 70));
    report.add(new ZvResource(string("IdLenB"), 20));
    list.replace_from(report);
    same_answers(list, "after replace_from");
    EXPECT_EQ(list.find(resource_ids::intern("IdLenE"), "IdLenE"), nullptr) << "a name the report lost";
    EXPECT_EQ(list.find(resource_ids::intern("IdLenG"), "IdLenG")->initial_value(), 70);
}

TEST(ZvResourceListIndex, ANameWithoutIdIsFoundByName) {
    ZvResourceList list;
    list.add(new ZvResource(string("IdListNoId"), 5));
    EXPECT_EQ(list.find(resource_ids::NONE, "IdListNoId"), list.find("IdListNoId"));
    EXPECT_NE(list.find(resource_ids::NONE, "IdListNoId"), nullptr);
}

// Threads that number the same names at once agree on every id, and
// requests read theirs while others are numbered.
TEST(ResourceIds, ThreadsAgreeOnEveryId) {
    constexpr int kThreads = 4;
    constexpr int kNames = 40;
    std::vector<std::vector<int>> got(kThreads, std::vector<int>(kNames));
    ResourceReq shared(string("IdThreadShared"), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &got, &shared] {
            for (int i = 0; i < kNames; ++i) {
                int k = (i + t * 7) % kNames;
                got[(size_t)t][(size_t)k] = resource_ids::intern(string::format("IdThread%d", k));
                (void)shared.resource_id();
            }
        });
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < kNames; ++k) {
        ASSERT_NE(got[0][(size_t)k], resource_ids::NONE);
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[(size_t)t][(size_t)k], got[0][(size_t)k]) << k;
        EXPECT_TRUE(resource_ids::names(got[0][(size_t)k], string::format("IdThread%d", k)));
    }
    EXPECT_EQ(shared.resource_id(), resource_ids::intern(string("IdThreadShared")));
}

}  // namespace
