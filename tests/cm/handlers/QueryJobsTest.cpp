// The job query answered by the central manager: each selection rule over
// a small queue, read back as the client reads it (jobs until the integer
// element).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../daemon/DaemonTestSupport.h"
#include "HandlerTestSupport.h"

#include "cm/handlers/JobQuery.h"
#include "cm/handlers/QueryJobs.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/Element.h"

namespace {

using handlertest::RequestStream;

// One row makes one step. Rows with the same job string share one cmJob, made at the first of
// them, so a job's owner is that of its first row, while class, group, reservation and type belong
// to the single step.
struct StepSpec {
    const char* job;  // "<host>.<n>"
    int number;
    const char* owner;
    const char* job_class;
    const char* group;
    const char* reservation;
    int job_type;
};

// The queue: three schedds' jobs with their steps.
const StepSpec kQueue[] = {
    {"h1.1", 0, "alice", "short", "staff", "", Step::SERIAL},
    {"h1.1", 1, "alice", "long", "staff", "r1", Step::SERIAL},
    {"h1.2", 0, "bob", "short", "dev", "", Step::NIMBREL},
    {"h2.1", 0, "carol", "long", "dev", "r1", Step::PARALLEL},
    {"h2.1", 1, "carol", "long", "dev", "", Step::NIMBREL},
};

// The maps keep plain pointers to the queued records, so a test can mark a step after SetUp, and
// TearDown can take each record out by the key it was filed under.
class QueryJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 0\n", "default: type = machine\n"));
        c_ = std::make_unique<cm>();
        for (const StepSpec& sp : kQueue) {
            // The reference is to the map slot itself: a name met for the first time gives a null
            // slot that the assignment below fills, so h1.1 is made at its step 0 and found again
            // at its step 1.
            cmJob*& j = jobs_[sp.job];
            if (!j) {
                j = new cmJob;
                j->setName(sp.job);
                std::string n = sp.job;
                // The schedd host is the text before the first dot, "h1" for "h1.2", which is what
                // the host filter case selects by.
                j->scheddHost = n.substr(0, n.find('.')).c_str();
                auto* cr = new Credential;
                cr->uname = sp.owner;
                j->credential(cr);
                c_->paths.jobpath.enqueue(j, const_cast<char*>(j->name().c_str()));
            }
            auto* s = new cmStep;
            s->number = sp.number;
            // The step has its number and its job before createId, because the id combines the
            // two, as in "h1.1.1", and then serves as key in the step path and in steps_.
            j->steps().insert_last(s);
            s->createId();
            s->stepVars()->jobClass = sp.job_class;
            s->stepVars()->group = sp.group;
            s->reservationId = sp.reservation;
            s->jobType = sp.job_type;
            c_->paths.global_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
            steps_[s->id().str()] = s;
        }
    }
    void TearDown() override {
        // The records are dequeued while c_, which holds both paths, still exists; it is reset
        // last.
        for (auto& [id, s] : steps_) c_->paths.global_steppath.dequeue(const_cast<char*>(id.c_str()));
        for (auto& [name, j] : jobs_) c_->paths.jobpath.dequeue(const_cast<char*>(name.c_str()));
        c_.reset();
    }

    // Runs the query as `user` and answers "job:step,step ..." per job in
    // answer order, and the ending integer.
    std::vector<std::string> query(QueryParms& q, int request = CMD_QUERY_JOBS, int* ending = nullptr,
                                   const char* user = "alice") {
        RequestStream rs([&](NetRecordStream& w) {
            Element& e = q;
            w.route(e);
        });
        // The stream's user is set before the handler runs, because the answer depends on whether
        // it agrees with the user named in the parameters.
        rs.identify(user, 1000);
        handlertest::run_handler<QueryJobs>(rs, request, nullptr, 0, c_->requests().row(request));
        return read_answer(rs, ending);
    }
    // Decodes elements until the integer that closes the answer. A reply that never came, an
    // element that does not decode and an element of another type each become a marker line, so a
    // comparison with the expected jobs fails visibly. `ending` is written only when the integer
    // arrives, which is why callers preset it to -1.
    static std::vector<std::string> read_answer(RequestStream& rs, int* ending) {
        std::vector<std::string> out;
        if (!rs.replied()) return {"<nothing>"};
        auto r = rs.reply();
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*r, e) || !e) {
                out.push_back("<broken>");
                break;
            }
            if (e->type() == ELEM_INTEGER) {
                int v = -1;
                e->get_int(v);
                if (ending) *ending = v;
                Element::free_decoded(e);
                break;
            }
            Job* j = dynamic_cast<Job*>(e);
            if (!j) {
                out.push_back("<not a job>");
                Element::free_decoded(e);
                break;
            }
            std::string line = j->name().str() + ":";
            UiList<Step>::cursor_t c = nullptr;
            bool first = true;
            for (Step* s = j->steps().next(c); s; s = j->steps().next(c)) {
                line += (first ? "" : ",") + std::to_string(s->number);
                first = false;
            }
            out.push_back(line);
            // A decoded job is let go through its reference count, not through
            // Element::free_decoded as the other elements are.
            j->get_ref("test");
            j->rel_ref("test");
        }
        return out;
    }

    std::unique_ptr<cm> c_;
    std::map<std::string, cmJob*> jobs_;
    std::map<std::string, cmStep*> steps_;
};

using Lines = std::vector<std::string>;

// The flags pick the rule and the lists supply its names. Filter bits combine as "and": class long
// with group dev leaves h2.1 alone, since h1.1.1 is long but staff and h1.2.0 is dev but short. A
// set bit with an empty list matches nothing. With flags 0 the named jobs come first, then the
// named steps, so h2.1 precedes h1.1, and h1.1.1 named twice or h2.1.0 already sent with its job
// is not sent again.
TEST_F(QueryJobsTest, EachRuleSelectsItsStepsAndSendsEachJobOnce) {
    struct Case {
        const char* what;
        int flags;
        std::vector<const char*> users, hosts, classes, groups, reservations, jobs, steps;
        Lines expect;
    } cases[] = {
        {"all jobs", 0x1, {}, {}, {}, {}, {}, {}, {}, {"h1.1:0,1", "h1.2:0", "h2.1:0,1"}},
        {"all jobs beats top dogs", 0x1 | 0x10000, {}, {}, {}, {}, {}, {}, {}, {"h1.1:0,1", "h1.2:0", "h2.1:0,1"}},
        {"all jobs beats the filters", 0x1 | 0x8, {"nobody"}, {}, {}, {}, {}, {}, {}, {"h1.1:0,1", "h1.2:0", "h2.1:0,1"}},
        {"owner", 0x8, {"carol", "bob"}, {}, {}, {}, {}, {}, {}, {"h1.2:0", "h2.1:0,1"}},
        {"schedd host", 0x40, {}, {"h2"}, {}, {}, {}, {}, {}, {"h2.1:0,1"}},
        {"class", 0x20, {}, {}, {"long"}, {}, {}, {}, {}, {"h1.1:1", "h2.1:0,1"}},
        {"group", 0x10, {}, {}, {}, {"staff"}, {}, {}, {}, {"h1.1:0,1"}},
        {"reservation", 0x800, {}, {}, {}, {}, {"r1"}, {}, {}, {"h1.1:1", "h2.1:0"}},
        {"torus only", 0x2000, {}, {}, {}, {}, {}, {}, {}, {"h1.2:0", "h2.1:1"}},
        {"every filter bit applies", 0x20 | 0x10, {}, {}, {"long"}, {"dev"}, {}, {}, {}, {"h2.1:0,1"}},
        {"a filter bit with an empty list", 0x40 | 0x20, {}, {}, {"long"}, {}, {}, {}, {}, {}},
        {"names are exact", 0x8, {"Alice", "alic"}, {}, {}, {}, {}, {}, {}, {}},
        {"a list without its bit is ignored", 0, {}, {}, {"long"}, {}, {}, {}, {}, {"h1.1:0,1", "h1.2:0", "h2.1:0,1"}},
        {"named jobs, then named steps", 0, {}, {}, {}, {}, {}, {"h2.1"}, {"h1.1.1", "h1.1.1", "h2.1.0"},
         {"h2.1:0,1", "h1.1:1"}},
        {"an unknown name selects nothing", 0, {}, {}, {}, {}, {}, {"h9.9"}, {"h9.9.0"}, {}},
        {"top dogs: none marked", 0x10000, {}, {}, {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        QueryParms q;
        q.query_flags = c.flags;
        for (const char* v : c.users) q.userlist.insert(string(v));
        for (const char* v : c.hosts) q.hostlist.insert(string(v));
        for (const char* v : c.classes) q.classlist.insert(string(v));
        for (const char* v : c.groups) q.grouplist.insert(string(v));
        for (const char* v : c.reservations) q.reservationlist.insert(string(v));
        for (const char* v : c.jobs) q.joblist.insert(string(v));
        for (const char* v : c.steps) q.steplist.insert(string(v));
        int ending = -1;
        EXPECT_EQ(query(q, CMD_QUERY_JOBS, &ending), c.expect) << c.what;
        // The closing integer is 0 even when no job was selected.
        EXPECT_EQ(ending, 0) << c.what;
    }
}

TEST_F(QueryJobsTest, TopDogsAreTheMarkedStepsAndTheirCoscheduledSets) {
    steps_["h1.1.1"]->topDogMark = 1;
    // Both steps of h2.1 are coscheduled but only step 1 gets the mark, so step 0 must come along
    // with it. In h1.1 the marked step has no such flag and its neighbour stays out.
    for (const char* id : {"h2.1.0", "h2.1.1"}) steps_[id]->stepVars()->flags |= StepVars::COSCHEDULE;
    steps_["h2.1.1"]->topDogMark = 1;
    QueryParms q;
    q.query_flags = 0x10000;
    EXPECT_EQ(query(q), (Lines{"h1.1:1", "h2.1:0,1"}));
}

// Only the schedd request combined with the all-jobs rule has a route flag of its own; the same
// request with a filter falls back to the common value. The query at the end shows that the schedd
// form still decodes to the same jobs and steps.
TEST_F(QueryJobsTest, RouteFlagOfTheAnswerByRequestAndRule) {
    EXPECT_EQ(QueryJobs::route_flag_for(CMD_QUERY_JOBS, jobquery::ALL_JOBS), 0x3100001fu);
    EXPECT_EQ(QueryJobs::route_flag_for(CMD_QUERY_JOB_SCHEDD, jobquery::ALL_JOBS), 0x31000093u);
    EXPECT_EQ(QueryJobs::route_flag_for(CMD_QUERY_JOB_SCHEDD, jobquery::FILTER), 0x3100001fu);
    EXPECT_EQ(QueryJobs::route_flag_for(CMD_QUERY_JOBS, jobquery::LISTS), 0x3100001fu);
    QueryParms q;
    q.query_flags = 0x1;
    EXPECT_EQ(query(q, CMD_QUERY_JOB_SCHEDD), (Lines{"h1.1:0,1", "h1.2:0", "h2.1:0,1"}));
}

TEST_F(QueryJobsTest, AQueryChangesNoStep) {
    cmStep* s = steps_["h1.1.0"];
    // These values differ from what an untouched step would be compared with by accident, so a
    // handler that cleared or recomputed them while selecting the step would be noticed below.
    s->setMessages("why not");
    s->preemptWaitListCurrent = 0;
    unsigned flags = s->flags;
    QueryParms q;
    q.query_flags = 0x8;
    q.userlist.insert("alice");
    q.query_options = QueryParms::QUERY_OPT_CLASS_MAXJOBS;
    EXPECT_EQ(query(q), (Lines{"h1.1:0,1"}));
    EXPECT_EQ(s->messagesCopy(), "why not");
    EXPECT_EQ(s->flags, flags);
    EXPECT_EQ(s->preemptWaitListCurrent, 0);
}

TEST_F(QueryJobsTest, ParametersNamingAnotherUserGetTheEndingIntegerAlone) {
    QueryParms q;
    q.query_flags = 0x1;
    // The stream is identified as alice while the record says root. Flag 0x1 would otherwise
    // select the whole queue, so the empty list shows that the user check comes before the
    // selection.
    q.user_name = "root";
    int ending = -1;
    EXPECT_EQ(query(q, CMD_QUERY_JOBS, &ending, "alice"), Lines{});
    EXPECT_EQ(ending, 0);
}

TEST_F(QueryJobsTest, AnUnreadableRecordGetsTheEndingIntegerAlone) {
    // A bare integer stands where the handler expects the parameter record. query() cannot be used
    // here because it writes a whole QueryParms.
    RequestStream rs([](NetRecordStream& w) {
        int junk = 12345;
        w.route(junk);
    });
    rs.identify("alice", 1000);
    handlertest::run_handler<QueryJobs>(rs, CMD_QUERY_JOBS, nullptr, 0, c_->requests().row(CMD_QUERY_JOBS));
    int ending = -1;
    EXPECT_EQ(read_answer(rs, &ending), Lines{});
    EXPECT_EQ(ending, 0);
}

TEST_F(QueryJobsTest, AHelperThatCannotBeReachedLeavesTheAnswerHere) {
    char dir[] = "/tmp/zvq-handoff-XXXXXX";
    // mkdtemp writes the final name into the array, so dir must be writable and can be used
    // afterwards to build the expected message. The new directory is empty: no helper socket
    // exists in it and the connection must fail.
    ASSERT_NE(mkdtemp(dir), nullptr);
    c_->setCommDirectory(dir);
    c_->settings.qryhelper_enabled = true;
    coretest::CaptureDefault log(D_ALWAYS);
    QueryParms q;
    q.query_flags = 0x40;
    q.hostlist.insert("h2");
    EXPECT_EQ(query(q), (Lines{"h2.1:0,1"}));
    // The text stops at "errno=", so the test does not depend on the error number.
    std::string want = std::string("Cannot connect to query helper daemon at ") + dir +
                       "/qryhelper_unix_stream_socket. errno=";
    EXPECT_NE(log.capture()->all().find(want), std::string::npos) << log.capture()->all();
    rmdir(dir);
}

}  // namespace
