// Reconfiguration: limits rewritten with rescans where a limit rose,
// machines brought in line, a faulty configuration refused with the old one
// kept, and SIGHUP's reconfiguration on the dispatch thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "DaemonTestSupport.h"
#include "StepQueuesFixture.h"
#include "cm/daemon/StagingService.h"
#include "cm/daemon/Reconfigure.h"
#include "cm/machines/MachineServices.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"

namespace {

// The list lives as long as the process, so it has to be cleared before the reconfiguration being
// measured, or steps of an earlier case would count.
std::vector<cmStep*>& rescanned() {
    static std::vector<cmStep*> v;
    return v;
}
// Takes the place of Reconfiguration's rescan hook: the step is noted and nothing about it or its
// class changes.
void capture(cmStep* s) { rescanned().push_back(s); }
bool was_rescanned(cmStep* s) {
    return std::find(rescanned().begin(), rescanned().end(), s) != rescanned().end();
}

// ---- records

class ReconfigRecords : public queuetest::StepQueuesTest {
protected:
    // The records leave the trees by name before the base fixture tears down, so the trees do not
    // keep entries of a finished test.
    void TearDown() override {
        for (UserRec* u : users_) q_.userpath.do_dequeue(const_cast<char*>(u->name.c_str()));
        for (GroupRec* g : groups_) q_.grouppath.do_dequeue(const_cast<char*>(g->name.c_str()));
        queuetest::StepQueuesTest::TearDown();
    }
    // An Idle step of alice filed in her class queue; its records put in the
    // daemon's user and group trees.
    cmStep* waiting(const char* job) {
        // A job with one step, of which the step at index 0 is made ready.
        cmStep* s = ready(make_job(job, 1), 0);
        file(s);
        // Steps of one user share a UserRec. A second step of alice finds hers in users_ and does
        // not enqueue it twice; groups work the same way below.
        if (std::find(users_.begin(), users_.end(), s->userRec) == users_.end()) {
            q_.userpath.do_enqueue(s->userRec, const_cast<char*>(s->userRec->name.c_str()));
            users_.push_back(s->userRec);
        }
        if (std::find(groups_.begin(), groups_.end(), s->groupRec) == groups_.end()) {
            q_.grouppath.do_enqueue(s->groupRec, const_cast<char*>(s->groupRec->name.c_str()));
            groups_.push_back(s->groupRec);
        }
        return s;
    }
    // Each argument is a run of complete, indented lines placed under its stanza header. For
    // example "    maxjobs = 5\n" for alice gives "alice: type = user", then the limit, then the
    // staff stanza. An empty argument leaves the stanza without limits. The records keep their old
    // values until a Reconfiguration is run.
    void limits(const std::string& alice, const std::string& staff, const std::string& small_users = "") {
        recordtest::load_config("ADMIN_FILE =\nSYSPRIO = 100\n",
                                "alice: type = user\n" + alice + "staff: type = group\n" + staff +
                                    "small: type = class\n" + small_users);
    }
    // Serves two purposes: it tells waiting() which records are already in the tree and TearDown()
    // which to take out.
    std::vector<UserRec*> users_;
    std::vector<GroupRec*> groups_;
};

// Negative means unlimited. A rescan is due when the limit rises and the new one is above what
// runs: 2 to 5 with 2 running lets a waiting step start, while 1 to 2 with 2 running still leaves
// no room. Leaving -1 for any number is a lowering.
TEST_F(ReconfigRecords, UserRunningLimitRescansOnlyWhenItRises) {
    struct Case {
        int from, to, running;
        bool rescan;
    } cases[] = {
        {2, 5, 2, true},    // raised above what runs
        {5, 2, 2, false},   // lowered
        {-1, 5, 2, false},  // was unlimited
        {2, -1, 2, true},   // now unlimited
        {2, 2, 2, false},   // unchanged
        {1, 2, 2, false},   // raised, still not above what runs
        {0, 1, 0, true},    // from none to one
    };
    int n = 0;
    for (const Case& c : cases) {
        // The new limit goes into the configuration; the old one is then written straight into the
        // record, so that users() sees the change from one to the other.
        limits("    maxjobs = " + std::to_string(c.to) + "\n", "");
        // The name differs in every round because steps of earlier rounds stay filed until
        // TearDown(). The user record is the same one throughout.
        cmStep* s = waiting(("job" + std::to_string(n++)).c_str());
        UserRec* u = s->userRec;
        u->maxjobs = c.from;
        u->steps_running.setReal(c.running);
        // Cleared after the setup and right before the run, so the list holds what this case alone
        // rescans.
        rescanned().clear();
        Reconfiguration r(q_, indexes().classPath());
        r.rescan = &capture;
        r.users();
        EXPECT_EQ(u->maxjobs, c.to) << c.from << " -> " << c.to;
        EXPECT_EQ(was_rescanned(s), c.rescan) << c.from << " -> " << c.to << " with " << c.running << " running";
        // The count was set by hand with nothing actually running, so it goes back to zero before
        // the next case and the teardown.
        u->steps_running.setReal(0);
    }
}

TEST_F(ReconfigRecords, LimitsOfUsersClassUsersAndGroupsRewritten) {
    // Loaded without limits first so that the records exist with the old values. The second load
    // below changes the configuration, and users() and groups() then carry it into the records.
    limits("", "");
    cmStep* s = waiting("j1");
    UserRec* u = s->userRec;
    GroupRec* g = s->groupRec;
    // The group sits at its limit, 1 allowed and 1 running, so the rise to 4 opens room and must
    // cause a rescan.
    g->maxjobs = 1;
    g->steps_running.setReal(1);
    // The three texts go to alice's own stanza, the staff stanza and alice's sub-stanza in class
    // small. The values differ on purpose: maxqueued is 7 for the user, 8 for the group and 5 in
    // the class, so a limit taken from the wrong stanza would show.
    limits("    maxqueued = 7\n    maxidle = 6\n    max_total_tasks = 40\n    max_reservations = 3\n"
           "    max_reservation_duration = 50\n    fair_shares = 9\n",
           "    maxjobs = 4\n    maxqueued = 8\n",
           "    user alice {\n        maxjobs = 2\n        maxqueued = 5\n        max_total_tasks = 12\n    }\n");
    // The expected lines are logged under different debug flags, so the capture turns on all
    // three.
    coretest::LogCapture log(D_FULLDEBUG | D_RESERVATION | D_SCHED);
    rescanned().clear();
    Reconfiguration r(q_, indexes().classPath());
    r.rescan = &capture;
    r.users();
    r.groups();
    EXPECT_EQ(u->maxqueued, 7);
    EXPECT_EQ(u->maxidle, 6);
    EXPECT_EQ(u->max_total_tasks, 40);
    EXPECT_EQ(u->max_reservations, 3);
    EXPECT_EQ(u->max_reservation_duration, 50);
    EXPECT_EQ(u->fair_shares, 9);
    // This record holds alice's limits within class small and is filled from the sub-stanza, apart
    // from her overall limits above.
    ASSERT_NE(s->userClassRec, nullptr);
    EXPECT_EQ(s->userClassRec->maxjobs, 2);
    EXPECT_EQ(s->userClassRec->maxqueued, 5);
    EXPECT_EQ(s->userClassRec->max_total_tasks, 12);
    EXPECT_EQ(g->maxjobs, 4);
    EXPECT_EQ(g->maxqueued, 8);
    // alice's stanza sets no maxjobs, so her running limit is reported as -1. In the class line
    // below the idle limit is -1 for the same reason.
    EXPECT_TRUE(log.contains("reconfig:: UserRec alice, max_steps_queued=7, max_steps_idle=6, max_steps_running=-1, "
                             "max_total_tasks=40\n"));
    EXPECT_TRUE(log.contains("reconfig:: AuxClassRec user alice class small, max_steps_queued=5, max_steps_idle=-1, "
                             "max_steps_running=2, max_total_tasks=12\n"));
    EXPECT_TRUE(log.contains("RES: cm::reconfig: UserRec alice, max_reservations = 3, cur_total_reservations = 0\n"));
    EXPECT_TRUE(log.contains("RES: cm::reconfig: GroupRec staff, get_max_reservation_expiration = -1\n"));
    // The group's running limit rose from 1 with 1 running: its class
    // queues are rescanned; the user's was unlimited before: not for it.
    EXPECT_TRUE(log.contains("Rescanning all steps for group staff\n"));
    EXPECT_FALSE(log.contains("Rescanning all steps for user alice\n"));
    EXPECT_TRUE(was_rescanned(s));
    // Undoes the count set by hand above, as no step of the group really ran.
    g->steps_running.setReal(0);
}

// The rescan hook is left as it is here, so this test covers the real effect of a rescan: the
// class gets its RESCAN flag.
TEST_F(ReconfigRecords, RescanMarksTheWaitingStepsClass) {
    limits("    maxjobs = 3\n", "");
    cmStep* s = waiting("j1");
    // From 1 to the configured 3 with none running, a rise that leaves room.
    s->userRec->maxjobs = 1;
    // Filing the step may have set the flag already. Without clearing it the check at the end
    // would prove nothing.
    s->classRec->class_flags &= ~ClassRec::RESCAN;
    Reconfiguration r(q_, indexes().classPath());
    r.users();
    EXPECT_TRUE(s->classRec->class_flags & ClassRec::RESCAN);
}

TEST_F(ReconfigRecords, MissingStanzasRefuseTheCandidate) {
    limits("", "");
    // Filing one step creates the records for alice, staff and small, and these are what
    // check_records() looks up stanzas for.
    cmStep* s = waiting("j1");
    (void)s;
    // A record needs a stanza of its own name or a default one of its type. A class without a
    // sub-stanza for the user is accepted, since the user then has no limits of its own there.
    struct Case {
        const char* what;
        std::string admin;
        const char* fault;  // null: accepted
    } cases[] = {
        {"every stanza there", "alice: type = user\nstaff: type = group\nsmall: type = class\n", nullptr},
        {"defaults stand in",
         "default: type = user\ndefault: type = group\ndefault: type = class\n", nullptr},
        {"no user stanza", "staff: type = group\nsmall: type = class\n", "cm::reconfig: User stanza is NULL."},
        {"no group stanza", "alice: type = user\nsmall: type = class\n", "cm::reconfig: Group stanza is NULL."},
        {"no class stanza", "alice: type = user\nstaff: type = group\n", "cm::reconfig: Class stanza is NULL."},
        {"class without the user's sub-stanza: no limits of its own",
         "alice: type = user\nstaff: type = group\nsmall: type = class\n    user bob {\n        maxjobs = 1\n    }\n",
         nullptr},
        {"class with a default sub-stanza",
         "alice: type = user\nstaff: type = group\nsmall: type = class\n    user default {\n        maxjobs = 1\n    }\n", nullptr},
    };
    for (const Case& c : cases) {
        ConfigSource src;
        src.config_text = "ADMIN_FILE =\n";
        src.admin_text = c.admin;
        ConfigErrors build_errs;
        // The candidate is built beside the configuration in force and not loaded. It must build
        // even in the faulty cases, because a missing stanza is a fault against the records and
        // not a syntax error.
        ZvConfig* cand = ZvConfig::build(src, build_errs);
        ASSERT_NE(cand, nullptr) << c.what;
        ConfigErrors errs;
        Reconfiguration r(q_, indexes().classPath());
        bool ok = r.check_records(*cand, errs);
        EXPECT_EQ(ok, c.fault == nullptr) << c.what;
        if (c.fault) {
            bool named = false;
            // Goes through the whole list, so the expected fault is found even if others are
            // reported with it.
            for (const ConfigError& e : errs) named = named || e.message.str().find(c.fault) != std::string::npos;
            EXPECT_TRUE(named) << c.what;
        }
        // build() hands over a reference, which is given back once per case.
        cand->rel_ref("test");
    }
}

TEST_F(ReconfigRecords, ExternalSchedulersAssignedStepsAreFiledAgainAndMarked) {
    limits("", "");
    cmStep* s = waiting("j1");
    cmStep* other = waiting("j2");
    // Put on the assigned list by hand, as if an external scheduler had been given the step.
    assigned_.enqueue(s);
    ASSERT_TRUE(assigned_.has(s));
    // Cleared so that the flag seen afterwards can only come from requeue_assigned().
    s->classRec->class_flags &= ~ClassRec::RESCAN;
    double before = s->arrivalMicros;
    Reconfiguration r(q_, indexes().classPath());
    r.requeue_assigned(assigned_);
    EXPECT_FALSE(assigned_.has(s));
    EXPECT_TRUE(s->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_TRUE(s->userClassRec->queued_steps.contains(s));
    EXPECT_TRUE(s->classRec->class_flags & ClassRec::RESCAN);
    // The step may get a new arrival time but must not move back to an earlier one. Equality is
    // allowed.
    EXPECT_GE(s->arrivalMicros, before);
    // j2 was not on the assigned list and keeps its place in the class queue.
    EXPECT_TRUE(other->userClassRec->queued_steps.contains(other));
}

TEST_F(ReconfigRecords, SystemPrioritiesResetExceptAnAdministratorsOwn) {
    limits("", "");
    cmStep* s = ready(make_job("j1", 2), 0);
    // The second step of the same job, so the two differ in the flag set below and not in owner or
    // class.
    cmStep* kept = ready(jobs_.back(), 1);
    // The comparison gets a stored step first and a search key second, so the tree is ordered and
    // searched by step id.
    BTreeManager<cmStep, char> steps([](const void* a, const void* b) {
        return strcmp(static_cast<const cmStep*>(a)->id().c_str(), static_cast<const char*>(b));
    });
    for (cmStep* x : {s, kept}) {
        // Three different values, so that a field copied from the wrong one would be noticed.
        x->sysprio = 40;
        x->qSysprio = 30;
        x->computedSysprio = 20;
        steps.enqueue(x, const_cast<char*>(x->id().c_str()));
    }
    // This flag marks a priority an administrator set. reset_sysprio() must pass such a step over,
    // which the unchanged 30 and 20 below confirm.
    kept->flags |= Step::KEEP_SYSPRIO;
    Reconfiguration::reset_sysprio(steps);
    EXPECT_EQ(s->qSysprio, 0);
    // The queue value of 30 is saved here before qSysprio is set to zero.
    EXPECT_EQ(s->prevQSysprio, 30);
    EXPECT_EQ(s->computedSysprio, 0);
    EXPECT_EQ(s->sysprio, 40);  // orders the queues until the next recalculation
    EXPECT_EQ(kept->qSysprio, 30);
    EXPECT_EQ(kept->computedSysprio, 20);
    for (cmStep* x : {s, kept}) steps.dequeue(const_cast<char*>(x->id().c_str()));
}

// ---- machines

class ReconfigMachines : public recordtest::RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // The list of rescanned steps is shared with the record tests, so it starts empty for each
        // machine test.
        rescanned().clear();
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref("test");
        // Machines and the cloud server list belong to the process and not to the fixture, so each
        // machine a test named is cleaned out here.
        for (const std::string& n : names_) {
            if (Machine* m = Machine::find_machine(n.c_str())) {
                if (auto* c = dynamic_cast<cmMachine*>(m)) {
                    // The scan only collects and the removal comes after it, because dequeuing
                    // during the scan would change the tree being walked.
                    std::vector<cmStep*> left;
                    c->schedd_steppath.scan([&](cmStep* s, void*, void*) { left.push_back(s); }, nullptr, nullptr);
                    for (cmStep* s : left) c->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                    // Out of the cloud server list before the machine leaves the machine table
                    // below, so the list does not keep a pointer to a removed machine.
                    Cloudserverpath().dequeue(c);
                }
                m->rel_ref("test");
            }
            Machine::remove_machine(n.c_str());
        }
        RecordsTest::TearDown();
    }
    // Loading the text alone does not bring the machine table in line; init_current_machines()
    // does that for the configuration just loaded.
    void configure(const std::string& config, const std::string& machines) {
        recordtest::load_config("ADMIN_FILE =\n" + config, machines);
        init_current_machines("test");
    }
    // The reference from find_machine() is given back at once, so the caller borrows the pointer
    // and must not release it. The result is null if there is no such machine or it is not a
    // cmMachine. The name is noted once for TearDown().
    cmMachine* machine(const std::string& n) {
        Machine* m = Machine::find_machine(n.c_str());
        auto* c = dynamic_cast<cmMachine*>(m);
        if (m) m->rel_ref("test");
        if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
        return c;
    }
    // The step goes straight into the machine's schedd tree under its id, without a job or queue,
    // which is enough for a rescan by schedd to find it. The "test" reference taken here is
    // dropped in TearDown().
    cmStep* schedd_step(cmMachine* m, const char* id) {
        cmStep* s = new cmStep;
        s->get_ref("test");
        s->setId(id);
        steps_.push_back(s);
        m->schedd_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        return s;
    }
    bool in_cloud(cmMachine* m) {
        bool in = false;
        // Compares by address, so another machine with equal values does not count as a match.
        Cloudserverpath().scan([&](cmMachine* x, void*, void*) { in = in || x == m; }, nullptr, nullptr);
        return in;
    }
    int dirty = 0;
    Semaphore dirty_lock{1, 0, 0, "queue_dirty_flags"};
    queuetest::StepDelayQueue deferred_, assigned_;
    // Declared after the two lists, the counter and the lock it is built from, since members are
    // initialised in the order of declaration.
    StepQueues q_{deferred_, assigned_, dirty, dirty_lock};
    std::vector<std::string> names_;
    std::vector<cmStep*> steps_;
};

TEST_F(ReconfigMachines, ScheddLimitCloudListAndExclusiveness) {
    configure("",
              "rm_a: type = machine\n    max_jobs_scheduled = 3\n    provisioning = 2\n"
              "rm_b: type = machine\n    max_jobs_scheduled = 3\n    provisioning = 2\n"
              "rm_c: type = machine\n    max_jobs_scheduled = 3\n    master_node_exclusive = true\n");
    cmMachine* a = machine("rm_a");
    cmMachine* b = machine("rm_b");
    cmMachine* c = machine("rm_c");
    ASSERT_TRUE(a && b && c);
    // Both machines with provisioning = 2 are expected in the list, which gives the
    // reconfiguration something to remove or keep.
    Reconfiguration::fill_cloud_list("test");
    EXPECT_TRUE(in_cloud(a));
    EXPECT_TRUE(in_cloud(b));
    // Both schedds are at their limit of 3. Raising a to 10 makes room and rescans its step;
    // lowering b to 2 makes none.
    a->scheduled_jobs.setReal(3);
    b->scheduled_jobs.setReal(3);
    cmStep* sa = schedd_step(a, "rm_a.1.0");
    cmStep* sb = schedd_step(b, "rm_b.1.0");
    EXPECT_TRUE(c->flags & cmMachine::master_only);
    ClassRec* cls = indexes().classPath().do_get(const_cast<char*>("small"));
    ASSERT_NE(cls, nullptr);
    RunClassRec* rc = c->get_runclass(cls);
    // Set by hand so that the reset is visible: machines() must clear both the flag and the
    // deferral time.
    rc->flags |= RunClassRec::RESCAN;
    rc->defer_time = 77;

    Reconfiguration r(q_, indexes().classPath());
    r.rescan = &capture;
    // Must come before the new configuration is loaded: it notes the machines' old values, and
    // machines() later needs them to tell what changed.
    r.remember_machines();
    coretest::LogCapture log(D_SCHED);
    // The new texts give each machine one change: a has provisioning 0 and leaves the cloud list,
    // b has -1 and stays on it, and c loses its master_node_exclusive line.
    configure("",
              "rm_a: type = machine\n    max_jobs_scheduled = 10\n    provisioning = 0\n"
              "rm_b: type = machine\n    max_jobs_scheduled = 2\n    provisioning = -1\n"
              "rm_c: type = machine\n    max_jobs_scheduled = 3\n");
    r.machines(false);
    EXPECT_EQ(a->max_jobs_scheduled, 10);
    EXPECT_EQ(b->max_jobs_scheduled, 2);
    EXPECT_TRUE(was_rescanned(sa));
    EXPECT_FALSE(was_rescanned(sb));
    // The message names the schedd whose limit rose. With the capture hook in place it is logged
    // although no real rescan follows.
    EXPECT_TRUE(log.contains("Rescanning all steps for schedd rm_a\n"));
    EXPECT_FALSE(in_cloud(a));
    EXPECT_TRUE(log.contains("Delete Machine rm_a from cloud server list\n"));
    EXPECT_TRUE(in_cloud(b));
    EXPECT_FALSE(c->flags & cmMachine::master_only);
    EXPECT_EQ(rc->defer_time, 0);
    EXPECT_FALSE(rc->flags & RunClassRec::RESCAN);
}

TEST_F(ReconfigMachines, MachineLeavingTheConfigurationIsTakenDownWithTheMachineListOn) {
    // The same departure with the machine list off and on. Only with it on does leaving the
    // configuration take the machine down.
    for (bool list_on : {false, true}) {
        // A name per round, so that the second starts with a machine whose flags the first has not
        // touched.
        std::string name = list_on ? "rm_gone_on" : "rm_gone_off";
        configure("", name + ": type = machine\nrm_stays: type = machine\n");
        cmMachine* m = machine(name);
        machine("rm_stays");
        ASSERT_NE(m, nullptr);
        // Makes the machine look contacted with its schedd up, so a take-down has something to
        // clear.
        m->flags |= cmMachine::contacted | cmMachine::schedd_up;
        Reconfiguration r(q_, indexes().classPath());
        r.remember_machines();
        configure("", "rm_stays: type = machine\n");
        // The object is still there after the load but no longer counts as part of the
        // configuration. This is the state machines() acts on.
        ASSERT_FALSE(m->isCurrent());
        r.machines(list_on);
        // The flag must be clear exactly when the list is on, so one comparison covers both
        // rounds.
        EXPECT_EQ((m->flags & cmMachine::contacted) == 0, list_on) << name;
        EXPECT_EQ((m->flags & cmMachine::schedd_up) == 0, list_on) << name;
    }
}

TEST_F(ReconfigMachines, FencedScheddIsTakenDown) {
    configure("", "rm_fenced: type = machine\n");
    cmMachine* m = machine("rm_fenced");
    ASSERT_NE(m, nullptr);
    m->flags |= cmMachine::schedd_up;
    m->schedd_fenced = 1;
    Reconfiguration r(q_, indexes().classPath());
    // The machine is still configured and the machine list is off, so the fence alone is the
    // reason its schedd is marked down.
    r.machines(false);
    EXPECT_FALSE(m->flags & cmMachine::schedd_up);
}

// ---- the daemon

class ReconfigDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = ::testing::TempDir() + "zorv_reconfig_XXXXXX";
        // mkdtemp() writes the chosen name into its argument, so it needs a modifiable,
        // null-terminated copy.
        std::vector<char> t(base.begin(), base.end());
        t.push_back('\0');
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir_ = t.data();
    }
    void TearDown() override {
        std::remove((dir_ + "/Zorv_config").c_str());
        std::remove((dir_ + "/Zorv_admin").c_str());
        // rmdir() removes only an empty directory, so both files go first.
        rmdir(dir_.c_str());
    }
    // Writes both files; the first call loads them.
    void write(const std::string& config, const std::string& admin) {
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // the files are complete when write() returns. The configuration starts by naming the
        // admin file beside it.
        std::ofstream(dir_ + "/Zorv_admin") << admin;
        std::ofstream(dir_ + "/Zorv_config") << "ADMIN_FILE = " << dir_ << "/Zorv_admin\n" << config;
    }
    bool load() {
        ConfigErrors errs;
        bool ok = ZvConfig::load(string((dir_ + "/Zorv_config").c_str()), &errs);
        // Each configuration error becomes a test failure with its text, so a bad fixture file
        // explains itself.
        for (const ConfigError& e : errs) ADD_FAILURE() << e.text().c_str();
        return ok;
    }
    std::string dir_;
};

// The starting limits, bob at 2 and small at 5, are the values the refusal test expects to find
// unchanged.
const std::string kAdmin =
    "bob: type = user\n    maxjobs = 2\n    maxqueued = 4\n"
    "staff: type = group\n"
    "small: type = class\n    maxjobs = 5\n";

TEST_F(ReconfigDaemon, FaultyConfigurationIsRefusedAndTheOldOneStays) {
    write("NEGOTIATOR_INTERVAL = 30\n", kAdmin);
    ASSERT_TRUE(load());
    cm c;
    cmtest::read_params(c);
    // Asking for bob and staff puts their records in the daemon's trees. Without a record for bob,
    // the missing stanza in the second case would not be a fault.
    UserRec* bob = c.queues.do_get_user("bob");
    c.queues.do_get_group("staff");
    ClassRec* small = c.paths.classpath.do_get(const_cast<char*>("small"));
    ASSERT_NE(small, nullptr);
    // The number goes up by one with each configuration put in force, so an equal value afterwards
    // means the candidate was refused.
    int generation = ZvConfig::current()->generation();

    // The two cases fail at different stages: the first is not valid text, the second is valid but
    // has no user stanza for bob's record.
    struct Case {
        const char* what;
        std::string config, admin;
        const char* logged;
    } cases[] = {
        {"a syntax error", "NEGOTIATOR_INTERVAL = 10\nNEGOTIATOR_CYCLE_DELAY = many\n", kAdmin, "error(s)"},
        {"bob's stanza gone without a default one", "NEGOTIATOR_INTERVAL = 10\n",
         "staff: type = group\nsmall: type = class\n    maxjobs = 9\n", "cm::reconfig: User stanza is NULL.\n"},
    };
    for (const Case& k : cases) {
        // Both candidates also carry an interval of 10, and the second a class limit of 9. Had
        // part of a refused candidate been applied, the 30 and 5 checked below would have changed.
        write(k.config, k.admin);
        coretest::LogCapture log;
        c.reconfig();
        EXPECT_EQ(ZvConfig::current()->generation(), generation) << k.what;
        EXPECT_TRUE(log.contains(k.logged)) << k.what << "\n" << log.text();
        EXPECT_TRUE(log.contains("is refused; the configuration in force stays.")) << k.what;
        // NEGOTIATOR_INTERVAL is what ends up in this setting, so 30 shows that the parameters
        // were not reread from the refused text.
        EXPECT_EQ(c.settings.Max_CM_cycle_delay.load(), 30) << k.what;
        EXPECT_EQ(bob->maxjobs, 2) << k.what;
        EXPECT_EQ(small->maxjobs, 5) << k.what;
    }

    // A sound one is put in force and rewrites the records.
    write("NEGOTIATOR_INTERVAL = 10\n",
          "bob: type = user\n    maxjobs = 6\n    maxqueued = 1\nstaff: type = group\n"
          "small: type = class\n    maxjobs = 9\n");
    c.reconfig();
    // One step up in all: the two refusals before it did not count.
    EXPECT_EQ(ZvConfig::current()->generation(), generation + 1);
    EXPECT_EQ(c.settings.Max_CM_cycle_delay.load(), 10);
    EXPECT_EQ(bob->maxjobs, 6);
    EXPECT_EQ(bob->maxqueued, 1);
    // The record fetched before the reconfiguration is rewritten in place, so pointers held to it
    // see the new limit.
    EXPECT_EQ(small->maxjobs, 9);
}

TEST_F(ReconfigDaemon, SighupRereadsTheFilesOnTheDispatchThread) {
    write("NEGOTIATOR_INTERVAL = 60\n", kAdmin);
    ASSERT_TRUE(load());
    cm c;
    cmtest::read_params(c);
    int generation = ZvConfig::current()->generation();

    // Two signals before the dispatch thread looks: one reconfiguration,
    // which reads the files as they are then.
    write("NEGOTIATOR_INTERVAL = 0\n", kAdmin);
    // Marks the work as pending and does not read the file. The interval of 0 written just before
    // is replaced before anyone reads it.
    c.handleSighup();
    write("NEGOTIATOR_INTERVAL = 45\n", kAdmin);
    c.handleSighup();
    // After two signals the old configuration is still in force, which shows that the handler does
    // not reconfigure by itself.
    EXPECT_EQ(ZvConfig::current()->generation(), generation);
    EXPECT_TRUE(c.needsReconfig());
    EXPECT_TRUE(c.performPendingReconfig());
    EXPECT_FALSE(c.needsReconfig());
    EXPECT_EQ(ZvConfig::current()->generation(), generation + 1);
    // 45 and not 0: the files are read when the reconfiguration runs, not when the signal arrives.
    EXPECT_EQ(c.settings.Max_CM_cycle_delay.load(), 45);
    // The two signals shared one flag, so no second reconfiguration is left over and the
    // generation stays.
    EXPECT_FALSE(c.performPendingReconfig());
    EXPECT_EQ(ZvConfig::current()->generation(), generation + 1);
}

TEST_F(ReconfigDaemon, StartUpHookTakesMachineFieldsAndTheCloudServerList) {
    write("NEGOTIATOR_LOG =\nFAIR_SHARE_TOTAL_SHARES = 10\n",
          kAdmin + "rm_cfg_cloud: type = machine\n    provisioning = 2\n    max_jobs_scheduled = 4\n"
                   "    master_node_exclusive = true\nrm_cfg_plain: type = machine\n");
    ASSERT_TRUE(load());
    // Both values are shared by the whole process, so they are zeroed to make sure the ones seen
    // later come from config().
    ZvNetProcess::Terse = 0;
    ZvNetProcess::Silent = 0;
    coretest::LogCapture log(D_SCHED | D_FAIRSHARE);
    {
        cm c;
        ASSERT_EQ(c.config(), 0);
        EXPECT_EQ(ZvNetProcess::Terse.load(), 1);
        EXPECT_EQ(ZvNetProcess::Silent.load(), 1);
        Machine* m = Machine::find_machine("rm_cfg_cloud");
        Machine* plain = Machine::find_machine("rm_cfg_plain");
        auto* cloud = dynamic_cast<cmMachine*>(m);
        ASSERT_NE(cloud, nullptr);
        EXPECT_EQ(cloud->max_jobs_scheduled, 4);
        EXPECT_TRUE(cloud->flags & cmMachine::master_only);
        bool in = false, plain_in = false;
        // One scan answers for both machines: the one with provisioning = 2 must be listed, the
        // plain one must not.
        Cloudserverpath().scan(
            [&](cmMachine* x, void*, void*) {
                in = in || x == cloud;
                plain_in = plain_in || x == plain;
            },
            nullptr, nullptr);
        EXPECT_TRUE(in);
        EXPECT_FALSE(plain_in);
        // Taken out of the process-wide list before the machine is removed from the table, so that
        // later tests do not meet it there.
        Cloudserverpath().dequeue(cloud);
        m->rel_ref("test");
        if (plain) plain->rel_ref("test");
        Machine::remove_machine("rm_cfg_cloud");
        Machine::remove_machine("rm_cfg_plain");
    }
    EXPECT_TRUE(log.contains("Put Machine rm_cfg_cloud into cloud server list\n"));
    EXPECT_TRUE(log.contains("FAIRSHARE: cm::config: number_of_processors="));
    // The banner is matched together with the star lines around it, so the three must be logged
    // directly one after the other.
    std::string stars = "*************************************************\n";
    EXPECT_TRUE(log.contains(stars + "***       ZORV_NEGOTIATOR STARTING UP        ***\n" + stars));
}

TEST_F(ReconfigDaemon, FlagLockTracesNameTheOperationAsTheLock) {
    write("", kAdmin);
    ASSERT_TRUE(load());
    cm c;
    coretest::LogCapture log(D_LOCK);
    c.setReconfigFlag(true);
    // This call also writes the read-lock trace that the next check looks for, so it has to come
    // first.
    EXPECT_TRUE(c.needsReconfig());
    EXPECT_TRUE(log.contains("LOCK: (bool cm::needsReconfig()) Attempting to lock bool cm::needsReconfig() for read."));
    EXPECT_TRUE(log.contains("void cm::setReconfigFlag(bool)) Attempting to lock void cm::setReconfigFlag(bool)"));
    // Lowers the flag again so that the daemon does not end with a reconfiguration pending.
    c.setReconfigFlag(false);
}

TEST_F(ReconfigDaemon, FairShareValuesFollowTheNewTotal) {
    write("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n", kAdmin);
    ASSERT_TRUE(load());
    cm c;
    cmtest::read_params(c);
    // The fair share values are static and outlive a daemon object, so they are reset here and
    // again at the end.
    cmFairShare::reset();
    // Set by hand because the result depends on it and no machine has reported processors in this
    // test.
    cmFairShare::number_of_processors = 10;
    write("FAIR_SHARE_TOTAL_SHARES = 200\nFAIR_SHARE_INTERVAL = 2\n", kAdmin);
    coretest::LogCapture log(D_FAIRSHARE);
    c.reconfig();
    // The product is 10 * 2 * 1200 / 200 = 120, the same 120 seconds the log line shows. With the
    // old total of 100 shares it would be 240, so a stale total would be noticed.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), 10.0 * 2 * 1200.0 / 200);
    EXPECT_TRUE(log.contains("FAIRSHARE: cm::reconfig: cpu_per_share has changed from"));
    EXPECT_TRUE(log.contains("FAIRSHARE: cm::reconfig: number_of_processors=10, cpu_per_share=120 seconds\n"));
    cmFairShare::reset();
}

// What the main cluster is told, through the daemon's scale-across slot.
struct Notices : ScaleAcrossService {
    std::vector<std::pair<int, std::string>> sent;
    // Keeps the request number and the cluster name in order of arrival in place of sending them.
    void notify_main_cluster(int request, const string& cluster) override {
        sent.push_back({request, cluster.str()});
    }
};

TEST_F(ReconfigDaemon, ScaleAcrossRoleChangeIsToldToTheMainCluster) {
    // east is the local cluster and west the main one, so the local cluster has somebody else to
    // tell about its role.
    const std::string clusters =
        "east: type = cluster\n    local = true\nwest: type = cluster\n    main_scale_across_cluster = true\n";
    write("", kAdmin + clusters);
    ASSERT_TRUE(load());
    cm c;
    cmtest::read_params(c);
    Notices notices;
    c.services.scale_across.fill(&notices);
    // Leaving as a local cluster: 186 with the old name.
    write("", kAdmin);
    c.reconfig();
    // Stops the test if the count is wrong, since the entry is indexed next. The name must be the
    // old one: the new configuration has no clusters left to take it from.
    ASSERT_EQ(notices.sent.size(), 1u);
    EXPECT_EQ(notices.sent[0].first, 186);
    EXPECT_EQ(notices.sent[0].second, "east");
    // Joining as a local cluster: 185.
    write("", kAdmin + clusters);
    c.reconfig();
    ASSERT_EQ(notices.sent.size(), 2u);
    EXPECT_EQ(notices.sent[1].first, 185);
    // No change, and becoming the main cluster: nothing.
    c.reconfig();
    // east is now local and main at once, so there is no other main cluster to notify and the
    // count stays at 2.
    write("", kAdmin + "east: type = cluster\n    local = true\n    main_scale_across_cluster = true\n");
    c.reconfig();
    EXPECT_EQ(notices.sent.size(), 2u);
}

// The schedule windows as the scheduler keeps them, counted.
class CountedWindows : public StagingService {
public:
    int windows = 0;
    int removals = 0;
    int countOfSchedWindows() override { return windows; }
    // Empties the count and also counts the call, so the test can tell a removal from windows that
    // were already gone.
    int removeAllSchedWindows() override {
        ++removals;
        windows = 0;
        return 0;
    }
};

TEST_F(ReconfigDaemon, JustInTimeToAtSubmitEmptiesTheScheduleWindows) {
    write("DSTG_TIME = JUST_IN_TIME\n", kAdmin);
    ASSERT_TRUE(load());
    cm c;
    cmtest::read_params(c);
    CountedWindows dstg;
    // Puts the counted windows in the service slot for the length of this test.
    ScopedService<StagingService> filled(&dstg);
    // Three windows, so that the count in the log line can be told from an empty one. It is the
    // number before removal, so it has to be read before the windows are emptied.
    dstg.windows = 3;
    write("DSTG_TIME = AT_SUBMIT\n", kAdmin);
    coretest::LogCapture log(D_FULLDEBUG);
    c.reconfig();
    EXPECT_EQ(dstg.countOfSchedWindows(), 0);
    EXPECT_EQ(dstg.removals, 1);
    EXPECT_TRUE(log.contains("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 3\n"));
    // Staying at submit, or back to just in time: nothing here.
    dstg.windows = 1;
    c.reconfig();
    write("DSTG_TIME = JUST_IN_TIME\n", kAdmin);
    c.reconfig();
    // The one window set above survives both reconfigurations, and the removal count stays at 1:
    // the change from just in time to at submit is the one that empties them.
    EXPECT_EQ(dstg.countOfSchedWindows(), 1);
    EXPECT_EQ(dstg.removals, 1);
}

}  // namespace
