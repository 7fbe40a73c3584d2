// A machine's set of placed steps: filed and taken out by id against a
// plain ordered model, through many growths and removals, walked in id order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cm/machines/StepsOnMachine.h"
#include "cm/records/cmStep.h"

namespace {

cmStep* make_step(const std::string& id) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->setId(id.c_str());
    return s;
}

std::vector<std::string> ids_of(const std::vector<cmStep*>& v) {
    std::vector<std::string> out;
    for (cmStep* s : v) out.push_back(s->id().c_str());
    return out;
}

bool holds(const StepsOnMachine& set, cmStep* s) {
    cmStep* f = set.do_find(s->id().c_str());
    if (f) f->rel_ref("test");
    return f == s;
}

TEST(StepsOnMachine, FilesOnceByIdAndWalksInByteOrder) {
    StepsOnMachine set;
    cmStep* a = make_step("h.10.0");
    cmStep* b = make_step("h.2.0");
    cmStep* c = make_step("h.1.01");
    cmStep* twin = make_step("h.2.0");  // another object of a filed id
    EXPECT_EQ(set.enqueue(a, a->id().c_str()), 1);
    EXPECT_EQ(set.enqueue(b, nullptr), 1);  // the step's own id
    EXPECT_EQ(set.do_enqueue(c, c->id().c_str()), 1);
    EXPECT_EQ(set.do_enqueue(twin, twin->id().c_str()), 0);
    EXPECT_EQ(set.do_enqueue(a, a->id().c_str()), 0);
    EXPECT_EQ(set.count(), 3);
    EXPECT_EQ(a->display_ref(), 2);  // the set's reference
    EXPECT_EQ(twin->display_ref(), 1);
    EXPECT_EQ(ids_of(set.sorted()), (std::vector<std::string>{"h.1.01", "h.10.0", "h.2.0"}));
    EXPECT_FALSE(holds(set, twin));
    EXPECT_EQ(set.dequeue("h.10.0"), 1);
    EXPECT_EQ(set.dequeue("h.10.0"), 0);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(set.do_dequeue("h.9.0"), 0);
    EXPECT_EQ(set.count(), 2);
    for (cmStep* s : {b, c}) set.do_dequeue(s->id().c_str());
    EXPECT_EQ(set.count(), 0);
    EXPECT_TRUE(set.sorted().empty());
    for (cmStep* s : {a, b, c, twin}) s->rel_ref("test");
}

// The first table is made for the room asked (a power of two, between the
// default and the cap); a table once made keeps its size.
TEST(StepsOnMachine, FirstTableMadeForTheRoomAsked) {
    struct Case {
        int ask, then_ask, room;
    } cases[] = {{0, 0, 16}, {-5, 0, 16}, {10, 0, 16}, {64, 0, 64}, {100, 0, 128}, {1 << 20, 0, 512}, {64, 500, 64}};
    for (const Case& c : cases) {
        StepsOnMachine set;
        set.do_make_room(c.ask);
        if (c.ask > 0) { EXPECT_EQ(set.do_room(), c.room) << c.ask; }
        std::vector<cmStep*> steps;
        for (int i = 0; i < c.room; ++i) {
            steps.push_back(make_step("h." + std::to_string(i) + ".0"));
            ASSERT_EQ(set.do_enqueue(steps.back(), nullptr), 1);
        }
        set.do_make_room(c.then_ask);
        EXPECT_EQ(set.do_room(), c.room) << c.ask;  // full, not grown
        for (cmStep* s : steps) EXPECT_TRUE(holds(set, s));
        cmStep* more = make_step("h.more.0");
        EXPECT_EQ(set.do_enqueue(more, nullptr), 1);
        EXPECT_EQ(set.do_room(), c.room * 2) << c.ask;
        steps.push_back(more);
        for (cmStep* s : steps) {
            EXPECT_EQ(set.do_dequeue(s->id().c_str()), 1);
            s->rel_ref("test");
        }
    }
}

// Random filings and removals (hash runs that wrap and are shifted back on
// removal) agree with an ordered map at every step.
TEST(StepsOnMachine, AgreesWithAnOrderedModelThroughGrowthAndRemoval) {
    std::mt19937 rng(7);
    std::vector<cmStep*> pool;
    for (int i = 0; i < 300; ++i) pool.push_back(make_step("sched0." + std::to_string(i) + ".0"));
    StepsOnMachine set;
    std::map<std::string, cmStep*> model;
    for (int round = 0; round < 4000; ++round) {
        cmStep* s = pool[rng() % pool.size()];
        const std::string id = s->id().c_str();
        if (rng() % 3 != 0) {
            EXPECT_EQ(set.do_enqueue(s, s->id().c_str()), model.count(id) ? 0 : 1);
            model[id] = s;
        } else {
            EXPECT_EQ(set.do_dequeue(id.c_str()), model.erase(id) ? 1 : 0);
        }
        if (round % 97 == 0) {
            ASSERT_EQ(set.count(), (int)model.size());
            for (cmStep* p : pool) ASSERT_EQ(holds(set, p), model.count(p->id().c_str()) == 1) << p->id().c_str();
            std::vector<std::string> want;
            for (auto& [k, v] : model) want.push_back(k);
            ASSERT_EQ(ids_of(set.sorted()), want);
        }
    }
    for (auto& [k, v] : model) set.do_dequeue(k.c_str());
    for (cmStep* p : pool) {
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
}

}  // namespace
