// scan_steps over every step the daemon holds (100,000 steps: Idle and Not
// Queued steps in the class queues, running steps on machines, held and
// finished steps), and how long it holds "Update Queues": a second thread
// asks for the lock as soon as the scan has it and times its wait.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/TimeDelayQueue.h"

namespace {

// Each entry's timestamp lies 3600 seconds past the moment of the call, far beyond the length of a
// benchmark run.
class StepDelayQueue : public TimeDelayQueue<Context> {
public:
    StepDelayQueue() : TimeDelayQueue<Context>(nullptr) {}
    time_t get_timestamp(Context*) override { return ::time(nullptr) + 3600; }
};

// Answers 1 without looking at the step, so the measured time holds next to no filtering cost.
class Everything : public ScanSteps {
public:
    int check_step(cmStep*) override { return 1; }
};

// A multiple of 8, so the shares come out exact: 37,500 queued, 12,500 not queued, 25,000 running,
// 12,500 held and 12,500 finished.
constexpr int STEPS = 100000;
constexpr int MACHINES = 1000;
constexpr int CLASSES = 10;

// The daemon's queues filled with STEPS steps: half Idle or Not Queued in
// the class queues, a quarter running on MACHINES machines, an eighth held
// and an eighth finished.
struct Daemon {
    // Members are built in declaration order: q takes the two delay queues, the dirty flags and
    // their lock, and scans takes q and update_queues, so each must stay below what it uses.
    RecordIndexes indexes;
    StepDelayQueue deferred, assigned;
    int dirty = 0;
    Semaphore dirty_lock{1, 0, 0, "queue_dirty_flags"};
    Semaphore update_queues{lockrank::UpdateQueues, "Update Queues"};
    StepQueues q{deferred, assigned, dirty, dirty_lock};
    StepScans scans{q, update_queues};
    std::vector<ClassRec*> classes;
    std::vector<cmMachine*> machines;
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> steps;

    Daemon() {
        ConfigSource src;
        src.config_text = "ADMIN_FILE =\n";
        ZvConfig::load(src);
        install_record_services(&indexes);
        // Must precede the find_machine calls below, whose results are cast to cmMachine without a
        // check.
        Machine::setAllocator(&cmMachine::alloccmMachine);
        for (int i = 0; i < CLASSES; ++i) {
            std::string n = "c" + std::to_string(i);
            WriteGuard g(indexes.classPath().lock());
            classes.push_back(indexes.classPath().do_get(const_cast<char*>(n.c_str())));
        }
        for (int i = 0; i < MACHINES; ++i) {
            std::string n = "node" + std::to_string(i);
            auto* m = static_cast<cmMachine*>(Machine::find_machine(n.c_str(), 1));
            m->config_count.set(ZvConfig::global_config_count.load());
            machines.push_back(m);
        }
        for (int i = 0; i < STEPS; ++i) {
            cmJob* j = new cmJob;
            // This reference and the step's below are dropped under the same label in ~Daemon.
            j->get_ref("bench");
            j->setName(("h." + std::to_string(i)).c_str());
            cmStep* s = new cmStep;
            j->steps().addStep(s);
            s->createId();
            s->get_ref("bench");
            ClassRec* c = classes[i % CLASSES];
            s->classRec = c;
            s->stepSequence = i;  // distinct system-order keys
            // Class and state both follow from i, so they are correlated. Class 0 gets i = 0, 10,
            // 20, 30, with remainders 0, 2, 4, 6: half its steps are queued and none is Not
            // Queued. Class 1 gets remainders 1, 3, 5, 7: a quarter queued, a quarter Not Queued.
            switch (i % 8) {
            case 0: case 1: case 2:
                c->queued_steps.insert(s);
                break;
            case 3:
                c->not_queued_steps.insert(s);
                break;
            case 4: case 5:
                // 1,000 is a multiple of 8, so these steps gather on the 250 machines whose index
                // leaves 4 or 5, 100 on each. The step's id is the key that ~Daemon dequeues by.
                machines[i % MACHINES]->running_steps.enqueue(s, const_cast<char*>(s->id().c_str()));
                break;
            case 6:
                q.holdpath.insert(s);
                break;
            default:
                q.completedpath.insert(s);
                break;
            }
            jobs.push_back(j);
            steps.push_back(s);
        }
    }
    ~Daemon() {
        // Takes each step out of every container it could be in instead of repeating the switch;
        // the machine is found by the same i % MACHINES. This comes before the references are
        // dropped, so no queue is left pointing at a released step.
        for (int i = 0; i < STEPS; ++i) {
            cmStep* s = steps[i];
            ClassRec* c = s->classRec;
            c->queued_steps.remove(s);
            c->not_queued_steps.remove(s);
            machines[i % MACHINES]->running_steps.dequeue(const_cast<char*>(s->id().c_str()));
            q.holdpath.remove(s);
            q.completedpath.remove(s);
            s->classRec = nullptr;
            s->rel_ref("bench");
        }
        for (cmJob* j : jobs) j->rel_ref("bench");
        for (cmMachine* m : machines) {
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("std::vector<Machine*> Machine::find_machine");
        }
        // Uninstalls the pointer to indexes, which is destroyed once this body ends.
        install_record_services(nullptr);
    }
};

// Drops one reference per entry, apart from the one the constructor took and ~Daemon drops.
void release(Vector<cmStep*>& v) {
    for (int i = 0; i < v.size(); ++i) v[i]->rel_ref("bench");
    v.clear();
}

void BM_ScanStepsAll(benchmark::State& state) {
    Daemon d;
    Everything all;
    double held_ms = 0, worst_ms = 0;
    int64_t found = 0, runs = 0;
    for (auto _ : state) {
        Vector<cmStep*> v(0, 1024);
        std::atomic<bool> started{false};
        double waited = 0;
        std::thread contender([&] {
            while (!started.load()) std::this_thread::yield();
            // The scan holds the lock once value() reads 0 (or it is done).
            while (d.update_queues.value() > 0 && started.load() && v.size() == 0) std::this_thread::yield();
            // The clock starts only after the spinning ends, so the wait covers what is left of
            // the hold, and is near zero if the scan has already finished.
            auto t0 = std::chrono::steady_clock::now();
            d.update_queues.p("bench");
            auto t1 = std::chrono::steady_clock::now();
            d.update_queues.v("bench");
            waited = std::chrono::duration<double, std::milli>(t1 - t0).count();
        });
        started.store(true);
        d.scans.scan_steps(&v, &all);
        // The join makes the plain double waited readable here. It runs before the timer pauses,
        // so an iteration's time also includes starting and finishing the contender.
        contender.join();
        state.PauseTiming();
        found += v.size();
        ++runs;
        held_ms += waited;
        if (waited > worst_ms) worst_ms = waited;
        release(v);
        state.ResumeTiming();
    }
    state.counters["steps_found"] = runs ? (double)found / runs : 0;
    state.counters["update_queues_wait_ms_mean"] = runs ? held_ms / runs : 0;
    state.counters["update_queues_wait_ms_max"] = worst_ms;
}
BENCHMARK(BM_ScanStepsAll)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
