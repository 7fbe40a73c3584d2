#include "util/MemberOrigins.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

struct Member {
    int n = 0;
};

// Answers what a std::map answers, through every size the flat block and
// the tree take (and the move from one to the other).
void expect_same(MemberOrigins<Member>& got, const std::map<Member*, int>& want, std::vector<Member>& all) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.empty(), want.empty());
    for (Member& m : all) {
        auto it = want.find(&m);
        int v = 0;
        const bool found = got.get(&m, v);
        if (it == want.end()) {
            EXPECT_FALSE(found) << "member " << m.n;
        } else {
            ASSERT_TRUE(found) << "member " << m.n;
            EXPECT_EQ(v, it->second) << "member " << m.n;
        }
    }
}

TEST(MemberOrigins, AnswersAsAMapDoesAtEverySize) {
    struct Case {
        int members;
        int rounds;
    };
    const Case cases[] = {{1, 20}, {2, 40}, {5, 200}, {32, 400}, {33, 400}, {200, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        std::vector<Member> all(c.members);
        for (int i = 0; i < c.members; ++i) all[i].n = i;
        MemberOrigins<Member> got;
        std::map<Member*, int> want;
        std::mt19937 rng(c.members);
        for (int r = 0; r < c.rounds; ++r) {
            Member* m = &all[rng() % all.size()];
            switch (rng() % 5) {
            case 0:
            case 1:
            case 2: {
                // Small values, and some beyond 16 bits (not kept in the
                // word of a single entry).
                int v = static_cast<int>(rng() % 7) - 1;
                if (rng() % 4 == 0) v *= 100000;
                got.set(m, v);
                want[m] = v;
                break;
            }
            case 3:
                got.erase(m);
                want.erase(m);
                break;
            case 4:
                if (int v = 0; got.get(m, v)) got.set(m, v + 1);
                if (auto it = want.find(m); it != want.end()) ++it->second;
                break;
            }
            expect_same(got, want, all);
        }
        // Filling every member goes past the flat block's room.
        for (Member& m : all) {
            got.set(&m, m.n);
            want[&m] = m.n;
        }
        expect_same(got, want, all);
        got.erase_unless([](Member* m) { return m->n % 3 == 0; });
        std::erase_if(want, [](const auto& e) { return e.first->n % 3 != 0; });
        expect_same(got, want, all);
        got.erase_unless([](Member*) { return false; });
        EXPECT_TRUE(got.empty());
        got.set(&all[0], 4);
        got.clear();
        EXPECT_TRUE(got.empty());
        int v = 0;
        EXPECT_FALSE(got.get(&all[0], v));
    }
}

}  // namespace
