// Job modification (35) on the daemon's own queues: steps of alice filed as
// a schedd's new jobs, each request sent as zvmodify sends it, through its
// row, and its answer read as zv_modify reads it.
//   - the frame: an unknown step, the lists by protocol version, types
//     without an answer, the rights of owner and administrator;
//   - wall clock: the running extension with its queues and flag bits, -35,
//     minutes at or below 0 refused;
//   - consumables: lowering by an amount, all-or-nothing over the nodes;
//   - class, account, preemptability, torus values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "MachinesAndStepsFixture.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/ModifyJob.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Clock.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/policy/PolicySpecs.h"

using namespace handlertest;

namespace {

// Requests are encoded, run through the command driver with the row of request 35, and their
// answers decoded into a plain structure. Each test files its job through the daemon's intake,
// sends one or more changes, and then checks three things: the answer, the step object itself, and
// the orders forwarded to the schedd's queue. State that a request cannot set up, such as a
// running step, is written straight into the step under the update-queues lock. What a test links
// by hand that teardown does not unlink, it must undo before it ends. Derived fixtures differ only
// in the configuration they load.
const char* const ADMIN_CONFIG =
    "default: type = machine\nschedd1: type = machine\n    schedd_runs_here = true\n"
    "small: type = class\nbig: type = class\nstaffonly: type = class\n    include_users = bob\n"
    "data_stage: type = class\n"
    "alice: type = user\n    default_class = small\n    account = a1 a2\n"
    "bob: type = user\n    default_class = small\nstaff: type = group\n";

// The answer of a request: the first int, and the lists of a refusal.
struct Answer {
    // Keeps -999 when no reply was written, which sets silence apart from a refusal (-1) and from
    // success (0).
    int first = -999;
    std::vector<int> acks;
    std::vector<string> ids, messages;
    // Tells a message list that came empty from one that was not sent at all; the vector alone
    // looks the same in both cases.
    bool messages_sent = false;
};

class ModifyJob : public cmtest::MachinesAndSteps {
protected:
    // Does not call the base SetUp(), which would load another configuration; setup() repeats the
    // allocator and catcher steps instead. It takes the configuration as an argument so that
    // derived fixtures can add keywords.
    void SetUp() override { setup("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n"); }
    void setup(const std::string& config) {
        register_policy_specifications();
        ASSERT_TRUE(cmtest::load_config(config, ADMIN_CONFIG));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        // The name must match the scheddHost that job() writes, and the machine must exist before
        // a job is filed.
        schedd_ = machine("schedd1", cmMachine::schedd_up);
        // Installs the object that handlers send step orders through; TearDown() puts null back
        // before the member is destroyed.
        c_.services.handlers.fill(&step_orders_);
    }
    void TearDown() override {
        {
            // Held until every step and job is out of the queues and paths, so nothing sees them
            // half unlinked.
            UpdateQueuesLock q("test");
            for (cmJob* j : jobs_) {
                std::vector<cmStep*> steps;
                UiList<Step>::cursor_t c = nullptr;
                for (Step* x = j->steps().list().next(c); x; x = j->steps().list().next(c)) {
                    // An extra reference keeps each step alive while it is taken out of the lists
                    // and while its job leaves the job path; it is dropped at the end of this
                    // pass.
                    x->get_ref("test");
                    steps.push_back(static_cast<cmStep*>(x));
                }
                for (cmStep* s : steps) {
                    c_.queues.dequeue_step(s);
                    if (AuxClassRec* uc = s->userClassRec) {
                        // A test may leave the step in either list, so both are tried, for the
                        // user's record and the group's alike.
                        uc->queued_steps.remove(s);
                        uc->not_queued_steps.remove(s);
                    }
                    if (AuxClassRec* gc = s->groupClassRec) {
                        gc->queued_steps.remove(s);
                        gc->not_queued_steps.remove(s);
                    }
                    schedd_->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                    c_.paths.global_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                }
                c_.paths.jobpath.dequeue(const_cast<char*>(j->name().c_str()));
                for (cmStep* s : steps) s->rel_ref("test");
            }
        }
        // Drops the reference taken in job(), after the lock has been released.
        for (cmJob* j : jobs_) j->rel_ref("test");
        // The base part comes after the steps are unfiled, because it removes the schedd machine
        // whose step path was used above.
        MachinesAndSteps::TearDown();
        c_.services.handlers.fill(nullptr);
    }

    // A job of alice with one Idle step of `nodes` nodes, each task asking
    // `cpus` ConsumableCpus (none when below 0).
    cmStep* job(const char* name, int nodes = 1, int64_t cpus = 2, int job_type = Step::SERIAL, int tasks = 1) {
        auto* j = new cmJob;
        j->get_ref("test");
        j->setName(name);
        j->scheddHost = "schedd1";
        j->submitHost = "schedd1";
        j->queueDate = 5000;
        auto* cr = new Credential;
        // User and group must be the ones in ADMIN_CONFIG, where class and account rights are
        // looked up.
        cr->uname = "alice";
        cr->gname = "staff";
        j->credential(cr);
        auto* s = new cmStep;
        s->number = 0;
        // The step joins its job before createId(), because the id is the job's name plus the step
        // number: job "schedd1.1" with step 0 gives "schedd1.1.0".
        j->steps().addStep(s);
        s->createId();
        s->jobType = job_type;
        s->stepVars()->group = "staff";
        s->stepVars()->jobClass = "small";
        // Base figures for the wall clock tests: 3600 hard and 3000 soft, in seconds.
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
        s->stepVars()->limits[LIMIT_WALL_CLOCK].soft = 3000;
        for (int n = 0; n < nodes; ++n) {
            auto* node = new Node;
            for (int t = 0; t < tasks; ++t) {
                auto* task = new Task;
                task->setNumTasks(1);
                // Each task has a request object of its own, so a change that reaches only some of
                // the tasks can be seen.
                if (cpus >= 0) task->resourceReqs.insert_last(new ResourceReq(string("ConsumableCpus"), cpus));
                node->addTask(task);
            }
            s->addNode(node);
        }
        SimpleVector<cmJob*> list(0, 5);
        list.insert(j);
        {
            UpdateQueuesLock q("test");
            // Filing goes through the daemon's own intake, with the lock held, so classes, queues
            // and paths are filled as for a received job.
            c_.intake.process_received_steps(list);
        }
        jobs_.push_back(j);
        // Looked up by id rather than returned directly, so the test works on the step as filed.
        // The pointer is borrowed: the local reference ends with this call, and callers release
        // nothing.
        Ref<cmStep> f = find_step(s->id(), "test", nullptr);
        return f.get();
    }

    // Sends one request and decodes its answer. The callback fills the parameters, and the version
    // is the one the peer claims to speak, which decides how many lists a refusal carries.
    Answer modify(const char* user, std::function<void(ZvModifyParms&)> fill, int version = 410) {
        RequestStream rs([&](ZvStream& w) {
            auto p = Ref<ZvModifyParms>::make("test", 0);
            fill(*p);
            p->route(w);
        });
        // The user "admin" has an ordinary uid here, so its rights come from the ZORV_ADMIN
        // keyword and not from being root.
        rs.identify(user, std::string(user) == "root" ? 0 : 1000);
        rs.stream().setPeerVersion(version);
        CommandDriver<ModifyJobInboundTransaction>::run(rs.stream(), nullptr,
                                                        const_cast<RequestEntry*>(c_.requests().row(35)));
        Thread::loseControl();
        Answer a;
        if (!rs.replied()) return a;
        auto r = rs.reply();
        // Success is the single integer 0; lists follow only a nonzero first value.
        if (!r->route(a.first) || a.first == 0) return a;
        r->skiprecord();
        // The lists come in a fixed order: codes, names, messages. An older protocol stops after
        // the second, and the loop then ends with messages_sent still false.
        for (int list = 0; list < 3; ++list) {
            Element* e = nullptr;
            if (!Element::route_decode(*r, e) || !e) break;
            if (list == 0) e->to_vector(a.acks);
            else if (list == 1) e->to_vector(a.ids);
            else {
                e->to_vector(a.messages);
                a.messages_sent = true;
            }
            Element::free_decoded(e);
        }
        return a;
    }
    Answer modify_int(const char* user, const char* step, int type, int v) {
        return modify(user, [&](ZvModifyParms& p) {
            p.type_words.push_back(type);
            p.add_int(v);
            p.steplist.insert(step);
        });
    }
    Answer modify_text(const char* user, const char* step, int type, const char* v) {
        return modify(user, [&](ZvModifyParms& p) {
            p.type_words.push_back(type);
            p.add_string(v);
            p.steplist.insert(step);
        });
    }
    // Writes the state alone. No queue is moved and no count is changed, so a test that pretends a
    // step runs must set up whatever else it relies on.
    void set_state(cmStep* s, int state) {
        UpdateQueuesLock q("test");
        s->state = state;
    }
    // Polls until at least n orders with the prefix have arrived or five seconds pass. It returns
    // what it has either way, so callers check the size; more than n also comes back, which
    // exposes an order that should not have been sent.
    std::vector<std::string> sent_like(const std::string& prefix, size_t n) {
        std::vector<std::string> out;
        coretest::eventually(
            [&] {
                out.clear();
                for (const std::string& o : orders())
                    if (o.rfind(prefix, 0) == 0) out.push_back(o);
                return out.size() >= n;
            },
            std::chrono::seconds(5));
        return out;
    }
    // Looks only at the first task of the chosen node, which must have one, and gives -1 when that
    // task does not ask for ConsumableCpus.
    static int64_t first_cpus(cmStep* s, int node = 0) {
        int i = 0;
        UiList<Node>::cursor_t c = nullptr;
        for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c), ++i) {
            if (i != node) continue;
            Task* t = n->tasks.list().first()->element;
            UiList<ResourceReq>::cursor_t rc = nullptr;
            for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc))
                if (r->name == "ConsumableCpus") return r->amount;
        }
        return -1;
    }

    cmMachine* schedd_ = nullptr;
    std::vector<cmJob*> jobs_;
    StepOrders step_orders_;
};

TEST_F(ModifyJob, AnUnknownStepAnswersItsListsByProtocolVersion) {
    // No job is filed in this test, so the id cannot be found; the refusal code for that is -15.
    Answer a = modify_int("admin", "schedd1.9.0", MODIFY_SYSPRIO, 5);
    EXPECT_EQ(a.first, -1);
    EXPECT_EQ(a.acks, std::vector<int>({-15}));
    ASSERT_EQ(a.ids.size(), 1u);
    EXPECT_EQ(a.ids[0], "schedd1.9.0");
    EXPECT_TRUE(a.messages_sent);
    EXPECT_TRUE(a.messages.empty());
    // Protocol 149 and below: the codes and the names only.
    Answer old = modify(
        "admin",
        [](ZvModifyParms& p) {
            p.type_words.push_back(MODIFY_SYSPRIO);
            p.add_int(5);
            p.steplist.insert("schedd1.9.0");
        },
        149);
    EXPECT_EQ(old.acks, std::vector<int>({-15}));
    EXPECT_EQ(old.ids.size(), 1u);
    EXPECT_FALSE(old.messages_sent);
}

TEST_F(ModifyJob, TypesOutsideTheTableGetNoAnswer) {
    job("schedd1.1");
    // The wall clock limit is type 21, so 22 tries the number right after it; 0 and -1 try the
    // lower side.
    for (int t : {0, 22, -1}) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(modify_int("admin", "schedd1.1.0", t, 1).first, -999) << t;
        EXPECT_TRUE(log.contains("Unknown modify command type\n")) << t << log.text();
    }
}

TEST_F(ModifyJob, RightsByTypeForOwnerAdministratorAndOthers) {
    cmStep* s = job("schedd1.2");
    struct Row {
        const char* who;
        int type;
        int value;
        int first;
        int code;
        const char* line;
    };
    // The rows share one step and run in order, refusals first. An owner without administrator
    // rights gets -13, a user who does not own the step gets -14.
    const Row rows[] = {
        {"alice", MODIFY_SYSPRIO, 7, -1, -13, "User alice cannot change SYSPRIO of step schedd1.2.0\n"},
        {"alice", MODIFY_WCLIMIT_ADD_MIN, 5, -1, -13, "User alice cannot change WCLIMIT_ADD_MIN of step schedd1.2.0\n"},
        {"bob", MODIFY_CONSUMABLE_CPUS, 3, -1, -14, "User bob cannot change CONSUMABLE_CPUS of step schedd1.2.0\n"},
        {"alice", MODIFY_CONSUMABLE_CPUS, 3, 0, 0, ""},
        {"admin", MODIFY_SYSPRIO, 7, 0, 0, ""},
    };
    for (const Row& r : rows) {
        coretest::LogCapture log(D_ALWAYS);
        Answer a = modify_int(r.who, "schedd1.2.0", r.type, r.value);
        EXPECT_EQ(a.first, r.first) << r.who << " " << r.type;
        if (r.code) {
            EXPECT_EQ(a.acks, std::vector<int>({r.code})) << r.who << " " << r.type;
        }
        if (*r.line) {
            EXPECT_TRUE(log.contains(r.line)) << r.line << log.text();
        }
    }
    EXPECT_EQ(first_cpus(s), 3);
    EXPECT_EQ(s->sysprio, 7);
    // A priority set by request is marked to be kept.
    EXPECT_TRUE(s->flags & Step::KEEP_SYSPRIO);
    // A claimed name that is not the authenticated one gets no answer.
    Answer claimed = modify("alice", [](ZvModifyParms& p) {
        p.user_name = "admin";
        p.type_words.push_back(MODIFY_SYSPRIO);
        p.add_int(1);
        p.steplist.insert("schedd1.2.0");
    });
    EXPECT_EQ(claimed.first, -999);
    // Still 7 from the last row: the request naming admin was dropped before its value 1 was
    // applied.
    EXPECT_EQ(s->sysprio, 7);
}

TEST_F(ModifyJob, ARunningStepsLimitsGrowWithItsQueuesAndFlagBits) {
    cmStep* s = job("schedd1.3");
    set_state(s, STATE_RUNNING);
    const int32_t now = static_cast<int32_t>(Clock::now());
    {
        UpdateQueuesLock q("test");
        // End times are placed far ahead so that the step does not run out during the test, and at
        // different distances so that each can be checked by itself.
        s->expectedEndTime = now + 100000;
        s->softLimitEndTime = now + 90000;
    }
    Answer a = modify_int("admin", "schedd1.3.0", MODIFY_WCLIMIT_ADD_MIN, 30);
    EXPECT_EQ(a.first, 0);
    StepVars* v = s->stepVars();
    // 30 minutes are 1800 seconds: 3600 becomes 5400 and 3000 becomes 4800. The original limits
    // and both end times move by the same 1800.
    EXPECT_EQ(v->limits[LIMIT_WALL_CLOCK].hard, 5400);
    EXPECT_EQ(v->limits[LIMIT_WALL_CLOCK].soft, 4800);
    EXPECT_EQ(v->origWallClock.hard, 5400);
    EXPECT_EQ(v->origWallClock.soft, 4800);
    EXPECT_EQ(s->expectedEndTime, now + 101800);
    EXPECT_EQ(s->softLimitEndTime, now + 91800);
    {
        UpdateQueuesLock q("test");
        // TearDown() has no wall clock dequeue of its own, so the entry is taken out here and the
        // step made idle again.
        step_subsystems().dequeue_wallclock(s);
        s->state = STATE_IDLE;
    }
    auto o = sent_like("35 ", 1);
    ASSERT_EQ(o.size(), 1u);
    // The forwarded word is 0x110003, the request's type with two flag bits added. The value stays
    // 30, in minutes as requested, not the seconds worked out above.
    EXPECT_EQ(o[0], string::format("35 schedd1.3.0 words=0x%x value=30", 3 | 0x10000 | 0x100000).str());
}

TEST_F(ModifyJob, WallClockRefusalsChangeNothing) {
    cmStep* s = job("schedd1.4");
    struct Row {
        int type;
        int64_t a, b;  // minutes; or hard and soft seconds
        int code;
    };
    // The second row raises the hard limit but leaves the soft one at its current 3000, and that
    // is refused as well.
    const Row rows[] = {
        {MODIFY_WALL_CLOCK_LIMIT, 3600, 4000, -35},  // the hard limit not above the current one
        {MODIFY_WALL_CLOCK_LIMIT, 7200, 3000, -35},
        {MODIFY_WCLIMIT_ADD_MIN, 0, 0, -35},         // never "unlimited", never shorter
        {MODIFY_WCLIMIT_ADD_MIN, -5, 0, -35},
    };
    for (const Row& r : rows) {
        Answer a = modify("admin", [&](ZvModifyParms& p) {
            p.type_words.push_back(r.type);
            if (r.type == MODIFY_WCLIMIT_ADD_MIN) p.add_int(static_cast<int>(r.a));
            else {
                p.add_int64(r.a);
                p.add_int64(r.b);
            }
            p.steplist.insert("schedd1.4.0");
        });
        EXPECT_EQ(a.acks, std::vector<int>({r.code})) << r.type << " " << r.a;
        // Checked after each row, so a refusal that had already written one of the two limits
        // would be caught at once.
        EXPECT_EQ(s->stepVars()->limits[LIMIT_WALL_CLOCK].hard, 3600);
        EXPECT_EQ(s->stepVars()->limits[LIMIT_WALL_CLOCK].soft, 3000);
    }
    // Type 21 without its second value: refused, not read past the list.
    Answer half = modify("admin", [](ZvModifyParms& p) {
        p.type_words.push_back(MODIFY_WALL_CLOCK_LIMIT);
        p.add_int64(9000);
        p.steplist.insert("schedd1.4.0");
    });
    // A missing value has a different code (-28) from a value that is out of bounds (-35).
    EXPECT_EQ(half.acks, std::vector<int>({-28}));
    EXPECT_EQ(s->stepVars()->limits[LIMIT_WALL_CLOCK].hard, 3600);
    // An idle step's new limits: word 1 carries the soft bit for type 21.
    Answer ok = modify("admin", [](ZvModifyParms& p) {
        p.type_words.push_back(MODIFY_WALL_CLOCK_LIMIT);
        p.add_int64(7200);
        p.add_int64(6000);
        p.steplist.insert("schedd1.4.0");
    });
    EXPECT_EQ(ok.first, 0);
    EXPECT_EQ(s->stepVars()->limits[LIMIT_WALL_CLOCK].hard, 7200);
    EXPECT_EQ(s->stepVars()->limits[LIMIT_WALL_CLOCK].soft, 6000);
    // Five requests were refused before this one, so exactly one order also shows that refusals
    // are not forwarded.
    auto o = sent_like("35 ", 1);
    ASSERT_EQ(o.size(), 1u);
    // Two words go out, 0x10015 (type 21 with a flag bit) and 0x100000. The order reader prints
    // only the first value, so the soft limit of 6000 does not appear.
    EXPECT_EQ(o[0], string::format("35 schedd1.4.0 words=0x%x,0x100000 value=7200", 21 | 0x10000).str());
}

TEST_F(ModifyJob, ExtendWallClockLimitTable) {
    struct Row {
        int64_t limit, seconds, out;
    };
    // Results are capped at 0x7fffffff: 0x7fffff00 plus 0x1000 would pass it. A limit already
    // beyond 32-bit signed range gives -1, a negative extension gives the cap, and zero seconds
    // leave the limit alone.
    const Row rows[] = {
        {3600, 1800, 5400},       {0x80000000LL, 60, -1},         {0x7fffff00LL, 0x1000, 0x7fffffff},
        {3600, -60, 0x7fffffff},  {0x7fffffff, 60, 0x7fffffff}, {3600, 0, 3600},
    };
    for (const Row& r : rows) EXPECT_EQ(extend_wall_clock_limit(r.limit, r.seconds), r.out) << r.limit << " " << r.seconds;
}

TEST_F(ModifyJob, ConsumableLoweringIsForwardedAndAllOrNothing) {
    cmStep* s = job("schedd1.5");
    // A negative value is a decrease, not a new amount: 2 lowered by 1 leaves 1.
    Answer a = modify_int("alice", "schedd1.5.0", MODIFY_CONSUMABLE_CPUS, -1);
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(first_cpus(s), 1);
    auto o = sent_like("35 ", 1);
    ASSERT_EQ(o.size(), 1u);
    // The order carries 1, not the -1 that was requested.
    EXPECT_EQ(o[0], "35 schedd1.5.0 words=0x1 value=1");
    // Only 1 is left, so taking 3 away would go below zero; the step keeps its 1.
    Answer b = modify_int("alice", "schedd1.5.0", MODIFY_CONSUMABLE_CPUS, -3);
    EXPECT_EQ(b.acks, std::vector<int>({-28}));
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_NE(b.messages[0].find("less than to be decreased"), std::string::npos) << b.messages[0].c_str();
    EXPECT_EQ(first_cpus(s), 1);

    // Two tasks asking 5 and 1: lowering by 3 is refused at the second and
    // leaves the first as it was.
    cmStep* t = job("schedd1.6", 1, 5, Step::SERIAL, 2);
    ASSERT_EQ(t->state, STATE_IDLE);
    {
        UpdateQueuesLock q("test");
        Node* n = t->nodes.list().first()->element;
        // job() gave both tasks 5, so the second task's request is cut to 1 by hand.
        n->tasks.list().first()->next->element->resourceReqs.list().first()->element->amount = 1;
    }
    Answer c = modify_int("alice", "schedd1.6.0", MODIFY_CONSUMABLE_CPUS, -3);
    EXPECT_EQ(c.acks, std::vector<int>({-28}));
    // Had the first task been changed before the second was checked, this would read 2.
    EXPECT_EQ(first_cpus(t, 0), 5);
}

TEST_F(ModifyJob, ClassChanges) {
    cmStep* s = job("schedd1.7");
    struct Row {
        const char* cls;
        int first;
        int code;
        const char* name;
    };
    // The name sent back depends on the code: -33 names the step, -17 names the user. The one
    // accepted class comes last, so the refusals are tried on a step still in its first class.
    const Row rows[] = {
        {"data_stage", -1, -33, "schedd1.7.0"},
        {"nosuchclass", -1, -17, "alice"},   // never made up
        {"staffonly", -1, -17, "alice"},     // admits bob only
        {"big", 0, 0, ""},
    };
    for (const Row& r : rows) {
        Answer a = modify_text("alice", "schedd1.7.0", MODIFY_JOB_CLASS, r.cls);
        EXPECT_EQ(a.first, r.first) << r.cls;
        if (r.code) {
            EXPECT_EQ(a.acks, std::vector<int>({r.code})) << r.cls;
            ASSERT_EQ(a.ids.size(), 1u);
            EXPECT_EQ(a.ids[0], r.name) << r.cls;
        }
    }
    EXPECT_EQ(s->stepVars()->jobClass, "big");
    // The step holds its class both as a name and as a record, and a change has to move the two
    // together.
    ASSERT_NE(s->classRec, nullptr);
    EXPECT_EQ(s->classRec->name, "big");
    BTreeManager<ClassRec, char>::PathVector pv(0, 5);
    // A lookup that does not create, to show that the refused name left no class record behind.
    EXPECT_EQ(c_.paths.classpath.do_find(pv, const_cast<char*>("nosuchclass")), nullptr);
}

TEST_F(ModifyJob, PreemptableAcceptsOnlyZeroAndOne) {
    cmStep* s = job("schedd1.8");
    EXPECT_EQ(modify_int("admin", "schedd1.8.0", MODIFY_PREEMPTABLE, 0).first, 0);
    EXPECT_EQ(s->preemptable, 0);
    Answer a = modify_int("admin", "schedd1.8.0", MODIFY_PREEMPTABLE, 5);
    EXPECT_EQ(a.first, -1);
    EXPECT_EQ(a.acks, std::vector<int>({-28}));
    EXPECT_EQ(s->preemptable, 0);
    // Checkpointing is switched on directly in the step; the value 1, otherwise within range, is
    // then refused with -34.
    s->stepVars()->checkpoint = StepVars::CKPT_YES;
    EXPECT_EQ(modify_int("admin", "schedd1.8.0", MODIFY_PREEMPTABLE, 1).acks, std::vector<int>({-34}));
}

TEST_F(ModifyJob, TorusValuesOfATorusStep) {
    cmStep* plain = job("schedd1.10");
    // A serial step has no torus values, which is code -23 whatever the value.
    EXPECT_EQ(modify_int("alice", "schedd1.10.0", MODIFY_JX_SIZE, 4).acks, std::vector<int>({-23}));
    cmStep* s = job("schedd1.11", 1, 2, Step::NIMBREL);
    (void)plain;
    struct Row {
        int type;
        int value;
        int code;
    };
    // Sizes must be above 0 (-24), while connection and partition type have their own bounds
    // (-25). The last row is accepted and leaves 32 for the checks below.
    const Row rows[] = {
        {MODIFY_JX_SIZE, 0, -24}, {MODIFY_JX_SIZE, -5, -24}, {MODIFY_JX_CONNECTION, 2, -25},
        {MODIFY_JX_CONNECTION, -1, -25}, {MODIFY_JX_PARTITION_TYPE, 5, -25}, {MODIFY_JX_SIZE, 32, 0},
    };
    for (const Row& r : rows) {
        Answer a = modify_int("alice", "schedd1.11.0", r.type, r.value);
        if (r.code) {
            EXPECT_EQ(a.acks, std::vector<int>({r.code})) << r.type << " " << r.value;
        } else {
            EXPECT_EQ(a.first, 0);
        }
    }
    EXPECT_EQ(s->stepVars()->jxSize, 32);
    EXPECT_EQ(modify_text("alice", "schedd1.11.0", MODIFY_JX_SHAPE, "2x2x1").first, 0);
    EXPECT_EQ(s->stepVars()->jxShape[2], 1);
    // Size and shape exclude each other: accepting a shape resets the size of 32 to 0.
    EXPECT_EQ(s->stepVars()->jxSize, 0);
    // A shape needs all three dimensions; two give -22.
    EXPECT_EQ(modify_text("alice", "schedd1.11.0", MODIFY_JX_SHAPE, "2x2").acks, std::vector<int>({-22}));
    EXPECT_EQ(modify_text("alice", "schedd1.11.0", MODIFY_JX_USER_LIST, "ann  bo").first, 0);
    // The two spaces between the names count as one separator, so no empty user is added.
    EXPECT_EQ(s->stepVars()->partitionUsers.size(), 2u);
    // An empty user list: no code, the step's name only.
    Answer e = modify_text("alice", "schedd1.11.0", MODIFY_JX_USER_LIST, "");
    EXPECT_EQ(e.first, -1);
    EXPECT_TRUE(e.acks.empty());
    EXPECT_EQ(e.ids.size(), 1u);
}

TEST_F(ModifyJob, ADataStagingStepsResourcesAreRefused) {
    cmStep* s = job("schedd1.12");
    // Set directly on the step; cleared again further down so that the same step can serve as a
    // plain one.
    s->stepVars()->flags |= StepVars::DSTG_INBOUND;
    Answer a = modify_text("alice", "schedd1.12.0", MODIFY_RESOURCES, "ConsumableCpus(1)");
    EXPECT_EQ(a.acks, std::vector<int>({-28}));
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_NE(a.messages[0].find("2512-213"), std::string::npos);
    s->stepVars()->flags &= ~StepVars::DSTG_INBOUND;
    // A plain step's list is replaced whole; a repeated name keeps the first.
    EXPECT_EQ(modify_text("alice", "schedd1.12.0", MODIFY_RESOURCES, "ConsumableCpus(2) ConsumableCpus(4)").first, 0);
    EXPECT_EQ(first_cpus(s), 2);
}

// The handler as the daemon runs it, noting whether "Update Queues" and the
// step's lock are held while the answer is written.
struct AnswerProbe : ModifyJobInboundTransaction {
    using ModifyJobInboundTransaction::ModifyJobInboundTransaction;
    // Static because the driver constructs the handler itself and the test never holds the object.
    static inline int answers = 0, held = 0;
    static inline cmStep* step = nullptr;
    bool answer(ZvStream& s, int result) override {
        answers++;
        // Evaluated on the thread that writes the answer. With no step set, only the update-queues
        // lock is looked at.
        if (update_queues_lock().held_by_caller() || (step && step->stepLock().held_by_caller())) held++;
        return ModifyJobInboundTransaction::answer(s, result);
    }
};

TEST_F(ModifyJob, TheAnswerIsWrittenWithoutTheLocks) {
    AnswerProbe::step = job("schedd1.16");
    // 3 goes to the filed step and -1 to an id that does not exist, so the accepted and the
    // refused answer are both probed.
    for (int prio : {3, -1}) {
        RequestStream rs([&](ZvStream& w) {
            auto p = Ref<ZvModifyParms>::make("test", 0);
            p->type_words.push_back(MODIFY_SYSPRIO);
            p->add_int(prio);
            p->steplist.insert(prio < 0 ? "schedd1.99.0" : "schedd1.16.0");
            p->route(w);
        });
        rs.identify("admin", 1000);
        CommandDriver<AnswerProbe>::run(rs.stream(), nullptr, const_cast<RequestEntry*>(c_.requests().row(35)));
        Thread::loseControl();
    }
    // Without this count, a handler that never answered would pass the next check with 0.
    EXPECT_EQ(AnswerProbe::answers, 2);
    EXPECT_EQ(AnswerProbe::held, 0);
    // The step goes away in TearDown(), so the static pointer must not outlive this test.
    AnswerProbe::step = nullptr;
}

class ModifyJobEnforced : public ModifyJob {
protected:
    void SetUp() override {
        setup("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\nENFORCE_RESOURCE_USAGE = ConsumableCpus\n");
    }
};

// With ConsumableCpus enforced, a new list must still ask for it.
TEST_F(ModifyJobEnforced, ANewListKeepsTheEnforcedConsumables) {
    cmStep* s = job("schedd1.14");
    // The new list leaves out ConsumableCpus, so it is refused whole and the step keeps its 2.
    Answer a = modify_text("alice", "schedd1.14.0", MODIFY_RESOURCES, "ConsumableMemory(100)");
    EXPECT_EQ(a.acks, std::vector<int>({-28}));
    EXPECT_EQ(first_cpus(s), 2);
    EXPECT_EQ(modify_text("alice", "schedd1.14.0", MODIFY_RESOURCES, "ConsumableCpus(3) ConsumableMemory(100)").first,
              0);
    EXPECT_EQ(first_cpus(s), 3);
    // The second flag is set among the first four arguments but not among the last four, which
    // gives -1. In the next call the two groups agree, which gives 0.
    EXPECT_EQ(ModifyJobInboundTransaction::checkConsumableResourceReq(1, 1, 0, 0, 1, 0, 0, 0), -1);
    EXPECT_EQ(ModifyJobInboundTransaction::checkConsumableResourceReq(1, 0, 0, 1, 1, 0, 0, 1), 0);
}

// A running step asking 6 CPUs on two machines lowered to 4: each
// machine's use falls by 2, its record for the step is 4, and each
// machine's schedd is told the machine's new amount (260).
TEST_F(ModifyJobEnforced, ARunningConsumableChangeIsBookedAndAnnounced) {
    cmStep* s = job("schedd1.15", 1, 6);
    std::vector<cmMachine*> ms = {machine("m1", 0), machine("m2", 0)};
    std::vector<ZvResource*> rs;
    {
        UpdateQueuesLock q("test");
        s->state = STATE_RUNNING;
        s->pcellReq.type = 3;
        schedd_->pcell_support_type = 3;
        Node* n = s->nodes.list().first()->element;
        auto* list = node_machines<ZvMachine>(n, true);
        for (cmMachine* m : ms) {
            MachineLock l(m, "test");
            auto* r = new ZvResource(string("ConsumableCpus"), 8);
            m->resources().add(r);
            // Books the use by hand, as though the step had been started there: 6 of the 8 on each
            // machine.
            r->consume(6, s->id());
            rs.push_back(r);
            // One instance on each machine, so the amount per machine equals the amount per task.
            list->insert_last_new(m)->attribute->count = 1;
        }
    }
    Answer a = modify_int("alice", "schedd1.15.0", MODIFY_CONSUMABLE_CPUS, 4);
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(first_cpus(s), 4);
    for (ZvResource* r : rs) {
        EXPECT_EQ(r->used.getReal(), 4);
        EXPECT_EQ(r->usage_of(s->id()), 4);
    }
    auto o = sent_like("260 ", 2);
    // The lines are equal because they name the step and not the machine; two of them mean one for
    // each machine.
    EXPECT_EQ(o, std::vector<std::string>({"260 schedd1.15.0 1 4", "260 schedd1.15.0 1 4"}));
    // Raising a running step's amount is refused.
    EXPECT_EQ(modify_int("alice", "schedd1.15.0", MODIFY_CONSUMABLE_CPUS, 5).acks, std::vector<int>({-28}));
    {
        UpdateQueuesLock q("test");
        s->state = STATE_IDLE;
        // Takes the machines off the node, and the step out of the running state, before
        // TearDown() releases them.
        s->nodes.list().first()->element->removeMachines();
    }
}

class ModifyJobAccounts : public ModifyJob {
protected:
    void SetUp() override {
        // The script has to exist before setup(), whose configuration names its path.
        std::string path = dir_.path() + "/acctval";
        std::ofstream f(path);
        // The account (the third argument) must be among the rest.
        f << "#!/bin/sh\nacct=$3\nshift 3\nfor a in \"$@\"; do [ \"$a\" = \"$acct\" ] && exit 0; done\nexit 1\n";
        // Closed before use so that the whole script is on disk when it is run.
        f.close();
        chmod(path.c_str(), 0700);
        setup("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\nACCT = A_ON A_VALIDATE\nACCT_VALIDATION = " + path +
              "\n");
    }
    coretest::ScratchDir dir_;
};

TEST_F(ModifyJobAccounts, AnAccountMustBeTheOwnersOwn) {
    cmStep* s = job("schedd1.13");
    // ADMIN_CONFIG gives alice the accounts a1 and a2. The script drops its first three arguments
    // and looks for the account in the rest: a2 is found and exits 0, while zz exits 1.
    EXPECT_EQ(modify_text("alice", "schedd1.13.0", MODIFY_ACCOUNT_NO, "a2").first, 0);
    EXPECT_EQ(s->stepVars()->account, "a2");
    Answer a = modify_text("alice", "schedd1.13.0", MODIFY_ACCOUNT_NO, "zz");
    EXPECT_EQ(a.acks, std::vector<int>({MODIFY_BAD_ACCOUNT}));
    EXPECT_EQ(s->stepVars()->account, "a2");
}

}  // namespace
