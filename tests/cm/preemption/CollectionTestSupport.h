// Fixture of the start path: the planning fixture's daemon with its
// backfill scheduler running, the start collection in its slots, the
// step subsystems of the daemon with the orders to schedds caught (request
// number and step), a schedd machine s1 and an execution machine m1 on the
// server path, and steps filed in the daemon's queues.
#pragma once

#include "../scheduler/SchedulerTestSupport.h"
#include "cm/daemon/CmServices.h"
#include "cm/handlers/StepOrders.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Clock.h"
#include "zvapi/net/TransAction.h"

namespace preempttest {

using namespace schedtest;

// The daemon's own subsystems, with the orders to schedds kept as
// "<number> <step>" instead of being queued.
class CatchingSubsystems : public CmStepSubsystems {
public:
    using CmStepSubsystems::CmStepSubsystems;
    std::vector<std::string> orders;
    void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) override {
        (void)schedd;
        orders.push_back(std::to_string(t->command()) + " " + (s ? s->id().str() : std::string("-")));
        t->free_if_unheld();
    }
};

class CollectionTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        subsystems_ = std::make_unique<CatchingSubsystems>(daemon().queues, daemon().dispatch.work_pending);
        // No wall-clock queues: their timer thread would act on the
        // fixture's steps (whose limits lie before the fixture's time) while
        // the fixture frees them.
        install_step_subsystems(subsystems_.get());
        previous_ = set_running_scheduler(&hard());
        preemption_.emplace(&collection());
        collection().set_daemon(&daemon().context());
        handler_orders_.emplace(&step_orders_);
        install_planning_service<StartCollectionPlanning>(&collection());
        schedd = machine("s1");
        schedd->max_jobs_scheduled = -1;
        m1 = machine("m1", 4);
        m1->flags |= cmMachine::on_serverpath;
    }
    void TearDown() override {
        {
            UpdateQueuesLock uq("fixture", daemon().update_queues_lock);
            StartPreemptSets& sets = collection().sets;
            while (!sets.startingSet.empty())
                collection().removeStartingCMStep(sets.startingSet.front(), sets.startingSet.begin());
            for (PreemptPendingCMStepContainer* v : sets.preemptPendingSet) delete v;
            sets.preemptPendingSet.clear();
            sets.toBePreempted.clear();
            for (cmStep* s : filed_) daemon().queues.dequeue_step(s);
        }
        for (cmStep* s : steps_) s->startAccumulator.reset("fixture");
        install_planning_service<StartCollectionPlanning>(nullptr);
        preemption_.reset();
        collection().set_daemon(nullptr);
        handler_orders_.reset();
        set_running_scheduler(previous_);
        install_step_subsystems(&daemon().step_subsystems_);
        filed_.clear();
        PlanningTest::TearDown();
    }
    JobStartPreemptCollection& collection() { return JobStartPreemptCollection::theInstance(); }

    // A step of one task whose start selection is m1, filed in the queues
    // of its state.
    cmStep* waiting(const char* job, int state = STATE_IDLE) {
        StepSpec spec;
        spec.schedd = schedd;
        spec.state = state;
        cmStep* s = step(job, spec);
        m1->get_runclass(s->classRec)->max_count = 4;
        if (state == STATE_PREEMPTED) {
            place(s, 0, m1, 1);
            s->preemptingStepId = "gone.0";
        } else {
            Accumulator* a = selection({{{m1, 1}}});
            s->startAccumulator.set(a, "fixture");
            a->rel_ref("selection");
        }
        file(s);
        return s;
    }
    // A running step of another class on the machine, filed.
    cmStep* victim_on(const char* job, cmMachine* m, int state = STATE_RUNNING) {
        cmStep* v = running_on(job, m, 600);
        v->classRec = cls("big");
        v->userClassRec = v->userRec->get_uclass(v->classRec);
        v->state = state;
        file(v);
        return v;
    }
    void file(cmStep* s) {
        UpdateQueuesLock uq("fixture", daemon().update_queues_lock);
        s->groupClassRec = s->groupRec->get_gclass(s->classRec);
        s->userRec->step_count++;
        s->groupRec->step_count++;
        if (s->state == STATE_IDLE) daemon().queues.add_to_user(s);
        daemon().queues.enqueue_step(s);
        filed_.push_back(s);
        // Filing's own orders (eligibility) are not the start path's.
        subsystems_->orders.clear();
    }
    // What the pass does for a step that fits now, under the pass's locks.
    void hand_over(cmStep* s, const std::vector<cmStep*>& victims = {}) {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        if (victims.empty()) collection().addStartingCMStep(s);
        else collection().addStartingCMStep(s, victims, {}, {});
    }
    // The end of a pass: startable steps go, then the stuck ones (under
    // the pass's locks, the server path first).
    void end_of_pass() {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        collection().startStartableCMSteps();
        collection().removeStuckStartingCMSteps();
    }
    std::vector<std::string>& orders() { return subsystems_->orders; }

    std::unique_ptr<CatchingSubsystems> subsystems_;
    SchedulerService* previous_ = nullptr;
    std::optional<ScopedService<PreemptionService>> preemption_;
    StepOrders step_orders_;
    std::optional<ScopedService<HandlerOrders>> handler_orders_;
    cmMachine* schedd = nullptr;
    cmMachine* m1 = nullptr;
    std::vector<cmStep*> filed_;
};

}  // namespace preempttest
