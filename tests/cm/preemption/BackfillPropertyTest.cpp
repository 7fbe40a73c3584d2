// Backfilling as a property of whole runs: seeded random job streams over a
// small cluster, replayed on the simulated clock through the real pass (node
// selection, top-dog search, start collection). A pass runs at every
// arrival, every end and every promised top-dog start; the schedd's part
// (a started step runs, ends after its run time and gives its machines
// back) is played here. Run times never exceed the wall-clock limits.
//  - A top dog starts no later than any start it was given, unless a step
//    of higher priority arrived after the promise (no step overruns here).
//  - After a pass, no waiting step that would fit on the free initiators
//    now and end before the top dog's start is left waiting.
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "CollectionTestSupport.h"
#include "cm/handlers/JobReports.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace preempttest {
namespace {

constexpr int kMachines = 3;
constexpr int kInitiators = 4;

struct Job {
    cmStep* s = nullptr;
    int64_t arrive = 0, run = 0, wall = 0;
    int prio = 0, tasks = 0;
    int64_t started = -1, ended = -1;
    std::vector<std::pair<int64_t, int64_t>> promises;  // (given at, start)
};

class BackfillPropertyTest : public CollectionTest {
protected:
    void SetUp() override {
        CollectionTest::SetUp();
        // The steps never reach the daemon's wall-clock timer queues.
        subsystems_->set_wallclock_queues(nullptr, nullptr);
        for (cmMachine* m : {schedd, m1}) serverpath().dequeue(m);
        hard().select = [this](cmStep* s) -> Accumulator* {
            Accumulator* acc = nullptr;
            hard().Hard::schedule_step(s, acc, 0);
            return acc;
        };
        hard().top_dog = [this](cmStep* s) { return hard().Hard::compute_top_dog_start_time(s); };
        for (int i = 0; i < kMachines; ++i) {
            cmMachine* m = machine(("bf" + std::to_string(i)).c_str(), kInitiators);
            auto* rp = new ZvRunpolicy;
            rp->set_machine_mode("general");
            rp->set_max_starters(-1);
            m->setCurrentRunpolicy(rp);
            m->set_swap_space(1 << 20);
            m->get_runclass(cls("small"))->max_count = kInitiators;
            m->flags |= cmMachine::on_serverpath;
            cluster_.push_back(m);
        }
    }
    void TearDown() override {
        for (TopDog* td : hard().previous_top_dogs) delete td;
        hard().previous_top_dogs.clear();
        Clock::set_real();
        CollectionTest::TearDown();
    }

    std::vector<Job> stream(unsigned seed, int n) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::vector<int> prios(n);
        for (int i = 0; i < n; ++i) prios[i] = 10 * (i + 1);
        std::shuffle(prios.begin(), prios.end(), rng);
        std::vector<Job> jobs(n);
        int64_t t = kNow;
        for (int i = 0; i < n; ++i) {
            t += 10 * pick(0, 20);
            jobs[i].arrive = t;
            jobs[i].tasks = pick(1, kInitiators);
            jobs[i].run = 10 * pick(5, 120);
            jobs[i].wall = jobs[i].run + 10 * pick(0, 40);
            jobs[i].prio = prios[i];
        }
        return jobs;
    }

    // The free initiators of each machine now.
    std::vector<int> free_initiators() {
        std::vector<int> f;
        for (cmMachine* m : cluster_) f.push_back(m->max_initiators - m->running_tasks.getReal());
        return f;
    }

    void arrive(Job& j, int i, unsigned seed) {
        StepSpec spec;
        spec.schedd = schedd;
        spec.node_tasks = {j.tasks};
        spec.wall_clock = j.wall;
        const std::string name = "s" + std::to_string(seed) + "j" + std::to_string(i);
        j.s = step(name.c_str(), spec);
        j.s->sysprio = j.prio;
        j.s->qSysprio = j.prio;
        file(j.s);
    }
    // The schedd's report, applied as the dispatch thread applies it.
    void report(void (*change)(cmStep*, const StatusUpdate&), cmStep* s) {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        StatusUpdate u;
        change(s, u);
    }
    // The end of a run as far as the planning sees it: out of the running
    // queue, its machines given back (the job's own completion, with its
    // timed inactive queue, is not played).
    void end(Job& j, int64_t now) {
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        Step::writeLock(j.s, nullptr, "test", __LINE__);
        daemon().queues.dequeue_step(j.s);
        j.s->decrement_count();
        j.s->state = STATE_COMPLETED;
        Step::unlock(j.s, nullptr, "test", __LINE__);
        filed_.erase(std::find(filed_.begin(), filed_.end(), j.s));
        j.ended = now;
    }

    // One run; the violations found, one line each.
    std::vector<std::string> replay(unsigned seed, int n) {
        std::vector<Job> jobs = stream(seed, n);
        std::vector<std::string> faults;
        std::set<int64_t> events;
        for (Job& j : jobs) events.insert(j.arrive);
        size_t arrived = 0;
        int passes = 0;
        while (!events.empty() && passes < 2000) {
            const int64_t now = *events.begin();
            events.erase(events.begin());
            Clock::set_simulated(now);
            for (Job& j : jobs)
                if (j.started >= 0 && j.ended < 0 && j.started + j.run <= now) end(j, now);
            while (arrived < jobs.size() && jobs[arrived].arrive <= now) {
                arrive(jobs[arrived], (int)arrived, seed);
                ++arrived;
            }
            hard().do_dispatching();
            ++passes;
            for (Job& j : jobs) {
                if (!j.s || j.started >= 0) continue;
                if (j.s->state == STATE_PENDING) {
                    j.started = now;
                    report(&JobStartedCommand::do_work, j.s);
                    events.insert(now + j.run);
                } else if (j.s->topDogMark) {
                    const int64_t p = j.s->estimatedStartTime();
                    j.promises.push_back({now, p});
                    if (p > now) events.insert(p);
                }
            }
            // What fits now and ends before the top dog's start went.
            int64_t top_start = INT64_MAX;
            for (Job& j : jobs)
                if (j.s && j.started < 0 && j.s->topDogMark) top_start = std::min<int64_t>(top_start, j.s->estimatedStartTime());
            const std::vector<int> free = free_initiators();
            const int most = *std::max_element(free.begin(), free.end());
            for (Job& j : jobs) {
                if (!j.s || j.started >= 0 || j.s->topDogMark) continue;
                if (now + j.s->expectedWallClockRemaining() >= top_start) continue;
                if (j.tasks <= most)
                    faults.push_back(string::format("seed %u t=%lld: %s (%d tasks, prio %d) fits now and ends before "
                                                    "the top dog's start %lld but waits",
                                                    seed, (long long)now, j.s->id().c_str(), j.tasks, j.prio,
                                                    (long long)top_start)
                                         .str());
            }
        }
        if (!events.empty()) faults.push_back("seed " + std::to_string(seed) + ": the run did not finish");
        for (Job& x : jobs) {
            for (auto& pr : x.promises) {
                const int64_t started = x.started < 0 ? INT64_MAX : x.started;
                if (started <= pr.second) continue;
                bool excused = false;
                for (Job& y : jobs)
                    if (y.prio > x.prio && y.arrive > pr.first && y.arrive <= started) excused = true;
                if (!excused) {
                    std::ostringstream o;
                    o << "seed " << seed << ": " << x.s->id().str() << " (prio " << x.prio << ") promised at "
                      << pr.first << " to start by " << pr.second << " started at " << x.started;
                    faults.push_back(o.str());
                }
            }
        }
        std::string none;
        for (Job& j : jobs)
            if (j.ended < 0) none += " " + (j.s ? j.s->id().str() : std::string("-"));
        if (!none.empty()) faults.push_back("seed " + std::to_string(seed) + ": never ran:" + none);
        for (Job& j : jobs) top_dogs_seen_ += j.promises.empty() ? 0 : 1;
        return faults;
    }

    std::vector<cmMachine*> cluster_;
    int top_dogs_seen_ = 0;
};

TEST_F(BackfillPropertyTest, TopDogsKeepTheirStartAndWhatFitsBeforeItRunsNow) {
    std::vector<std::string> faults;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::vector<std::string> f = replay(seed, 24);
        faults.insert(faults.end(), f.begin(), f.end());
    }
    EXPECT_GT(top_dogs_seen_, 12) << "the streams make top dogs";
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace preempttest
