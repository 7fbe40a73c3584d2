/*
 * Builds sample jobs from one set of parameters and writes them to a stream, one job at a time,
 * followed by an end element. The same route() serves both the in-memory record and the order that
 * sends the jobs and then waits for an ack.
 */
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
    const int count = staging ? 3 : steps;
    string previous;
    for (int k = 0; k < count; ++k) {
        Step* s = new Step;
        s->number = k;
        // The step joins the job before createId(), which builds the id from the job's name and
        // does nothing for a step without a job.
        job->steps().addStep(s);
        if (!reservation.empty()) s->requestedResId = LeanString(reservation.c_str());
        s->createId();
        StepVars* v = s->stepVars();
        // In a staging job, steps 0 and 2 move data and step 1 is the application.
        const bool stager = staging && k != 1;
        v->jobClass = stager ? string("data_stage") : jobClass;
        v->group = group;
        v->limits[LIMIT_WALL_CLOCK] = stager ? StepLimit{stageWall, stageWall} : StepLimit{wallHard, wallSoft};
        if (staging) {
            v->flags |= k == 0 ? StepVars::DSTG_INBOUND : k == 1 ? StepVars::USES_STAGED_DATA : StepVars::DSTG_OUTBOUND;
            // Each later step names the one before it, giving the chain 0, 1, 2.
            if (k > 0) v->dstgDependency = previous;
            if (k == 1) v->dstgResources = "ConsumableMemory(1)";
            previous = s->id();
        }
        Node* n = new Node;
        n->minInstances = n->maxInstances = stager ? 1 : nodes;
        Task* t = new Task;
        t->setNumTasks(stager ? 1 : tasksPerNode);
        // Staging runs on the application's master machine.
        if (stager) t->dstgNode = 1;
        n->addTask(t);
        s->addNode(n);
    }
    return job;
}

bool SampleJobs::route(ZvStream& w) const {
    for (int j = 0; j < jobs; ++j) {
        // Each job is freed before the next is made, so a large set never sits in memory whole.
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
    // After a failed send no answer is awaited, and `ack` stays -1.
    if (!status) return;
    s.decode();
    status = s.skiprecord() && s.route(ack);
}
