// Fixture of the step operation tests: the record indexes, the daemon's
// step and job hooks, stand-in machines, user and group records and a
// configuration with a SYSPRIO expression.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecordsTestSupport.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Credential.h"

namespace steptest {

// Stands in for a cmMachine by address only. The two types are unrelated, so a cmMachine pointer
// made from it must go back through fake() before a field is read, and code that reads it as a
// real cmMachine cannot run against it.
struct FakeMachine : RefCounted {
    explicit FakeMachine(std::string n) : name(std::move(n)) {}
    std::string name;
    int version = ZV_PROTOCOL_VERSION;
    bool marked = false;
};

class FakeSubsystems : public StepSubsystems {
public:
    std::map<std::string, std::unique_ptr<FakeMachine>> machines;
    std::map<std::string, std::unique_ptr<UserRec>> users;
    std::map<std::string, std::unique_ptr<GroupRec>> groups;
    // Keyed by the node's address; the machine pointers in the lists carry no reference of their
    // own.
    std::map<Node*, std::vector<cmMachine*>> node_lists;
    // Steps in the order addmax_step() received them, which lets the admission tests check who
    // went first and not only who went in.
    std::vector<cmStep*> admitted;
    std::vector<int> returned_keys, recorded_keys;
    int next_key = 5;

    static cmMachine* as_cm(FakeMachine* m) { return reinterpret_cast<cmMachine*>(m); }
    static FakeMachine* fake(cmMachine* m) { return reinterpret_cast<FakeMachine*>(m); }
    FakeMachine* add_machine(const std::string& n) {
        // The lookup makes an empty slot for a new name, so a machine is created once and a
        // repeated name gives the same object.
        auto& m = machines[n];
        if (!m) {
            m.reset(new FakeMachine(n));
            // This reference stands until the destructor, so balanced get_ref and rel_ref pairs in
            // the code under test cannot bring the count to zero.
            m->get_ref("fixture");
        }
        return m.get();
    }
    ~FakeSubsystems() override {
        // release() takes the machine out of its unique_ptr before the fixture's reference is
        // dropped; otherwise the reference count and the unique_ptr would both try to delete it.
        for (auto& m : machines) m.second.release()->rel_ref("fixture");
    }
    // Creates an unknown host, unlike find_machine(), and takes a reference for the caller. The
    // counted pointer is set from the FakeMachine itself, because the RefCounted base cannot be
    // reached from the cast cmMachine pointer.
    cmMachine* get_machine(const string& host, const RefCounted*& counted) override {
        FakeMachine* m = add_machine(host.str());
        m->get_ref("get_machine");
        counted = m;
        return as_cm(m);
    }
    cmMachine* find_machine(const string& host) override {
        auto it = machines.find(host.str());
        if (it == machines.end()) return nullptr;
        it->second->get_ref("find_machine");
        return as_cm(it->second.get());
    }
    void release_machine(cmMachine* m, const char* label) override { fake(m)->rel_ref(label); }
    string machine_name(cmMachine* m) override { return fake(m)->name; }
    int last_known_version(cmMachine* m) override { return fake(m)->version; }
    // Returns a copy, so a caller can remove machines from the node while it walks the result. A
    // node that was not listed gives an empty vector.
    std::vector<cmMachine*> node_machines(Node* n) override { return node_lists[n]; }
    void remove_node_machine(Node* n, cmMachine* m) override {
        auto& l = node_lists[n];
        for (auto it = l.begin(); it != l.end(); ++it)
            if (*it == m) {
                // Erasing invalidates the iterator, so the loop must end here; a machine listed
                // twice loses only its first entry.
                l.erase(it);
                return;
            }
    }
    // A nonzero mark sets the flag and zero clears it, on each machine listed under the step's
    // nodes.
    void mark_machines_of(cmStep* s, int mark) override {
        UiList<Node>::cursor_t c = nullptr;
        for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c))
            for (cmMachine* m : node_lists[n]) fake(m)->marked = mark != 0;
    }
    bool machine_marked(cmMachine* m) override { return fake(m)->marked; }
    // Makes the record at the first request and hands out a plain pointer. The map keeps
    // ownership, so the pointer is good only until the map is cleared or destroyed.
    UserRec* do_get_user(const string& name) override {
        auto& u = users[name.str()];
        if (!u) u.reset(new UserRec(name.c_str()));
        return u.get();
    }
    GroupRec* do_get_group(const string& name) override {
        auto& g = groups[name.str()];
        if (!g) g.reset(new GroupRec(name.c_str()));
        return g.get();
    }
    int createJobKey() override { return next_key++; }
    void returnJobKey(cmStep*, int key) override { returned_keys.push_back(key); }
    void recordJobKey(cmStep*, int key) override { recorded_keys.push_back(key); }
    // The daemon's addmax_step: out of the not-queued indexes, counted queued.
    void addmax_step(cmStep* s) override {
        admitted.push_back(s);
        // Clears the bits 0x20, 0x40 and 0x80 together, whichever of them had held the step back.
        s->flags &= ~0xe0u;
        if (s->userClassRec) s->userClassRec->not_queued_steps.remove(s);
        if (s->groupClassRec) s->groupClassRec->not_queued_steps.remove(s);
        if (s->userRec) s->userRec->steps_queued++;
        if (s->groupRec) s->groupRec->steps_queued++;
        if (s->userClassRec) s->userClassRec->steps_queued++;
    }
    // The cluster pointer is really the address of a C string, as made by cluster() below.
    string cluster_name(ZvMCluster* c) override { return reinterpret_cast<const char*>(c); }
};

// The running backfill scheduler of the step tests, with a planning time.
class FakeScheduler : public SchedulerService {
public:
    int kind() const override { return kind_value; }
    int64_t current_space_time() override { return space_time; }
    // Tests change this value in mid-run to take the code through another scheduler kind.
    int kind_value = SCHEDULER_BACKFILL;
    int64_t space_time = 1000;
};

inline ZvMCluster* cluster(const char* n) { return reinterpret_cast<ZvMCluster*>(const_cast<char*>(n)); }

class StepOpsTest : public recordtest::RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        Step::_allocFcn = []() -> Step* { return new cmStep; };
        Job::_allocFcn = []() -> Job* { return new cmJob; };
        // This and the next call register pointers to members of the fixture, so TearDown has to
        // take them back before the fixture is destroyed.
        install_step_subsystems(&svc_);
        saved_scheduler_ = set_running_scheduler(&scheduler_);
        // With 2 queued jobs of the user and 5 jobs of the group, the expression gives 100 - 2 + 5
        // = 103.
        config("SYSPRIO = 100 - UserQueuedJobs + GroupTotalJobs");
        cmFairShare::reset();
        table_.reset(new cmFairShareHashtable("globalCMFairShareHashtable"));
        cmFairShareHashtable::install(table_.get());
        // Steps are filed and their counts change under "Update Queues",
        // held for the test unless its code takes the lock itself.
        queues_held_.emplace("StepOpsTest");
    }
    void TearDown() override {
        queues_held_.reset();
        for (cmJob* j : jobs_) {
            UiList<Step>::cursor_t c = nullptr;
            for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) {
                // A step's jobRec holds a reference on the very job that owns the step. While it
                // stands, the job's count cannot reach zero and neither of them would be freed.
                static_cast<cmStep*>(s)->jobRec.reset("fixture");
                static_cast<cmStep*>(s)->scheddMachine.reset("fixture");
            }
            // The key is the job's own name, so the job leaves the path before the fixture drops
            // its reference.
            indexes().jobPath().dequeue(const_cast<char*>(j->name().c_str()));
            j->rel_ref("fixture");
        }
        jobs_.clear();
        cmFairShareHashtable::install(nullptr);
        table_.reset();
        install_step_subsystems(nullptr);
        set_running_scheduler(saved_scheduler_);
        // Cleared only after the jobs, because their steps point at these records without owning
        // them.
        svc_.users.clear();
        svc_.groups.clear();
        Step::_allocFcn = nullptr;
        Job::_allocFcn = nullptr;
        RecordsTest::TearDown();
    }
    // The first text goes into the configuration, the second is appended to the admin stanzas, so
    // it must start a stanza of its own.
    void config(const std::string& extra, const std::string& admin_extra = "") {
        recordtest::load_config("ADMIN_FILE =\n" + extra + "\n",
                                "alice: type = user\n    priority = 7\n"
                                "staff: type = group\n    priority = 3\n"
                                "small: type = class\n    priority = 11\n" +
                                    admin_extra);
    }
    // A job owned by alice in group staff and class small, its steps with
    // the given node initiator counts, filed in the job path.
    cmJob* make_job(const char* name, int nsteps, std::vector<int> node_tasks = {1}) {
        cmJob* j = new cmJob;
        j->get_ref("fixture");
        j->setName(name);
        j->scheddHost = "schedd1";
        j->queueDate = 5000;
        Credential* c = new Credential;
        c->uname = "alice";
        j->credential(c);
        for (int i = 0; i < nsteps; ++i) {
            cmStep* s = new cmStep;
            s->number = i;
            j->steps().addStep(s);
            s->createId();
            s->stepVars()->group = "staff";
            s->stepVars()->jobClass = "small";
            // One node is made per entry: {2, 3} gives each step two nodes, the first with 2 tasks
            // and the second with 3.
            for (int t : node_tasks) {
                Node* node = new Node;
                Task* task = new Task;
                task->setNumTasks(t);
                node->addTask(task);
                s->addNode(node);
            }
        }
        indexes().jobPath().enqueue(j, const_cast<char*>(name));
        jobs_.push_back(j);
        return j;
    }
    // Steps count from 0 in list order; an index past the last step gives null. The cast relies on
    // make_job() having created the steps as cmStep.
    cmStep* step_of(cmJob* j, int i = 0) {
        UiList<Step>::cursor_t c = nullptr;
        Step* s = j->steps().list().next(c);
        while (s && i-- > 0) s = j->steps().list().next(c);
        return static_cast<cmStep*>(s);
    }

    // For a test whose code takes "Update Queues" itself: the fixture's hold
    // is given up, and its helpers hold the lock while they file.
    void release_queues() { queues_held_.reset(); }

    FakeSubsystems svc_;
    FakeScheduler scheduler_;
    // Optional so that a test can give up the lock early; resetting it again in TearDown then does
    // nothing.
    std::optional<UpdateQueuesLock> queues_held_;
    SchedulerService* saved_scheduler_ = nullptr;
    std::unique_ptr<cmFairShareHashtable> table_;
    std::vector<cmJob*> jobs_;
};

// "Update Queues" for a scope, unless the calling thread holds it already.
class QueuesHeld {
public:
    explicit QueuesHeld(const char* who = "test fixture") {
        // When the thread already has the write hold, nothing is taken here, and so nothing is
        // released at the end of the scope: the outer holder keeps the lock.
        if (!update_queues_lock().held_by_caller(Semaphore::Hold::Write)) held_.emplace(who);
    }

private:
    std::optional<UpdateQueuesLock> held_;
};

}  // namespace steptest
