// Fixture of the timed-queue and completion tests: the step queues with the
// daemon's own timed queues on a host whose negotiator interval the test
// sets, on simulated time, record services whose inactive queue is the daemon's, and
// real machines.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "../records/StepOpsTestSupport.h"
#include "cm/daemon/StepQueues.h"
#include "zvapi/core/Clock.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Event.h"

namespace timedtest {

using namespace steptest;

// The fixture's indexes with the daemon's inactive queue.
class TimedIndexes : public RecordServices {
public:
    TimedIndexes(RecordIndexes& r, InactiveQueue& q) : r_(r), q_(q) {}
    time_t startTime() override { return r_.startTime(); }
    BTreeManager<ClassRec, char>& classPath() override { return r_.classPath(); }
    BTreeManager<cmJob, char>& jobPath() override { return r_.jobPath(); }
    BTreeManager<cmStep, char>& stepPath() override { return r_.stepPath(); }
    BTreeManager<cmStep, char>& orphanPath() override { return r_.orphanPath(); }
    InactiveQueue& inactiveQueue() override { return q_; }

private:
    RecordIndexes& r_;
    InactiveQueue& q_;
};

class QueueSubsystems : public FakeSubsystems {
public:
    StepQueues* q = nullptr;
    void addmax_step(cmStep* s) override { q->addmax_step(s); }
    WallClockHardQueue* hard = nullptr;
    WallClockSoftQueue* soft = nullptr;
    void dequeue_wallclock(cmStep* s) override { ::dequeue_wallclock(s, *hard, *soft); }
    void manage_wallclockqueue(cmStep* s) override { ::manage_wallclockqueue(s, *hard, *soft); }
};

inline std::atomic<int>& negotiator_interval() {
    static std::atomic<int> v{60};
    return v;
}

class TimedTest : public StepOpsTest {
protected:
    void SetUp() override {
        // Simulated time, far ahead of the real time of day: the queues' own
        // timers never wake while a test sets the time and runs the actions.
        Clock::set_simulated(::time(nullptr) + 10 * 86400);
        StepOpsTest::SetUp();
        install_step_subsystems(&qsvc_);
        qsvc_.q = &q_;
        qsvc_.hard = &hard_;
        qsvc_.soft = &soft_;
        scheduler_.kind_value = SCHEDULER_BACKFILL;
        negotiator_interval() = 60;
        services_ = std::make_unique<TimedIndexes>(indexes(), inactive_);
        install_record_services(services_.get());
        schedd_ = machine("schedd1");
        Clock::advance(std::chrono::seconds(1));  // the daemon has run a while
        // The queues' actions take "Update Queues" themselves: the fixture
        // holds it only while it files.
        release_queues();
    }
    void TearDown() override {
        for (ContextDelayQueue* tq :
             std::initializer_list<ContextDelayQueue*>{&deferred_, &assigned_, &reject_, &hard_, &soft_})
            tq->stop();
        inactive_.stop();
        std::vector<cmStep*> left;
        auto collect = [&left](cmStep* s, void*, void*) { left.push_back(s); };
        q_.globalwaitpath.scan(collect, nullptr, nullptr);
        for (cmStep* s : left) q_.globalwaitpath.dequeue(s);
        left.clear();
        q_.fastpath.scan(collect, nullptr, nullptr);
        for (cmStep* s : left) q_.fastpath.dequeue(s);
        for (cmStep* s : filed_) {
            s->userClassRec->queued_steps.remove(s);
            s->groupClassRec->queued_steps.remove(s);
            s->userClassRec->not_queued_steps.remove(s);
            s->groupClassRec->not_queued_steps.remove(s);
            if (s->classRec) {
                s->classRec->queued_steps.remove(s);
                s->classRec->not_queued_steps.remove(s);
            }
            q_.completedpath.remove(s);
        }
        for (cmStep* s : held_) {
            indexes().stepPath().dequeue(const_cast<char*>(s->id().c_str()));
            schedd_->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
            // A terminated step is no longer in its job's list: its links go
            // here.
            s->jobRec.reset("fixture");
            s->scheddMachine.reset("fixture");
        }
        install_record_services(&indexes());
        for (cmStep* s : held_) s->rel_ref("fixture");
        install_step_subsystems(&svc_);
        StepOpsTest::TearDown();
        for (cmMachine* m : machines_) m->rel_ref("fixture");
        Clock::set_real();
    }
    // A step of alice ready for filing, known to the daemon's step index and
    // its schedd's.
    cmStep* ready(cmJob* j, int i) {
        QueuesHeld uq;
        cmStep* s = step_of(j, i);
        s->initialize();
        s->get_ref("fixture");
        held_.push_back(s);
        s->scheddMachine.set(schedd_, "fixture");
        schedd_->schedd_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        indexes().stepPath().enqueue(s, const_cast<char*>(s->id().c_str()));
        s->userRec->step_count++;
        s->groupRec->step_count++;
        return s;
    }
    void file(cmStep* s) {
        QueuesHeld uq;
        q_.add_to_user(s);
        q_.enqueue_step(s);
        filed_.push_back(s);
    }
    // Ends a step in a state (Completed, Removed, Not Run ...) with a code.
    void finish(cmStep* s, int state, int code = 0) {
        QueuesHeld uq;
        q_.dequeue_step(s);
        s->completionCode = code;
        s->changeState(state);
        q_.enqueue_step(s);
    }
    cmMachine* machine(const char* name) {
        cmMachine* m = new cmMachine;
        m->get_ref("fixture");
        m->insert(ZV_MachineName, Element::allocate_string(name));
        m->cmInit(name);
        machines_.push_back(m);
        return m;
    }
    Node* node_of(cmStep* s) {
        UiList<Node>::cursor_t c = nullptr;
        return s->nodes.list().next(c);
    }
    // Whether an index holds a key (its lookup's reference given back).
    template <class O, class K>
    static bool holds(BTreeManager<O, K>& t, const K* key) {
        O* o = t.find(const_cast<K*>(key));
        if (o) o->rel_ref(nullptr);
        return o != nullptr;
    }
    bool posted() {
        bool p = event_.posted();
        event_.clear();
        return p;
    }

    Semaphore& update_queues_ = update_queues_lock();
    Event event_;
    TimedQueueHost host_{&q_, &update_queues_, &event_, [] { return negotiator_interval().load(); }};
    DeferredQueue deferred_{host_};
    AssignedQueue assigned_{host_};
    RejectQueue reject_{host_};
    WallClockHardQueue hard_{host_};
    WallClockSoftQueue soft_{host_};
    CmInactiveQueue inactive_{host_};
    int dirty_ = 0;
    Semaphore dirty_lock_{1, 0, 0, "queue_dirty_flags"};
    StepQueues q_{deferred_, assigned_, dirty_, dirty_lock_};
    QueueSubsystems qsvc_;
    std::unique_ptr<TimedIndexes> services_;
    std::vector<cmStep*> filed_, held_;
    std::vector<cmMachine*> machines_;
    cmMachine* schedd_ = nullptr;
};

}  // namespace timedtest
