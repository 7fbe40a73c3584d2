// Step records' speed goals: SYSPRIO recomputed for 100,000 idle steps
// with fair share on, and 10,000 held steps admitted once maxqueued is
// raised (goal: under 1 s).
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/Credential.h"

namespace {

// Loads a configuration with fair share on (1000 total shares) and `sysprio` as its last text, so
// the caller passes the whole SYSPRIO line including its newline.
void load_config(const char* sysprio) {
    ConfigSource src;
    src.config_text = std::string("FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 168\nADMIN_FILE =\n") + sysprio;
    ZvConfig::load(src);
}

// Jobs of `users` owners with `per_job` steps each, every step linked to
// its owner's and its group's records.
struct Population {
    // The jobs' steps point straight at these records, which the population owns. The destructor's
    // body gives up the job references before its members are destroyed, so the records are still
    // there at that moment.
    std::vector<std::unique_ptr<UserRec>> users;
    std::vector<std::unique_ptr<GroupRec>> groups;
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> steps;

    // Each job gets a single step, and owners and groups are dealt out round robin: with 1000
    // users and 50 groups, step 1234 belongs to u234 and g34. Both counts must be above zero
    // because they are divisors.
    Population(int nsteps, int nusers, int ngroups) {
        for (int i = 0; i < nusers; ++i) users.emplace_back(new UserRec(("u" + std::to_string(i)).c_str()));
        for (int i = 0; i < ngroups; ++i) groups.emplace_back(new GroupRec(("g" + std::to_string(i)).c_str()));
        for (int i = 0; i < nsteps; ++i) {
            cmJob* j = new cmJob;
            j->get_ref("bench");
            j->setName(("h." + std::to_string(i)).c_str());
            Credential* c = new Credential;
            c->uname = users[i % nusers]->name;
            j->credential(c);
            cmStep* s = new cmStep;
            j->steps().addStep(s);
            s->createId();
            s->stepVars()->group = groups[i % ngroups]->name;
            s->userRec = users[i % nusers].get();
            s->groupRec = groups[i % ngroups].get();
            jobs.push_back(j);
            steps.push_back(s);
        }
    }
    ~Population() {
        for (cmJob* j : jobs) j->rel_ref("bench");
    }
};

}  // namespace

// Times only the recomputation: the configuration, the fair share table and the 1000 users' and 50
// groups' usage are set up before the loop, and every iteration goes over the same steps again.
static void BM_SysprioRecompute(benchmark::State& state) {
    load_config(
        "SYSPRIO = (UserTotalShares - UserUsedShares) * 10 + (GroupTotalShares - GroupUsedShares) - UserQueuedJobs "
        "- QDate\n");
    const int nsteps = static_cast<int>(state.range(0));
    cmFairShare::reset();
    cmFairShare::addProcessors(4096, "bench", "bench");
    auto table = std::make_unique<cmFairShareHashtable>("globalCMFairShareHashtable");
    cmFairShareHashtable::install(table.get());
    Population pop(nsteps, 1000, 50);
    FairShareHashtable* rcv = new FairShareHashtable("bench");
    int64_t now = static_cast<int64_t>(::time(nullptr));
    for (auto& u : pop.users) {
        u->fair_shares = 10;
        // `u` is a reference into the vector, so the pointer difference is its index: u0 gets a
        // usage of 0 and u3 one of 3000, which makes the owners' shares differ.
        FairShareData* d = new FairShareData(u->name, 1000.0 * (&u - &pop.users[0]), now, 0, 0, 0.0);
        rcv->insert(d->fsKey(), d, "bench");
    }
    for (auto& g : pop.groups) {
        g->fair_shares = 20;
        FairShareData* d = new FairShareData(g->name, 5000.0 * (&g - &pop.groups[0]), now, 1, 0, 0.0);
        rcv->insert(d->fsKey(), d, "bench");
    }
    table->receiveNewData("schedd", rcv, "bench");
    delete rcv;
    for (auto _ : state) {
        long sum = 0;
        for (cmStep* s : pop.steps) {
            s->sysprio = s->calculate_sysprio();
            sum += s->sysprio;
        }
        // Keeps the sum observable, so that the compiler cannot drop the work that produces it.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * nsteps);
    // Taken out while the table still exists, since the installed pointer would otherwise outlive
    // it at the end of this function.
    cmFairShareHashtable::install(nullptr);
}
BENCHMARK(BM_SysprioRecompute)->Arg(100000)->Unit(benchmark::kMillisecond);

namespace {
// The daemon's addmax_step as far as the loops see it.
struct Admitting : StepSubsystems {
    int admitted = 0;
    // Clears bits 5 to 7 of the flags (0xe0), takes the step out of both held sets and raises the
    // queued counters, so the records change as steps are admitted. The count lets the benchmark
    // check that none was left behind.
    void addmax_step(cmStep* s) override {
        ++admitted;
        s->flags &= ~0xe0u;
        s->userClassRec->not_queued_steps.remove(s);
        s->groupClassRec->not_queued_steps.remove(s);
        s->userRec->steps_queued++;
        s->groupRec->steps_queued++;
        s->userClassRec->steps_queued++;
    }
};
}  // namespace

static void BM_AdmitHeldSteps(benchmark::State& state) {
    load_config("SYSPRIO = 0\n");
    const int nsteps = static_cast<int>(state.range(0));
    RecordIndexes indexes;
    install_record_services(&indexes);
    Admitting svc;
    install_step_subsystems(&svc);
    for (auto _ : state) {
        state.PauseTiming();
        // Built anew each iteration, because admission empties the held sets. One user and one
        // group put all the steps into the same two sets.
        auto pop = std::make_unique<Population>(nsteps, 1, 1);
        ClassRec* cls = indexes.classPath().do_get(const_cast<char*>("small"));
        UserRec* u = pop->users[0].get();
        GroupRec* g = pop->groups[0].get();
        AuxClassRec* cu = u->get_uclass(cls);
        AuxClassRec* cg = g->get_gclass(cls);
        int i = 0;
        for (cmStep* s : pop->steps) {
            // Priorities repeat from 0 to 96 while sequence numbers run from 1 without repeats:
            // the 1st and the 98th step both have priority 0, with sequences 1 and 98.
            s->sysprio = i++ % 97;
            s->stepSequence = i;
            s->classRec = cls;
            s->userClassRec = cu;
            s->groupClassRec = cg;
            s->flags |= cmStep::FLAG_NOT_QUEUED_USER;
            cu->not_queued_steps.insert(s);
            cg->not_queued_steps.insert(s);
        }
        u->maxqueued = -1;  // raised
        u->limit_flags |= UserRec::AT_MAXQUEUED;
        svc.admitted = 0;
        state.ResumeTiming();
        // The only timed call; it reaches `svc` through the step subsystems installed above.
        u->check_maxqueued_user();
        state.PauseTiming();
        // A run that admitted fewer steps would look faster than it is, so it is reported as an
        // error instead of a time.
        if (svc.admitted != nsteps) state.SkipWithError("not every step was admitted");
        pop.reset();
        // The timer has to run again before the iteration ends; the population's teardown above
        // stays outside the measurement.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * nsteps);
    // Both installed objects are locals of this function, so they are uninstalled before they go
    // out of scope.
    install_step_subsystems(nullptr);
    install_record_services(nullptr);
}
BENCHMARK(BM_AdmitHeldSteps)->Arg(10000)->Unit(benchmark::kMillisecond);
