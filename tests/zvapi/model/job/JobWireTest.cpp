// The job model on the wire, field by field: every attribute of every class
// set, at each peer version the lists know, comes back as it went (its bytes
// written again are the same) and the bytes are the ones peers have always
// been sent; each class's table takes and refuses elements as the generic
// check asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/FieldTableCheck.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

struct Registered {
    Registered() { register_job_model(); }
} registered;

uint64_t digest(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Every plain field of the table gets a value of its kind, a different one
// for each field (small integers, which every check takes, where `small`).
template <class C>
void fill(C& o, int& counter, bool small) {
    for (const Field<C>& f : C::fields().fields()) {
        if (f.kind() != FIELD_VALUE || !f.inserted()) continue;
        Element* cur = f.fetch(o);
        if (!cur) continue;
        const int k = ++counter;
        const int t = cur->type(), fm = cur->form();
        Element* e = nullptr;
        if (t == ELEM_INTEGER && fm == ELEM_FORM_SCALAR) e = Element::allocate_int(small ? 1 + k % 3 : k * 7);
        else if (t == ELEM_INTEGER && fm == ELEM_FORM_INT64) e = Element::allocate_int64(1000000000000ll + k);
        else if (t == ELEM_FLOAT) e = Element::allocate_double(k + 0.25);
        else if (t == ELEM_STRING && fm == ELEM_FORM_SCALAR)
            e = Element::allocate_string(string::format("text-%d-of-some-length", k));
        else if (t == ELEM_INTEGER && fm == ELEM_FORM_ARRAY) e = Element::allocate_array(std::vector<int>{k, 2, 3});
        else if (t == ELEM_INTEGER && fm == ELEM_FORM_INT64_ARRAY) {
            std::vector<int64_t> v(static_cast<Int64ArrayElement*>(cur)->values.size());
            for (size_t i = 0; i < v.size(); i++) v[i] = k * 100 + static_cast<int64_t>(i);
            e = Element::allocate_array(v);
        } else if (t == ELEM_STRING && fm == ELEM_FORM_ARRAY) {
            e = Element::allocate_array(std::vector<string>{string("a"), string::format("bb%d", k), string("")});
        }
        Element::free_decoded(cur);
        ASSERT_NE(e, nullptr) << f.name();
        f.insert(o, e);
        e->deallocate();
    }
}

// A job with every attribute of every class of the model set: three steps,
// each with machines, statuses, an adapter requirement, a host list and two
// nodes of two tasks (resource requirements, an instance).
Job* rich_job(int i) {
    int n = 0;
    Job* job = new Job;
    fill(*job, n, false);
    job->setName(string::format("rich.host.example.com.%d", i));
    job->number = i;
    auto* c = new Credential;
    fill(*c, n, false);
    c->uname = "alice";
    job->credential(c);
    auto* ci = new ClusterInfo;
    fill(*ci, n, false);
    job->clusterInfo(ci);
    for (int k = 0; k < 3; ++k) {
        Step* s = new Step;
        job->steps().addStep(s);
        fill(*s, n, true);
        fill(static_cast<JobStep&>(*s), n, true);
        s->number = k;
        s->state = k % 3;
        s->createId();
        s->taskAffinity = "cpu(2)";
        s->jobKey = -1;
        fill(*s->stepVars(), n, true);
        fill(*s->taskVars(), n, true);
        s->machines.push_back("m1.example.com");
        s->machines.push_back("m2");
        s->machineStatus.insert_last(new StepMachineStatus("m1.example.com", 3));
        auto* ar = new AdapterReq("sn_all", "MPI");
        fill(*ar, n, true);
        s->adapterReqs.insert_last(ar);
        s->hostList = {string("h1"), string("h2")};
        for (int d = 0; d < 2; ++d) {
            auto* nd = new Node;
            fill(*nd, n, true);
            nd->minInstances = 1;
            nd->maxInstances = 2;
            nd->hostlistIndex = d;
            for (int t = 0; t < 2; ++t) {
                auto* tk = new Task;
                fill(*tk, n, true);
                tk->setParallelType(t == 0 ? Task::MASTER : Task::PARALLEL);
                tk->setNumTasks(2);
                fill(*tk->taskVars(), n, true);
                auto* rr = new ResourceReq("ConsumableMemory", 1024 + t);
                fill(*rr, n, true);
                tk->resourceReqs.insert_last(rr);
                auto* ti = new TaskInstance;
                fill(*ti, n, true);
                ti->state = 3;
                ti->machineName = "m1.example.com";
                tk->addInstance(ti);
                nd->addTask(tk);
            }
            nd->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 4));
            s->addNode(nd);
        }
    }
    return job;
}

std::string encode(Job& j, int peer, unsigned flag) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(peer);
    w.setRouteFlag(flag);
    Element* e = &j;
    EXPECT_TRUE(w.route(e) && w.endofrecord(TRUE));
    return w.memory_bytes();
}

Job* decode(const std::string& bytes, int peer, unsigned flag) {
    NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()));
    r.setPeerVersion(peer);
    r.setRouteFlag(flag);
    Element* e = nullptr;
    if (!r.skiprecord() || !Element::route_decode(r, e)) return nullptr;
    return dynamic_cast<Job*>(e);
}

// The bytes of rich_job(1) by peer version (0: unknown), record marks
// included: what peers have been sent.
struct PeerBytes {
    int peer;
    size_t size;
    uint64_t digest;
};
// (Each step of rich_job sets every attribute, the suspendable setting
// 40125 among them, which a step sends only when it is not 1.)
const PeerBytes kRichJobBytes[] = {
    {0, 26404, 0xbae37ea93d501e7dull},   {99, 25668, 0x056a3ab61708f36eull},  {100, 26404, 0xbae37ea93d501e7dull},
    {150, 26404, 0xbae37ea93d501e7dull}, {199, 26404, 0xbae37ea93d501e7dull}, {200, 26404, 0xbae37ea93d501e7dull},
    {212, 26404, 0xbae37ea93d501e7dull},
};

TEST(JobWire, EveryFieldComesBackAtEachPeerVersion) {
    coretest::LogCapture cap;
    for (int i = 0; i < 3; i++) {
        std::unique_ptr<Job> job(rich_job(i));
        for (const PeerBytes& p : kRichJobBytes) {
            for (unsigned flag : {0u, 0x3100001fu}) {
                std::string bytes = encode(*job, p.peer, flag);
                if (i == 1) {
                    EXPECT_EQ(bytes.size(), p.size) << "peer " << p.peer;
                    EXPECT_EQ(digest(bytes), p.digest) << "peer " << p.peer << ": the bytes peers are sent changed";
                }
                std::unique_ptr<Job> back(decode(bytes, p.peer, flag));
                ASSERT_NE(back, nullptr) << "peer " << p.peer << ": " << cap.text();
                EXPECT_EQ(encode(*back, p.peer, flag), bytes) << "peer " << p.peer << " job " << i;
                // Class by class, field by field.
                Step* a = job->firstStep();
                Step* b = back->firstStep();
                ASSERT_TRUE(a && b);
                for (const Field<Step>& f : Step::fields().fields())
                    EXPECT_EQ(zvtest::field_bytes(f, *b), zvtest::field_bytes(f, *a)) << f.name();
                for (const Field<StepVars>& f : StepVars::fields().fields())
                    EXPECT_EQ(zvtest::field_bytes(f, *b->stepVars()), zvtest::field_bytes(f, *a->stepVars()))
                        << f.name();
                for (const Field<Job>& f : Job::fields().fields())
                    if (f.spec() != ZV_JobStepList) {
                        EXPECT_EQ(zvtest::field_bytes(f, *back), zvtest::field_bytes(f, *job)) << f.name();
                    }
            }
        }
    }
}

// A task's staging node travels only when it is set.
// A suspendable step (the setting's default 1) sends no 40125, so its bytes
// are what they were; one that cannot be suspended sends it, 16 bytes more,
// and it comes back.
TEST(JobWire, TheSuspendableSettingTravelsOnlyWhenNotTheDefault) {
    std::unique_ptr<Job> job(rich_job(1));
    UiList<Step>::cursor_t c = nullptr;
    for (Step* st = job->steps().next(c); st; st = job->steps().next(c)) st->suspendable = 1;
    const std::string plain = encode(*job, 0, 0);
    job->firstStep()->suspendable = 0;
    const std::string rigid = encode(*job, 0, 0);
    EXPECT_EQ(rigid.size(), plain.size() + 16);
    std::unique_ptr<Job> back(decode(rigid, 0, 0));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->firstStep()->suspendable, 0);
    std::unique_ptr<Job> back_plain(decode(plain, 0, 0));
    ASSERT_NE(back_plain, nullptr);
    EXPECT_EQ(back_plain->firstStep()->suspendable, 1);
}

TEST(JobWire, ATasksStagingNodeTravelsWhenSet) {
    coretest::LogCapture cap;
    std::unique_ptr<Job> job(rich_job(1));
    auto first_task = [](Job& j) {
        UiList<Node>::cursor_t nc = nullptr;
        Node* node = j.firstStep()->nodes.list().next(nc);
        UiList<Task>::cursor_t tc = nullptr;
        return node->tasks.list().next(tc);
    };
    const std::string plain = encode(*job, 0, 0);
    EXPECT_EQ(plain.size(), kRichJobBytes[0].size);
    first_task(*job)->dstgNode = 2;
    const std::string staged = encode(*job, 0, 0);
    EXPECT_GT(staged.size(), plain.size());
    std::unique_ptr<Job> back(decode(staged, 0, 0));
    ASSERT_NE(back, nullptr) << cap.text();
    EXPECT_EQ(first_task(*back)->dstgNode, 2);
    std::unique_ptr<Job> back_plain(decode(plain, 0, 0));
    ASSERT_NE(back_plain, nullptr);
    EXPECT_EQ(first_task(*back_plain)->dstgNode, 0);
}

// Each class of the model through the generic check of its table.
TEST(JobWire, EveryClassTakesAndRefusesItsFields) {
    coretest::LogCapture cap;
    std::unique_ptr<Job> job(rich_job(0));
    Step* s = job->firstStep();
    ASSERT_NE(s, nullptr);
    UiList<Node>::cursor_t nc = nullptr;
    Node* node = s->nodes.list().next(nc);
    ASSERT_NE(node, nullptr);
    UiList<Task>::cursor_t tc = nullptr;
    Task* task = node->tasks.list().next(tc);
    ASSERT_NE(task, nullptr);
    UiList<TaskInstance>::cursor_t ic = nullptr;
    UiList<ResourceReq>::cursor_t rc = nullptr;
    UiList<AdapterReq>::cursor_t ac = nullptr;
    UiList<StepMachineStatus>::cursor_t mc = nullptr;
    zvtest::check_field_table(*job);
    zvtest::check_field_table(*job->credential());
    zvtest::check_field_table(*job->clusterInfo());
    zvtest::check_field_table(*s);
    zvtest::check_field_table(*s->stepVars());
    zvtest::check_field_table(*s->taskVars());
    zvtest::check_field_table(*node);
    zvtest::check_field_table(*task);
    zvtest::check_field_table(*task->instances.list().next(ic));
    zvtest::check_field_table(*task->resourceReqs.list().next(rc));
    zvtest::check_field_table(*s->adapterReqs.list().next(ac));
    zvtest::check_field_table(*s->machineStatus.list().next(mc));
}

}  // namespace
