// A job with two steps for the element target's seeds (apart from
// FuzzObjects.h, whose test classes share names with the job model's).
#include "zvapi/model/job/Job.h"

namespace zvfuzz {

Element* sample_job() {
    Job* j = new Job;
    j->setName("sched.example.com.4");
    j->number = 4;
    j->scheddHost = "sched.example.com";
    Credential* c = new Credential;
    c->uname = "alice";
    c->uid = 1000;
    j->credential(c);
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::allocate();
        s->number = n;
        j->steps().addStep(s);
        s->createId();
        s->state = n ? STATE_RUNNING : STATE_IDLE;
        s->machines = {"m1"};
        s->stepVars()->jobClass = "batch";
        s->stepVars()->environment = {"A=1"};
        s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI"));
        ::Node* node = new ::Node;
        Task* t = new Task;
        t->numTasks = 2;
        TaskInstance* i = new TaskInstance;
        i->cpuUsage.cpus.set(3);
        t->addInstance(i);
        node->addTask(t);
        node->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 2));
        s->addNode(node);
    }
    return j;
}

}  // namespace zvfuzz
