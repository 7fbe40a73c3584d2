#include "zvapi/model/job/SampleJobs.h"

#include <memory>

#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"

Job* SampleJobs::make(int i) const {
    Job* job = new Job;
    job->number = first + i;
    job->setName(string::format("%s.%d", schedd.c_str(), first + i));
    job->scheddHost = schedd;
    job->submitHost = schedd;
    job->queueDate = queueDate + i;
    Credential* c = new Credential;
    c->uname = user;
    c->gname = group;
    job->credential(c);
    for (int k = 0; k < steps; ++k) {
        Step* s = new Step;
        s->number = k;
        job->steps().addStep(s);
        if (!reservation.empty()) s->requestedResId = LeanString(reservation.c_str());
        s->createId();
        StepVars* v = s->stepVars();
        v->jobClass = jobClass;
        v->group = group;
        v->limits[LIMIT_WALL_CLOCK] = {wallHard, wallSoft};
        Node* n = new Node;
        n->minInstances = n->maxInstances = nodes;
        Task* t = new Task;
        t->setNumTasks(tasksPerNode);
        n->addTask(t);
        s->addNode(n);
    }
    return job;
}

bool SampleJobs::route(ZvStream& w) const {
    for (int j = 0; j < jobs; ++j) {
        std::unique_ptr<Job> job(make(j));
        Element* e = job.get();
        if (!w.route(e)) return false;
    }
    IntegerElement end(1);
    return end.route(w);
}

std::string SampleJobs::record() const {
    NetRecordStream w(XDR_ENCODE);
    if (!route(w) || !w.endofrecord(TRUE)) return std::string();
    return w.memory_bytes();
}

void SampleJobsOrder::do_command() {
    ZvStream& s = *stream;
    s.encode();
    status = jobs.route(s) && s.endofrecord(TRUE);
    if (!status) return;
    s.decode();
    status = s.skiprecord() && s.route(ack);
}
